#pragma once
// The remote-call endpoint on the web console's router: POST /api/rpc/{name} handed to the
// remote calls of zyr-web/rpc.

#include <memory>

#include "zyr-web/server.hpp"
#include "zyr-web/rpc/rpc.hpp"

namespace zyr::web {

// The call context of one server's requests: its application state, runtime, mode, hooks and
// a new update lock; the server makes it once (WebState::rpc).
std::shared_ptr<rpc::RpcContext> make_rpc_context(const WebState& state);

// A copy of the server's call context to adjust for one request (test probes); it shares the
// server's update lock.
std::shared_ptr<rpc::RpcContext> rpc_context(const std::shared_ptr<WebState>& state);

// Answers one remote call with the given context (rpc_handler uses the server's own).
boost::asio::awaitable<Response> serve_rpc(RequestContext& ctx, std::shared_ptr<rpc::RpcContext> rpc);

}  // namespace zyr::web
