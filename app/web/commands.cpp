/*
 * Registers and runs the web console commands. web_console takes the console lock and replies with
 * the status. set_web_console reads enabled, port, hosts and auth, checks the port and normalizes
 * the hosts before taking the lock. It then builds the next settings from the arguments and the
 * stored file and applies them in one of three ways: start on a new port before saving and
 * stopping the old server; save and restart on the same port when hosts or login changed; or save
 * and stop the server if disabled. Each path that succeeds clears last_error and replies with the
 * fresh status.
 */
#include "app/web/commands.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include <fmt/format.h>

#include "app/commands/dispatch.hpp"
#include "app/web/console.hpp"
#include "platform/log/log.hpp"

namespace zyr::app::web {

namespace asio = boost::asio;
using commands::fail_text;

namespace {

// Joins the hosts with commas for the log line; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& hosts) {
  std::string out;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (i > 0) out += ", ";
    out += hosts[i];
  }
  return out;
}

// Two absent logins are equal and one absent differs. Otherwise user and stored hash are compared,
// so setting the same password again counts as a change, because each hash gets a fresh salt.
bool same_login(const std::optional<WebAuth>& a, const std::optional<WebAuth>& b) {
  if (!a || !b) return !a && !b;
  return a->user == b->user && a->password_hash == b->password_hash;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

asio::awaitable<void> web_console(shell::Invocation inv) {
  auto web = commands::managed<WebConsole>(inv, "web");
  if (!web) {
    fail_text(inv, web.error());
    co_return;
  }
  auto locking = (*web)->lock();
  auto permit = co_await std::move(locking);
  commands::reply_json(inv, (*web)->status().to_json());
}

// Stops the running server and starts it again with `next` on the same port, retrying for
// two seconds while the old sockets let go.
asio::awaitable<std::expected<void, std::string>> restart(WebConsole& web, const WebSettings& next) {
  // The server is taken out of web.server before stopping, so the field never holds a server that
  // is shutting down. After a final failure it stays empty.
  RunningConsole old = std::move(*web.server);
  web.server.reset();
  auto stopping = web.stop(std::move(old));
  co_await std::move(stopping);
  // Retries every 50 ms until two seconds after the stop has finished. A timer error is ignored
  // and only ends that pause.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    auto starting = web.start(next.hosts, next.auth, next.port);
    auto started = co_await std::move(starting);
    if (started) {
      log::info(LOG_TARGET, "web console を、設定を変えて {} で待ち受け直した", address_list(started->addresses));
      web.server = std::move(*started);
      co_return std::expected<void, std::string>{};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      log::error(LOG_TARGET, "web console を開き直せない: {}", started.error());
      // set_web_console returns early on this error, so last_error keeps it for the next status
      // query.
      web.last_error = started.error();
      co_return std::unexpected(std::move(started.error()));
    }
    pause.expires_after(std::chrono::milliseconds(50));
    boost::system::error_code ec;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<void> set_web_console(shell::Invocation inv) {
  auto found = commands::managed<WebConsole>(inv, "web");
  if (!found) {
    fail_text(inv, found.error());
    co_return;
  }
  WebConsole& web = **found;
  auto enabled = commands::arg(inv, "enabled", commands::read_bool);
  if (!enabled) co_return fail_text(inv, enabled.error());
  auto port = commands::arg(inv, "port", commands::read_u16);
  if (!port) co_return fail_text(inv, port.error());
  auto hosts = commands::optional_arg(inv, "hosts", json::read_string_list);
  if (!hosts) co_return fail_text(inv, hosts.error());
  auto auth = commands::optional_arg(inv, "auth", commands::read_record<AuthChange>);
  if (!auth) co_return fail_text(inv, auth.error());

  // read_u16 already caps the top at 65535, so only the lower bound needs a check.
  if (*port < kLowestPort) co_return fail_text(inv, port_range_text());
  std::optional<std::vector<std::string>> cleaned;
  // Absent hosts keep the stored list; given hosts are trimmed, normalized and deduplicated.
  if (*hosts) {
    auto list = normalize_host_list(**hosts);
    if (!list) co_return fail_text(inv, list.error());
    cleaned = std::move(*list);
  }

  auto locking = web.lock();
  auto permit = co_await std::move(locking);
  const WebSettings current = WebSettings::load(web.path);
  WebSettings next;
  next.enabled = *enabled;
  next.port = *port;
  next.hosts = cleaned ? std::move(*cleaned) : current.hosts;
  const bool hosts_changed = next.hosts != current.hosts;
  // An absent auth keeps the current login. A set change hashes the new password, which happens
  // while the lock is held.
  auto resolving = resolve_auth_change(web.runtime, current.auth, std::move(*auth));
  auto login = co_await std::move(resolving);
  if (!login) co_return fail_text(inv, login.error());
  next.auth = std::move(*login);
  const bool login_changed = !same_login(current.auth, next.auth);

  const bool running = web.server.has_value();
  // Case A also covers a console that is off and is being enabled.
  if (next.enabled && (!running || web.server->addresses.front().port() != next.port)) {
    // Case A: the new port listens before the old one closes.
    auto starting = web.start(next.hosts, next.auth, next.port);
    auto started = co_await std::move(starting);
    if (!started) co_return fail_text(inv, started.error());
    // Saving only after the bind succeeds keeps the file from recording a port that could not be
    // opened. If the save fails, the new server is stopped and the old one keeps running.
    if (auto saved = WebSettings::save(web.path, next); !saved) {
      auto stopping = web.stop(std::move(*started));
      co_await std::move(stopping);
      co_return fail_text(inv, saved.error());
    }
    // The new server replaces the old one before the old one is stopped, so the field is never
    // empty in between.
    std::optional<RunningConsole> old = std::move(web.server);
    web.server = std::move(*started);
    if (old) {
      auto stopping = web.stop(std::move(*old));
      co_await std::move(stopping);
    }
    log::info(LOG_TARGET, "web console を {} で待ち受けている（{}）", console_url(next.hosts, next.port), joined(next.hosts));
  } else if (next.enabled && (hosts_changed || login_changed)) {
    // Case B: same port, new hosts or login.
    if (auto saved = WebSettings::save(web.path, next); !saved) co_return fail_text(inv, saved.error());
    // The file already holds the new settings. If the restart fails, the console stays down with
    // last_error set.
    auto restarting = restart(web, next);
    auto restarted = co_await std::move(restarting);
    if (!restarted) co_return fail_text(inv, restarted.error());
  } else {
    // Reached when disabled, or when enabled on the same port with nothing to restart; then only
    // the file changes.
    if (auto saved = WebSettings::save(web.path, next); !saved) co_return fail_text(inv, saved.error());
    if (!next.enabled && web.server) {
      RunningConsole old = std::move(*web.server);
      web.server.reset();
      auto stopping = web.stop(std::move(old));
      co_await std::move(stopping);
      log::info(LOG_TARGET, "web console を止めた");
    }
  }
  web.last_error.reset();
  commands::reply_json(inv, web.status().to_json());
}

#pragma GCC diagnostic pop

}  // namespace

void register_web_commands(shell::CommandTable& table) {
  table.add_async("web_console", web_console);
  table.add_async("set_web_console", set_web_console);
}

}  // namespace zyr::app::web
