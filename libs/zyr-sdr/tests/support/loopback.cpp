#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace zyr::sdr::testing {

Listener::Listener(int backlog) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel for a free ephemeral port, which `getsockname` reads back below.
  a.sin_port = 0;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
  if (::listen(fd_, backlog) != 0) throw std::runtime_error("listen");
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

Listener::~Listener() { close(); }

void Listener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

SocketAddress Listener::address() const { return *SocketAddress::numeric("127.0.0.1", port_); }

int Listener::accept(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  // A timeout or poll error gives -1; `accept4` itself may also return -1.
  if (::poll(&p, 1, timeout_ms) <= 0) return -1;
  return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

HangingAddress::HangingAddress() {
  filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const SocketAddress a = listener_.address();
  // This blocking connect completes because the queue still has room for it; it takes that one
  // place.
  if (::connect(filler_, reinterpret_cast<const sockaddr*>(&a.storage), a.length) != 0) {
    throw std::runtime_error("filler connect");
  }
}

HangingAddress::~HangingAddress() {
  if (filler_ >= 0) ::close(filler_);
}

std::uint16_t closed_port() {
  // The port is bound only while `l` lives and is free once it returns.
  Listener l;
  return l.port();  // closed again when `l` goes
}

Resolver fixed_resolver(std::vector<SocketAddress> addresses) {
  // Ignores the host and port and answers with a copy of the captured list.
  return [addresses](const std::string&, std::uint16_t) -> std::expected<std::vector<SocketAddress>, std::string> {
    return addresses;
  };
}

}  // namespace zyr::sdr::testing
