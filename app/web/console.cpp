#include "app/web/console.hpp"

namespace zyr::app::web {

boost::asio::awaitable<void> WebConsole::autostart() { co_return; }

}  // namespace zyr::app::web
