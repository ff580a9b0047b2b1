#include "zyr-web/events.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/detail/sha1.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <chrono>
#include <cstring>
#include <random>
#include <utility>

#include "platform/log/log.hpp"
#include "zyr-app-core/ops.hpp"
#include "zyr-app-core/state.hpp"

namespace zyr::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

template <class T>
void put_le(std::string& out, T value) {
  char bytes[sizeof(T)];
  for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = char((std::uint64_t(value) >> (8 * i)) & 0xFF);
  out.append(bytes, sizeof(T));
}

void put_id(std::string& out, std::string_view id) {
  put_le<std::uint16_t>(out, std::uint16_t(id.size()));
  out.append(id);
}

constexpr std::size_t kMaxId = 0xFFFF;

// Closes the TCP connection under the WebSocket at once: pending operations end with an error.
void drop(EventSocket& ws) {
  beast::error_code ignored;
  ws.next_layer().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  ws.next_layer().socket().close(ignored);
}

// Resets the connection (linger 0): what the peer has not read is discarded at once rather than
// left to the kernel to send for minutes to a peer that does not read.
void abort_connection(EventSocket& ws) {
  beast::error_code ignored;
  ws.next_layer().socket().set_option(asio::socket_base::linger(true, 0), ignored);
  ws.next_layer().socket().close(ignored);
}

bool stop_now(StopReceiver& stop) { return stop.get_and_mark() || stop.is_closed(); }

}  // namespace

std::optional<std::string> encode_binary_event(const engine::EngineEvent& event) {
  if (const auto* a = std::get_if<engine::AudioEvent>(&event.value)) {
    if (a->radio_id.size() > kMaxId || a->channel_id.size() > kMaxId) return std::nullopt;
    std::string out;
    out.reserve(13 + a->radio_id.size() + a->channel_id.size() + 2 * a->pcm.size());
    out += char(1);
    put_le<std::uint64_t>(out, a->seq);
    put_id(out, a->radio_id);
    put_id(out, a->channel_id);
    const std::size_t at = out.size();
    out.resize(at + 2 * a->pcm.size());
    char* p = out.data() + at;
    for (const std::int16_t s : a->pcm) {
      const auto u = std::uint16_t(s);
      *p++ = char(u & 0xFF);
      *p++ = char(u >> 8);
    }
    return out;
  }
  if (const auto* w = std::get_if<engine::WaterfallEvent>(&event.value)) {
    if (w->radio_id.size() > kMaxId) return std::nullopt;
    std::string out;
    out.reserve(23 + w->radio_id.size() + 4 * w->bins.size());
    out += char(2);
    put_le<std::uint64_t>(out, w->seq);
    put_le<std::uint64_t>(out, w->center_hz);
    put_le<std::uint32_t>(out, w->span_hz);
    put_id(out, w->radio_id);
    const std::size_t at = out.size();
    out.resize(at + 4 * w->bins.size());
    char* p = out.data() + at;
    for (const float f : w->bins) {
      std::uint32_t u;
      std::memcpy(&u, &f, 4);  // bit for bit, non-finite values included
      for (int i = 0; i < 4; ++i) *p++ = char((u >> (8 * i)) & 0xFF);
    }
    return out;
  }
  return std::nullopt;
}

OutMessage message_for(const app_core::ClientEvent& item) {
  if (const auto* note = std::get_if<app_core::AppEvent>(&item)) return {OutMessage::Text, app_core::web_frame(*note)};
  const auto& event = std::get<engine::EngineEvent>(item);
  if (auto binary = encode_binary_event(event)) return {OutMessage::Binary, std::move(*binary)};
  OutMessage m{OutMessage::Text, {}};
  m.payload.reserve(128);
  engine::write_engine_event(m.payload, event);
  return m;
}

void configure_event_socket(EventSocket& ws) {
  ws.read_message_max(kMaxInboundMessage);
  ws.auto_fragment(false);
}

// g++ 12 takes Boost.Asio's frame recycling (class operator new, then operator delete of the
// same class) for a mismatched pair once enough of these coroutines is inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

asio::awaitable<void> wait_stop(StopReceiver& stop) {
  while (!stop_now(stop)) co_await stop.async_wait_ready(asio::use_awaitable);
}

namespace {

// How one send ended. `Stopped`: the stop signal came first and the send was cancelled; the
// connection is left as the cancellation left it, so a Close may still follow when no frame
// was cut (`ws.is_open()`).
struct SendResult {
  enum Outcome { Sent, Failed, TimedOut, Stopped };
  Outcome outcome = Failed;
  Clock::time_point stopped_at{};
};

asio::awaitable<SendResult> send_message(EventSocket& ws, const OutMessage& message, StopReceiver& stop,
                                         Clock::duration timeout, Clock::duration close_limit) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer deadline(ex, timeout);
  asio::steady_timer close_deadline(ex);
  asio::cancellation_signal cancel_write;
  // Everything runs on one strand; the flags keep a late branch from dropping a connection
  // whose send already finished.
  bool finished = false;
  bool timed_out = false;
  bool stopped = false;
  Clock::time_point stopped_at{};
  beast::error_code ec;

  auto send = [&]() -> asio::awaitable<void> {
    // The write listens to its own signal: a stop cancels it without touching the socket, so
    // a write that had in fact completed, or had not begun, leaves the stream fit for a Close.
    auto token = asio::bind_cancellation_slot(cancel_write.slot(), asio::as_tuple(asio::use_awaitable));
    std::size_t n = 0;
    switch (message.kind) {
      case OutMessage::Text:
        ws.text(true);
        std::tie(ec, n) = co_await ws.async_write(asio::buffer(message.payload), token);
        break;
      case OutMessage::Binary:
        ws.binary(true);
        std::tie(ec, n) = co_await ws.async_write(asio::buffer(message.payload), token);
        break;
      case OutMessage::Ping: {
        const websocket::ping_data empty;  // named: see the note on temporaries in event_session
        std::tie(ec) = co_await ws.async_ping(empty, token);
        break;
      }
    }
    finished = true;
  };
  auto watch = [&]() -> asio::awaitable<void> {
    auto wait_deadline = deadline.async_wait(asio::as_tuple(asio::use_awaitable));
    auto wait_for_stop = wait_stop(stop);
    const auto first = co_await (std::move(wait_deadline) || std::move(wait_for_stop));
    if (finished) co_return;
    if (first.index() == 0) {
      if (std::get<0>(first) != std::tuple<beast::error_code>{}) co_return;
      timed_out = true;
      abort_connection(ws);
      co_return;
    }
    stopped = true;
    stopped_at = Clock::now();
    cancel_write.emit(asio::cancellation_type::terminal);
    // A cancellation that falls between two steps of the write is not seen by it; the Close
    // would be due by now in any case, so the connection goes once that time is up.
    close_deadline.expires_at(stopped_at + close_limit);
    auto [wait_ec] = co_await close_deadline.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!wait_ec && !finished) drop(ws);
  };
  co_await (send() || watch());

  SendResult result;
  if (stopped) {
    result.outcome = SendResult::Stopped;
    result.stopped_at = stopped_at;
  } else if (timed_out) {
    result.outcome = SendResult::TimedOut;
    const double seconds = std::chrono::duration<double>(timeout).count();
    log::warn(EVENTS_LOG_TARGET, "{} 秒たっても送れない接続を切った（相手が読んでいない）", seconds);
  } else if (finished && !ec) {
    result.outcome = SendResult::Sent;
  }
  co_return result;
}

}  // namespace

asio::awaitable<bool> send_with_timeout(EventSocket& ws, const OutMessage& message, StopReceiver& stop,
                                        Clock::duration timeout) {
  const SendResult r = co_await send_message(ws, message, stop, timeout, SessionPeriods{}.close_timeout);
  co_return r.outcome == SendResult::Sent;
}

namespace {

// Reads and discards whatever the browser sends (Beast answers Pings itself) until a Close,
// an error or the end of the stream; then tells the session through `gone`.
asio::awaitable<void> read_loop(EventSocket& ws, runtime::WatchSender<bool>& gone) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    buffer.consume(buffer.size());
  }
  gone.send(true);
}

// Sends a Close without payload, allowing it `limit`, without waiting for the browser's answer;
// true when it went out. The reader is stopped first, so that nothing else writes on the
// connection (the WebSocket layer answers Pings while it reads), and the frame's two bytes go
// straight to the socket.
asio::awaitable<bool> close_within(EventSocket& ws, runtime::WatchReceiver<bool>& gone, Clock::duration limit) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer deadline(ex, limit);
  if (gone.get()) co_return false;  // the browser closed first: the layer has answered it
  beast::error_code ignored;
  ws.next_layer().socket().cancel(ignored);
  auto reader_ended = [&]() -> asio::awaitable<void> {
    while (!gone.get()) co_await gone.async_wait_ready(asio::use_awaitable);
  };
  const auto stopped = co_await (reader_ended() || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (stopped.index() != 0) co_return false;
  static constexpr char kClose[] = {char(0x88), 0x00};
  const auto written =
      co_await (asio::async_write(ws.next_layer().socket(), asio::buffer(kClose, 2), asio::as_tuple(asio::use_awaitable)) ||
                deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return written.index() == 0 && !std::get<0>(std::get<0>(written));
}

// Ends a connection whose Close has gone out, on its own once the session is over: nothing
// more is sent, and what the browser still sends (its answering Close) is read and dropped for
// at most `limit`, so that the connection ends cleanly instead of being reset under the
// browser's answer.
asio::awaitable<void> lingering_close(asio::ip::tcp::socket socket, Clock::duration limit) {
  beast::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  asio::steady_timer deadline(socket.get_executor(), limit);
  auto discard = [&]() -> asio::awaitable<void> {
    std::array<char, 512> sink;
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  };
  co_await (discard() || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  socket.close(ignored);
}

// After a send: true to go on. A stop that cut the send short still gets its Close, in what is
// left of the time allowed from the stop, when the stream has no frame cut in half.
asio::awaitable<bool> go_on_after(EventSocket& ws, runtime::WatchReceiver<bool>& gone, const SendResult& r,
                                  const SessionPeriods& periods, bool& close_sent) {
  if (r.outcome == SendResult::Sent) co_return true;
  if (r.outcome == SendResult::Stopped && ws.is_open() && ws.next_layer().socket().is_open()) {
    const auto left = r.stopped_at + periods.close_timeout - Clock::now();
    if (left > Clock::duration::zero()) close_sent = co_await close_within(ws, gone, left);
  }
  co_return false;
}

class Draw {
 public:
  Draw() : state_((std::uint64_t(std::random_device{}()) << 32) | std::random_device{}() | 1) {}
  // A random order of the four arms, each order equally likely.
  std::array<int, 4> order() {
    std::array<int, 4> arms{0, 1, 2, 3};
    for (int i = 3; i > 0; --i) std::swap(arms[std::size_t(i)], arms[std::size_t(next() % std::uint64_t(i + 1))]);
    return arms;
  }

 private:
  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_ >> 11;
  }
  std::uint64_t state_;
};

}  // namespace

asio::awaitable<void> event_session(EventSocket ws, app_core::ClientEvents feed, StopReceiver stop,
                                    SessionPeriods periods) {
  auto ex = co_await asio::this_coro::executor;
  auto [gone_tx, gone] = runtime::watch<bool>(false);
  asio::co_spawn(ex, read_loop(ws, gone_tx), asio::detached);

  Draw draw;
  asio::steady_timer ping_timer(ex);
  Clock::time_point next_ping = Clock::now() + periods.ping;
  enum Arm { Feed, Browser, Ping, Stop };
  // Named, not a temporary: g++ 12 mishandles temporaries inside co_await expressions.
  const OutMessage ping{OutMessage::Ping, {}};

  bool running = true;
  bool close_sent = false;  // then the reader has ended too
  while (running) {
    // One pass: the first ready arm in a fresh random order is handled, exactly one.
    bool handled = false;
    for (const int arm : draw.order()) {
      switch (arm) {
        case Feed: {
          auto r = feed.try_next();
          if (std::holds_alternative<app_core::ClientEvents::NotYet>(r)) break;
          handled = true;
          if (std::holds_alternative<app_core::ClientEvents::Ended>(r)) {
            running = false;
            break;
          }
          const OutMessage message = message_for(std::get<app_core::ClientEvent>(r));
          const SendResult sent =
              co_await send_message(ws, message, stop, periods.send_timeout, periods.close_timeout);
          running = co_await go_on_after(ws, gone, sent, periods, close_sent);
          break;
        }
        case Browser:
          if (!gone.get_and_mark()) break;
          handled = true;
          running = false;
          break;
        case Ping: {
          if (Clock::now() < next_ping) break;
          handled = true;
          // Late ticks keep the schedule and come back to back until it has caught up.
          next_ping += periods.ping;
          const SendResult sent = co_await send_message(ws, ping, stop, periods.send_timeout, periods.close_timeout);
          running = co_await go_on_after(ws, gone, sent, periods, close_sent);
          break;
        }
        case Stop:
          if (!stop_now(stop)) break;
          handled = true;
          running = false;
          close_sent = co_await close_within(ws, gone, periods.close_timeout);
          break;
      }
      if (handled) break;
    }
    if (!running || handled) continue;

    // Nothing ready: wait for any of the four. Each wait only looks, so the ones that lose are
    // cancelled without taking anything.
    ping_timer.expires_at(next_ping);
    co_await (feed.wait_ready() || ping_timer.async_wait(asio::use_awaitable) ||
              stop.async_wait_ready(asio::use_awaitable) || gone.async_wait_ready(asio::use_awaitable));
  }

  if (close_sent) {
    asio::co_spawn(ex, lingering_close(std::move(ws.next_layer().socket()), periods.close_timeout), asio::detached);
    co_return;
  }
  // The reader holds the socket: end the connection and let it finish before the socket goes.
  drop(ws);
  while (!gone.get()) co_await gone.async_wait_ready(asio::use_awaitable);
}

namespace {

// Answers the handshake on the connection's own strand, then runs the session. The place is
// the connection's in the server's count, held for as long as the session runs.
asio::awaitable<void> upgraded(EventSocket ws, std::string answer, app_core::ClientEvents feed, StopReceiver stop,
                               std::shared_ptr<void> place) {
  configure_event_socket(ws);
  // A client gone before the answer ends the task here; the feed and stop receiver go with it.
  auto [ec, n] = co_await asio::async_write(ws.next_layer().socket(), asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  // The WebSocket layer takes the connection as opened on a handshake of its own whose answer
  // is set aside: the client has had ours, and the layer would add headers to it.
  websocket::request_type opening{http::verb::get, "/api/events", 11};
  opening.set(http::field::host, "localhost");
  opening.set(http::field::connection, "upgrade");
  opening.set(http::field::upgrade, "websocket");
  opening.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  opening.set(http::field::sec_websocket_version, "13");
  ws.next_layer().set_aside_writes(true);
  auto [accept_ec] = co_await ws.async_accept(opening, asio::as_tuple(asio::use_awaitable));
  ws.next_layer().set_aside_writes(false);
  if (accept_ec) co_return;
  co_await event_session(std::move(ws), std::move(feed), std::move(stop));
  place.reset();  // the connection has closed: its place goes back
}

}  // namespace

void teardown(beast::role_type role, EventTransport& t, boost::system::error_code& ec) {
  websocket::teardown(role, t.socket(), ec);
}

std::string switching_protocols(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  beast::detail::sha1_context ctx;
  beast::detail::init(ctx);
  beast::detail::update(ctx, key.data(), key.size());
  beast::detail::update(ctx, kGuid.data(), kGuid.size());
  char digest[beast::detail::sha1_context::digest_size];
  beast::detail::finish(ctx, digest);
  std::string accept(beast::detail::base64::encoded_size(sizeof digest), '\0');
  accept.resize(beast::detail::base64::encode(accept.data(), digest, sizeof digest));
  return "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: " +
         accept + "\r\n\r\n";
}

asio::awaitable<Response> events_handler(RequestContext& ctx) {
  if (auto refusal = upgrade_refusal(ctx.req, !ctx.stream_taken())) co_return std::move(*refusal);

  // The feed is open before the answer, so nothing published meanwhile is missed. Subscribing
  // takes the engine lock, which a long engine operation may hold: off the worker threads.
  // Named, not a temporary: g++ 12 mishandles temporaries inside co_await expressions (here it
  // would release the state reference twice).
  auto open_feed = [app = ctx.state->app] { return app_core::ops::subscribe(*app); };
  auto feed = co_await ctx.state->runtime.spawn_blocking(std::move(open_feed), asio::use_awaitable);
  if (!feed) co_return plain_response(500, "");
  StopReceiver stop = ctx.state->stop.subscribe();

  std::string answer = switching_protocols(ctx.req[http::field::sec_websocket_key]);
  auto taken = ctx.take_stream();
  if (!taken) co_return plain_response(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
  EventSocket ws(taken->stream.release_socket());
  auto ex = ws.get_executor();
  asio::co_spawn(ex, upgraded(std::move(ws), std::move(answer), std::move(*feed), std::move(stop), std::move(taken->place)),
                 [](std::exception_ptr e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& err) {
                     log::error(EVENTS_LOG_TARGET, "イベント接続のタスクが異常終了した: {}", err.what());
                   } catch (...) {
                     log::error(EVENTS_LOG_TARGET, "イベント接続のタスクが異常終了した");
                   }
                 });
  co_return Response{};  // not sent: the connection has left the server
}

#pragma GCC diagnostic pop

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Without the optional whitespace (spaces and tabs) around an HTTP field value.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether any of the header's fields holds `token` in its comma-separated list.
bool has_token(const Request& req, http::field name, std::string_view token) {
  for (auto [it, end] = req.equal_range(name); it != end; ++it) {
    std::string_view rest = it->value();
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      if (iequals(trim_ows(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool equals(const Request& req, http::field name, std::string_view value, bool any_case) {
  auto it = req.find(name);
  if (it == req.end()) return false;
  const std::string_view v = trim_ows(it->value());
  return any_case ? iequals(v, value) : v == value;
}

}  // namespace

std::optional<Response> upgrade_refusal(const Request& req, bool can_take_over) {
  if (req.method() != http::verb::get) return plain_response(405, "Request method must be `GET`");
  if (!has_token(req, http::field::connection, "upgrade"))
    return plain_response(400, "Connection header did not include 'upgrade'");
  if (req.version() < 11 || !equals(req, http::field::upgrade, "websocket", true))
    return plain_response(400, "`Upgrade` header did not include 'websocket'");
  if (req.find(http::field::sec_websocket_key) == req.end())
    return plain_response(400, "`Sec-WebSocket-Key` header missing");
  if (!equals(req, http::field::sec_websocket_version, "13", false))
    return plain_response(400, "`Sec-WebSocket-Version` header did not include '13'");
  if (!can_take_over)
    return plain_response(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
  return std::nullopt;
}

}  // namespace zyr::web
