#pragma once
// The managed web console control: at most one running server, started on every address its
// hosts give (all or nothing), stopped with a bounded wait, and started at launch when
// "web.json" says it is enabled. One awaitable lock serialises the launch task, the status
// query and the settings change.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/web/settings.hpp"
#include "platform/runtime/pool.hpp"
#include "platform/runtime/semaphore.hpp"
#include "zyr-app-core/state.hpp"
#include "zyr-web/server.hpp"

namespace zyr::app::web {

inline constexpr std::string_view LOG_TARGET = "zyr_app::web";

// How long a stop waits for open connections before it goes on without them.
inline constexpr std::chrono::seconds kStopWait{5};

// One running server: the addresses bound, in bind order, and the server with its stop signal
// and one serving task per address.
struct RunningConsole {
  std::vector<boost::asio::ip::tcp::endpoint> addresses;
  zyr::web::WebServer server;
};

// The answer of web_console and set_web_console.
struct WebConsoleStatus {
  bool enabled = false;
  std::uint16_t port = 0;
  std::vector<std::string> hosts;
  std::optional<std::string> url;
  std::optional<std::string> error;
  std::optional<std::string> auth_user;
  // {"enabled","port","hosts","url","error","auth_user"} in this order.
  std::string to_json() const;
};

// The address a browser opens: the first host (127.0.0.1 without one), the wildcards as their
// loopback address, IPv6 in brackets.
std::string console_url(const std::vector<std::string>& hosts, std::uint16_t port);

// "[127.0.0.1:35263, [::1]:35263]".
std::string address_list(const std::vector<boost::asio::ip::tcp::endpoint>& addresses);

// "ポートは 1024〜65535 の範囲で指定してください"
std::string port_range_text();

class WebConsole {
 public:
  WebConsole(std::filesystem::path settings, std::shared_ptr<app_core::AppState> app, runtime::Runtime& rt);

  // The console lock: held by whoever reads or changes `server`, `last_error` or "web.json".
  boost::asio::awaitable<runtime::Semaphore::Permit> lock();

  // Resolves and binds every host on `port` and serves them; everything opened is closed
  // again on a failure. Touches neither `server` nor `last_error`. Callers hold the lock.
  boost::asio::awaitable<std::expected<RunningConsole, std::string>> start(std::vector<std::string> hosts,
                                                                           std::optional<WebAuth> login,
                                                                           std::uint16_t port);
  // Signals the server to stop and waits for its tasks up to kStopWait; then goes on with a
  // warning. Never fails. Callers hold the lock.
  boost::asio::awaitable<void> stop(RunningConsole running);

  // The launch task: starts the console when "web.json" says it is enabled. Never fails.
  boost::asio::awaitable<void> autostart();

  // The status from "web.json" and the running server. Callers hold the lock.
  WebConsoleStatus status() const;

  const std::filesystem::path path;
  const std::shared_ptr<app_core::AppState> app;
  runtime::Runtime& runtime;
  // What every start gives the server besides hosts, login and port (tests inject a resolver).
  zyr::web::StartOptions start_options;

  // Guarded by the lock.
  std::optional<RunningConsole> server;
  std::optional<std::string> last_error;

 private:
  runtime::Semaphore lock_{1};
};

}  // namespace zyr::app::web
