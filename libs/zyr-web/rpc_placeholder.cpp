// Stand-in for the remote-call endpoint until its handler is built: every call is unknown.
#include <fmt/format.h>

#include "zyr-web/files.hpp"
#include "zyr-web/lib.hpp"

namespace zyr::web {

boost::asio::awaitable<Response> rpc_handler(RequestContext& ctx) {
  co_return json_error(404, fmt::format("知らないコマンドです: {}", ctx.param));
}

}  // namespace zyr::web
