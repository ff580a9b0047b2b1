#pragma once
// Shared pieces of the web console tests: a runtime with two workers, a server started on a
// loopback port, and a blocking Beast client that speaks raw HTTP/1.1 to it.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/pool.hpp"
#include "zyr-web/server.hpp"

namespace zyr::web::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using ClientResponse = http::response<http::string_body>;

// Whether `done` holds within `limit`, looked at every few milliseconds: for what a test waits
// on in another thread. The limit is generous, so that only a fault, never a slow machine,
// runs it out.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The bound on an answer that should come at once: it only turns a fault that holds the answer
// back (for minutes or hours) into a failure instead of a hang; a loaded machine answers well
// within it.
inline constexpr std::chrono::seconds kPromptly{10};

// Raises this process's limit of open files to at least `n` (the hard limit too, which a test
// running as root may do); whether it now holds. Both ends of a test's connections count.
inline bool raise_open_files(rlim_t n) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
  if (files.rlim_cur >= n) return true;
  if (files.rlim_max < n) files.rlim_max = n;
  files.rlim_cur = n;
  if (::setrlimit(RLIMIT_NOFILE, &files) != 0) {
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  return ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur >= n;
}

inline runtime::Runtime::Options two_workers() {
  runtime::Runtime::Options o;
  o.worker_threads = 2;
  return o;
}

// Runs an awaitable on the runtime and waits for it (generous limit; fails the test on time-out).
template <class T>
T run(runtime::Runtime& rt, asio::awaitable<T> a) {
  auto f = asio::co_spawn(rt.executor(), std::move(a), asio::use_future);
  if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "timed out";
    std::abort();
  }
  return f.get();
}
inline void run(runtime::Runtime& rt, asio::awaitable<void> a) {
  auto f = asio::co_spawn(rt.executor(), std::move(a), asio::use_future);
  if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "timed out";
    std::abort();
  }
  f.get();
}

// One client connection (blocking).
class Client {
 public:
  explicit Client(const tcp::endpoint& ep) : sock_(io_) { sock_.connect(ep); }
  explicit Client(std::uint16_t port) : Client(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)) {}
  // From the local address `from` (another loopback address is another peer to the server);
  // with a `receive_buffer` of that many bytes, a client that reads nothing soon holds up the
  // server's write.
  Client(const tcp::endpoint& ep, const asio::ip::address& from, int receive_buffer = 0) : sock_(io_) {
    sock_.open(ep.protocol());
    if (receive_buffer > 0) sock_.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    sock_.bind(tcp::endpoint(from, 0));
    sock_.connect(ep);
  }

  void send(std::string_view raw) { asio::write(sock_, asio::buffer(raw)); }

  // Reads one response; `head` for an answer to HEAD (no body follows).
  ClientResponse read(bool head = false) {
    http::response_parser<http::string_body> p;
    p.body_limit(64 * 1024 * 1024);
    p.skip(head);
    http::read(sock_, buf_, p);
    return p.release();
  }

  ClientResponse request(std::string_view raw, bool head = false) {
    send(raw);
    return read(head);
  }

  // True when the server closed the connection (reads EOF or reset) within the limit.
  bool closed_within(std::chrono::seconds limit = std::chrono::seconds(20)) {
    sock_.non_blocking(false);
    timeval tv{static_cast<long>(limit.count()), 0};
    ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (buf_.size() > 0) return false;
    char c;
    const auto n = ::recv(sock_.native_handle(), &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  // True when the server has sent something (or closed) within the limit.
  bool readable_within(std::chrono::seconds limit = std::chrono::seconds(20)) {
    if (buf_.size() > 0) return true;
    pollfd p{sock_.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count() * 1000)) == 1;
  }

  // The answer to `raw` when it begins to come within `limit`; none when it does not, or when
  // the connection ends instead.
  std::optional<ClientResponse> request_within(std::string_view raw, std::chrono::seconds limit = kPromptly) {
    send(raw);
    return read_within(limit);
  }
  std::optional<ClientResponse> read_within(std::chrono::seconds limit = kPromptly) {
    if (!readable_within(limit)) return std::nullopt;
    try {
      return read();
    } catch (const boost::system::system_error&) {
      return std::nullopt;
    }
  }

  // Whether the server has closed the connection by now, without waiting; what it sent before
  // the close, if anything, stays unread.
  bool ended() {
    pollfd p{sock_.native_handle(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  tcp::socket& socket() { return sock_; }

 private:
  asio::io_context io_;
  tcp::socket sock_;
  beast::flat_buffer buf_;
};

// One connection of the kernel's TCP tables, as /proc/net/tcp and tcp6 list it.
struct TcpEntry {
  unsigned local_port = 0;
  bool open = false;              // established, or closed by its peer and not yet by its own end
  std::size_t receive_queue = 0;  // received and not yet read by its own end
};

inline std::vector<TcpEntry> tcp_entries() {
  std::vector<TcpEntry> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      TcpEntry e;
      e.local_port = unsigned(std::stoul(local.substr(colon + 1), nullptr, 16));
      e.open = state == "01" || state == "08";  // ESTABLISHED, CLOSE_WAIT
      e.receive_queue = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
      out.push_back(e);
    }
  }
  return out;
}

// The connections that the server listening on `port` holds open (its end established, or closed
// by the client and not yet by the server), as the kernel's tables list them: what the server
// has closed is gone from here whatever its client has read.
inline std::size_t server_connections(std::uint16_t port) {
  std::size_t n = 0;
  for (const auto& e : tcp_entries()) n += e.open && e.local_port == port;
  return n;
}

inline std::string get(std::string_view path, std::string_view extra = "") {
  return std::string("GET ") + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra) + "\r\n";
}

// A server on the runtime, stopped at the end of the test.
class ServerFixture : public ::testing::Test {
 protected:
  ServerFixture() : rt_(two_workers()) {}
  ~ServerFixture() override {
    for (auto& s : servers_) run(rt_, s.shutdown());
  }

  std::expected<WebServer, std::string> try_start(std::vector<std::string> hosts, std::uint16_t port = 0,
                                                  std::optional<Login> login = std::nullopt, StartOptions options = {},
                                                  std::shared_ptr<app_core::AppState> app = nullptr) {
    return run(rt_, start_server(std::move(app), std::move(hosts), port, std::move(login), std::move(options), rt_));
  }

  WebServer& start(std::vector<std::string> hosts = {"127.0.0.1"}, std::optional<Login> login = std::nullopt,
                   StartOptions options = {}, std::shared_ptr<app_core::AppState> app = nullptr) {
    auto s = try_start(std::move(hosts), 0, std::move(login), std::move(options), std::move(app));
    if (!s) {
      ADD_FAILURE() << s.error();
      std::abort();
    }
    servers_.push_back(std::move(*s));
    return servers_.back();
  }

  runtime::Runtime rt_;
  std::vector<WebServer> servers_;
};

}  // namespace zyr::web::test
