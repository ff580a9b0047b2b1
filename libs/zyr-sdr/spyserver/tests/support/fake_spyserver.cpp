/*
 * Builds the byte messages a SpyServer-style peer sends, and runs a loopback TCP server whose
 * behaviour each test scripts per connection. FakeSpyServer accepts on a port the kernel picks,
 * wraps each socket in a Peer, and runs the shared script on a new thread for that connection,
 * closing the peer when the script returns. Each Peer has its own reader thread that keeps every
 * received byte and splits complete commands (8-byte header) out of them, waking waiters through
 * one condition variable under one mutex. The server's stopping_ flag is shared by reference with
 * every peer and ends each loop, send and pause.
 */
#include "support/fake_spyserver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace zyr::sdr::spyserver::testing {

using namespace std::chrono_literals;

// Appends v least significant byte first, so 0x01020304 becomes 04 03 02 01; every field the fake
// writes uses this order.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
}

std::vector<std::uint8_t> message(std::uint32_t type, std::uint32_t sequence, std::span<const std::uint8_t> body,
                                  std::uint32_t flags, std::uint32_t protocol_id) {
  std::vector<std::uint8_t> out;
  // The header is five 32-bit fields, 20 bytes.
  out.reserve(20 + body.size());
  put_u32(out, protocol_id);
  // Only the low 16 bits of type are kept and flags fill the upper 16, e.g. type 101 with flags 1
  // gives 0x00010065.
  put_u32(out, (type & 0xFFFF) | (flags << 16));
  put_u32(out, 1);  // stream type: IQ
  put_u32(out, sequence);
  // BodySize counts body bytes only, not the 20 header bytes.
  put_u32(out, std::uint32_t(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The braced list fixes the wire order of the twelve fields, so reordering it changes what the
// client parses.
std::vector<std::uint8_t> device_body(const Device& d) {
  std::vector<std::uint8_t> b;
  for (std::uint32_t v : {d.device_type, d.device_serial, d.maximum_sample_rate, d.maximum_bandwidth,
                          d.decimation_stage_count, d.gain_stage_count, d.maximum_gain_index, d.minimum_frequency,
                          d.maximum_frequency, d.resolution, d.minimum_iq_decimation, d.forced_iq_format}) {
    put_u32(b, v);
  }
  return b;
}

// The braced list fixes the wire order of the nine fields.
std::vector<std::uint8_t> sync_body(const Sync& s) {
  std::vector<std::uint8_t> b;
  for (std::uint32_t v : {s.can_control, s.gain, s.device_center_frequency, s.iq_center_frequency,
                          s.fft_center_frequency, s.minimum_iq_center_frequency, s.maximum_iq_center_frequency,
                          s.minimum_fft_center_frequency, s.maximum_fft_center_frequency}) {
    put_u32(b, v);
  }
  return b;
}

// Both use sequence number 0 with the default flags and protocol ID.
std::vector<std::uint8_t> device_message(const Device& d) { return message(kDeviceInfo, 0, device_body(d)); }
std::vector<std::uint8_t> sync_message(const Sync& s) { return message(kClientSync, 0, sync_body(s)); }

// Multiplies the component index 2k+c by a fixed constant and keeps bits 13 to 28 of the 64-bit
// product, so each value depends only on (k, c) and can be recomputed for checking; e.g. k=0, c=0
// gives 0, and k=0, c=1 gives 324027 truncated to 16 bits, i.e. -3653.
std::int16_t raw_i16(std::size_t k, int c) {
  const std::uint64_t x = (std::uint64_t(k) * 2 + std::uint64_t(c)) * 2654435761u;
  return std::int16_t(std::uint16_t(x >> 13));
}

// Scales by 1/32768, so -32768 maps to exactly -1.0 and 32767 to just under 1.0.
float expected_i16(std::size_t k, int c) { return float(raw_i16(k, c)) * float(1.0 / 32768.0); }

// Reads body bytes 4i to 4i+3 little-endian; body.at throws std::out_of_range when the body is
// shorter than 4(i+1) bytes.
std::uint32_t ClientCommand::word(std::size_t i) const {
  std::uint32_t v = 0;
  for (int b = 0; b < 4; ++b) v |= std::uint32_t(body.at(4 * i + std::size_t(b))) << (8 * b);
  return v;
}

// ---- Peer --------------------------------------------------------------------------------

Peer::Peer(int fd, int index, const std::atomic<bool>& stopping) : fd_(fd), index_(index), stopping_(stopping) {
  // Started in the body, after every member is initialised, because read_loop uses them at once.
  reader_ = std::thread([this] { read_loop(); });
}

// close() shuts the socket down so a pending recv returns and the reader exits; the descriptor is
// closed only after the join, so the reader never uses a closed descriptor.
Peer::~Peer() {
  close();
  if (reader_.joinable()) reader_.join();
  ::close(fd_);
}

void Peer::read_loop() {
  std::uint8_t buf[4096];
  // poll with a 20 ms timeout lets the loop notice stopping_ instead of blocking in recv.
  while (!stopping_.load()) {
    pollfd p{fd_, POLLIN, 0};
    const int rc = ::poll(&p, 1, 20);
    if (rc <= 0) continue;
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    std::lock_guard lock(mu_);
    // A 0 from recv (orderly close) or an error both end reading; it counts as the client closing
    // only when close() on this side has not already shut the socket down.
    if (n <= 0) {
      if (!server_closed_) client_closed_ = true;
      changed_.notify_all();
      return;
    }
    // received_ keeps every byte for received(), and parsed_ marks how far commands have been
    // split off, so a command cut across two recv calls is finished on a later pass.
    received_.insert(received_.end(), buf, buf + n);
    // Commands: type and BodySize, then the body.
    while (received_.size() - parsed_ >= 8) {
      const std::uint8_t* h = received_.data() + parsed_;
      auto le = [](const std::uint8_t* q) {
        return std::uint32_t(q[0]) | std::uint32_t(q[1]) << 8 | std::uint32_t(q[2]) << 16 | std::uint32_t(q[3]) << 24;
      };
      const std::uint32_t type = le(h);
      const std::uint32_t size = le(h + 4);
      // Stops at a partial body; e.g. a header announcing 12 bytes with only 5 after it waits for
      // more data.
      if (received_.size() - parsed_ - 8 < size) break;
      commands_.push_back(ClientCommand{type, std::vector<std::uint8_t>(h + 8, h + 8 + size)});
      parsed_ += 8 + size;
    }
    // Waiters are woken after every recv, even when no whole command arrived, and re-check their
    // predicates.
    changed_.notify_all();
  }
}

template <class Pred>
bool Peer::wait(std::chrono::milliseconds timeout, Pred pred) const {
  std::unique_lock lock(mu_);
  // The predicate runs with mu_ held, so it may read commands_ and client_closed_ directly; the
  // result is false if the predicate is still unmet at the timeout.
  return changed_.wait_for(lock, timeout, [&] { return pred(); });
}

// Loops because ::send may accept only part of the buffer; MSG_NOSIGNAL makes a write to a closed
// socket return an error instead of raising SIGPIPE. On false, some bytes may already have gone
// out.
bool Peer::send(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    if (stopping_.load()) return false;
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes = bytes.subspan(std::size_t(n));
  }
  return true;
}

bool Peer::send_in_parts(std::span<const std::uint8_t> bytes, std::initializer_list<std::size_t> sizes,
                         std::chrono::milliseconds gap) {
  // Sizes beyond what is left are clipped, so {4, 100} on a 10-byte message sends 4, then 6, then
  // an empty remainder; the pause follows every listed piece, the last one included.
  for (std::size_t s : sizes) {
    s = std::min(s, bytes.size());
    if (!send(bytes.first(s))) return false;
    bytes = bytes.subspan(s);
    pause(gap);
  }
  return send(bytes);
}

void Peer::pause(std::chrono::milliseconds d) const {
  // Sleeps in 2 ms steps, so a stop ends the wait within about that long.
  const auto end = std::chrono::steady_clock::now() + d;
  while (!stopping_.load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
}

void Peer::hold() const {
  // Polls every 5 ms, reading client_closed_ under the lock, instead of waiting on changed_.
  while (!stopping_.load()) {
    {
      std::lock_guard lock(mu_);
      if (client_closed_) return;
    }
    std::this_thread::sleep_for(5ms);
  }
}

bool Peer::wait_for_hello(std::chrono::milliseconds timeout) const {
  return wait(timeout, [&] {
    // HELLO is command type 0.
    return std::any_of(commands_.begin(), commands_.end(), [](const ClientCommand& c) { return c.type == 0; });
  });
}

bool Peer::wait_for_streaming(std::chrono::milliseconds timeout) const {
  return wait(timeout, [&] {
    // Matches SET_SETTING (type 2) of STREAMING_ENABLED whose second word, the value, is 1; a
    // later setting of 0 does not undo the match.
    return std::any_of(commands_.begin(), commands_.end(),
                       [](const ClientCommand& c) { return c.is_setting(kStreamingEnabled) && c.word(1) == 1; });
  });
}

bool Peer::wait_for_commands(std::size_t n, std::chrono::milliseconds timeout) const {
  // Counts every parsed command, HELLO included.
  return wait(timeout, [&] { return commands_.size() >= n; });
}

bool Peer::wait_for_client_close(std::chrono::milliseconds timeout) const {
  // Only the reader sets client_closed_, and only when this side had not closed first.
  return wait(timeout, [&] { return client_closed_; });
}

// Returns a copy, so the test can inspect it while the reader keeps appending.
std::vector<std::uint8_t> Peer::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::vector<ClientCommand> Peer::commands() const {
  std::lock_guard lock(mu_);
  return commands_;
}

// server_closed_ is set before the shutdown, so the reader's resulting end of stream is not taken
// as the client leaving; SHUT_RDWR also lets the client read end of stream. The descriptor stays
// open until the destructor.
void Peer::close() {
  {
    std::lock_guard lock(mu_);
    server_closed_ = true;
  }
  ::shutdown(fd_, SHUT_RDWR);
}

// ---- Streams -----------------------------------------------------------------------------

std::size_t stream(Peer& peer, const StreamPlan& plan) {
  std::vector<std::uint8_t> body;
  for (std::size_t m = 0; m < plan.messages; ++m) {
    if (plan.before) {
      const auto extra = plan.before(m);
      // Returns m, the number of IQ messages fully sent before the extra bytes failed.
      if (!peer.send(extra)) return m;
    }
    body.clear();
    for (std::size_t j = 0; j < plan.samples_per_message; ++j) {
      // Sample indices continue across messages: message m starts at first_sample + m *
      // samples_per_message, so message 2 of 4096-sample messages begins at sample 8192.
      const std::size_t k = plan.first_sample + m * plan.samples_per_message + j;
      for (int c = 0; c < 2; ++c) {
        const auto v = std::uint16_t(raw_i16(k, c));
        body.push_back(std::uint8_t(v));
        body.push_back(std::uint8_t(v >> 8));
      }
    }
    // The default sequence number is m cut to 32 bits.
    const std::uint32_t seq = plan.sequence ? plan.sequence(m) : std::uint32_t(m);
    if (!peer.send(message(plan.type, seq, body, plan.flags))) return m;
  }
  // With the default count of SIZE_MAX, the loop in practice ends at a failed send, once the
  // client leaves or the server stops.
  return plan.messages;
}

// Each wait allows 3 s; the final CLIENT_SYNC answers the settings the client sent up to enabling
// streaming.
bool greet(Peer& peer, const Device& device, const Sync& sync) {
  if (!peer.wait_for_hello(3000ms)) return false;
  if (!peer.send(device_message(device)) || !peer.send(sync_message(sync))) return false;
  if (!peer.wait_for_streaming(3000ms)) return false;
  return peer.send(sync_message(sync));
}

// ---- Server ------------------------------------------------------------------------------

FakeSpyServer::FakeSpyServer(Script script) : script_(std::move(script)) {
  // SOCK_CLOEXEC keeps the descriptor out of any child process.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The zeroed address leaves the port at 0, so the kernel picks a free one, read back with
  // getsockname below.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
  // Up to 16 pending connections may queue.
  if (::listen(listen_fd_, 16) != 0) throw std::runtime_error("listen");
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // The acceptor starts last, after port_ and listen_fd_ are set.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters: stopping_ comes first, so the acceptor and every peer loop wind down, and the
// acceptor is joined before peers_ is read, so that list can no longer grow.
FakeSpyServer::~FakeSpyServer() {
  stopping_.store(true);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  // The peers are copied under mu_ and closed outside it.
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::lock_guard lock(mu_);
    peers = peers_;
  }
  for (auto& p : peers) p->close();  // unblocks scripts stuck in a send
  // Each script thread closes its own peer when it returns; the Peer objects, whose destructors
  // join the readers, go away with the last shared_ptr after this.
  for (auto& t : scripts_) t.join();
}

void FakeSpyServer::accept_loop() {
  while (!stopping_.load()) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 10 ms poll timeout keeps stopping_ checked regularly.
    if (::poll(&p, 1, 10) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::shared_ptr<Peer> peer;
    {
      std::lock_guard lock(mu_);
      // The index is the position in peers_, taken under mu_, so connections are numbered 0, 1, 2
      // in accept order.
      peer = std::make_shared<Peer>(fd, int(peers_.size()), stopping_);
      peers_.push_back(peer);
      accepted_.push_back(std::chrono::steady_clock::now());
      // The lambda keeps its own shared_ptr, so the Peer lives as long as the script; closing
      // afterwards lets the client read end of stream.
      scripts_.emplace_back([this, peer] {
        script_(*peer);
        peer->close();
      });
    }
    // Wakes wait_for_connections, which re-checks peers_.size().
    changed_.notify_all();
  }
}

int FakeSpyServer::connections() const {
  std::lock_guard lock(mu_);
  return int(peers_.size());
}

bool FakeSpyServer::wait_for_connections(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return int(peers_.size()) >= n; });
}

std::shared_ptr<Peer> FakeSpyServer::peer(int index) const {
  // Waits for index + 1 connections, e.g. peer(0) needs one, for up to 5 s.
  if (!wait_for_connections(index + 1, 5000ms)) return nullptr;
  std::lock_guard lock(mu_);
  return peers_[std::size_t(index)];
}

std::chrono::steady_clock::time_point FakeSpyServer::accepted_at(int index) const {
  std::lock_guard lock(mu_);
  // Does not wait; .at throws std::out_of_range for a connection not yet accepted.
  return accepted_.at(std::size_t(index));
}

}  // namespace zyr::sdr::spyserver::testing
