#pragma once
// A fake rtl_tcp server on 127.0.0.1, written from the protocol's wire tables: a 12-byte
// header ("RTL0", tuner type, gain count, big-endian), then raw interleaved 8-bit I/Q. Each
// connection follows a plan chosen by its index; the bytes the client sends are recorded.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.hpp"

namespace zyr::sdr::testing {

// The header of a server with tuner type `tuner` and `gains` gain steps.
std::string rtltcp_header(std::uint32_t tuner = 5, std::uint32_t gains = 29);
// Byte `offset` of the I/Q stream every connection sends.
std::uint8_t iq_byte(std::size_t offset);

struct ConnectionPlan {
  std::string header = rtltcp_header();
  std::size_t stream_bytes = std::numeric_limits<std::size_t>::max();  // I/Q after the header
  std::size_t segment = 16384;                                         // bytes per send
  std::chrono::microseconds gap{0};                                    // pause between sends
  bool close_after = false;  // once the stream is sent: close, or stay silent but open
};

class FakeRtlTcpServer {
 public:
  explicit FakeRtlTcpServer(std::function<ConnectionPlan(int index)> plan);
  ~FakeRtlTcpServer();

  std::uint16_t port() const { return listener_.port(); }
  int connections() const;
  // Waits until `n` connections were accepted.
  bool wait_for_connections(int n, std::chrono::milliseconds timeout) const;
  // The bytes the client sent on connection `index` so far.
  std::vector<std::uint8_t> received(int index) const;
  // Waits until connection `index` has sent at least `n` bytes.
  bool wait_for_received(int index, std::size_t n, std::chrono::milliseconds timeout) const;
  // Waits until the client closed connection `index`.
  bool wait_for_client_close(int index, std::chrono::milliseconds timeout) const;

 private:
  struct Connection {
    std::vector<std::uint8_t> received;
    bool client_closed = false;
  };
  void accept_loop();
  void serve(int fd, int index, ConnectionPlan plan);

  std::function<ConnectionPlan(int)> plan_;
  Listener listener_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::unique_ptr<Connection>> conns_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace zyr::sdr::testing
