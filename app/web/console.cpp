/*
 * Controls the desktop web console server. WebConsole keeps the running server and the last start
 * error, guarded by a one-permit semaphore taken through lock. start builds a server through
 * zyr::web::start_server, and stop signals it and waits for its tasks within kStopWait. autostart
 * starts it from web.json at launch, and status combines web.json with the running server. The
 * free functions format the status JSON, the browser address, the list of bound addresses and the
 * port-range message.
 */
#include "app/web/console.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"

namespace zyr::app::web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

std::string WebConsoleStatus::to_json() const {
  json::Writer w;
  // Absent texts are written as JSON null.
  auto optional_text = [&w](const std::optional<std::string>& t) {
    if (t) {
      w.string(*t);
    } else {
      w.null();
    }
  };
  w.begin_object();
  w.key("enabled");
  w.boolean(enabled);
  w.key("port");
  w.u64(port);
  w.key("hosts");
  w.begin_array();
  for (const auto& h : hosts) w.string(h);
  w.end_array();
  w.key("url");
  optional_text(url);
  w.key("error");
  optional_text(error);
  w.key("auth_user");
  optional_text(auth_user);
  w.end_object();
  return w.take();
}

std::string console_url(const std::vector<std::string>& hosts, std::uint16_t port) {
  const std::string host = hosts.empty() ? std::string("127.0.0.1") : hosts.front();
  boost::system::error_code ec;
  const auto v4 = asio::ip::make_address_v4(host, ec);
  if (!ec) {
    if (v4.is_unspecified()) return fmt::format("http://127.0.0.1:{}", port);
    return fmt::format("http://{}:{}", host, port);
  }
  const auto v6 = asio::ip::make_address_v6(host, ec);
  // Scoped IPv6 addresses and host names fall through to the plain host:port form.
  if (!ec && v6.scope_id() == 0) {
    if (v6.is_unspecified()) return fmt::format("http://[::1]:{}", port);
    return fmt::format("http://[{}]:{}", v6.to_string(), port);
  }
  return fmt::format("http://{}:{}", host, port);
}

std::string address_list(const std::vector<tcp::endpoint>& addresses) {
  std::string out = "[";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) out += ", ";
    const auto& a = addresses[i];
    // IPv6 addresses go in brackets to keep the port apart, for example [::1]:8080.
    if (a.address().is_v6()) {
      out += fmt::format("[{}]:{}", a.address().to_string(), a.port());
    } else {
      out += fmt::format("{}:{}", a.address().to_string(), a.port());
    }
  }
  out += "]";
  return out;
}

std::string port_range_text() { return fmt::format("ポートは {}〜{} の範囲で指定してください", kLowestPort, 65535); }

WebConsole::WebConsole(std::filesystem::path settings, std::shared_ptr<app_core::AppState> a, runtime::Runtime& rt)
    : path(std::move(settings)), app(std::move(a)), runtime(rt) {
  // Every start runs the server in desktop mode.
  start_options.mode = zyr::web::ServerMode::desktop;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

asio::awaitable<runtime::Semaphore::Permit> WebConsole::lock() {
  // Loops when a wait ends with neither a permit nor cancellation. Cancellation throws, so the
  // task unwinds.
  for (;;) {
    auto acquiring = lock_.async_acquire(asio::as_tuple(asio::use_awaitable));
    auto [ec, permit] = co_await std::move(acquiring);
    if (!ec && permit) co_return std::move(permit);
    // Only a cancelled wait gives no permit; the task itself is being torn down then.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  }
}

asio::awaitable<std::expected<RunningConsole, std::string>> WebConsole::start(std::vector<std::string> hosts,
                                                                              std::optional<WebAuth> login,
                                                                              std::uint16_t port) {
  std::optional<zyr::web::Login> credentials;
  // The stored login is passed on as user and password hash; no login leaves the server without
  // one.
  if (login) credentials = zyr::web::Login{login->user, login->password_hash};
  auto starting = zyr::web::start_server(app, std::move(hosts), port, std::move(credentials), start_options, runtime);
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(std::move(started.error()));
  RunningConsole running;
  // The addresses are copied before the server is moved into the result.
  running.addresses = started->addrs;
  running.server = std::move(*started);
  co_return running;
}

asio::awaitable<void> WebConsole::stop(RunningConsole running) {
  // One deadline covers all tasks, so the whole stop waits at most kStopWait (5 s), not 5 s per
  // task.
  const auto deadline = std::chrono::steady_clock::now() + kStopWait;
  if (running.server.state) running.server.state->stop.send(true);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (auto& task : running.server.tasks) {
    for (;;) {
      // A task counts as ended once its done flag is set or closed.
      if (task.done.get_and_mark() || task.done.is_closed()) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        // The tasks left end by themselves when their connections close; their listeners no
        // longer accept.
        log::warn(LOG_TARGET, "web console に終わらない接続が残っているので、待たずに進む");
        co_return;
      }
      timer.expires_at(deadline);
      // Wakes on whichever comes first, the task ending or the deadline, and then checks again.
      auto waiting = task.done.async_wait_ready(asio::as_tuple(asio::use_awaitable)) ||
                     timer.async_wait(asio::as_tuple(asio::use_awaitable));
      co_await std::move(waiting);
    }
  }
}

asio::awaitable<void> WebConsole::autostart() {
  auto locking = lock();
  auto permit = co_await std::move(locking);
  const WebSettings settings = WebSettings::load(path);
  // Does nothing when the console is disabled or a server already runs.
  if (!settings.enabled || server) co_return;
  // A port below kLowestPort is reported with the range message, without any attempt to bind.
  std::expected<RunningConsole, std::string> started = std::unexpected(port_range_text());
  if (settings.port >= kLowestPort) {
    auto starting = start(settings.hosts, settings.auth, settings.port);
    started = co_await std::move(starting);
  }
  if (!started) {
    log::error(LOG_TARGET, "web console を始められない: {}", started.error());
    last_error = std::move(started.error());
    co_return;
  }
  log::info(LOG_TARGET, "web console を {} で待ち受けている", address_list(started->addresses));
  server = std::move(*started);
  last_error.reset();
}

#pragma GCC diagnostic pop

WebConsoleStatus WebConsole::status() const {
  const WebSettings settings = WebSettings::load(path);
  WebConsoleStatus s;
  if (server) {
    s.enabled = true;
    // A running server reports its bound port and a browser address. Otherwise the stored port and
    // the last start error are reported, and there is no address.
    s.port = server->addresses.front().port();
    s.url = console_url(settings.hosts, s.port);
  } else {
    s.enabled = settings.enabled;
    s.port = settings.port;
    s.error = last_error;
  }
  s.hosts = settings.hosts;
  if (settings.auth) s.auth_user = settings.auth->user;
  return s;
}

}  // namespace zyr::app::web
