#include "zyr-web/events.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/detail/sha1.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <utility>

#include "platform/log/log.hpp"
#include "zyr-app-core/ops.hpp"
#include "zyr-app-core/state.hpp"
#include "zyr-web/progress.hpp"
#include "zyr-web/wakeup.hpp"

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
void drop(EventSocket& ws) { ws.next_layer().close(false); }

// Resets the connection (linger 0): what the peer has not read is discarded at once rather than
// left to the kernel to send for minutes to a peer that does not read.
void abort_connection(EventSocket& ws) { ws.next_layer().close(true); }

bool stop_now(StopReceiver& stop) { return stop.get_and_mark() || stop.is_closed(); }

// The header of a final, unmasked (server) frame with `opcode` and `size` bytes of payload;
// its length.
std::size_t frame_header(std::uint8_t opcode, std::size_t size, std::array<unsigned char, 10>& out) {
  out[0] = static_cast<unsigned char>(0x80 | opcode);
  if (size < 126) {
    out[1] = static_cast<unsigned char>(size);
    return 2;
  }
  if (size <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<unsigned char>(size >> 8);
    out[3] = static_cast<unsigned char>(size & 0xFF);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[std::size_t(2 + i)] = static_cast<unsigned char>((std::uint64_t(size) >> (56 - 8 * i)) & 0xFF);
  return 10;
}

}  // namespace

void EventTransport::FrameTracker::wrote(const unsigned char* p, std::size_t n) {
  while (n > 0) {
    if (in_payload_) {
      const auto k = std::size_t(std::min<std::uint64_t>(left_, n));
      p += k;
      n -= k;
      left_ -= k;
      if (left_ == 0) frame_done();
      continue;
    }
    head_[have_++] = *p++;
    --n;
    if (have_ == 2) {
      const unsigned l7 = head_[1] & 0x7F;
      need_ = 2 + (l7 == 126 ? 2 : l7 == 127 ? 8 : 0) + ((head_[1] & 0x80) ? 4 : 0);
    }
    if (have_ < 2 || have_ < need_) continue;
    const unsigned l7 = head_[1] & 0x7F;
    left_ = l7;
    if (l7 >= 126) {
      left_ = 0;
      for (std::size_t i = 0; i < (l7 == 126 ? 2u : 8u); ++i) left_ = (left_ << 8) | head_[2 + i];
    }
    in_payload_ = true;
    if (left_ == 0) frame_done();
  }
}

void EventTransport::FrameTracker::frame_done() {
  const unsigned opcode = head_[0] & 0x0F;
  if (opcode == 8) closed_ = true;
  if (opcode < 8) message_open_ = !(head_[0] & 0x80);
  have_ = 0;
  need_ = 2;
  in_payload_ = false;
}

std::size_t EventTransport::write_at_once(const Frame& f, error_code& ec) {
  ec = {};
  iovec parts[2] = {{const_cast<unsigned char*>(f.head.data()), f.head_size},
                    {const_cast<void*>(f.payload.data()), f.payload.size()}};
  msghdr msg{};
  msg.msg_iov = parts;
  msg.msg_iovlen = 2;
  const ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    ec = error_code(errno, boost::system::system_category());
    end_writes();
    return 0;
  }
  const auto taken = std::size_t(n);
  if (taken == f.size()) {
    if (f.close) {
      close_out_ = true;
      end_writes();
    }
  } else if (taken > 0) {
    owner_ = Owner::Session;  // the rest follows at once
  }
  return taken;
}

void EventTransport::async_write_frame(const Frame& f, std::size_t taken, asio::any_io_executor ex,
                                       std::move_only_function<void(error_code)> handler) {
  if (!open_) {
    asio::post(ex, [h = std::move(handler)]() mutable { h(asio::error::shut_down); });
    return;
  }
  if (owner_ == Owner::Layer) {
    waiting_.push_back({Owner::Session, [this, &f, taken, ex, h = std::move(handler)](error_code ec) mutable {
                          if (ec) {
                            asio::post(ex, [h = std::move(h), ec]() mutable { h(ec); });
                            return;
                          }
                          async_write_frame(f, taken, ex, std::move(h));
                        }});
    return;
  }
  owner_ = Owner::Session;
  std::array<asio::const_buffer, 2> rest{asio::buffer(f.head.data(), f.head_size), f.payload};
  if (taken < f.head_size) {
    rest[0] += taken;
  } else {
    rest[0] = asio::const_buffer{};
    rest[1] += taken - f.head_size;
  }
  auto done = [this, &f, taken, h = std::move(handler)](error_code ec, std::size_t n) mutable {
    owner_ = Owner::None;
    const std::size_t out = taken + n;
    if (out < f.size()) {
      // Cut short: nothing may follow those bytes. Only a frame stopped before its first byte
      // leaves the stream as it was.
      if (out > 0 || ec != asio::error::operation_aborted) end_writes();
    } else if (f.close) {
      close_out_ = true;
      end_writes();
    }
    next();
    h(ec);
  };
  asio::async_write(socket_, rest, asio::bind_cancellation_slot(frame_cancel_.slot(), asio::bind_executor(ex, std::move(done))));
}

void EventTransport::cancel_frame() {
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (it->who != Owner::Session) continue;
    auto go = std::move(it->go);
    waiting_.erase(it);
    go(asio::error::operation_aborted);
    return;
  }
  if (owner_ == Owner::Session) frame_cancel_.emit(asio::cancellation_type::terminal);
}

void EventTransport::stop_reading() {
  reads_stopped_ = true;
  read_cancel_.emit(asio::cancellation_type::terminal);
}

void EventTransport::close(bool reset) {
  end_writes();
  error_code ignored;
  if (reset) {
    socket_.set_option(asio::socket_base::linger(true, 0), ignored);
  } else {
    socket_.shutdown(socket_type::shutdown_both, ignored);
  }
  socket_.close(ignored);
}

void EventTransport::layer_wrote(error_code ec) {
  if (ec) {
    owner_ = Owner::None;
    end_writes();
    return;
  }
  if (!tracker_.between_frames() || tracker_.message_open()) return;  // the rest of its frame follows
  owner_ = Owner::None;
  if (tracker_.closed()) {
    close_out_ = true;
    end_writes();
  }
  next();
}

void EventTransport::next() {
  if (!open_ || owner_ != Owner::None || waiting_.empty()) return;
  auto go = std::move(waiting_.front().go);
  waiting_.pop_front();
  go({});
}

void EventTransport::end_writes() {
  open_ = false;
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& w : waiting) w.go(asio::error::shut_down);
}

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

OutMessage message_for(const engine::EngineEvent& event) {
  if (auto binary = encode_binary_event(event)) return {OutMessage::Binary, std::move(*binary)};
  OutMessage m{OutMessage::Text, {}};
  m.payload.reserve(128);
  engine::write_engine_event(m.payload, event);
  return m;
}

OutMessage message_for(const app_core::ClientEvent& item) {
  if (const auto* note = std::get_if<app_core::AppEvent>(&item)) return {OutMessage::Text, app_core::web_frame(*note)};
  return message_for(std::get<engine::EngineEvent>(item));
}

EventMessages::EventMessages(std::size_t slots) : slots_(std::max<std::size_t>(slots, 1)) {}

std::shared_ptr<const OutMessage> EventMessages::get(std::uint64_t position, const engine::EngineEvent& event) {
  Slot& slot = slots_[std::size_t(position % slots_.size())];
  {
    std::lock_guard lock(mu_);
    if (slot.message && slot.position == position) return slot.message;
  }
  // Encoded outside the lock; two sessions that meet here both encode, and either result is
  // the same bytes.
  auto made = std::make_shared<const OutMessage>(message_for(event));
  std::lock_guard lock(mu_);
  if (!slot.message || slot.position <= position) {
    slot.position = position;
    slot.message = made;
  }
  return made;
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
  while (!stop_now(stop)) {
    beast::error_code ec;
    co_await stop.async_wait_ready(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // cancelled
  }
}

namespace {

// How one send ended. `Stopped`: the stop signal came first and the send was cancelled; the
// connection is left as the cancellation left it, so a Close may still follow when no frame
// was cut (the transport's writing has not ended).
struct SendResult {
  enum Outcome { Sent, Failed, TimedOut, Stopped };
  Outcome outcome = Failed;
  Clock::time_point stopped_at{};
};

// Ends a connection whose Close has gone out, on its own once the session is over: nothing
// more is sent, and what the browser still sends (its answering Close) is read and dropped for
// at most `limit`, so that the connection ends cleanly instead of being reset under the
// browser's answer. With `reset_untaken`, what the browser has still not taken by then goes
// with the connection (a reset) instead of being left to the kernel to send.
asio::awaitable<void> lingering_close(asio::ip::tcp::socket socket, Clock::duration limit, bool reset_untaken) {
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
  if (reset_untaken) {
    const auto sent = send_progress(socket.native_handle());
    if (!sent || sent->queued > 0) socket.set_option(asio::socket_base::linger(true, 0), ignored);
  }
  socket.close(ignored);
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

// One connection's session. Its task and every completion handler of its waits run on the
// connection's strand, so the state needs no lock. What it waits for while idle (the feed's
// two buses, the stop signal, the browser's messages, its one timer) stays armed from one
// pass to the next and reports through flags; only what has completed is armed again. Every
// wait ends with an error code, never an exception.
class Session {
 public:
  Session(EventSocket& ws, app_core::ClientEvents* feed, StopReceiver& stop, SessionPeriods periods,
          std::shared_ptr<EventMessages> shared, asio::any_io_executor ex, TakenPlace* place = nullptr)
      : ws_(ws),
        feed_(feed),
        stop_(stop),
        periods_(periods),
        shared_(std::move(shared)),
        ex_(std::move(ex)),
        place_(place),
        timer_(ex_),
        next_ping_(Clock::now() + periods.ping) {
    stop_seen_ = stop_now(stop_);  // the first look sees the current value
    if (!stop_seen_) wait_stop_signal();
    if (place_) {
      place_->watch(ex_, ws_.next_layer().socket().native_handle(), [this] { lost(); });
      // A Pong tells that the browser has read everything up to the Ping it answers. Until the
      // first, nothing tells that it reads at all, the handshake's answer included.
      ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::pong) place_->answered();
      });
      place_->asked();
    }
  }
  ~Session() {
    if (!place_) return;
    ws_.control_callback();
    place_->watch(ex_, -1, nullptr);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  asio::awaitable<void> run();
  // One message, written and flushed within the send time-out and before the stop.
  asio::awaitable<SendResult> send(const OutMessage& message);
  // Ends every wait still armed and returns once their handlers have all run.
  asio::awaitable<void> settle();

 private:
  enum Arm { Feed, Browser, Ping, Stop };

  asio::awaitable<void> read_loop();
  asio::awaitable<bool> go_on_after(const SendResult& r);
  asio::awaitable<void> close_within(Clock::time_point limit);
  const OutMessage& message_of(app_core::ClientEvent& item, OutMessage& own, std::shared_ptr<const OutMessage>& held);

  // A completion handler of one of the session's waits: runs `f` on the strand, then lets the
  // task look again.
  template <class F>
  auto on_strand(F f) {
    ++outstanding_;
    return asio::bind_executor(ex_, [this, f = std::move(f)](auto&&... args) mutable {
      --outstanding_;
      f(std::forward<decltype(args)>(args)...);
      wake_.notify();
    });
  }

  void arm_timer(Clock::time_point at) {
    timer_.expires_at(at);  // a wait still armed ends as cancelled and is ignored by its generation
    const std::uint64_t generation = ++timer_generation_;
    timer_armed_ = true;
    timer_at_ = at;
    timer_.async_wait(on_strand([this, generation](beast::error_code) {
      if (generation != timer_generation_) return;
      timer_armed_ = false;
      on_timer();
    }));
  }

  void on_timer() {
    if (!sending_) return;
    const auto now = Clock::now();
    if (stopped_in_send_) {
      // A cancellation that falls between two steps of the write is not seen by it; the Close
      // would be due by now in any case, so the connection goes once that time is up.
      if (now >= stopped_at_ + periods_.close_timeout) {
        end_connection();
      } else {
        arm_timer(stopped_at_ + periods_.close_timeout);
      }
    } else if (!timed_out_) {
      if (now >= send_deadline_) {
        timed_out_ = true;
        abort_connection(ws_);
      } else {
        arm_timer(send_deadline_);
      }
    }
  }

  void wait_stop_signal() {
    stop_.async_wait_ready(asio::bind_cancellation_slot(stop_cancel_.slot(), on_strand([this](beast::error_code ec) {
      if (ec || settling_) return;
      if (!stop_now(stop_)) {
        wait_stop_signal();
        return;
      }
      stopping();
    })));
  }

  void stopping() {
    if (std::exchange(stop_seen_, true)) return;
    if (sending_ && !stopped_in_send_) {
      // The write alone is cancelled: one that had in fact completed, or had not begun,
      // leaves the stream fit for a Close.
      stopped_in_send_ = true;
      stopped_at_ = Clock::now();
      ws_.next_layer().cancel_frame();
      arm_timer(stopped_at_ + periods_.close_timeout);
    }
  }

  // Closes the connection at once; one whose place has gone to a newcomer is reset, so that what
  // its browser has not taken goes with it instead of being left to the kernel to send.
  void end_connection() {
    if (lost_) {
      abort_connection(ws_);
    } else {
      drop(ws_);
    }
  }

  // The connection's place has gone to a newcomer: the session ends as on a stop.
  void lost() {
    if (settling_) return;
    lost_ = true;
    stopping();
    wake_.notify();
  }

  // Arms the waits on the feed's buses that are not armed yet.
  void wait_feed() {
    if (!engine_waiting_ && feed_->engine_events) {
      engine_waiting_ = true;
      feed_->engine_events->async_wait_ready(
          asio::bind_cancellation_slot(engine_cancel_.slot(), on_strand([this](beast::error_code) { engine_waiting_ = false; })));
    }
    if (!notes_waiting_ && feed_->notifications) {
      notes_waiting_ = true;
      feed_->notifications->async_wait_ready(
          asio::bind_cancellation_slot(notes_cancel_.slot(), on_strand([this](beast::error_code) { notes_waiting_ = false; })));
    }
  }

  EventSocket& ws_;
  app_core::ClientEvents* feed_;  // none for a lone send
  StopReceiver& stop_;
  const SessionPeriods periods_;
  const std::shared_ptr<EventMessages> shared_;
  const asio::any_io_executor ex_;
  TakenPlace* const place_;  // none: the session's connection is counted by no server
  Wakeup wake_;
  Draw draw_;

  // The one timer: the next ping while idle (at most a send time-out ahead, so that a send
  // never needs it earlier), a send's deadline, the time left for the Close after a stop.
  asio::steady_timer timer_;
  std::uint64_t timer_generation_ = 0;
  bool timer_armed_ = false;
  Clock::time_point timer_at_{};
  Clock::time_point next_ping_;

  std::size_t outstanding_ = 0;  // handlers still to run
  bool settling_ = false;
  bool engine_waiting_ = false;
  bool notes_waiting_ = false;
  asio::cancellation_signal engine_cancel_, notes_cancel_, stop_cancel_;

  bool stop_seen_ = false;
  bool lost_ = false;  // its place went to a newcomer
  bool reader_running_ = false;
  bool browser_gone_ = false;  // a Close, a read error or the end of the stream

  bool sending_ = false;
  bool stopped_in_send_ = false;
  bool timed_out_ = false;
  Clock::time_point send_deadline_{};
  Clock::time_point stopped_at_{};
};

asio::awaitable<SendResult> Session::send(const OutMessage& message) {
  // A stop already seen came first: nothing is begun.
  if (stop_seen_) co_return SendResult{SendResult::Stopped, Clock::now()};
  EventTransport& transport = ws_.next_layer();
  // After a Close, or bytes of a frame cut short, nothing may go out.
  if (transport.writes_ended()) co_return SendResult{SendResult::Failed, {}};
  if (place_) {
    place_->wrote();
    if (message.kind == OutMessage::Ping) place_->asked();
  }
  EventTransport::Frame frame;
  const std::uint8_t opcode = message.kind == OutMessage::Text ? 1 : message.kind == OutMessage::Binary ? 2 : 9;
  frame.head_size = frame_header(opcode, message.payload.size(), frame.head);
  frame.payload = asio::buffer(message.payload);
  // A frame the connection takes whole at once goes out in one call, with nothing to wait for;
  // the rest of one it takes in part, and one that must wait for the layer's frame under way,
  // is written by the transport.
  std::size_t taken = 0;
  if (transport.idle()) {
    beast::error_code ec;
    taken = transport.write_at_once(frame, ec);
    if (ec) co_return SendResult{SendResult::Failed, {}};
    if (taken == frame.size()) co_return SendResult{SendResult::Sent, {}};
  }
  sending_ = true;
  stopped_in_send_ = false;
  timed_out_ = false;
  send_deadline_ = Clock::now() + periods_.send_timeout;
  // A timer armed while idle expires within a send time-out of its arming, so never after
  // this deadline; it moves on to the deadline when it fires first.
  if (!timer_armed_) arm_timer(std::min(next_ping_, send_deadline_));
  beast::error_code ec;
  bool written = false;
  transport.async_write_frame(frame, taken, ex_, on_strand([&](beast::error_code e) {
                                written = true;
                                ec = e;
                              }));
  while (!written) co_await wake_.wait(asio::use_awaitable);
  sending_ = false;
  if (stopped_in_send_) co_return SendResult{SendResult::Stopped, stopped_at_};
  if (timed_out_) {
    const double seconds = std::chrono::duration<double>(periods_.send_timeout).count();
    log::warn(EVENTS_LOG_TARGET, "{} 秒たっても送れない接続を切った（相手が読んでいない）", seconds);
    co_return SendResult{SendResult::TimedOut, {}};
  }
  co_return SendResult{ec ? SendResult::Failed : SendResult::Sent, {}};
}

asio::awaitable<void> Session::settle() {
  settling_ = true;
  engine_cancel_.emit(asio::cancellation_type::terminal);
  notes_cancel_.emit(asio::cancellation_type::terminal);
  stop_cancel_.emit(asio::cancellation_type::terminal);
  ++timer_generation_;
  timer_.cancel();
  while (outstanding_ > 0 || reader_running_) co_await wake_.wait(asio::use_awaitable);
  // The last handler resumed this task inside an operation of the connection that is not
  // over yet; the session ends from a handler of its own, after that operation.
  co_await asio::post(ex_, asio::use_awaitable);
}

// Reads and discards whatever the browser sends (Beast answers Pings itself) until a Close,
// an error or the end of the stream.
asio::awaitable<void> Session::read_loop() {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    buffer.consume(buffer.size());
  }
  // Told from a handler of its own: the session may end on it, and this frame is still live.
  asio::post(ex_, on_strand([this] {
    reader_running_ = false;
    browser_gone_ = true;
  }));
}

// Sends a Close without payload by `limit`, without waiting for the browser's answer; the
// connection is dropped when it could not go out in time. It follows the layer's frame under
// way, if any (a Pong is never cut for it), and nothing follows it: the reader is stopped, and
// what the layer would still write is refused.
asio::awaitable<void> Session::close_within(Clock::time_point limit) {
  if (browser_gone_) co_return;  // the browser closed first: the layer has answered it
  EventTransport& transport = ws_.next_layer();
  if (transport.writes_ended()) co_return;  // a Close has gone out already, or a frame was cut
  transport.stop_reading();
  arm_timer(limit);
  EventTransport::Frame close;
  close.head_size = frame_header(8, 0, close.head);
  close.close = true;
  bool written = false;
  bool ok = false;
  transport.async_write_frame(close, 0, ex_, on_strand([&](beast::error_code ec) {
                                written = true;
                                ok = !ec;
                              }));
  while (!written && Clock::now() < limit) co_await wake_.wait(asio::use_awaitable);
  if (!written) {
    end_connection();  // the write ends with it
    while (!written) co_await wake_.wait(asio::use_awaitable);
    co_return;
  }
  if (!ok) co_return;
  // The reader ends on its stopped read, or on a write the transport now refuses.
  while (reader_running_ && Clock::now() < limit) co_await wake_.wait(asio::use_awaitable);
  if (reader_running_) end_connection();
}

// After a send: true to go on. A stop that cut the send short still gets its Close, in what is
// left of the time allowed from the stop, when the stream has no frame cut in half.
asio::awaitable<bool> Session::go_on_after(const SendResult& r) {
  if (r.outcome == SendResult::Sent) co_return true;
  if (r.outcome == SendResult::Stopped && !ws_.next_layer().writes_ended() && ws_.next_layer().socket().is_open()) {
    const auto limit = r.stopped_at + periods_.close_timeout;
    if (Clock::now() < limit) co_await close_within(limit);
  }
  co_return false;
}

const OutMessage& Session::message_of(app_core::ClientEvent& item, OutMessage& own,
                                      std::shared_ptr<const OutMessage>& held) {
  if (const auto* event = std::get_if<engine::EngineEvent>(&item); event && shared_) {
    // The item just taken from the engine bus stands one before the receiver's position.
    held = shared_->get(feed_->engine_events->position() - 1, *event);
    return *held;
  }
  own = message_for(item);
  return own;
}

asio::awaitable<void> Session::run() {
  reader_running_ = true;
  asio::co_spawn(ex_, read_loop(), asio::detached);
  const OutMessage ping{OutMessage::Ping, {}};

  bool running = true;
  while (running) {
    // One pass: the first ready arm in a fresh random order is handled, exactly one.
    bool handled = false;
    for (const int arm : draw_.order()) {
      switch (arm) {
        case Feed: {
          auto r = feed_->try_next();
          if (std::holds_alternative<app_core::ClientEvents::NotYet>(r)) break;
          handled = true;
          if (std::holds_alternative<app_core::ClientEvents::Ended>(r)) {
            running = false;
            break;
          }
          OutMessage own;
          std::shared_ptr<const OutMessage> held;
          const OutMessage& message = message_of(std::get<app_core::ClientEvent>(r), own, held);
          const SendResult sent = co_await send(message);
          running = co_await go_on_after(sent);
          break;
        }
        case Browser:
          if (!browser_gone_) break;
          handled = true;
          running = false;
          break;
        case Ping: {
          if (Clock::now() < next_ping_) break;
          handled = true;
          // Late ticks keep the schedule and come back to back until it has caught up.
          next_ping_ += periods_.ping;
          const SendResult sent = co_await send(ping);
          running = co_await go_on_after(sent);
          break;
        }
        case Stop:
          if (!stop_seen_) break;
          handled = true;
          running = false;
          co_await close_within(Clock::now() + periods_.close_timeout);
          break;
      }
      if (handled) break;
    }
    if (!running || handled) continue;

    // Nothing ready: sleep until a wait reports. The timer is armed for the next ping, and
    // for no later than a send time-out from now (it is already, unless it last moved on to
    // the deadline of a send).
    wait_feed();
    const auto due = std::min(next_ping_, Clock::now() + periods_.send_timeout);
    if (!timer_armed_ || timer_at_ > due) arm_timer(due);
    co_await wake_.wait(asio::use_awaitable);
  }

  EventTransport& transport = ws_.next_layer();
  if (transport.close_went_out() && transport.socket().is_open()) {
    // The session's Close, or the layer's own (its answer to the browser's, or the one that
    // failed the connection), is out: the connection ends cleanly, so that nothing still unread
    // on it turns its end into a reset that could discard the Close on its way.
    transport.stop_reading();
    co_await settle();
    asio::co_spawn(ex_, lingering_close(std::move(transport.socket()), periods_.close_timeout, lost_), asio::detached);
    co_return;
  }
  // The reader holds the socket: end the connection and let it finish before the socket goes.
  end_connection();
  co_await settle();
}

}  // namespace

asio::awaitable<bool> send_with_timeout(EventSocket& ws, const OutMessage& message, StopReceiver& stop,
                                        Clock::duration timeout) {
  SessionPeriods periods;
  periods.send_timeout = timeout;
  Session session(ws, nullptr, stop, periods, nullptr, co_await asio::this_coro::executor);
  const SendResult r = co_await session.send(message);
  co_await session.settle();
  co_return r.outcome == SendResult::Sent;
}

asio::awaitable<void> event_session(EventSocket ws, app_core::ClientEvents feed, StopReceiver stop,
                                    SessionPeriods periods, std::shared_ptr<EventMessages> shared,
                                    std::shared_ptr<TakenPlace> place) {
  Session session(ws, &feed, stop, periods, std::move(shared), co_await asio::this_coro::executor, place.get());
  co_await session.run();
}

namespace {

// Answers the handshake on the connection's own strand, then runs the session. The place is
// the connection's in the server's count, held for as long as the session runs.
asio::awaitable<void> upgraded(EventSocket ws, std::string answer, app_core::ClientEvents feed, StopReceiver stop,
                               std::shared_ptr<EventMessages> shared, std::shared_ptr<TakenPlace> place) {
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
  co_await event_session(std::move(ws), std::move(feed), std::move(stop), SessionPeriods{}, std::move(shared), place);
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
  asio::co_spawn(ex, upgraded(std::move(ws), std::move(answer), std::move(*feed), std::move(stop), ctx.state->event_messages,
                          std::move(taken->place)),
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
