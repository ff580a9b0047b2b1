/*
 * Opens TCP connections for the network sources and wraps the socket calls they need. connect_tcp
 * starts a detached thread that runs attempt, and the caller waits for its one result in slices of
 * poll_interval, so a stop request can end the wait early. attempt tries the resolver's addresses
 * in order through connect_address, which runs a non-blocking connect bounded by poll and then
 * sets the socket back to blocking. TcpSocket owns one descriptor and sorts recv errors into
 * RecvFailure kinds. LinkMonitor counts failed reconnections, limits how often it warns, and
 * reports Broken only when the message text changes; it reports Restored once after each
 * mark_reconnected.
 */
#include "zyr-sdr/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/runtime/queue.hpp"
#include "platform/runtime/thread.hpp"

namespace zyr::sdr {
namespace {

constexpr std::string_view kNetTarget = "zyr_sdr::net";
using Clock = std::chrono::steady_clock;

// Whole milliseconds, rounded up, for poll().
int ceil_millis(std::chrono::nanoseconds d) {
  // A zero or negative remainder gives 0, so poll returns at once instead of blocking.
  if (d <= std::chrono::nanoseconds::zero()) return 0;
  // Rounding up means a 1.2 ms remainder waits 2 ms rather than 1 ms, so a wait never ends just
  // short of the deadline.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  // The clamp to 2^30 ms keeps the conversion to int from overflowing on very long durations.
  return int(std::min<std::int64_t>(ms, 1 << 30));
}

SourceResult<void> set_timeout(int fd, int option, std::chrono::nanoseconds timeout) {
  // Zero would switch the time-out off altogether.
  timeout = std::max<std::chrono::nanoseconds>(timeout, std::chrono::milliseconds(1));
  // Rounds up to whole microseconds before splitting: 2 500 000 µs gives tv_sec 2 and tv_usec 500
  // 000.
  const auto us = std::chrono::ceil<std::chrono::microseconds>(timeout).count();
  timeval tv{};
  tv.tv_sec = time_t(us / 1000000);
  tv.tv_usec = suseconds_t(us % 1000000);
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return std::unexpected(SourceError::os(errno));
  return {};
}

// One address within `timeout`.
SourceResult<TcpSocket> connect_address(const SocketAddress& addr, std::chrono::nanoseconds timeout) {
  // The socket is non-blocking so that connect returns at once and poll can bound the wait.
  const int fd = ::socket(addr.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(SourceError::os(errno));
  // Once the descriptor is wrapped, every early return below closes it.
  TcpSocket sock(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr.storage), addr.length) != 0) {
    // EINPROGRESS is the only error that means the connection is still under way; any other error
    // fails at once.
    if (errno != EINPROGRESS) return std::unexpected(SourceError::os(errno));
    const auto deadline = Clock::now() + timeout;
    while (true) {
      pollfd p{fd, POLLOUT, 0};
      // The remaining time is worked out again on each pass, so retrying after EINTR does not push
      // the deadline back.
      const int rc = ::poll(&p, 1, ceil_millis(deadline - Clock::now()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return std::unexpected(SourceError::os(errno));
      // poll returning 0 means the share of time ran out; this is reported as ETIMEDOUT.
      if (rc == 0) return std::unexpected(SourceError::os(ETIMEDOUT));
      break;
    }
    // POLLOUT only says the attempt has ended. SO_ERROR says whether it succeeded or, for example,
    // was refused.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return std::unexpected(SourceError::os(errno));
    if (err != 0) return std::unexpected(SourceError::os(err));
  }
  // The socket goes back to blocking mode so that later recv and send calls are limited by
  // SO_RCVTIMEO and SO_SNDTIMEO.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(SourceError::os(errno));
  return sock;
}

// The body of the connection thread: resolve, then try the addresses in order.
SourceResult<TcpSocket> attempt(const Resolver& resolver, const std::string& host, std::uint16_t port,
                                Clock::time_point deadline) {
  // The resolver runs here, on the connection thread, so a slow lookup counts against the deadline
  // but never blocks the caller.
  auto addrs = resolver(host, port);
  if (!addrs) return std::unexpected(with_step("名前解決", SourceError(ErrorKind::Other, addrs.error())));
  // This error is returned when the resolver gives no addresses, or when time runs out before the
  // first try.
  SourceError last(ErrorKind::NotFound, "アドレスが見つからない");
  const std::size_t n = addrs->size();
  for (std::size_t i = 0; i < n; ++i) {
    // Splits the time left evenly over the untried addresses. For example, with 3 s left and 3
    // addresses the first gets 1 s. If it fails after 0.2 s, the next gets 2.8 s / 2 = 1.4 s, so a
    // fast failure leaves more time for the rest.
    const auto remaining = std::max<Clock::duration>(deadline - Clock::now(), Clock::duration::zero());
    const auto share = remaining / std::int64_t(n - i);
    // A zero share means the deadline has passed; the loop stops and the last error is reported.
    if (share == Clock::duration::zero()) break;
    auto r = connect_address((*addrs)[i], share);
    if (r) return r;
    last = std::move(r.error());
  }
  return std::unexpected(with_step("接続", std::move(last)));
}

}  // namespace

// The optional is captured by value, so the check stays usable after the caller's variable has
// gone.
StopCheck stop_check_for(const std::optional<StopFlag>& flag) {
  return [flag] { return stop_requested(flag); };
}

// ---- Addresses ---------------------------------------------------------------------------

std::string SocketAddress::to_string() const {
  // INET6_ADDRSTRLEN is large enough for the text of either family.
  char buf[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(a->sin_port));
  }
  if (storage.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    // The IPv6 address is put in brackets so that its colons are not mistaken for the one before
    // the port.
    return fmt::format("[{}]:{}", buf, ntohs(a->sin6_port));
  }
  // Families other than IPv4 and IPv6 have no text form here.
  return "?";
}

std::optional<SocketAddress> SocketAddress::numeric(std::string_view ip, std::uint16_t port) {
  // inet_pton needs a NUL-terminated string, which a string_view does not promise.
  const std::string text(ip);
  SocketAddress out;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  // IPv4 is tried first. Text such as "::1" fails this parse and falls through to IPv6.
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    out.length = sizeof(sockaddr_in);
    return out;
  }
  // The IPv6 attempt starts again from zeroed storage.
  out = SocketAddress{};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    out.length = sizeof(sockaddr_in6);
    return out;
  }
  return std::nullopt;
}

Resolver system_resolver() {
  return [](const std::string& host, std::uint16_t port) -> std::expected<std::vector<SocketAddress>, std::string> {
    addrinfo hints{};
    // AF_UNSPEC asks for both families; the addresses keep getaddrinfo's order, which is the order
    // attempt tries them in.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
      // EAI_SYSTEM means the details are in errno rather than in gai_strerror.
      if (rc == EAI_SYSTEM) return std::unexpected(SourceError::os(errno).message);
      return std::unexpected(std::string(::gai_strerror(rc)));
    }
    std::vector<SocketAddress> out;
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
      // An entry too large for sockaddr_storage is skipped rather than cut short.
      if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
      SocketAddress s;
      std::memcpy(&s.storage, a->ai_addr, a->ai_addrlen);
      s.length = a->ai_addrlen;
      out.push_back(s);
    }
    ::freeaddrinfo(list);
    // The result may be empty; attempt then reports its not-found error.
    return out;
  };
}

// ---- Sockets -----------------------------------------------------------------------------

TcpSocket& TcpSocket::operator=(TcpSocket&& o) noexcept {
  // Without this check, moving a socket into itself would close its own descriptor.
  if (this != &o) {
    close();
    // Setting the source to -1 stops its destructor from closing the descriptor that now belongs
    // here.
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

std::expected<std::size_t, RecvError> TcpSocket::recv(std::span<std::uint8_t> buf) {
  const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
  if (n > 0) return std::size_t(n);
  // A return of 0 counts as Closed, with no operating-system error attached.
  if (n == 0) return std::unexpected(RecvError{RecvFailure::Closed, {}});
  const int err = errno;
  switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    // When SO_RCVTIMEO expires, a blocking recv fails with EAGAIN or EWOULDBLOCK, so all three are
    // treated as TimedOut.
    case ETIMEDOUT:
      return std::unexpected(RecvError{RecvFailure::TimedOut, SourceError::os(err)});
    case EINTR:
      return std::unexpected(RecvError{RecvFailure::Interrupted, SourceError::os(err)});
    case ESHUTDOWN:
    case ENOTCONN:
      return std::unexpected(RecvError{RecvFailure::Closed, SourceError::os(err)});
    default:
      return std::unexpected(RecvError{RecvFailure::Failed, SourceError::os(err)});
  }
}

SourceResult<void> TcpSocket::send_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // With MSG_NOSIGNAL, a peer that has closed gives an EPIPE error instead of raising SIGPIPE.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SourceError::os(errno));
    }
    // After a partial send, the rest is sent next: 10 bytes written out of 100 leaves 90.
    bytes = bytes.subspan(std::size_t(n));
  }
  return {};
}

SourceResult<void> TcpSocket::set_recv_timeout(std::chrono::nanoseconds timeout) {
  return set_timeout(fd_, SO_RCVTIMEO, timeout);
}

SourceResult<void> TcpSocket::set_send_timeout(std::chrono::nanoseconds timeout) {
  return set_timeout(fd_, SO_SNDTIMEO, timeout);
}

SourceResult<void> TcpSocket::set_nodelay(bool on) {
  const int v = on ? 1 : 0;
  if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0) return std::unexpected(SourceError::os(errno));
  return {};
}

void TcpSocket::shutdown_both() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void TcpSocket::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Setting -1 makes a second close, and the destructor after close, do nothing.
    fd_ = -1;
  }
}

// ---- Connecting --------------------------------------------------------------------------

SourceResult<TcpSocket> connect_tcp(const std::string& host, std::uint16_t port, const NetTimeouts& timeouts,
                                    const StopCheck& stop, const Resolver& resolver) {
  // The deadline is fixed once and given to the thread, so the thread and this wait loop stop at
  // the same moment.
  const auto deadline = Clock::now() + timeouts.connect_timeout;
  // The queue holds one item because the thread sends exactly one result.
  auto [tx, rx] = runtime::bounded<SourceResult<TcpSocket>>(1);
  // The thread owns copies of everything it uses: it may outlive this call.
  auto spawned = runtime::Thread::spawn(
      "zyr-net-connect", runtime::kDefaultStackSize,
      [tx = std::move(tx), resolver, host, port, deadline]() mutable {
        // A result nobody waits for any more is dropped here, closing its socket.
        (void)tx.try_send(attempt(resolver, host, port, deadline));
      });
  if (!spawned) {
    return std::unexpected(with_step(
        "接続", SourceError(ErrorKind::Other, fmt::format("接続用のスレッドを起動できない: {}", spawned.error()))));
  }
  // The thread is never joined. It can still be resolving or connecting after this call returns,
  // which is why it holds its own copies.
  spawned->detach();

  while (true) {
    // Stop is checked before every wait, so a stop request ends the wait within one slice and the
    // thread is left to finish alone.
    if (stop()) return std::unexpected(SourceError::interrupted(kStopRequested));
    const auto now = Clock::now();
    if (now >= deadline) {
      // One last non-blocking check, so a result that arrives right at the deadline is still used.
      if (auto r = rx.try_recv()) return std::move(*r);
      return std::unexpected(with_step("接続", SourceError(ErrorKind::TimedOut, "接続が時間内に終わらない")));
    }
    // Each wait is the shorter of the interval and the time left: with a 100 ms interval and 30 ms
    // left, it waits 30 ms.
    const auto wait = std::min<Clock::duration>(timeouts.poll_interval, deadline - now);
    auto r = rx.recv_until(now + wait);
    if (r) return std::move(*r);
    // Closed means the sender was dropped without a result. Any other receive error is a time-out,
    // and the loop goes round again.
    if (r.error().kind == runtime::RecvError::Closed) {
      return std::unexpected(with_step("接続", SourceError(ErrorKind::Other, "接続の処理が止まった")));
    }
  }
}

SourceError with_step(std::string_view step, SourceError error) {
  // Interrupted errors pass through unchanged so callers can still recognise a stop. Every other
  // error becomes kind Other, and its original kind is not kept.
  if (error.is_interrupted()) return error;
  return SourceError(ErrorKind::Other, fmt::format("{}: {}", step, error.message));
}

SourceResult<void> sleep_unless_stopped(std::chrono::nanoseconds duration, std::chrono::nanoseconds poll_interval,
                                        const StopCheck& stop) {
  // A zero or negative duration returns at once, without checking stop.
  if (duration <= std::chrono::nanoseconds::zero()) return {};
  const auto end = Clock::now() + duration;
  // An interval of at least 1 ms keeps a zero interval from spinning.
  poll_interval = std::max<std::chrono::nanoseconds>(poll_interval, std::chrono::milliseconds(1));
  while (true) {
    if (stop()) return std::unexpected(SourceError::interrupted(kStopRequested));
    const auto now = Clock::now();
    if (now >= end) return {};
    // The last slice is cut to the time remaining, so the sleep ends near the end time.
    std::this_thread::sleep_for(std::min<Clock::duration>(poll_interval, end - now));
  }
}

// ---- Link monitoring ---------------------------------------------------------------------

LinkMonitor::LinkMonitor(std::string label, std::uint16_t port) : label_(std::move(label)), port_(port) {}

void LinkMonitor::set_callback(LinkCallback callback) { callback_ = std::move(callback); }

void LinkMonitor::link_lost(std::string_view message) {
  log::warn(kNetTarget, "{}: サーバー（port={}）との接続が切れた: {}。つなぎ直す", label_, port_, message);
  // Resetting the count makes the next failed reconnection count as the first one, so it is
  // logged.
  failures_ = 0;
  report(message);
}

void LinkMonitor::reconnect_failed(std::string_view message) {
  ++failures_;
  // Failures 1, 20, 40 and so on are logged; failures 2 to 19 are silent but still reported to the
  // callback.
  if (failures_ == 1 || failures_ % 20 == 0) {
    log::warn(kNetTarget, "{}: サーバー（port={}）につなぎ直せない（{} 回目）: {}", label_, port_, failures_, message);
  }
  report(message);
}

bool LinkMonitor::link_restored() {
  // The exchange reads and clears the flag in one step, so only the first call after
  // mark_reconnected logs and reports.
  if (!reconnected_.exchange(false)) return false;
  log::info(kNetTarget, "{}: サーバー（port={}）につなぎ直した（{} 回の失敗のあと）", label_, port_, failures_);
  failures_ = 0;
  // Clearing the last text lets the next outage be reported even if its message matches the
  // previous one.
  last_broken_.reset();
  // The callback is called only when it is both set and holds a function.
  if (callback_ && *callback_) (*callback_)(LinkEvent{LinkRestored{}});
  return true;
}

void LinkMonitor::report(std::string_view message) {
  // A message identical to the last one reported is dropped, so repeated failures with the same
  // text reach the callback once.
  if (last_broken_ && *last_broken_ == message) return;
  if (callback_ && *callback_) (*callback_)(LinkEvent{LinkBroken{std::string(message)}});
  last_broken_ = std::string(message);
}

}  // namespace zyr::sdr
