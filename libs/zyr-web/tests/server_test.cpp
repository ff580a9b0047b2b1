// The server itself on loopback with real clients: host entries, listeners, routes and their
// 405/413/HEAD answers, keep-alive and pipelining, limits, and graceful shutdown.

#include <argon2.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "platform/log/log.hpp"
#include "testing/memory/memory.hpp"
#include "web_test_support.hpp"
#include "zyr-app-core/state.hpp"
#include "zyr-web/auth.hpp"
#include "zyr-web/hosts.hpp"
#include "zyr-web/rpc/rpc.hpp"

namespace zyr::web::test {
namespace {

using namespace std::chrono_literals;

TEST(NormalizeHost, Table) {
  const std::string bad = "IP アドレスかホスト名を指定してください: ";
  const std::string label63(63, 'a'), label64(64, 'a');
  // 253 characters: four labels of 63 with dots, minus one character
  std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(name253.size(), 253u);
  struct Row {
    std::string in;
    std::string out;  // empty: refused
  } rows[] = {
      {"  LocalHost. ", "localhost"},
      {"127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},
      {"FE80::ABCD:0:0:1", "fe80::abcd:0:0:1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1"},
      {"::FFFF:7F00:1", "::ffff:127.0.0.1"},
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},
      {"\u3000router.lan\u00a0", "router.lan"},
      {"a-b.example", "a-b.example"},
      {label63 + ".example", label63 + ".example"},
      {name253, name253},
      {name253 + ".", name253},
      {"[::1]", ""},
      {"1.2.3", ""},
      {"1.2.3.256", ""},
      {"1.2.3.04", ""},
      {"a..b", ""},
      {"-a.example", ""},
      {"a_b.example", ""},
      {label64 + ".example", ""},
      {name253 + "b", ""},
      {"", ""},
      {"fe80::1%eth0", ""},
  };
  for (const auto& r : rows) {
    auto got = normalize_host(r.in);
    if (r.out.empty()) {
      ASSERT_FALSE(got) << r.in;
      EXPECT_TRUE(got.error().starts_with(bad)) << got.error();
    } else {
      ASSERT_TRUE(got) << r.in << ": " << got.error();
      EXPECT_EQ(*got, r.out) << r.in;
    }
  }
  EXPECT_EQ(normalize_host("  [::1] ").error(), bad + "[::1]");
}

TEST(HostList, WildcardsAndMappedAddresses) {
  using asio::ip::make_address;
  auto ep = [](const char* a) { return tcp::endpoint(make_address(a), 80); };
  auto build = [&](std::vector<const char*> in) {
    std::vector<tcp::endpoint> list;
    for (auto* a : in) add_unique(list, canonical_endpoint(ep(a)));
    std::vector<std::string> out;
    for (const auto& e : prune_wildcards(list)) out.push_back(e.address().to_string());
    return out;
  };
  EXPECT_EQ(build({"127.0.0.1", "0.0.0.0"}), (std::vector<std::string>{"0.0.0.0"}));
  EXPECT_EQ(build({"::1", "::"}), (std::vector<std::string>{"::"}));
  EXPECT_EQ(build({"0.0.0.0", "::", "::1", "10.0.0.1"}), (std::vector<std::string>{"0.0.0.0", "::"}));
  EXPECT_EQ(build({"::ffff:127.0.0.1", "127.0.0.1"}), (std::vector<std::string>{"127.0.0.1"}));
}

TEST(HostList, AnIPv6ClientCountsByItsSlash64) {
  const struct {
    const char* peer;
    const char* client;
  } rows[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::"},
      {"2001:db8:1:2::1", "2001:db8:1:2::"},
      {"2001:db8:1:3::1", "2001:db8:1:3::"},
      {"::1", "::"},
  };
  for (const auto& r : rows) EXPECT_EQ(client_address(asio::ip::make_address(r.peer)).to_string(), r.client) << r.peer;
}

// A server with a few routes of the test's own.
class Server : public ServerFixture {
 protected:
  ~Server() override { release_ = true; }  // before the servers stop: they wait for held answers

  StartOptions with_routes() {
    StartOptions o;
    o.mount = [this](Router& r) {
      r.route(http::verb::get, "/t/echo/{*rest}", [](RequestContext& ctx) -> asio::awaitable<Response> {
        Response res{http::status::ok, 11};
        res.set(http::field::content_type, "text/plain");
        res.body() = "echo:" + ctx.param;
        res.prepare_payload();
        co_return res;
      });
      r.route(http::verb::post, "/t/body", [](RequestContext& ctx) -> asio::awaitable<Response> {
        co_return plain_response(200, std::to_string(ctx.req.body().size()));
      }, BodyMode::read);
      r.route(http::verb::post, "/t/body/echo", [](RequestContext& ctx) -> asio::awaitable<Response> {
        co_return plain_response(200, ctx.req.body());
      }, BodyMode::read);
      r.route(http::verb::get, "/t/slow", [this](RequestContext&) -> asio::awaitable<Response> {
        entered_ = true;
        asio::steady_timer t(co_await asio::this_coro::executor);
        while (!release_) {
          t.expires_after(10ms);
          co_await t.async_wait(asio::use_awaitable);
        }
        co_return plain_response(200, "slow");
      });
      r.route(http::verb::get, "/t/hold", [this](RequestContext&) -> asio::awaitable<Response> {
        ++held_;
        asio::steady_timer t(co_await asio::this_coro::executor);
        while (!release_) {
          t.expires_after(10ms);
          co_await t.async_wait(asio::use_awaitable);
        }
        co_return plain_response(200, "held");
      });
      r.route(http::verb::get, "/t/after", [this](RequestContext& ctx) -> asio::awaitable<Response> {
        struct Flag {
          std::atomic<bool>& released;
          ~Flag() { released = true; }
        };
        ctx.release_after_write(std::make_shared<Flag>(released_));
        co_return plain_response(200, std::string(kLargeBody, 'z'));
      });
      r.route(http::verb::get, "/t/large", [](RequestContext&) -> asio::awaitable<Response> {
        co_return plain_response(200, std::string(kLargerThanBuffers, 'l'));
      });
      // The same size sent piece by piece, as a download is.
      r.route(http::verb::get, "/t/pieces", [](RequestContext& ctx) -> asio::awaitable<Response> {
        auto left = std::make_shared<std::size_t>(kLargerThanBuffers);
        ctx.stream_body([left]() -> asio::awaitable<std::optional<std::string>> {
          const std::size_t n = std::min<std::size_t>(*left, 64 * 1024);
          *left -= n;
          co_return std::string(n, 'p');
        });
        Response res{http::status::ok, 11};
        res.content_length(kLargerThanBuffers);
        co_return res;
      });
      r.route(http::verb::get, "/t/take", [this](RequestContext& ctx) -> asio::awaitable<Response> {
        auto t = ctx.take_stream();
        std::lock_guard lock(mu_);
        if (t) taken_.emplace(std::move(*t));
        co_return plain_response(500, "never sent");
      });
      // Taken over as an upgrade is, its place watched as an event stream's is.
      r.route(http::verb::get, "/t/keep", [this](RequestContext& ctx) -> asio::awaitable<Response> {
        auto t = ctx.take_stream();
        std::lock_guard lock(mu_);
        if (!t) co_return plain_response(500, "not taken");
        t->place->watch(t->stream.get_executor(), t->stream.socket().native_handle(), [this] { lost_ = true; });
        taken_.emplace(std::move(*t));
        co_return plain_response(500, "never sent");
      });
    };
    return o;
  }
  // More than the socket buffers of both ends hold, so that a client that does not read holds
  // the answer's write up.
  static constexpr std::size_t kLargeBody = 16 * 1024 * 1024;
  // More than the socket buffers hold when the client reads nothing (on loopback the server's
  // send buffer alone grows to about 4 MB).
  static constexpr std::size_t kLargerThanBuffers = 8 * 1024 * 1024;
  // Requests held by /t/hold until release_.
  bool hold(std::vector<Client*> clients) {
    const int before = held_;
    for (auto* c : clients) c->send(get("/t/hold"));
    return eventually([&] { return held_ == before + int(clients.size()); });
  }
  // On the taken connection's executor, as its owner tells its place.
  void tell_place(std::function<void(TakenPlace&)> what) {
    std::lock_guard lock(mu_);
    auto place = taken_->place;
    asio::post(taken_->stream.get_executor(), [place, what = std::move(what)] { what(*place); });
  }
  // The same, for what the place says.
  bool ask_place(std::function<bool(TakenPlace&)> what) {
    std::promise<bool> said;
    auto answer = said.get_future();
    tell_place([&said, what = std::move(what)](TakenPlace& p) { said.set_value(what(p)); });
    return answer.get();
  }
  std::atomic<bool> entered_{false}, release_{false}, released_{false}, lost_{false};
  std::atomic<int> held_{0};
  std::mutex mu_;
  std::optional<TakenStream> taken_;
};

TEST_F(Server, TwoListenersForBothLoopbacks) {
  auto& s = start({"127.0.0.1", "::1"});
  ASSERT_EQ(s.addrs.size(), 2u);
  EXPECT_EQ(s.addrs[0].address().to_string(), "127.0.0.1");
  EXPECT_EQ(s.addrs[1].address().to_string(), "::1");
  EXPECT_EQ(s.port(), s.addrs[0].port());
  for (const auto& ep : s.addrs) {
    Client c(ep);
    auto r = c.request(get("/"));
    EXPECT_EQ(r.result_int(), 200) << ep;
    EXPECT_EQ(r[http::field::content_type], "text/html");
  }
}

TEST_F(Server, NamedEntryIsResolvedAndAllowed) {
  auto& s = start({" LocalHost. ", "127.0.0.1"});
  EXPECT_EQ(s.state->options.allowed_hosts, (std::vector<std::string>{"localhost"}));
  EXPECT_EQ(s.addrs.front().address().to_string(), "127.0.0.1");
  Client c(s.port());
  EXPECT_EQ(c.request("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n").result_int(), 200);
}

TEST_F(Server, AnInjectedResolverAnswersInPlaceOfTheSystem) {
  StartOptions o;
  std::vector<std::string> asked;
  o.resolver = [&asked](const std::string& name, std::uint16_t port)
      -> std::expected<std::vector<tcp::endpoint>, std::string> {
    asked.push_back(name);
    if (name != "dual.test") return std::unexpected(std::string("Host not found"));
    // A mapped IPv4 address folds into the plain one, which is then a repeat.
    return std::vector<tcp::endpoint>{tcp::endpoint(asio::ip::make_address("::1"), port),
                                      tcp::endpoint(asio::ip::make_address("::ffff:127.0.0.1"), port),
                                      tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)};
  };
  auto& s = start({"127.0.0.1", "Dual.Test"}, std::nullopt, o);
  ASSERT_EQ(s.addrs.size(), 2u);
  EXPECT_EQ(s.addrs[0].address().to_string(), "127.0.0.1");
  EXPECT_EQ(s.addrs[1].address().to_string(), "::1");
  EXPECT_EQ(s.state->options.allowed_hosts, (std::vector<std::string>{"dual.test"}));
  EXPECT_EQ(try_start({"other.test"}, 0, std::nullopt, o).error(), "other.test を名前解決できません: Host not found");
  EXPECT_EQ(asked, (std::vector<std::string>{"dual.test", "other.test"}));
}

TEST_F(Server, StartFailures) {
  EXPECT_EQ(try_start({}, 4242).error(), "ポート 4242 で待ち受けられません: 待ち受け先がありません");
  EXPECT_EQ(try_start({"[::1]"}).error(), "IP アドレスかホスト名を指定してください: [::1]");
  auto& s = start({"127.0.0.1"});
  // The port is taken (by our own listener): refused with the in-use text, nothing left open.
  auto busy = try_start({"::1", "127.0.0.1"}, s.port());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), fmt::format("ポート {} は、ほかのプログラムが使っています。別の番号にしてください", s.port()));
  // The ::1 listener bound before the failure was closed again: the port is free there.
  tcp::acceptor probe(rt_.context());
  probe.open(tcp::v6());
  probe.set_option(asio::ip::v6_only(true));
  beast::error_code ec;
  probe.bind(tcp::endpoint(asio::ip::make_address("::1"), s.port()), ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST_F(Server, RestartOnTheSamePortWhileOldConnectionsLinger) {
  std::uint16_t port;
  {
    auto s = try_start({"127.0.0.1"});
    ASSERT_TRUE(s);
    port = s->port();
    Client c(port);
    EXPECT_EQ(c.request(get("/", "Connection: close\r\n")).result_int(), 200);
    EXPECT_TRUE(c.closed_within());
    run(rt_, s->shutdown());
  }
  auto again = try_start({"127.0.0.1"}, port);
  ASSERT_TRUE(again) << again.error();
  servers_.push_back(std::move(*again));
  Client c(port);
  EXPECT_EQ(c.request(get("/")).result_int(), 200);
}

TEST_F(Server, MethodRows) {
  auto& s = start({"127.0.0.1"}, std::nullopt, with_routes());
  Client c(s.port());
  struct Row {
    std::string method, path;
    unsigned status;
    std::string allow;
  } rows[] = {
      {"POST", "/api/events", 405, "GET, HEAD"},
      {"GET", "/api/rpc/server_info", 405, "POST"},
      {"PUT", "/api/files/a.wav", 405, "GET, HEAD"},
      {"DELETE", "/", 405, ""},  // the front end's own refusal
      {"GET", "/api/nothing", 404, ""},
      {"GET", "/api/files/", 404, ""},  // an empty capture matches no route
  };
  for (const auto& r : rows) {
    auto res = c.request(r.method + " " + r.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(res.result_int(), r.status) << r.method << " " << r.path;
    if (!r.allow.empty()) {
      EXPECT_EQ(res[http::field::allow], r.allow) << r.method << " " << r.path;
    }
  }
  // HEAD runs the GET route: same headers and length, no body; the connection goes on.
  auto full = c.request(get("/t/echo/a%20b"));
  EXPECT_EQ(full.body(), "echo:a b");
  auto head = c.request("HEAD /t/echo/a%20b HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true);
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(head[http::field::content_length], std::to_string(full.body().size()));
  EXPECT_TRUE(head.body().empty());
  EXPECT_EQ(c.request(get("/t/echo/x")).body(), "echo:x");
  // A capture that decodes to bytes that are not UTF-8 is refused by the router.
  auto bad = c.request(get("/t/echo/%FF"));
  EXPECT_EQ(bad.result_int(), 400);
  EXPECT_TRUE(bad.body().starts_with("Invalid URL: ")) << bad.body();
}

TEST_F(Server, BodyLimit) {
  auto& s = start({"127.0.0.1"}, std::nullopt, with_routes());
  const std::string at_limit(kBodyLimit, 'x');
  {
    Client c(s.port());
    auto r = c.request("POST /t/body HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048576\r\n\r\n" + at_limit);
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_EQ(r.body(), "1048576");
  }
  {
    Client c(s.port());
    auto r = c.request("POST /api/rpc/x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: 1048577\r\n\r\n" +
                       at_limit + "x");
    EXPECT_EQ(r.result_int(), 413);
    EXPECT_EQ(r.body(), "Failed to buffer the request body: length limit exceeded");
    EXPECT_EQ(r[http::field::content_type], "text/plain; charset=utf-8");
  }
  {
    // Chunked: the limit is found while reading.
    Client c(s.port());
    std::string chunks = "POST /t/body HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string part(65536, 'y');
    for (int i = 0; i < 17; ++i) chunks += "10000\r\n" + part + "\r\n";
    chunks += "0\r\n\r\n";
    auto r = c.request(chunks);
    EXPECT_EQ(r.result_int(), 413);
    EXPECT_EQ(r.body(), "Failed to buffer the request body: length limit exceeded");
  }
}

// Bodies of every size, announced or chunked, reach the handler byte for byte: small ones, ones
// that pass into memory of their own on the way, and ones that grow there piece by piece.
TEST_F(Server, BodiesArriveWhole) {
  auto& s = start({"127.0.0.1"}, std::nullopt, with_routes());
  const std::string post = "POST /t/body/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const std::size_t size : {std::size_t(3), std::size_t(65535), std::size_t(65536), std::size_t(300001)}) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = char('a' + (i * 7 + i / 251) % 26);
    std::string chunked;
    for (std::size_t at = 0; at < size; at += 40000) {
      const std::size_t n = std::min<std::size_t>(40000, size - at);
      chunked += fmt::format("{:x}\r\n", n) + body.substr(at, n) + "\r\n";
    }
    chunked += "0\r\n\r\n";
    for (const auto& request : {post + "Content-Length: " + std::to_string(size) + "\r\n\r\n" + body,
                                post + "Transfer-Encoding: chunked\r\n\r\n" + chunked}) {
      Client c(s.port());
      const auto r = c.request(request);
      EXPECT_EQ(r.result_int(), 200) << size;
      EXPECT_TRUE(r.body() == body) << size << ": " << r.body().size() << " bytes came back";
    }
  }
}

// 192 requests from three addresses whose bodies of 1 MiB stop one byte short: once their clients
// have gone, what the server held of them has gone back to the system.
TEST_F(Server, BodiesThatStopGiveTheirMemoryBack) {
  if (zyr::testing::sanitizer_allocator())
    GTEST_SKIP() << "a sanitizer's allocator keeps freed memory by its own rules";
  constexpr int kAddresses = 3, kEach = 64;
  ASSERT_TRUE(raise_open_files(4096));
  auto& s = start({"127.0.0.1"}, std::nullopt, with_routes());
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), s.port());
  const std::string request =
      "POST /t/body HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048576\r\n\r\n" + std::string(1048575, 'm');
  const std::size_t before = zyr::testing::resident_bytes();
  std::vector<std::unique_ptr<Client>> clients;
  for (int a = 1; a <= kAddresses; ++a) {
    for (int i = 0; i < kEach; ++i) {
      clients.push_back(std::make_unique<Client>(at, asio::ip::make_address(fmt::format("127.0.4.{}", a))));
      clients.back()->send(request);
    }
  }
  // The server has read what they sent.
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : tcp_entries())
      if (e.open && e.local_port == s.port() && e.receive_queue > 0) return false;
    return true;
  }));
  const std::size_t held = zyr::testing::resident_bytes();
  EXPECT_GE(held, before + (std::size_t(kAddresses * kEach) << 19)) << "the bodies were not held";
  clients.clear();
  ASSERT_TRUE(eventually([&] { return server_connections(s.port()) == 0; }));
  const std::size_t after = zyr::testing::resident_bytes();
  EXPECT_LE(after, before + (std::size_t(32) << 20)) << "before " << (before >> 20) << " MiB, with the bodies "
                                                      << (held >> 20) << " MiB, after " << (after >> 20) << " MiB";
}

TEST_F(Server, PipelinedRequestsAreAnsweredInOrder) {
  auto& s = start({"127.0.0.1"}, std::nullopt, with_routes());
  Client c(s.port());
  c.send(get("/t/echo/1") + get("/t/echo/2") + "POST /t/body HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc" +
         get("/t/echo/3"));
  EXPECT_EQ(c.read().body(), "echo:1");
  EXPECT_EQ(c.read().body(), "echo:2");
  EXPECT_EQ(c.read().body(), "3");
  EXPECT_EQ(c.read().body(), "echo:3");
}

TEST_F(Server, ShutdownClosesIdleConnectionsAtOnce) {
  auto& s = start({"127.0.0.1"}, std::nullopt, with_routes());
  Client idle(s.port());
  EXPECT_EQ(idle.request(get("/t/echo/a")).result_int(), 200);  // now idle in keep-alive
  Client silent(s.port());                                       // never sent anything
  auto done = asio::co_spawn(rt_.executor(), s.shutdown(), asio::use_future);
  // The keep-alive wait is two minutes: ending well before it means the idle ones were closed.
  EXPECT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(idle.closed_within());
  EXPECT_TRUE(silent.closed_within());
  // Nothing listens any more.
  asio::io_context io;
  tcp::socket probe(io);
  beast::error_code ec;
  probe.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), s.port()), ec);
  EXPECT_TRUE(ec);
}

TEST_F(Server, ShutdownWaitsForTheAnswerInFlight) {
  auto& s = start({"127.0.0.1"}, std::nullopt, with_routes());
  Client c(s.port());
  c.send(get("/t/slow"));
  eventually([&] { return entered_.load(); });
  ASSERT_TRUE(entered_);
  auto done = asio::co_spawn(rt_.executor(), s.shutdown(), asio::use_future);
  // It cannot end while the handler is held back.
  EXPECT_EQ(done.wait_for(300ms), std::future_status::timeout);
  release_ = true;
  auto r = c.read();
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(r.body(), "slow");
  EXPECT_FALSE(r.keep_alive());
  EXPECT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(c.closed_within());
}

TEST_F(Server, SlowClientsAreClosed) {
  StartOptions o = with_routes();
  o.limits.header_timeout = 300ms;
  o.limits.idle_timeout = 300ms;
  auto& s = start({"127.0.0.1"}, std::nullopt, o);
  Client partial(s.port());
  partial.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");  // the header never ends
  EXPECT_TRUE(partial.closed_within());
  Client idle(s.port());
  EXPECT_EQ(idle.request(get("/t/echo/a")).result_int(), 200);
  EXPECT_TRUE(idle.closed_within());
}

TEST_F(Server, TheIdleTimeCountsOnlyWhileAConnectionWaitsForItsNextRequest) {
  // The wait after the first answer ends long before the held second request is answered;
  // that answer still comes, and the connection closes once it has then been idle as long.
  StartOptions o = with_routes();
  o.limits.idle_timeout = 2s;
  auto& s = start({"127.0.0.1"}, std::nullopt, o);
  Client c(s.port());
  EXPECT_EQ(c.request(get("/t/echo/a")).result_int(), 200);
  ASSERT_TRUE(hold({&c}));
  std::this_thread::sleep_for(3s);
  release_ = true;
  const auto r = c.read();
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(r.body(), "held");
  EXPECT_TRUE(c.closed_within(30s));
}

TEST_F(Server, ExpectContinueIsAnsweredBeforeTheBody) {
  auto& s = start({"127.0.0.1"}, std::nullopt, with_routes());
  Client c(s.port());
  c.send("POST /t/body HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  ASSERT_TRUE(c.readable_within());  // the client would wait for this before it sends the body
  EXPECT_EQ(c.read().result_int(), 100);
  c.send("abc");
  EXPECT_EQ(c.read().body(), "3");
  // A body that is refused from its head alone gets the refusal, no 100, and is never read.
  Client big(s.port());
  big.send("POST /t/body HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 1048577\r\n\r\n");
  ASSERT_TRUE(big.readable_within());
  EXPECT_EQ(big.read().result_int(), 413);
}

TEST_F(Server, WhatWaitsForTheAnswerIsReleasedOnceItIsWritten) {
  auto& s = start({"127.0.0.1"}, std::nullopt, with_routes());
  asio::io_context io;
  tcp::socket reader(io);
  reader.open(tcp::v4());
  reader.set_option(asio::socket_base::receive_buffer_size(4096));
  reader.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), s.port()));
  asio::write(reader, asio::buffer(get("/t/after", "Connection: close\r\n")));
  // Nothing is read for a while: the answer cannot be written, and what waits stays held.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(released_.load());
  std::string all;
  beast::error_code ec;
  while (!ec) {
    char chunk[65536];
    all.append(chunk, reader.read_some(asio::buffer(chunk), ec));
  }
  EXPECT_GT(all.size(), kLargeBody);
  eventually([&] { return released_.load(); });
  EXPECT_TRUE(released_.load());
}

// The write time-out counts time in which the client takes nothing: a client that reads 2 MiB,
// then pauses for a sixth of the time-out, for longer than the time-out in all, gets the whole
// answer; one that reads nothing is cut.
TEST_F(Server, TheWriteTimeOutCountsOnlyTimeWithoutProgress) {
  StartOptions o = with_routes();
  o.limits.write_timeout = std::chrono::seconds(4);
  const auto pause = o.limits.write_timeout / 6;
  auto& s = start({"127.0.0.1"}, std::nullopt, o);
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), s.port());
  Client idle(at, at.address(), 4096);
  idle.send(get("/t/after"));
  Client slow(at, at.address(), 64 * 1024);
  const auto began = std::chrono::steady_clock::now();
  slow.send(get("/t/after", "Connection: close\r\n"));
  std::size_t got = 0, since_pause = 0;
  std::vector<char> buf(256 * 1024);
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = slow.socket().read_some(asio::buffer(buf), ec);
    got += n;
    if (ec) break;
    since_pause += n;
    if (since_pause >= (std::size_t(2) << 20)) {
      since_pause = 0;
      std::this_thread::sleep_for(pause);
    }
  }
  EXPECT_GT(got, kLargeBody);  // the headers and the whole body, then the close
  // However fast the machine, the answer took longer than the time-out.
  EXPECT_GT(std::chrono::steady_clock::now() - began, o.limits.write_timeout);
  EXPECT_TRUE(eventually([&] { return server_connections(s.port()) == 0; }));
}

// 120 keep-alive requests from one address for answers larger than the socket buffers (whole
// ones and ones sent piece by piece, as downloads are), none of them read: the address never
// has more than its 64 connections open on the server. Once their
// clients have taken nothing for a while they give way to newcomers, and each that gives way is
// closed; once the clients have gone, the address has its whole share again.
TEST_F(Server, AnswersNeverReadHoldNoMoreThanTheirAddressesShare) {
  constexpr std::size_t kShare = 64;
  StartOptions o = with_routes();
  o.limits.write_stall = std::chrono::milliseconds(300);
  auto& s = start({"127.0.0.1"}, std::nullopt, o);
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), s.port());
  std::vector<std::unique_ptr<Client>> readers;
  for (int i = 0; i < 120; ++i) {
    readers.push_back(std::make_unique<Client>(at, at.address(), 4096));
    readers.back()->send(get(i % 4 ? "/t/pieces" : "/t/large"));
    // The server has taken it in: it answers, or refuses.
    ASSERT_TRUE(readers.back()->readable_within(kPromptly)) << i;
    ASSERT_TRUE(eventually([&] { return server_connections(s.port()) <= kShare; }))
        << i << ": " << server_connections(s.port()) << " open";
  }
  // A newcomer gets its answer once one of those that read nothing has given way.
  std::optional<ClientResponse> answered;
  ASSERT_TRUE(eventually([&] {
    Client newcomer(at);
    answered = newcomer.request_within(get("/t/echo/new"));
    return answered && answered->result_int() == 200;
  })) << "no place was given up for the newcomer";
  EXPECT_EQ(answered->body(), "echo:new");
  EXPECT_TRUE(eventually([&] { return server_connections(s.port()) <= kShare; }));
  readers.clear();
  ASSERT_TRUE(eventually([&] { return server_connections(s.port()) == 0; }));
  // The count went with the connections: a whole share is taken in again.
  std::vector<std::unique_ptr<Client>> again;
  for (std::size_t i = 0; i < kShare; ++i) {
    again.push_back(std::make_unique<Client>(at));
    const auto r = again.back()->request_within(get("/t/echo/again"));
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->result_int(), 200) << i;
  }
}

// A connection taken over by its handler, alone on a server of one place: whether a newcomer
// may take that place depends on what its client takes of what is written to it and whether it
// answers what is asked of it.
TEST_F(Server, ATakenConnectionKeepsItsPlaceWhileItsClientTakesAndAnswers) {
  enum class Then { asked, answered, written_unread, written_read };
  const struct {
    const char* what;
    Then then;
    bool gives_way;
  } rows[] = {
      {"asked and never answered", Then::asked, true},
      {"asked and answered", Then::answered, false},
      {"written more than its client's buffers take, none of it read", Then::written_unread, true},
      {"written and read whole", Then::written_read, false},
  };
  const std::string written(256 * 1024, 'w');
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    StartOptions o = with_routes();
    o.limits.max_connections = 1;
    o.limits.write_stall = 200ms;
    auto& s = start({"127.0.0.1"}, std::nullopt, o);
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), s.port());
    lost_ = false;
    Client held(at, at.address(), 4096);
    held.send(get("/t/keep"));
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mu_);
      return taken_.has_value();
    }));
    switch (row.then) {
      case Then::asked:
        tell_place([](TakenPlace& p) { p.asked(); });
        break;
      case Then::answered:
        tell_place([](TakenPlace& p) {
          p.asked();
          p.answered();
        });
        break;
      case Then::written_unread:
      case Then::written_read: {
        // What the server's end takes at once: more than the client's small buffer holds.
        std::size_t sent = 0;
        {
          std::lock_guard lock(mu_);
          const int fd = taken_->stream.socket().native_handle();
          while (sent < written.size()) {
            const ssize_t n = ::send(fd, written.data() + sent, written.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += std::size_t(n);
          }
        }
        ASSERT_GT(sent, std::size_t(64 * 1024));
        tell_place([](TakenPlace& p) { p.wrote(); });
        if (row.then == Then::written_read) {
          std::string got(sent, '\0');
          asio::read(held.socket(), asio::buffer(got));
          EXPECT_EQ(got, written.substr(0, sent));
        }
        break;
      }
    }
    if (row.gives_way) {
      ASSERT_TRUE(eventually([&] {
        Client newcomer(at);
        const auto r = newcomer.request_within(get("/t/echo/new"));
        return r && r->result_int() == 200;
      })) << "no place was given up for the newcomer";
      EXPECT_TRUE(eventually([&] { return lost_.load(); }));
    } else {
      // Once its watch has seen everything taken and answered, it has stopped looking: the
      // place is held for good, however slow the machine.
      ASSERT_TRUE(eventually([&] { return ask_place([](TakenPlace& p) { return p.settled(); }); }))
          << "the place went on watching";
      Client newcomer(at);
      const auto r = newcomer.request_within(get("/t/echo/new"));
      ASSERT_TRUE(r);
      EXPECT_EQ(r->result_int(), 503);
      EXPECT_FALSE(lost_.load());
    }
    std::lock_guard lock(mu_);
    taken_.reset();
  }
}

TEST_F(Server, HeaderLimit) {
  auto& s = start({"127.0.0.1"}, std::nullopt, with_routes());
  Client big(s.port());
  auto r = big.request(get("/", "X-Big: " + std::string(17 * 1024, 'a') + "\r\n"));
  EXPECT_EQ(r.result_int(), 431);
}

TEST_F(Server, AHeadIsDueTenSecondsAfterTheAccept) {
  auto& s = start({"127.0.0.1"}, std::nullopt, with_routes());
  const auto began = std::chrono::steady_clock::now();
  Client slow(s.port());
  slow.send("GET / HTTP/1.1\r\nHo");  // and nothing more
  EXPECT_TRUE(slow.closed_within(20s));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 10s);
}

void expect_refused(Client& c) {
  const auto r = c.read();
  EXPECT_EQ(r.result_int(), 503);
  EXPECT_EQ(r.body(), "Service Unavailable");
  EXPECT_FALSE(r.keep_alive());
  EXPECT_TRUE(c.closed_within());
}

// On a server of its own: a connection answered and closed just before may still be counted
// for a moment.
TEST_F(Server, AFullServerGivesTheLongestIdleConnectionsPlaceToANewOne) {
  StartOptions o = with_routes();
  o.limits.max_connections = 3;
  auto& s = start({"127.0.0.1"}, std::nullopt, o);
  Client a(s.port()), b(s.port()), c(s.port());
  for (auto* k : {&a, &b, &c}) EXPECT_EQ(k->request(get("/t/echo/x")).result_int(), 200);  // then idle, a longest
  Client d(s.port());
  EXPECT_EQ(d.request(get("/t/echo/d")).result_int(), 200);
  EXPECT_TRUE(a.closed_within());
  EXPECT_EQ(b.request(get("/t/echo/b")).result_int(), 200);
  // With every place busy on a request, a newcomer is answered 503.
  ASSERT_TRUE(hold({&b, &c, &d}));
  Client e(s.port());
  expect_refused(e);
  release_ = true;
}

TEST_F(Server, OnePeerAddressHasItsShareOfTheConnections) {
  StartOptions o = with_routes();
  o.limits.max_connections_per_peer = 2;
  auto& s = start({"127.0.0.1"}, std::nullopt, o);
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), s.port());
  const auto other = asio::ip::make_address("127.0.0.2");
  Client a(s.port()), b(s.port());
  Client x(at, other);
  for (auto* k : {&x, &a, &b}) EXPECT_EQ(k->request(get("/t/echo/x")).result_int(), 200);  // x idle longest
  // The address's own longest-idle connection makes room, not the other address's.
  Client c(s.port());
  EXPECT_EQ(c.request(get("/t/echo/c")).result_int(), 200);
  EXPECT_TRUE(a.closed_within());
  EXPECT_EQ(x.request(get("/t/echo/x")).result_int(), 200);
  ASSERT_TRUE(hold({&b, &c}));
  Client refused(s.port());
  expect_refused(refused);
  Client y(at, other);
  EXPECT_EQ(y.request(get("/t/echo/y")).result_int(), 200);
  release_ = true;
}

// Whether the server has sent anything on `c` that is still unread (without waiting).
bool sent_anything(Client& c) {
  char byte;
  return ::recv(c.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// What the server asks a body with, of a client that waits for it.
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

constexpr std::string_view kAppVersionCall =
    "POST /api/rpc/app_version HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
    "Content-Length: 2\r\n\r\n{}";

// 600 connections from 127.0.0.1 begin their request heads and go no further, as clients that
// send a byte a second do: the address keeps its share (64), each one past it taking the place
// of the address's oldest, which is closed unanswered; a client from another address is served
// meanwhile, page and remote call alike.
TEST_F(Server, ASlowFloodFromOneAddressLeavesTheOthersServed) {
  // Both ends of 600 connections live in this process.
  ASSERT_TRUE(raise_open_files(4096));
  StartOptions o = with_routes();
  o.limits.header_timeout = 10min;  // the admitted ones stay as long as the test looks
  auto& s = start({"127.0.0.1"}, std::nullopt, o);
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), s.port());
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 600; ++i) {
    slow.push_back(std::make_unique<Client>(at));
    slow.back()->send("GET / HTTP/1.1\r\nHo");
  }
  Client other(at, asio::ip::make_address("127.0.0.2"));
  EXPECT_EQ(other.request(get("/")).result_int(), 200);
  const auto call = other.request(kAppVersionCall);
  EXPECT_EQ(call.result_int(), 200);
  EXPECT_EQ(call.body(), "\"0.1.1\"");

  // The first 536 are closed, with nothing sent; the last 64 hold their places.
  const auto ended = [&] {
    return std::count_if(slow.begin(), slow.end(), [](const auto& c) { return c->ended(); });
  };
  EXPECT_TRUE(eventually([&] { return ended() >= 600 - 64; }));
  for (int i = 0; i < 600; ++i) {
    auto& c = *slow[std::size_t(i)];
    if (i < 600 - 64) {
      EXPECT_TRUE(c.ended()) << i;
      EXPECT_FALSE(sent_anything(c)) << i;
    } else {
      EXPECT_FALSE(c.readable_within(0s)) << i;
    }
  }
}

// 64 connections from each of nine addresses (127.0.1.1 to .9) that send their request heads a
// byte at a time and never finish them, and 64 more from each that send nothing, are more than
// the server's 512 places: each newcomer takes the place of the connection that has waited
// longest for its head (its own address's oldest once the address has its share), so clients
// from a tenth address get their page and their remote call, and no address holds more than
// its share.
TEST_F(Server, UnfinishedHeadsFromManyAddressesGiveWayToNewcomers) {
  constexpr int kAddresses = 9, kEach = 128, kPlaces = 512, kShare = 64;
  ASSERT_TRUE(raise_open_files(8192));
  StartOptions o = with_routes();
  o.limits.header_timeout = 10min;  // nothing is closed for being slow while the test looks
  auto& s = start({"127.0.0.1"}, std::nullopt, o);
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), s.port());
  struct Flooder {
    std::unique_ptr<Client> client;
    int address;
  };
  std::vector<Flooder> flood;
  std::vector<int> slow_fds;
  const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  // Round by round over the addresses, as a flood from several machines comes.
  for (int i = 0; i < kEach; ++i) {
    for (int a = 1; a <= kAddresses; ++a) {
      auto c = std::make_unique<Client>(at, asio::ip::make_address(fmt::format("127.0.1.{}", a)));
      if (i % 2 == 0) {
        const int fd = c->socket().native_handle();
        ::send(fd, head.data(), 1, MSG_NOSIGNAL);
        slow_fds.push_back(fd);
      }
      flood.push_back({std::move(c), a});
    }
  }
  // The slow ones go on with their heads a byte at a time, a header that never ends: a byte each
  // at every step below, so that the server reads heads that grow while the newcomers come.
  std::vector<std::size_t> sent(slow_fds.size(), 1);
  const auto trickle = [&] {
    for (std::size_t k = 0; k < slow_fds.size(); ++k) {
      const char byte = sent[k] < head.size() ? head[sent[k]] : 'x';
      if (::send(slow_fds[k], &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++sent[k];
    }
  };

  const auto ended = [&] {
    std::size_t n = 0;
    for (auto& f : flood) n += f.client->ended();
    return n;
  };
  // Every flood connection has been taken in, and those it had no place for closed again.
  const std::size_t flooded = flood.size() - kPlaces;
  trickle();
  ASSERT_TRUE(eventually([&] { return ended() >= flooded; }));

  // A page and a remote call, each on a connection of its own, as a browser opens them.
  const auto tenth = asio::ip::make_address("127.0.1.10");
  trickle();
  Client page(at, tenth);
  const auto got_page = page.request_within(get("/"));
  ASSERT_TRUE(got_page) << "no answer to GET /";
  EXPECT_EQ(got_page->result_int(), 200);
  trickle();
  Client call(at, tenth);
  const auto got_call = call.request_within(kAppVersionCall);
  ASSERT_TRUE(got_call) << "no answer to the remote call";
  EXPECT_EQ(got_call->result_int(), 200);
  EXPECT_EQ(got_call->body(), "\"0.1.1\"");

  // Each newcomer closed exactly one flood connection, which had been sent nothing: a place
  // given up, not a refusal.
  EXPECT_TRUE(eventually([&] { return ended() >= flooded + 2; }));
  std::map<int, int> open;
  std::size_t closed = 0, answered = 0;
  for (auto& f : flood) {
    if (!f.client->ended()) {
      ++open[f.address];
      continue;
    }
    ++closed;
    answered += sent_anything(*f.client);
  }
  EXPECT_EQ(closed, flooded + 2);
  EXPECT_EQ(answered, 0u);
  for (const auto& [address, n] : open) EXPECT_LE(n, kShare) << "127.0.1." << address;
}

// A server of four places, three of them for one address, behind a login whose failed
// attempts hold an address's next one for an hour, with the application state an event stream
// needs: which connection a newcomer takes its place from.
class FullServer : public Server {
 protected:
  FullServer() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = std::filesystem::temp_directory_path() / fmt::format("zyr-full-{}-{}", ::getpid(), info->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "presets");
    app_core::state::AppStateOptions ao;
    ao.data_dir = root_ / "data";
    ao.standard_presets_dir = root_ / "presets";
    ao.stats_sampler = false;
    app_ = app_core::AppState::create(std::move(ao));
    // A password hash made here, so no secret lives in the test.
    char phc[256];
    const std::string salt = "0123456789abcdef";
    if (argon2id_hash_encoded(1, 64, 1, "secret", 6, salt.data(), salt.size(), 32, phc, sizeof phc) != ARGON2_OK)
      std::abort();
    phc_ = phc;
    basic_ = "Basic " + base64("admin:secret");
    authorization_ = "Authorization: " + basic_ + "\r\n";
  }
  ~FullServer() override {
    release_ = true;
    for (auto& s : servers_) run(rt_, s.shutdown());
    servers_.clear();
    // Every event stream holds a notification receiver: let them end before the state goes.
    eventually([&] { return app_->events.receiver_count() == 0; });
    app_.reset();
    std::filesystem::remove_all(root_);
  }

  static std::string base64(std::string_view s) {
    std::string out(sodium_base64_encoded_len(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.find('\0'));
    return out;
  }

  WebServer& start_full(std::chrono::milliseconds stall = 10min) {
    StartOptions o = with_routes();
    o.limits.max_connections = 4;
    o.limits.max_connections_per_peer = 3;
    o.limits.header_timeout = 10min;  // nothing is closed for being slow while the test looks
    o.limits.write_stall = stall;
    o.limits.login.free_attempts = 1;
    o.limits.login.first_delay = 1h;
    o.limits.login.max_delay = 1h;
    return start({"127.0.0.1"}, Login{"admin", phc_}, o, app_);
  }
  std::string logged_in(std::string_view path, std::string_view extra = "") const {
    return get(path, authorization_ + std::string(extra));
  }
  static std::string guess(std::string_view password) {
    return get("/", "Authorization: Basic " + base64("admin:" + std::string(password)) + "\r\n");
  }

  std::filesystem::path root_;
  std::shared_ptr<app_core::AppState> app_;
  std::string phc_, basic_, authorization_;
};

enum class Holds {
  idle,            // answered, kept alive
  head,            // has sent part of its first request head
  silent,          // has sent nothing
  idle_then_head,  // answered, then part of its next head
  turn,            // a login attempt waiting for its turn after a failed one
  queued,          // a login attempt waiting for a verification slot
  queued_known,    // the same from an address that has logged in before
  busy,            // a request its handler is answering
  stream,          // an event stream whose client reads nothing
  stopped_body,    // a request whose body has stopped one byte short of its length
};

TEST_F(FullServer, ANewcomerTakesThePlaceThatHasGivenWayLongest) {
  struct Row {
    const char* what;
    std::vector<std::pair<Holds, int>> held;  // oldest first, each with its address 127.0.3.N
    int newcomer;                             // the newcomer's address
    int victim;                               // index into held; -1: the newcomer gets 503
    // After which a connection that moves no further gives way (a body that brings nothing, an
    // event stream whose client takes nothing); the newcomer tries until it has passed.
    std::chrono::milliseconds stall = 10min;
  };
  using H = Holds;
  const Row rows[] = {
      {"an event stream and a busy request keep their places before a silent connection",
       {{H::stream, 1}, {H::busy, 2}, {H::silent, 3}, {H::idle, 4}}, 5, 2},
      {"a kept-alive connection that has waited longest", {{H::idle, 1}, {H::head, 2}, {H::turn, 3}, {H::busy, 4}}, 5, 0},
      {"an attempt waiting for its turn longer than the others waited",
       {{H::busy, 1}, {H::turn, 2}, {H::idle, 3}, {H::head, 4}}, 5, 1},
      {"a kept-alive connection that has begun its next head",
       {{H::busy, 1}, {H::stream, 2}, {H::idle_then_head, 3}, {H::busy, 4}}, 5, 2},
      {"nothing gives way", {{H::busy, 1}, {H::stream, 2}, {H::busy, 3}, {H::stream, 4}}, 5, -1},
      {"an address with its share full takes from its own, not from an older other",
       {{H::silent, 2}, {H::busy, 1}, {H::head, 1}, {H::idle, 1}}, 1, 2},
      {"its own attempt waiting for its turn", {{H::silent, 2}, {H::busy, 1}, {H::stream, 1}, {H::turn, 1}}, 1, 3},
      {"an address whose own places all hold is refused even when another's gives way",
       {{H::silent, 2}, {H::busy, 1}, {H::stream, 1}, {H::busy, 1}}, 1, -1},
      {"an address below its share takes the oldest of any address",
       {{H::busy, 1}, {H::silent, 2}, {H::busy, 3}, {H::head, 3}}, 3, 1},
      {"a guess waiting for a verification slot", {{H::busy, 1}, {H::queued, 2}, {H::busy, 3}, {H::stream, 4}}, 5, 1},
      {"a login waiting for a slot from an address that has logged in before keeps its place",
       {{H::busy, 1}, {H::queued_known, 2}, {H::busy, 3}, {H::stream, 4}}, 5, -1},
      {"an event stream whose client has shown for the stall time no sign of reading it",
       {{H::busy, 1}, {H::stream, 2}, {H::busy, 3}, {H::busy, 4}}, 5, 1, 200ms},
      {"a body that has brought nothing for the stall time",
       {{H::busy, 1}, {H::stopped_body, 2}, {H::busy, 3}, {H::stream, 4}}, 5, 1, 200ms},
      {"a body that has stopped keeps its place until the stall time",
       {{H::busy, 1}, {H::stopped_body, 2}, {H::busy, 3}, {H::stream, 4}}, 5, -1},
  };
  const std::string stream_request =
      logged_in("/api/events", "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n");
  // One row; an assertion that fails ends the row, not the test.
  const auto check = [&](const Row& row) {
    auto& s = start_full(row.stall);
    const auto creds = s.state->options.credentials;
    // The login was accepted before: the newcomer and the held requests pass on it alone.
    creds->set_last_accepted(basic_);
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), s.port());
    const auto from = [](int n) { return asio::ip::make_address(fmt::format("127.0.3.{}", n)); };
    std::vector<runtime::Semaphore::Permit> slots;  // both, while attempts wait for one
    std::vector<std::unique_ptr<Client>> held;
    for (const auto& [holds, address] : row.held) {
      auto c = std::make_unique<Client>(at, from(address));
      switch (holds) {
        case H::idle:
          ASSERT_EQ(c->request(logged_in("/")).result_int(), 200);
          break;
        case H::head:
          c->send("GET / HTTP/1.1\r\nHo");
          break;
        case H::silent:
          break;
        case H::idle_then_head:
          ASSERT_EQ(c->request(logged_in("/")).result_int(), 200);
          c->send("GET / HTTP/1.1\r\nHo");
          break;
        case H::turn: {
          ASSERT_EQ(c->request(guess("first")).result_int(), 401);  // its address's free attempt
          const std::size_t waiting = creds->throttle.waiting();
          c->send(guess("second"));
          ASSERT_TRUE(eventually([&] { return creds->throttle.waiting() == waiting + 1; }));
          break;
        }
        case H::queued:
        case H::queued_known: {
          if (holds == H::queued_known) creds->throttle.succeeded(from(address).to_string());
          while (slots.size() < 2) slots.push_back(std::move(*creds->verify_slots.try_acquire()));
          const std::size_t waiting = creds->verify_slots.waiting();
          c->send(guess("queued"));
          ASSERT_TRUE(eventually([&] { return creds->verify_slots.waiting() == waiting + 1; }));
          break;
        }
        case H::busy: {
          const int before = held_;
          c->send(logged_in("/t/hold"));
          ASSERT_TRUE(eventually([&] { return held_ == before + 1; }));
          break;
        }
        case H::stream:
          ASSERT_EQ(c->request(stream_request).result_int(), 101);
          break;
        case H::stopped_body: {
          // Past its head once the server asks for the body.
          const std::string head = "POST /t/body HTTP/1.1\r\nHost: 127.0.0.1\r\n" + authorization_ +
                                   "Expect: 100-continue\r\nContent-Length: 1000\r\n\r\n";
          c->send(head);
          std::string answer(kContinue.size(), '\0');
          asio::read(c->socket(), asio::buffer(answer));
          ASSERT_EQ(answer, kContinue);
          c->send(std::string(999, 'b'));
          break;
        }
      }
      held.push_back(std::move(c));
    }

    // The newcomer, on a connection of its own. Where the place it takes is given up only once
    // its holder has stalled, it comes again until then.
    std::optional<ClientResponse> answer;
    bool closed = false;
    const auto newcomer = [&] {
      Client c(at, from(row.newcomer));
      answer = c.request_within(logged_in("/"));
      closed = answer && answer->result_int() == 503 && c.closed_within();
      return answer && answer->result_int() == 200;
    };
    if (row.victim >= 0 && row.stall < 10min) {
      ASSERT_TRUE(eventually(newcomer)) << "no place was given up for the newcomer";
    } else {
      newcomer();
      ASSERT_TRUE(answer);
    }
    if (row.victim < 0) {
      EXPECT_EQ(answer->result_int(), 503);
      EXPECT_TRUE(closed);
      for (std::size_t i = 0; i < held.size(); ++i) EXPECT_FALSE(held[i]->ended()) << i;
      return;
    }
    EXPECT_EQ(answer->result_int(), 200);
    auto& victim = *held[std::size_t(row.victim)];
    if (const Holds h = row.held[std::size_t(row.victim)].first; h == H::turn || h == H::queued) {
      // A request that gave its place away is told so.
      const auto told = victim.read_within();
      ASSERT_TRUE(told);
      EXPECT_EQ(told->result_int(), 503);
      EXPECT_FALSE(told->keep_alive());
    }
    if (row.held[std::size_t(row.victim)].first == H::stream) {
      // What it was sent and has not read stays unread: the end shows all the same.
      EXPECT_TRUE(eventually([&] { return victim.ended(); }));
    } else {
      EXPECT_TRUE(victim.closed_within(kPromptly));
    }
    for (std::size_t i = 0; i < held.size(); ++i) {
      if (int(i) != row.victim) {
        EXPECT_FALSE(held[i]->ended()) << i;
      }
    }
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    check(row);
  }
}

// Update operations of a host program that wait until the test lets them go on.
class WaitingUpdates final : public SelfUpdateHook {
 public:
  asio::awaitable<app_core::shapes::UpdateCheckOutcome> check() override {
    struct Mark {
      std::atomic<bool>& ended;
      ~Mark() { ended = true; }
    } mark{check_ended};
    check_entered = true;
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await t.async_wait(asio::use_awaitable);
    co_return std::nullopt;
  }
  asio::awaitable<std::expected<void, std::string>> install() override {
    install_entered = true;
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (!install_release) {
      t.expires_after(10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return std::expected<void, std::string>{};
  }
  std::atomic<bool> check_entered{false}, check_ended{false}, install_entered{false}, install_release{false};
};

struct CountingRestart final : RestartHook {
  void restart() override { ++count; }
  std::atomic<int> count{0};
};

// A remote call whose browser has gone is dropped where it waits (an update check); an
// install still runs to its end, frees its lock and restarts.
TEST_F(Server, ARemoteCallIsDroppedWhenItsBrowserLeaves) {
  auto updates = std::make_shared<WaitingUpdates>();
  auto restart = std::make_shared<CountingRestart>();
  StartOptions o;
  o.mode = ServerMode::headless;
  o.self_update = updates;
  o.restart = restart;
  auto& s = start({"127.0.0.1"}, std::nullopt, o);
  const auto call = [](std::string_view name) {
    return fmt::format("POST /api/rpc/{} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                       "Content-Length: 2\r\n\r\n{{}}",
                       name);
  };
  {
    Client c(s.port());
    c.send(call("update_check"));
    ASSERT_TRUE(eventually([&] { return updates->check_entered.load(); }));
  }
  EXPECT_TRUE(eventually([&] { return updates->check_ended.load(); }));
  {
    Client c(s.port());
    c.send(call("update_install"));
    ASSERT_TRUE(eventually([&] { return updates->install_entered.load(); }));
  }
  // Time for the server to see the close before the install ends, the case this is about;
  // should it see it only later, the install must still end the same way.
  std::this_thread::sleep_for(100ms);
  updates->install_release = true;
  EXPECT_TRUE(eventually([&] { return restart->count.load() == 1; }));
  EXPECT_TRUE(eventually([&] { return s.state->rpc->update_lock->available() == 1; }));
}

TEST_F(Server, ATakenStreamLeavesTheServer) {
  auto& s = start({"127.0.0.1"}, std::nullopt, with_routes());
  Client c(s.port());
  c.send(get("/t/take"));
  auto has_taken = [&] {
    std::lock_guard lock(mu_);
    return taken_.has_value();
  };
  eventually(has_taken);
  ASSERT_TRUE(has_taken());
  // Shutdown does not wait for the taken connection, which stays open for its new owner.
  auto done = asio::co_spawn(rt_.executor(), s.shutdown(), asio::use_future);
  EXPECT_EQ(done.wait_for(30s), std::future_status::ready);
  {
    std::lock_guard lock(mu_);
    asio::write(taken_->stream.socket(), asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\ntaken")));
  }
  auto r = c.read();
  EXPECT_EQ(r.body(), "taken");
  std::lock_guard lock(mu_);
  taken_.reset();
}

}  // namespace
}  // namespace zyr::web::test
