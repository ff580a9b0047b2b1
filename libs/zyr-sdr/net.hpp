#pragma once
// The TCP services the network sources share: time-out settings, a connection within a
// deadline that honours the stop flag, step-named errors, and the link monitor.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zyr-sdr/source.hpp"

namespace zyr::sdr {

// The time-out settings of a network source; both network sources use these values, tests
// shorten them.
struct NetTimeouts {
  std::chrono::milliseconds connect_timeout{5000};  // whole attempt; also the send time-out
  std::chrono::milliseconds header_timeout{5000};   // the server's first data after connecting
  std::chrono::milliseconds read_timeout{1000};     // receive time-out while streaming
  std::chrono::milliseconds retry_delay{3000};      // pause between reconnection attempts
  std::chrono::milliseconds poll_interval{100};     // longest single wait
  std::uint32_t stall_reads = 5;                    // receive time-outs in a row that mean a stall
};

// Answers true once the radio asked to stop.
using StopCheck = std::function<bool()>;
// A check for `flag` (never true without one).
StopCheck stop_check_for(const std::optional<StopFlag>& flag);

// ---- Addresses and name resolution -------------------------------------------------------

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  // "127.0.0.1:1234", "[::1]:1234".
  std::string to_string() const;
  // A numeric IPv4 or IPv6 address with a port; none when `ip` is not one.
  static std::optional<SocketAddress> numeric(std::string_view ip, std::uint16_t port);
};

// Turns a host and port into addresses in the order to try, or the resolver's error text.
// Runs on the connection thread and may block; it must not refer to the caller's stack.
using Resolver = std::function<std::expected<std::vector<SocketAddress>, std::string>(const std::string& host,
                                                                                      std::uint16_t port)>;
// The system resolver (getaddrinfo, stream sockets).
Resolver system_resolver();

// ---- Sockets -----------------------------------------------------------------------------

// Why a receive gave no bytes.
enum class RecvFailure : std::uint8_t {
  TimedOut,     // the receive time-out passed (or it would block)
  Interrupted,  // a signal interrupted it
  Closed,       // the peer closed or the socket was shut down (0 bytes)
  Failed,       // any other error; see `error`
};
struct RecvError {
  RecvFailure failure = RecvFailure::Failed;
  SourceError error;  // the operating system's error where there was one
};

// A connected TCP socket, closed when dropped.
class TcpSocket {
 public:
  TcpSocket() = default;
  explicit TcpSocket(int fd) : fd_(fd) {}
  TcpSocket(TcpSocket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  TcpSocket& operator=(TcpSocket&& o) noexcept;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;
  ~TcpSocket() { close(); }

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Receives up to `buf.size()` bytes (at least 1 on success).
  std::expected<std::size_t, RecvError> recv(std::span<std::uint8_t> buf);
  // Sends all of `bytes` (never raising SIGPIPE); a send time-out fails with TimedOut.
  SourceResult<void> send_all(std::span<const std::uint8_t> bytes);
  // Receive and send time-outs; zero is raised to 1 ms (zero would mean "wait forever").
  SourceResult<void> set_recv_timeout(std::chrono::nanoseconds timeout);
  SourceResult<void> set_send_timeout(std::chrono::nanoseconds timeout);
  SourceResult<void> set_nodelay(bool on);
  // Shuts both directions down; the descriptor stays open until close.
  void shutdown_both();
  void close();

 private:
  int fd_ = -1;
};

// ---- Connecting --------------------------------------------------------------------------

// Connects to `host`:`port` within `connect_timeout`, on a short-lived thread of its own so
// that a stop request ends the wait within one `poll_interval` (Interrupted, "停止要求").
// The addresses are tried in order, each with an even share of the time left. Errors:
// "名前解決: {}", "接続: {}" (the last address's error, or "アドレスが見つからない"),
// "接続: 接続が時間内に終わらない", "接続: 接続の処理が止まった".
SourceResult<TcpSocket> connect_tcp(const std::string& host, std::uint16_t port, const NetTimeouts& timeouts,
                                    const StopCheck& stop, const Resolver& resolver = system_resolver());

// Names the step in an error: "{step}: {text}", kind Other. Interrupted passes unchanged.
SourceError with_step(std::string_view step, SourceError error);
template <class T>
SourceResult<T> with_step(std::string_view step, SourceResult<T> result) {
  if (result) return result;
  return std::unexpected(with_step(step, std::move(result.error())));
}

// Waits `duration` in slices of at most `poll_interval`, checking `stop` before each;
// Interrupted ("停止要求") once it answers true.
SourceResult<void> sleep_unless_stopped(std::chrono::nanoseconds duration, std::chrono::nanoseconds poll_interval,
                                        const StopCheck& stop);

// ---- Link monitoring ---------------------------------------------------------------------

// Logs and reports the outages of one network source: the loss, failed reconnections and
// the moment samples flow again. Used from the reader thread only; its callback runs there.
class LinkMonitor {
 public:
  LinkMonitor(std::string label, std::uint16_t port);

  // Replaces (and drops) the callback.
  void set_callback(LinkCallback callback);

  // A working connection failed: logs "{}: サーバー（port={}）との接続が切れた: {}。つなぎ直す",
  // starts counting failures anew and reports `message`.
  void link_lost(std::string_view message);
  // A reconnection attempt failed, or a new connection gave no samples: counts it, logs at
  // the 1st, 20th, 40th, ... and reports `message`.
  void reconnect_failed(std::string_view message);
  // Samples arrived: when `reconnected` was set (cleared in the same step), logs the restore,
  // clears the outage and reports Restored. Returns whether it was set.
  bool link_restored();

  // A reconnection attempt succeeded; no samples yet.
  void mark_reconnected() { reconnected_.store(true); }
  // Clears `reconnected`, returning what it was.
  bool take_reconnected() { return reconnected_.exchange(false); }
  bool reconnected() const { return reconnected_.load(); }

  const std::string& label() const { return label_; }
  std::uint16_t port() const { return port_; }
  std::uint64_t failures() const { return failures_; }
  const std::optional<std::string>& last_broken() const { return last_broken_; }

 private:
  // Calls the callback with Broken unless the last report had the same text.
  void report(std::string_view message);

  std::string label_;
  std::uint16_t port_;
  std::optional<LinkCallback> callback_;
  std::uint64_t failures_ = 0;
  std::optional<std::string> last_broken_;
  std::atomic<bool> reconnected_{false};
};

}  // namespace zyr::sdr
