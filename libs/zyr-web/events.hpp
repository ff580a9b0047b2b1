#pragma once
// The web console's live stream: one WebSocket session per browser connection that forwards
// every engine event and notification of the client's feed, pings, and closes on stop.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/watch.hpp"
#include "zyr-web/server.hpp"
#include "zyr-app-core/events.hpp"
#include "zyr-engine/events.hpp"

namespace zyr::web {

inline constexpr std::string_view EVENTS_LOG_TARGET = "zyr_web::events";

// The TCP connection under an event WebSocket. While its writes are set aside, what the
// WebSocket layer writes is dropped unsent: the server writes the handshake's answer itself,
// with exactly its own headers, and lets the layer take the connection as opened. Otherwise
// reads and writes go straight to the socket.
class EventTransport {
 public:
  using socket_type = boost::asio::ip::tcp::socket;
  using executor_type = socket_type::executor_type;

  explicit EventTransport(socket_type s) : socket_(std::move(s)) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  socket_type& socket() noexcept { return socket_; }
  // The lowest layer, as the WebSocket layer looks for it.
  socket_type& next_layer() noexcept { return socket_; }
  const socket_type& next_layer() const noexcept { return socket_; }
  void set_aside_writes(bool on) { set_aside_ = on; }
  // While the rest of a frame that the session writes past the WebSocket layer is going out,
  // the layer's own writes (its answers to the browser's Pings and Close) wait for it, so that
  // no two frames mix on the connection.
  void hold_writes() { holding_ = true; }
  void release_writes() {
    holding_ = false;
    auto held = std::move(held_);
    held_.clear();
    for (auto& write : held) write();
  }

  template <class Buffers>
  std::size_t read_some(const Buffers& b) {
    return socket_.read_some(b);
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& b, boost::system::error_code& ec) {
    return socket_.read_some(b, ec);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& b) {
    return set_aside_ ? boost::asio::buffer_size(b) : socket_.write_some(b);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& b, boost::system::error_code& ec) {
    ec = {};
    return set_aside_ ? boost::asio::buffer_size(b) : socket_.write_some(b, ec);
  }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return socket_.async_read_some(b, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          if (holding_) {
            held_.emplace_back([this, buffers, h = std::move(handler)]() mutable {
              socket_.async_write_some(buffers, std::move(h));
            });
            return;
          }
          if (!set_aside_) return socket_.async_write_some(buffers, std::move(handler));
          const std::size_t n = boost::asio::buffer_size(buffers);
          auto ex = boost::asio::get_associated_executor(handler, socket_.get_executor());
          boost::asio::post(ex, [h = std::move(handler), n]() mutable { std::move(h)(boost::system::error_code{}, n); });
        },
        token, b);
  }

 private:
  socket_type socket_;
  bool set_aside_ = false;
  bool holding_ = false;
  std::vector<std::move_only_function<void()>> held_;
};

// The WebSocket layer's closing of the transport: that of its socket.
void teardown(boost::beast::role_type role, EventTransport& t, boost::system::error_code& ec);
template <class Handler>
void async_teardown(boost::beast::role_type role, EventTransport& t, Handler&& handler) {
  boost::beast::websocket::async_teardown(role, t.socket(), std::forward<Handler>(handler));
}

// The server side of one event connection.
using EventSocket = boost::beast::websocket::stream<EventTransport>;
// True once the web console stops; a sender that is gone counts as stop too.
using StopReceiver = runtime::WatchReceiver<bool>;

// Browsers send nothing but Close; anything larger than this ends the session, so a client
// cannot make the server hold a huge message.
inline constexpr std::size_t kMaxInboundMessage = 64 * 1024;

struct SessionPeriods {
  std::chrono::steady_clock::duration ping = std::chrono::seconds(20);
  std::chrono::steady_clock::duration send_timeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration close_timeout = std::chrono::seconds(1);
};

// One outgoing message of the session.
struct OutMessage {
  enum Kind { Text, Binary, Ping };
  Kind kind = Text;
  std::string payload;  // empty for Ping
};

// The little-endian binary form of an audio (kind 1) or waterfall (kind 2) event; none for
// other kinds and for ids longer than a 16-bit length can say.
std::optional<std::string> encode_binary_event(const engine::EngineEvent& event);

// The message one feed item goes out as: binary for audio and waterfall, else JSON text.
OutMessage message_for(const app_core::ClientEvent& item);
OutMessage message_for(const engine::EngineEvent& event);

// The messages of the engine events lately sent on one bus, each encoded once for all the
// sessions reading that bus: a session asks by the event's position on the bus, and the
// first to ask encodes it. The buffers are never changed once made, so sessions send them as
// they are. Positions older than the last `slots` asked for are encoded again. Thread-safe.
class EventMessages {
 public:
  explicit EventMessages(std::size_t slots = 1024);
  // The message of `event`, which stands at `position` on the bus.
  std::shared_ptr<const OutMessage> get(std::uint64_t position, const engine::EngineEvent& event);

 private:
  struct Slot {
    std::uint64_t position = 0;
    std::shared_ptr<const OutMessage> message;  // none: empty slot
  };
  std::mutex mu_;
  std::vector<Slot> slots_;
};

// Completes once the stop value is true (at once if it already is) or its sender is gone.
boost::asio::awaitable<void> wait_stop(StopReceiver& stop);

// Sends one message (written and flushed). True only when that happened within `timeout` and
// before the stop signal; otherwise false. A time-out is logged and aborts the connection
// (what it still held unsent is discarded, not left to the kernel); a stop cancels the write
// alone (the connection goes too if the write is still not over when the time for the Close
// has passed).
boost::asio::awaitable<bool> send_with_timeout(EventSocket& ws, const OutMessage& message, StopReceiver& stop,
                                               std::chrono::steady_clock::duration timeout);

// Sets the socket up as the server side of an event connection (inbound limit, one frame per
// message); the handshake is the caller's.
void configure_event_socket(EventSocket& ws);

// Runs one connection until it is given up: feed items out, a Ping every period, inbound
// messages read and ignored, a Close on stop. Spawn it on a strand (or a one-thread context):
// its reader and writer share the socket. Owns and drops everything it is given. Sessions
// whose feeds read the same engine bus may share `shared`, so each event is encoded once.
boost::asio::awaitable<void> event_session(EventSocket ws, app_core::ClientEvents feed, StopReceiver stop,
                                           SessionPeriods periods = {},
                                           std::shared_ptr<EventMessages> shared = nullptr);

// The opening-handshake checks of GET /api/events, in order; the refusal, or none when the
// request may be upgraded. `can_take_over` says whether the connection can leave the server.
// An HTTP/1.0 request's Upgrade field is ignored, as HTTP requires.
std::optional<Response> upgrade_refusal(const Request& req, bool can_take_over);

// The whole answer to an accepted opening handshake with the key `key`: the status line and
// the Connection, Upgrade and Sec-WebSocket-Accept fields, nothing else.
std::string switching_protocols(std::string_view key);

}  // namespace zyr::web
