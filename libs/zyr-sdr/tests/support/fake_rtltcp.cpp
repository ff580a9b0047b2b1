/*
 * Runs a fake rtl_tcp server on loopback. An acceptor thread polls the listener and gives each
 * accepted connection a `Connection` record and a worker thread that follows that connection's
 * plan. A worker sends the header, then I/Q segments spaced by the plan's gap, and records the
 * bytes the client sends. All records sit under `mu_`, and every change is signalled on
 * `changed_`, which the `wait_for_*` calls block on with their predicates.
 */
#include "support/fake_rtltcp.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zyr::sdr::testing {
namespace {

void put_be32(std::string& s, std::uint32_t v) {
  // Big-endian, most significant byte first: 5 becomes 00 00 00 05.
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(char(std::uint8_t(v >> shift)));
}

}  // namespace

std::string rtltcp_header(std::uint32_t tuner, std::uint32_t gains) {
  std::string h = "RTL0";
  put_be32(h, tuner);
  put_be32(h, gains);
  return h;
}

// Wraps modulo 256: offset 0 gives 5, 1 gives 18, 20 gives 265, which is 9.
std::uint8_t iq_byte(std::size_t offset) { return std::uint8_t(offset * 13 + 5); }

FakeRtlTcpServer::FakeRtlTcpServer(std::function<ConnectionPlan(int)> plan)
    : plan_(std::move(plan)), acceptor_([this] { accept_loop(); }) {}

FakeRtlTcpServer::~FakeRtlTcpServer() {
  // Joins the acceptor before the workers, so `workers_`, which only the acceptor appends to, is
  // no longer growing while it is walked.
  stop_ = true;
  acceptor_.join();
  for (auto& w : workers_) w.join();
}

void FakeRtlTcpServer::accept_loop() {
  while (!stop_) {
    // The 10 ms timeout lets the loop notice `stop_`.
    const int fd = listener_.accept(10);
    if (fd < 0) continue;
    int index = 0;
    {
      std::lock_guard lock(mu_);
      index = int(conns_.size());
      // The record exists before its worker starts, so `serve` can always index it.
      conns_.push_back(std::make_unique<Connection>());
    }
    changed_.notify_all();
    // The plan is computed here, on the acceptor thread, once per connection index.
    workers_.emplace_back([this, fd, index, plan = plan_(index)] { serve(fd, index, plan); });
  }
}

void FakeRtlTcpServer::serve(int fd, int index, ConnectionPlan plan) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // The header is the first chunk to send; later segments reuse `out`.
  std::vector<std::uint8_t> out(plan.header.begin(), plan.header.end());
  std::size_t out_pos = 0;     // sent of `out`
  std::size_t streamed = 0;    // I/Q bytes queued into `out` so far
  auto last_send = std::chrono::steady_clock::now();
  bool client_open = true;
  while (!stop_ && client_open) {
    // Queue the next segment once the previous one is out and its gap has passed.
    if (out_pos == out.size() && streamed < plan.stream_bytes &&
        std::chrono::steady_clock::now() - last_send >= plan.gap) {
      // Segments are cut to whatever remains: with 40000 stream bytes and segments of 16384, the
      // sends are 16384, 16384 and 7232.
      const std::size_t n = std::min(plan.segment, plan.stream_bytes - streamed);
      out.resize(n);
      for (std::size_t i = 0; i < n; ++i) out[i] = iq_byte(streamed + i);
      streamed += n;
      out_pos = 0;
    }
    // With `close_after` unset, the connection stays open and keeps recording after the stream
    // ends.
    if (out_pos == out.size() && streamed >= plan.stream_bytes && plan.close_after) break;

    // Asks for write readiness only while bytes are pending. The short timeouts keep the gap
    // timing and `stop_` responsive.
    pollfd p{fd, short(POLLIN | (out_pos < out.size() ? POLLOUT : 0)), 0};
    ::poll(&p, 1, out_pos < out.size() ? 5 : 1);
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      std::uint8_t buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        std::lock_guard lock(mu_);
        auto& r = conns_[std::size_t(index)]->received;
        r.insert(r.end(), buf, buf + n);
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        client_open = false;
      }
      changed_.notify_all();
    }
    if (out_pos < out.size() && (p.revents & POLLOUT)) {
      // MSG_NOSIGNAL keeps a vanished client from raising SIGPIPE in the test process.
      const ssize_t n = ::send(fd, out.data() + out_pos, out.size() - out_pos, MSG_NOSIGNAL);
      if (n > 0) out_pos += std::size_t(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) client_open = false;
      // The gap is measured from the moment a chunk is fully sent.
      if (out_pos == out.size()) last_send = std::chrono::steady_clock::now();
    }
  }
  ::close(fd);
  {
    std::lock_guard lock(mu_);
    // Set only when the client ended the connection; it stays false after a stop or after
    // `close_after`.
    conns_[std::size_t(index)]->client_closed = !client_open;
  }
  changed_.notify_all();
}

int FakeRtlTcpServer::connections() const {
  std::lock_guard lock(mu_);
  return int(conns_.size());
}

bool FakeRtlTcpServer::wait_for_connections(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return int(conns_.size()) >= n; });
}

std::vector<std::uint8_t> FakeRtlTcpServer::received(int index) const {
  std::lock_guard lock(mu_);
  // An index not yet accepted gives no bytes rather than failing.
  if (index >= int(conns_.size())) return {};
  return conns_[std::size_t(index)]->received;
}

bool FakeRtlTcpServer::wait_for_received(int index, std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] {
    return index < int(conns_.size()) && conns_[std::size_t(index)]->received.size() >= n;
  });
}

bool FakeRtlTcpServer::wait_for_client_close(int index, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] {
    return index < int(conns_.size()) && conns_[std::size_t(index)]->client_closed;
  });
}

}  // namespace zyr::sdr::testing
