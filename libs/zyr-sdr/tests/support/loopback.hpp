#pragma once
// Loopback listeners for the network tests: a plain listener on 127.0.0.1 with an ephemeral
// port, and an address whose connection attempts hang (its accept queue is kept full).

#include <cstdint>
#include <memory>

#include "zyr-sdr/net.hpp"

namespace zyr::sdr::testing {

class Listener {
 public:
  explicit Listener(int backlog = 16);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::uint16_t port() const { return port_; }
  SocketAddress address() const;
  // Waits up to `timeout_ms` for a connection; -1 when none came.
  int accept(int timeout_ms);
  void close();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A listener whose one-place accept queue is taken by a connection nobody accepts, so that
// further SYNs are dropped and connecting to it hangs until the client gives up.
class HangingAddress {
 public:
  HangingAddress();
  ~HangingAddress();
  SocketAddress address() const { return listener_.address(); }
  std::uint16_t port() const { return listener_.port(); }

 private:
  Listener listener_{0};
  int filler_ = -1;
};

// A port on 127.0.0.1 where nothing listens.
std::uint16_t closed_port();

// A resolver that answers `addresses` for every host.
Resolver fixed_resolver(std::vector<SocketAddress> addresses);

}  // namespace zyr::sdr::testing
