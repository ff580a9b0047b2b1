/*
 * Drives two kinds of test peer against the event stream, each on its own io_context. WsClient
 * starts reads asynchronously and advances them with run_until, which polls the context in 20 ms
 * slices until a flag set by the completion handler turns true or the deadline passes. A read that
 * times out stays outstanding, and the next read call waits on it instead of starting another, so
 * read_pending, done_ and last_ carry state across calls. Pings are timestamped by the control
 * callback while reads run, which is how await_pings counts them. RawPeer writes the upgrade
 * request itself, keeps bytes read past the answer head in leftover, and hands them out first in
 * read_exact and read_to_end.
 */
#include "ws_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

#include <stdexcept>

namespace zyr::web::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

WsClient::WsClient() : ws(io) {
  // Beast calls this only while a read is in progress, so Pings are recorded only inside read or
  // await_pings; the Ping payload is ignored.
  ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) pings.push_back(Clock::now());
  });
}

void WsClient::connect(const tcp::endpoint& at, int rcvbuf) {
  auto& s = ws.next_layer();
  s.open(tcp::v4());
  // Set before connect so the smaller buffer is already in effect when the connection is
  // established.
  if (rcvbuf) s.set_option(asio::socket_base::receive_buffer_size(rcvbuf));
  s.connect(at);
}

bool WsClient::handshake(const std::string& host) {
  beast::error_code ec;
  // The error goes into ec rather than being thrown, so a refused upgrade shows up as false.
  ws.handshake(host, "/api/events", ec);
  return !ec;
}

bool WsClient::run_until(const bool& done, Clock::duration limit) {
  const auto end = Clock::now() + limit;
  // The context stops once it runs out of work, and a stopped context returns from run_one_for at
  // once; without restart, a second wait would never run its handler.
  io.restart();
  while (!done && Clock::now() < end) io.run_one_for(std::chrono::milliseconds(20));
  return done;
}

Message WsClient::read(Clock::duration limit) {
  // Only one async_read may be outstanding on a stream, so after a timeout this call waits on the
  // earlier read.
  if (!read_pending) {
    read_pending = true;
    done_ = false;
    buffer_.clear();
    ws.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      last_ = Message{};
      last_.ec = ec;
      last_.binary = ws.got_binary();
      last_.data = beast::buffers_to_string(buffer_.data());
      done_ = true;
      read_pending = false;
    });
  }
  if (!run_until(done_, limit)) {
    Message m;
    m.timed_out = true;
    return m;  // the read stays pending; a later call goes on waiting for it
  }
  return last_;
}

bool WsClient::await_pings(std::size_t n, Clock::duration limit) {
  const auto end = Clock::now() + limit;
  while (pings.size() < n) {
    const auto now = Clock::now();
    if (now >= end) return false;
    // Each wait is capped at 50 ms so the deadline is rechecked often; with 120 ms left, the wait
    // is 50 ms. Data messages read here are discarded.
    Message m = read(std::min<Clock::duration>(end - now, std::chrono::milliseconds(50)));
    // A real error ends the stream, so no further Pings can arrive; the answer is whether enough
    // were already seen.
    if (!m.timed_out && m.ec) return pings.size() >= n;
  }
  return true;
}

void WsClient::write_text(const std::string& s) {
  // The text/binary setting applies to this write and to later ones until it is changed.
  ws.text(true);
  ws.write(asio::buffer(s));
}

void WsClient::write_binary(const std::string& s) {
  ws.binary(true);
  ws.write(asio::buffer(s));
}

void WsClient::ping() { ws.ping({}); }

void WsClient::close() {
  bool done = false;
  ws.async_close(websocket::close_code::normal, [&](beast::error_code) { done = true; });
  run_until(done, std::chrono::seconds(10));
}

void RawPeer::connect(const tcp::endpoint& at, int rcvbuf) {
  socket.open(tcp::v4());
  if (rcvbuf) socket.set_option(asio::socket_base::receive_buffer_size(rcvbuf));
  socket.connect(at);
}

std::string RawPeer::handshake(const std::string& extra_headers) {
  // Each header in extra_headers must end in CRLF, for example "Origin: x\r\n"; the final CRLF
  // closes the head.
  const std::string req =
      "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
      extra_headers + "\r\n";
  asio::write(socket, asio::buffer(req));
  std::string got;
  // read_until may read past the blank line; n is the offset just after it, and anything beyond,
  // such as a first frame sent right behind the answer, is kept in leftover.
  const std::size_t n = asio::read_until(socket, asio::dynamic_buffer(got), "\r\n\r\n");
  leftover = got.substr(n);
  return got.substr(0, n);
}

std::string RawPeer::read_exact(std::size_t n) {
  // Buffered bytes are used first, and only the rest is read from the socket: for n = 10 with 4
  // bytes left over, 6 are read.
  std::string out = leftover.substr(0, std::min(n, leftover.size()));
  leftover.erase(0, out.size());
  const std::size_t have = out.size();
  out.resize(n);
  asio::read(socket, asio::buffer(out.data() + have, n - have));
  return out;
}

std::string RawPeer::read_to_end(Clock::duration limit) {
  std::string out = std::move(leftover);
  leftover.clear();
  bool done = false;
  char chunk[65536];
  std::function<void()> next;
  next = [&] {
    // Bytes are appended before the error is checked because a read can deliver data and an error
    // together; on success the next read is chained.
    socket.async_read_some(asio::buffer(chunk), [&](beast::error_code ec, std::size_t n) {
      out.append(chunk, n);
      if (ec) {
        ended = ec;
        done = true;
        return;
      }
      next();
    });
  };
  next();
  const auto end = Clock::now() + limit;
  io.restart();
  while (!done && Clock::now() < end) io.run_one_for(std::chrono::milliseconds(20));
  // The pending read is cancelled and its handler run before throwing, because the handler refers
  // to out, chunk and done on this stack frame.
  if (!done) {
    beast::error_code ignored;
    socket.cancel(ignored);
    io.restart();
    io.run();
    throw std::runtime_error("the server did not close the connection in time");
  }
  return out;
}

}  // namespace zyr::web::test
