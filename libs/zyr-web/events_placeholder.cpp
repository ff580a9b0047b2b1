// Stand-in for the event stream until its handler is built.
#include "zyr-web/lib.hpp"

namespace zyr::web {

boost::asio::awaitable<Response> events_handler(RequestContext&) { co_return plain_response(503, "event stream unavailable"); }

}  // namespace zyr::web
