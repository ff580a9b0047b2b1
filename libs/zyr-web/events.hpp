#pragma once
// The web console's live stream: one WebSocket session per browser connection that forwards
// every engine event and notification of the client's feed, pings, and closes on stop.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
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

// The TCP connection under an event WebSocket, and the one writer of its frames. While its
// writes are set aside, what the WebSocket layer writes is dropped unsent: the server writes
// the handshake's answer itself, with exactly its own headers, and lets the layer take the
// connection as opened. From then on every frame reaches the socket through here, one at a
// time and whole: the session's own, and those the layer writes by itself while it reads (its
// Pongs, and the Close with which it answers the browser's or fails the connection). A frame
// begun by one waits until the other's frame under way is out. Once a Close has gone out, a
// frame was cut short or the connection failed, nothing more is written: later writes fail.
// Everything here runs on the connection's strand.
class EventTransport {
 public:
  using socket_type = boost::asio::ip::tcp::socket;
  using executor_type = socket_type::executor_type;
  using error_code = boost::system::error_code;

  // One frame of the session's: its header and its payload, both kept alive by the caller until
  // the frame is out.
  struct Frame {
    std::array<unsigned char, 10> head{};
    std::size_t head_size = 0;
    boost::asio::const_buffer payload;
    bool close = false;  // a Close: nothing follows it
    std::size_t size() const noexcept { return head_size + payload.size(); }
  };

  explicit EventTransport(socket_type s) : socket_(std::move(s)) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  socket_type& socket() noexcept { return socket_; }
  // The lowest layer, as the WebSocket layer looks for it.
  socket_type& next_layer() noexcept { return socket_; }
  const socket_type& next_layer() const noexcept { return socket_; }
  void set_aside_writes(bool on) { set_aside_ = on; }

  // No frame is under way and writing has not ended: a frame may go straight to the socket.
  bool idle() const noexcept { return open_ && owner_ == Owner::None; }
  // A Close has gone out, a frame was cut short or the connection failed.
  bool writes_ended() const noexcept { return !open_; }
  // Writing ended with a whole Close, the session's or the layer's.
  bool close_went_out() const noexcept { return close_out_; }
  // When idle: as much of `f` as the socket takes at once, without waiting; the bytes taken. If
  // that is not all, async_write_frame must follow at once with the rest. A failure of the
  // connection sets `ec` and ends writing.
  std::size_t write_at_once(const Frame& f, error_code& ec);
  // Writes `f` from byte `taken` on, once the layer's frame under way (if any) is out. The
  // handler runs on the strand `ex`: no error when the whole frame is out; operation_aborted
  // when it was stopped (see cancel_frame); shut_down when writing had ended; the socket's error.
  void async_write_frame(const Frame& f, std::size_t taken, boost::asio::any_io_executor ex,
                         std::move_only_function<void(error_code)> handler);
  // Stops the session's frame: one still waiting goes unwritten; one under way is cut short there,
  // which ends writing unless not a byte of it had gone out.
  void cancel_frame();
  // Ends reading without touching a write: the read under way and every later one complete with
  // operation_aborted, so that the layer stops answering the browser.
  void stop_reading();
  // Ends writing and closes the connection; `reset` discards what the kernel still holds unsent.
  void close(bool reset);

  template <class Buffers>
  std::size_t read_some(const Buffers& b) {
    return socket_.read_some(b);
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& b, boost::system::error_code& ec) {
    return socket_.read_some(b, ec);
  }
  // The layer's blocking writes: the handshake's answer only, before any frame.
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
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          if (reads_stopped_) return complete_later(std::move(handler), boost::asio::error::operation_aborted);
          socket_.async_read_some(buffers,
                                  boost::asio::bind_cancellation_slot(read_cancel_.slot(), std::move(handler)));
        },
        token, b);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          if (set_aside_) return complete_later(std::move(handler), {}, boost::asio::buffer_size(buffers));
          layer_write(buffers, std::move(handler));
        },
        token, b);
  }

 private:
  enum class Owner { None, Layer, Session };

  // Follows the bytes the layer writes, frame by frame, so that its frames' ends are known
  // however it splits them into writes.
  class FrameTracker {
   public:
    void wrote(const unsigned char* p, std::size_t n);
    bool between_frames() const noexcept { return have_ == 0 && !in_payload_; }
    bool message_open() const noexcept { return message_open_; }
    bool closed() const noexcept { return closed_; }

   private:
    std::array<unsigned char, 14> head_{};
    std::size_t have_ = 0;
    std::size_t need_ = 2;
    std::uint64_t left_ = 0;
    bool in_payload_ = false;
    bool message_open_ = false;  // the last data frame was not final
    bool closed_ = false;
    void frame_done();
  };

  struct Waiting {
    Owner who;
    // Starts the write, or (given an error) completes it with that error unwritten.
    std::move_only_function<void(error_code)> go;
  };

  template <class Handler>
  void complete_later(Handler handler, error_code ec, std::size_t n = 0) {
    auto ex = boost::asio::get_associated_executor(handler, socket_.get_executor());
    boost::asio::post(ex, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
  }

  template <class Buffers, class Handler>
  void layer_write(const Buffers& buffers, Handler handler) {
    if (!open_) return complete_later(std::move(handler), boost::asio::error::shut_down);
    if (owner_ == Owner::Session) {
      waiting_.push_back({Owner::Layer, [this, buffers, h = std::move(handler)](error_code ec) mutable {
                            if (ec) return complete_later(std::move(h), ec);
                            layer_write(buffers, std::move(h));
                          }});
      return;
    }
    owner_ = Owner::Layer;
    auto ex = boost::asio::get_associated_executor(handler, socket_.get_executor());
    socket_.async_write_some(
        buffers, boost::asio::bind_executor(ex, [this, buffers, h = std::move(handler)](error_code ec, std::size_t n) mutable {
          std::size_t left = n;
          for (auto it = boost::asio::buffer_sequence_begin(buffers); left > 0 && it != boost::asio::buffer_sequence_end(buffers);
               ++it) {
            const boost::asio::const_buffer part = *it;
            const std::size_t k = std::min(left, part.size());
            tracker_.wrote(static_cast<const unsigned char*>(part.data()), k);
            left -= k;
          }
          layer_wrote(ec);
          std::move(h)(ec, n);
        }));
  }
  // After a write of the layer's: its frame may be over, or writing may have ended.
  void layer_wrote(error_code ec);
  // The frame under way is over (or writing has ended): the next waiting write goes.
  void next();
  void end_writes();

  socket_type socket_;
  bool set_aside_ = false;
  bool open_ = true;
  bool close_out_ = false;
  Owner owner_ = Owner::None;
  FrameTracker tracker_;
  std::deque<Waiting> waiting_;
  boost::asio::cancellation_signal frame_cancel_;
  boost::asio::cancellation_signal read_cancel_;
  bool reads_stopped_ = false;
};

// The WebSocket layer's closing of the transport once its Close is out. Blocking: that of its
// socket. Asynchronous: left to the session, which ends the connection itself, within its own
// time limit, as soon as the layer's read completes.
void teardown(boost::beast::role_type role, EventTransport& t, boost::system::error_code& ec);
template <class Handler>
void async_teardown(boost::beast::role_type, EventTransport& t, Handler&& handler) {
  boost::asio::post(t.get_executor(),
                    boost::beast::bind_front_handler(std::forward<Handler>(handler), boost::system::error_code{}));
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
// whose feeds read the same engine bus may share `shared`, so each event is encoded once. With
// the connection's `place` in the server's count, the session keeps it while its browser takes
// what is sent, and ends, as on a stop, once it has gone to a newcomer (what the browser has not
// taken is then discarded, not left to the kernel to send).
boost::asio::awaitable<void> event_session(EventSocket ws, app_core::ClientEvents feed, StopReceiver stop,
                                           SessionPeriods periods = {},
                                           std::shared_ptr<EventMessages> shared = nullptr,
                                           std::shared_ptr<TakenPlace> place = nullptr);

// The opening-handshake checks of GET /api/events, in order; the refusal, or none when the
// request may be upgraded. `can_take_over` says whether the connection can leave the server.
// An HTTP/1.0 request's Upgrade field is ignored, as HTTP requires.
std::optional<Response> upgrade_refusal(const Request& req, bool can_take_over);

// The whole answer to an accepted opening handshake with the key `key`: the status line and
// the Connection, Upgrade and Sec-WebSocket-Accept fields, nothing else.
std::string switching_protocols(std::string_view key);

}  // namespace zyr::web
