// The remote-call endpoint on the router: the first Content-Type and the buffered body go to
// the remote calls, their answer back as the HTTP response.
#include "zyr-web/rpc.hpp"

namespace zyr::web {

namespace asio = boost::asio;

std::shared_ptr<rpc::RpcContext> make_rpc_context(const WebState& state) {
  auto rc = std::make_shared<rpc::RpcContext>();
  rc->app = state.app;
  rc->runtime = &state.runtime;
  rc->mode = state.options.mode == ServerMode::headless ? app_core::shapes::ServerMode::Headless
                                                        : app_core::shapes::ServerMode::Desktop;
  rc->self_update = state.options.self_update;
  rc->restart = state.options.restart;
  return rc;
}

std::shared_ptr<rpc::RpcContext> rpc_context(const std::shared_ptr<WebState>& state) {
  return std::make_shared<rpc::RpcContext>(*state->rpc);
}

asio::awaitable<Response> serve_rpc(RequestContext& ctx, std::shared_ptr<rpc::RpcContext> rc) {
  std::optional<std::string> content_type;
  if (auto it = ctx.req.find(http::field::content_type); it != ctx.req.end()) content_type = std::string(it->value());
  std::string body = std::move(ctx.req.body());
  std::string name = ctx.param;
  auto task = rpc::handle_request(std::move(rc), std::move(name), std::move(content_type), std::move(body));
  rpc::RpcAnswer answer = co_await std::move(task);
  Response res{static_cast<http::status>(answer.reply.status), ctx.req.version()};
  res.set(http::field::content_type, answer.reply.content_type);
  res.body() = std::move(answer.reply.body);
  res.prepare_payload();
  ctx.release_after_write(std::move(answer.after_send), std::move(answer.wanted));
  co_return res;
}

asio::awaitable<Response> rpc_handler(RequestContext& ctx) {
  if (!rpc::takes_read_share(ctx.param)) co_return co_await serve_rpc(ctx, ctx.state->rpc);
  // A whole-file read draws on its client's share of the read budget.
  auto rc = rpc_context(ctx.state);
  rc->reader = ctx.client;
  co_return co_await serve_rpc(ctx, std::move(rc));
}

}  // namespace zyr::web
