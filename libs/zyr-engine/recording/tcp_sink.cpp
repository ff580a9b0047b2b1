// The TCP sink's connection, sending thread, reconnection and status reports.

#include "zyr-engine/recording/tcp_sink.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "platform/fs/error.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/thread.hpp"

namespace zyr::engine {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Sink ids come from fetch_add(1) + 1, so the first started sink gets 1 and each later start gets
// the next number.
std::atomic<std::uint64_t> g_next_sink_id{0};

// Owns one socket descriptor and closes it when destroyed; it can be moved but not copied, and a
// moved-from Socket holds -1 and closes nothing.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // The current descriptor is closed before the other one is taken; the self check keeps a
  // self-move from closing the descriptor it would keep.
  Socket& operator=(Socket&& o) noexcept {
    if (this != &o) {
      close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Socket() { close(); }
  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Returned by attempt when the stop flag is seen between addresses; the variant's other cases are
// a connected socket or an error text.
struct Stopped {};
using Attempt = std::variant<Socket, std::string, Stopped>;

// Connects with a time-out; the socket is left blocking.
std::expected<Socket, std::string> connect_address(const addrinfo& ai, std::chrono::milliseconds timeout) {
  // Created non-blocking so connect returns EINPROGRESS at once and poll can bound the wait by the
  // time-out.
  Socket s(::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol));
  if (!s) return std::unexpected(fs::os_error_text(errno));
  if (::connect(s.fd(), ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(fs::os_error_text(errno));
    pollfd p{s.fd(), POLLOUT, 0};
    int r;
    do {
      // An EINTR restarts poll with the full time-out, so the total wait can exceed it.
      r = ::poll(&p, 1, int(timeout.count()));
    } while (r < 0 && errno == EINTR);
    if (r < 0) return std::unexpected(fs::os_error_text(errno));
    if (r == 0) return std::unexpected(fs::os_error_text(ETIMEDOUT));
    int err = 0;
    socklen_t len = sizeof err;
    // Once the socket is writable, SO_ERROR holds the connect result; 0 means connected.
    if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return std::unexpected(fs::os_error_text(errno));
    if (err != 0) return std::unexpected(fs::os_error_text(err));
  }
  const int flags = ::fcntl(s.fd(), F_GETFL);
  // Back to blocking, so each send waits at most the SO_SNDTIMEO set in attempt.
  if (flags < 0 || ::fcntl(s.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(fs::os_error_text(errno));
  return s;
}

// Runs on the sender thread: run loops over attempt, serve and backoff_wait until the stop flag is
// set or the line queue is closed.
class TcpSender {
 public:
  TcpSender(runtime::QueueReceiver<SinkLine> rx, const TcpSinkConfig& config, std::shared_ptr<std::atomic<bool>> stop,
            std::shared_ptr<TcpSinkSlot> slot, EventSender events, TcpSinkTimings timings)
      : rx_(std::move(rx)),
        target_(tcp_target(config.host, config.port)),
        host_(config.host),
        port_(config.port),
        backoff_(timings.first_backoff),
        last_report_(SteadyClock::now()),
        stop_(std::move(stop)),
        slot_(std::move(slot)),
        events_(std::move(events)),
        t_(timings) {}

  void run();

 private:
  // None until the first status, so periodic reports begin only after a connect or a failure has
  // been reported.
  enum class Reported { None, Connected, NotConnected };

  bool stopping() const { return stop_->load(); }
  void report_status() {
    last_report_ = SteadyClock::now();
    events_.send(EngineEvent{TcpSinkStatus{target_, reported_ == Reported::Connected, last_error_, slot_->dropped()}});
  }
  void periodic_report() {
    // Checked on each loop turn, so with a 10000 ms interval a report can come later than 10 s by
    // up to one turn.
    if (reported_ != Reported::None && SteadyClock::now() - last_report_ >= t_.report_interval) report_status();
  }
  void set_not_connected() {
    // Reports only on a change of state; repeated failures are then repeated only by
    // periodic_report.
    if (reported_ != Reported::NotConnected) {
      reported_ = Reported::NotConnected;
      report_status();
    }
  }
  Attempt attempt();
  // false: the thread ends (stop, or the queue disconnected).
  bool serve(Socket socket);
  bool backoff_wait();

  runtime::QueueReceiver<SinkLine> rx_;
  std::string target_;
  std::string host_;
  std::uint16_t port_;
  std::optional<std::string> last_error_;
  // Starts at first_backoff, doubles after each wait up to max_backoff, and is reset by a
  // successful connect.
  std::chrono::milliseconds backoff_;
  SteadyClock::time_point last_report_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<TcpSinkSlot> slot_;
  EventSender events_;
  TcpSinkTimings t_;
  Reported reported_ = Reported::None;
  std::string buf_;
};

// Resolves the host, then tries each address in turn; the first that connects wins, otherwise the
// last address's error is returned.
Attempt TcpSender::attempt() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string port = std::to_string(port_);
  const int rc = ::getaddrinfo(host_.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    // An unknown host is turned into the not-found message; EAI_SYSTEM reads its cause from errno.
    if (rc == EAI_NONAME || rc == EAI_NODATA) return fmt::format("{} の宛先が見つからない", target_);
    return std::string(rc == EAI_SYSTEM ? fs::os_error_text(errno) : gai_strerror(rc));
  }
  // Frees the address list on every return below.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(list, &::freeaddrinfo);
  if (list == nullptr) return fmt::format("{} の宛先が見つからない", target_);
  std::string error;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (stopping()) return Stopped{};
    auto s = connect_address(*ai, t_.connect_timeout);
    if (!s) {
      error = std::move(s.error());
      continue;
    }
    // Splits milliseconds into a timeval: 1500 ms gives 1 s and 500000 µs.
    const timeval tv{static_cast<time_t>(t_.send_timeout.count() / 1000),
                     static_cast<suseconds_t>(t_.send_timeout.count() % 1000 * 1000)};
    // Failing to set the send time-out fails the whole attempt without trying the remaining
    // addresses.
    if (::setsockopt(s->fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return fs::os_error_text(errno);
    const int one = 1;
    (void)::setsockopt(s->fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::move(*s);
  }
  return error;
}

bool TcpSender::serve(Socket socket) {
  // Lines offered while no connection was up are not sent late.
  for (;;) {
    // Discards every queued line before sending: a line is discarded, an empty queue ends the
    // drain, and a closed queue ends the thread.
    auto r = rx_.try_recv();
    if (r) continue;
    if (r.error().kind == runtime::RecvError::Closed) return false;
    break;
  }
  // Resetting here means the wait after the next failure is first_backoff again.
  backoff_ = t_.first_backoff;
  log::info(kTcpSinkTarget, "TCP の送り先 {} につないだ", target_);
  last_error_.reset();
  if (reported_ != Reported::Connected) {
    reported_ = Reported::Connected;
    report_status();
  }
  for (;;) {
    if (stopping()) return false;
    periodic_report();
    // The 200 ms limit makes an idle connection recheck the stop flag and the periodic report at
    // least that often.
    auto line = rx_.recv_for(std::chrono::milliseconds(200));
    if (!line) {
      if (line.error().kind == runtime::RecvError::Closed) return false;
      continue;
    }
    // Copied so the line feed can be appended and the line sent as one buffer.
    buf_.assign(**line);
    buf_.push_back('\n');
    std::size_t done = 0;
    std::optional<std::string> error;
    while (done < buf_.size()) {
      if (stopping()) return false;
      periodic_report();
      // One send is capped at INT_MAX bytes; larger lines go out in several sends.
      const std::size_t n = std::min<std::size_t>(buf_.size() - done, INT_MAX);
      // MSG_NOSIGNAL makes a closed peer return EPIPE instead of raising SIGPIPE.
      const ssize_t w = ::send(socket.fd(), buf_.data() + done, n, MSG_NOSIGNAL);
      if (w > 0) {
        done += std::size_t(w);
        continue;
      }
      // A send that hits SO_SNDTIMEO returns EAGAIN and is retried here, with the stop flag
      // rechecked before each try.
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;  // peer not reading
      error = w == 0 ? std::string("failed to write whole buffer") : fs::os_error_text(errno);
      break;
    }
    // The failed line is not resent; returning true sends run to backoff_wait and then a new
    // attempt.
    if (error) {
      socket.close();
      log::warn(kTcpSinkTarget, "TCP の送り先 {} につながらない: {}", target_, *error);
      last_error_ = std::move(*error);
      set_not_connected();
      return true;
    }
  }
}

// Waits backoff_ in slices of at most 100 ms, then doubles it: with the default timings the waits
// run 1000, 2000, 4000, 8000, 16000, then 30000 ms, since 32000 is capped.
bool TcpSender::backoff_wait() {
  const auto deadline = SteadyClock::now() + backoff_;
  for (;;) {
    if (stopping()) return false;
    periodic_report();
    const auto now = SteadyClock::now();
    if (now >= deadline) break;
    const auto slice = std::min<SteadyClock::duration>(deadline - now, std::chrono::milliseconds(100));
    // Waiting on the queue instead of sleeping keeps it drained of stale lines and notices a
    // closed queue.
    auto r = rx_.recv_for(slice);  // lines that arrive now are not kept
    if (!r && r.error().kind == runtime::RecvError::Closed) return false;
  }
  backoff_ = std::min(backoff_ * 2, t_.max_backoff);
  return true;
}

void TcpSender::run() {
  for (;;) {
    if (stopping()) return;
    Attempt a = attempt();
    if (std::holds_alternative<Stopped>(a)) return;
    if (auto* s = std::get_if<Socket>(&a)) {
      // serve returns true only after a send failure, which then waits first_backoff because the
      // connect reset it.
      if (!serve(std::move(*s))) return;
    } else {
      std::string& error = std::get<std::string>(a);
      // Logged only on entering the not-connected state, so a listener that stays down is logged
      // once until a connect succeeds.
      if (reported_ != Reported::NotConnected)
        log::warn(kTcpSinkTarget, "TCP の送り先 {} につながらない: {}", target_, error);
      last_error_ = std::move(error);
      set_not_connected();
    }
    if (!backoff_wait()) return;
  }
}

}  // namespace

// ---- slot ----------------------------------------------------------------------------------

std::uint64_t TcpSinkSlot::dropped() const {
  std::lock_guard lock(mutex_);
  // Read under the slot lock because start and clear_slot replace filled_ under it.
  return filled_ ? filled_->dropped->load() : 0;
}

bool TcpSinkSlot::is_filled() const {
  std::lock_guard lock(mutex_);
  return filled_.has_value();
}

std::string tcp_target(std::string_view host, std::uint16_t port) { return fmt::format("{}:{}", host, port); }

// Any kind other than "frames" or "events" is not wanted.
bool TcpSink::wants(TcpSinkSlot& slot, std::string_view kind) {
  std::lock_guard lock(slot.mutex_);
  if (!slot.filled_) return false;
  if (kind == "frames") return slot.filled_->frames;
  if (kind == "events") return slot.filled_->events;
  return false;
}

// Holds the slot lock across try_send so the slot cannot be emptied mid-offer; only a full queue
// is counted as dropped, and other send errors are ignored.
void TcpSink::send_line(TcpSinkSlot& slot, std::string_view kind, std::string_view line) {
  std::lock_guard lock(slot.mutex_);
  if (!slot.filled_) return;
  auto& f = *slot.filled_;
  if (!(kind == "frames" ? f.frames : kind == "events" ? f.events : false)) return;
  auto r = f.lines.try_send(std::make_shared<const std::string>(line));
  if (!r && r.error().kind == runtime::SendError<SinkLine>::Full) f.dropped->fetch_add(1);
}

void TcpSink::clear_slot(TcpSinkSlot& slot, std::uint64_t sink_id) {
  // Declared before the lock so the removed entry, with its queue sender, is destroyed after the
  // mutex is released.
  std::optional<TcpSinkSlot::Filled> gone;
  std::lock_guard lock(slot.mutex_);
  if (slot.filled_ && slot.filled_->sink_id == sink_id) {
    gone = std::move(slot.filled_);
    // A moved-from optional stays engaged, so it is reset explicitly to empty the slot.
    slot.filled_.reset();
  }
}

// ---- the sink -------------------------------------------------------------------------------

struct TcpSink::State {
  std::string target;
  // Shared with the sender, which polls it; the thread sees the flag even if it outlives the sink.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<TcpSinkSlot> slot;
  EventSender events;
  std::uint64_t sink_id = 0;
  // Empty when spawning failed or after stop.
  std::optional<runtime::Thread> thread;
  TcpSinkTimings timings;
  // Makes stop run once; later calls, including the destructor's, return at once.
  bool stopped = false;
};

TcpSink::TcpSink(std::unique_ptr<State> state) : state_(std::move(state)) {}
TcpSink::TcpSink(TcpSink&&) noexcept = default;
TcpSink& TcpSink::operator=(TcpSink&& o) noexcept {
  if (this != &o) {
    // The current sink is stopped before it is replaced, so its thread and slot entry are not left
    // running.
    stop();
    state_ = std::move(o.state_);
  }
  return *this;
}
// A moved-from sink has no state, which stop checks first.
TcpSink::~TcpSink() { stop(); }

const std::string& TcpSink::target() const { return state_->target; }
std::uint64_t TcpSink::sink_id() const { return state_->sink_id; }

TcpSink TcpSink::start(const TcpSinkConfig& config, std::shared_ptr<TcpSinkSlot> slot, EventSender events,
                       TcpSinkTimings timings, const TcpSinkSpawn& spawn) {
  auto st = std::make_unique<State>(State{tcp_target(config.host, config.port), std::make_shared<std::atomic<bool>>(false),
                                          slot, events, g_next_sink_id.fetch_add(1) + 1, std::nullopt, timings, false});
  auto [tx, rx] = runtime::bounded<SinkLine>(kTcpSinkQueueLines);
  {
    std::lock_guard lock(slot->mutex_);
    // Carries over the count of a slot that is still filled, so a restart continues the dropped
    // count.
    auto dropped = slot->filled_ ? slot->filled_->dropped : std::make_shared<std::atomic<std::uint64_t>>(0);
    slot->filled_.emplace(TcpSinkSlot::Filled{std::move(tx), std::move(dropped), st->sink_id, config.frames, config.events});
  }
  // The thread's lambda shares ownership of the sender, so a detached thread still has a live
  // sender.
  auto sender = std::make_shared<TcpSender>(std::move(rx), config, st->stop, slot, std::move(events), timings);
  auto thread = spawn("zyr-tcp-sink", runtime::kDefaultStackSize, [sender] { sender->run(); });
  if (!thread) {
    log::error(kTcpSinkTarget, "TCP の送信スレッドを起こせない: {}", thread.error());
    // Empties the slot so producers stop queuing lines nobody reads; the returned sink has no
    // thread, and stop still sends its final status.
    clear_slot(*slot, st->sink_id);
  } else {
    st->thread = std::move(*thread);
  }
  return TcpSink(std::move(st));
}

void TcpSink::stop() {
  if (!state_ || state_->stopped) return;
  State& st = *state_;
  st.stopped = true;
  // Read before clear_slot, since dropped() returns 0 once the slot is empty.
  const std::uint64_t dropped = st.slot->dropped();
  clear_slot(*st.slot, st.sink_id);
  st.stop->store(true);
  if (st.thread) {  // a thread that never started has nothing to wait for, but still gets its last status
    // The sender notices the flag between waits of at most 200 ms, but not during a connect or a
    // single blocked send, so it may outlast the wait.
    const auto deadline = SteadyClock::now() + st.timings.stop_wait;
    while (!st.thread->is_finished() && SteadyClock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (st.thread->is_finished()) {
      (void)st.thread->join();
    } else {
      log::warn(kTcpSinkTarget, "TCP の送信スレッドが止まりきらないので、待たずに手放す");
      // Detached instead of joined so stop returns after the stop wait; the thread keeps its
      // sender alive through the shared pointer.
      st.thread->detach();
    }
    st.thread.reset();
  }
  // The final status reports not connected with the count read before the slot was cleared.
  st.events.send(EngineEvent{TcpSinkStatus{st.target, false, std::string("止めた"), dropped}});
}

}  // namespace zyr::engine
