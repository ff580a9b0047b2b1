#pragma once
// Test peers of the event stream on 127.0.0.1: a Beast WebSocket client whose every wait has a
// generous time limit, and a raw TCP peer that speaks the opening handshake and then reads
// frames byte by byte (or nothing at all).

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace zyr::web::test {

using Clock = std::chrono::steady_clock;

struct Message {
  boost::beast::error_code ec;  // set when no message came: closed, end of stream, time limit
  bool binary = false;
  std::string data;
  bool timed_out = false;
};

class WsClient {
 public:
  WsClient();
  // Connects, shrinking the receive buffer first when `rcvbuf` is not 0.
  void connect(const boost::asio::ip::tcp::endpoint& at, int rcvbuf = 0);
  // The opening handshake on "/api/events"; false when refused.
  bool handshake(const std::string& host = "127.0.0.1");

  // The next data message (Pings are noted on the way), or why none came within `limit`.
  Message read(Clock::duration limit = std::chrono::seconds(20));
  // Reads until `n` Pings have been seen in all; false if the limit passed first.
  bool await_pings(std::size_t n, Clock::duration limit = std::chrono::seconds(30));
  void write_text(const std::string& s);
  void write_binary(const std::string& s);
  void ping();
  void close();

  boost::asio::io_context io;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws;
  std::vector<Clock::time_point> pings;  // when each Ping arrived
  bool read_pending = false;

 private:
  bool run_until(const bool& done, Clock::duration limit);
  boost::beast::flat_buffer buffer_;
  Message last_;
  bool done_ = false;
};

// Completes the handshake by hand; then only what the test asks for happens on the socket.
class RawPeer {
 public:
  void connect(const boost::asio::ip::tcp::endpoint& at, int rcvbuf = 0);
  // Sends an upgrade request and reads the answer head; returns the answer's status line and
  // headers as text.
  std::string handshake(const std::string& extra_headers = {});
  // Exactly `n` bytes (blocking).
  std::string read_exact(std::size_t n);
  // Everything the server sends until it closes the connection (or the limit passes); `ended`
  // then says how: end of stream, or a reset.
  std::string read_to_end(Clock::duration limit = std::chrono::seconds(20));
  boost::beast::error_code ended;

  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket{io};
  std::string leftover;  // bytes read past the answer head
};

}  // namespace zyr::web::test
