// GET /api/events on a running web console: the handshake refusals byte for byte, the accept
// value of RFC 6455, the guard and login in front, and streams to several clients at once,
// including Python's websockets as an independent peer.
#include <gtest/gtest.h>

#include <argon2.h>
#include <fmt/format.h>
#include <sodium.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/ws_client.hpp"
#include "web_test_support.hpp"
#include "zyr-app-core/state.hpp"
#include "zyr-web/events.hpp"

namespace zyr::web {
namespace {

namespace fs = std::filesystem;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;
using app_core::AppEvent;
namespace state = app_core::state;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string base64(std::string_view s) {
  std::string out(sodium_base64_encoded_len(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.find('\0'));
  return out;
}

class Endpoint : public test::ServerFixture {
 protected:
  Endpoint() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::temp_directory_path() / fmt::format("zyr-events-{}-{}", ::getpid(), info->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "presets");
    app_core::state::AppStateOptions o;
    o.data_dir = root_ / "data";
    o.standard_presets_dir = root_ / "presets";
    o.stats_sampler = false;
    app = app_core::AppState::create(std::move(o));
  }
  ~Endpoint() override {
    for (auto& s : servers_) test::run(rt_, s.shutdown());
    servers_.clear();
    // Every session holds a notification receiver: let them all end before the runtime goes.
    test::eventually([&] { return app->events.receiver_count() == 0; });
    app.reset();
    fs::remove_all(root_);
  }

  std::uint16_t start_console(std::optional<Login> login = std::nullopt) {
    return start({"127.0.0.1"}, std::move(login), {}, app).port();
  }

  std::shared_ptr<app_core::AppState> app;
  fs::path root_;
};

const std::string kUpgrade =
    "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

TEST_F(Endpoint, RefusalsByteForByte) {
  const auto port = start_console();
  struct Case {
    std::string request;
    unsigned status;
    std::string body;
    bool head = false;  // an answer to HEAD: the length of the body, not the body
  };
  const std::vector<Case> cases = {
      {test::get("/api/events"), 400, "Connection header did not include 'upgrade'"},
      {test::get("/api/events", "Connection: keep-alive\r\nUpgrade: websocket\r\n"), 400,
       "Connection header did not include 'upgrade'"},
      {test::get("/api/events", "Connection: Upgrade\r\nUpgrade: h2c\r\n"), 400,
       "`Upgrade` header did not include 'websocket'"},
      {test::get("/api/events", "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"), 400,
       "`Sec-WebSocket-Key` header missing"},
      {test::get("/api/events",
                 "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 8\r\nSec-WebSocket-Key: "
                 "dGhlIHNhbXBsZSBub25jZQ==\r\n"),
       400, "`Sec-WebSocket-Version` header did not include '13'"},
      {test::get("/api/events",
                 "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"),
       400, "`Sec-WebSocket-Version` header did not include '13'"},
      // HEAD runs the GET route, whose handshake wants GET.
      {"HEAD /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kUpgrade + "\r\n", 405, "Request method must be `GET`", true},
      // HTTP/1.0 has no upgrades: its Upgrade field does not count.
      {"GET /api/events HTTP/1.0\r\nHost: 127.0.0.1\r\n" + kUpgrade + "\r\n", 400,
       "`Upgrade` header did not include 'websocket'"},
  };
  for (const auto& c : cases) {
    test::Client client(port);
    const auto res = client.request(c.request, c.head);
    EXPECT_EQ(res.result_int(), c.status) << c.request;
    if (c.head) {
      EXPECT_EQ(res[http::field::content_length], std::to_string(c.body.size())) << c.request;
    } else {
      EXPECT_EQ(res.body(), c.body) << c.request;
    }
    EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
  }
  EXPECT_EQ(app->events.receiver_count(), 0u);  // nothing was subscribed
}

// The feed is opened on the blocking pool; a job that never runs there (here: the pool has
// stopped) is answered 500 with an empty body, and leaves no receiver behind.
TEST_F(Endpoint, AFeedThatCannotBeOpenedIs500) {
  const auto port = start_console();
  rt_.blocking_pool().shutdown();
  test::Client client(port);
  const auto res = client.request(test::get("/api/events", kUpgrade));
  EXPECT_EQ(res.result_int(), 500u);
  EXPECT_EQ(res.body(), "");
  EXPECT_EQ(app->events.receiver_count(), 0u);
}

// Handshakes that no check refuses are all answered 101 with the accept value of their key and
// exactly three fields: no library's own (no Server), no interim 100 for an Expect field.
TEST_F(Endpoint, EveryHandshakeTheChecksPassIsAnswered101) {
  const auto port = start_console();
  const std::string rest = "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string accept;
  };
  const std::vector<Case> cases = {
      {"example key of RFC 6455 section 1.3",
       "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kUpgrade + "Sec-WebSocket-Protocol: chat\r\n\r\n",
       "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
      {"no Host: the absolute form's authority stands for it",
       std::string("GET http://127.0.0.1/api/events HTTP/1.1\r\n") + kUpgrade + "\r\n", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
      {"a key longer than 24 characters",
       "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n" + rest + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==AAAAAAAA\r\n\r\n",
       "z9RJ844tnM6dKRS7PoDxe5a/i4o="},
      {"Expect: 100-continue",
       "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kUpgrade + "Expect: 100-continue\r\n\r\n",
       "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
  };
  for (const auto& c : cases) {
    test::RawPeer peer;
    peer.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(peer.socket, asio::buffer(c.request));
    std::string got;
    const std::size_t n = asio::read_until(peer.socket, asio::dynamic_buffer(got), "\r\n\r\n");
    EXPECT_EQ(got.substr(0, n),
              "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: " +
                  c.accept + "\r\n\r\n")
        << c.name;
  }
}

TEST_F(Endpoint, UpgradeChecksInTheirOrder) {
  Request req{http::verb::post, "/api/events", 11};
  EXPECT_EQ(upgrade_refusal(req, true)->result_int(), 405u);
  EXPECT_EQ(upgrade_refusal(req, true)->body(), "Request method must be `GET`");
  req.method(http::verb::get);
  req.set(http::field::connection, "keep-alive, Upgrade");
  req.set(http::field::upgrade, "WebSocket");
  req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  req.set(http::field::sec_websocket_version, "13");
  EXPECT_FALSE(upgrade_refusal(req, true));
  const auto r = upgrade_refusal(req, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 426u);
  EXPECT_EQ(r->body(), "WebSocket request couldn't be upgraded since no upgrade state was present");
}

TEST_F(Endpoint, TheFeedIsOpenBeforeTheAnswer) {
  const auto port = start_console();
  test::RawPeer peer;
  peer.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  const std::string head = peer.handshake();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << head;

  // The feed was open before the answer: a notification sent now is delivered.
  app->notify(AppEvent{state::ConfigChanged{}});
  const std::string note = R"({"type":"config_changed"})";
  EXPECT_EQ(peer.read_exact(2 + note.size()), std::string("\x81") + char(note.size()) + note);
  test::run(rt_, servers_.back().shutdown());
  servers_.clear();
  peer.read_to_end();  // the session ends with the console (its Close is checked on its own)
}

TEST_F(Endpoint, OpenSessionsKeepTheirPlaceInTheConnectionCount) {
  StartOptions o;
  o.limits.max_connections = 2;
  const auto port = start({"127.0.0.1"}, std::nullopt, o, app).port();
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
  test::WsClient a;
  test::WsClient b;
  a.connect(at);
  b.connect(at);
  ASSERT_TRUE(a.handshake());
  ASSERT_TRUE(b.handshake());
  {
    test::Client c(port);
    const auto res = c.request(test::get("/"));
    EXPECT_EQ(res.result_int(), 503u);
    EXPECT_FALSE(res.keep_alive());
  }
  // A session that has ended gives its place back.
  a.close();
  EXPECT_TRUE(test::eventually([&] {
    test::Client c(port);
    return c.request(test::get("/")).result_int() == 200;
  }));
}

TEST_F(Endpoint, GuardAndLoginComeFirst) {
  // A password hash made here, so no secret lives in the test.
  char phc[256];
  const std::string salt = "0123456789abcdef";
  ASSERT_EQ(argon2id_hash_encoded(1, 64, 1, "secret", 6, salt.data(), salt.size(), 32, phc, sizeof phc), ARGON2_OK);
  const auto port = start_console(Login{"admin", phc});
  {
    test::Client client(port);
    EXPECT_EQ(client.request(test::get("/api/events", kUpgrade)).result_int(), 401u);
  }
  {
    test::Client client(port);
    const auto res = client.request(test::get(
        "/api/events", kUpgrade + "Origin: http://evil.example\r\nAuthorization: Basic " + base64("admin:secret") + "\r\n"));
    EXPECT_EQ(res.result_int(), 403u);
  }
  test::WsClient c;
  c.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  c.ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.set(http::field::authorization, "Basic " + base64("admin:secret"));
  }));
  ASSERT_TRUE(c.handshake());
  app->notify(AppEvent{state::PresetsChanged{}});
  const auto m = c.read();
  ASSERT_FALSE(m.ec || m.timed_out);
  EXPECT_EQ(m.data, R"({"type":"presets_changed"})");
}

// Every peer has taken both notifications before the console stops, so each session is idle
// or just finishing a send then; every peer gets the Close all the same. The Beast peers read
// only after the Python peer has ended, long after the session gave their Close 1 s.
TEST_F(Endpoint, TwoBrowsersAndAPythonPeerGetEverything) {
  const auto port = start_console();
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
  test::WsClient a;
  test::WsClient b;
  a.connect(at);
  b.connect(at);
  ASSERT_TRUE(a.handshake());
  ASSERT_TRUE(b.handshake());

  // The Python peer prints every message it gets, then the close code it saw.
  const fs::path script = root_ / "peer.py";
  std::ofstream(script) << R"(import asyncio, sys, websockets
async def main():
    async with websockets.connect("ws://127.0.0.1:%s/api/events" % sys.argv[1], compression=None) as ws:
        print("open", flush=True)
        try:
            async for m in ws:
                print(("bin " + m.hex()) if isinstance(m, bytes) else ("text " + m), flush=True)
        except websockets.ConnectionClosed:
            pass
        print("close", ws.close_code, flush=True)
asyncio.run(main())
)";
  FILE* py = ::popen(fmt::format("/usr/bin/python3 {} {}", script.string(), port).c_str(), "r");
  ASSERT_TRUE(py);
  char line[4096];
  ASSERT_TRUE(std::fgets(line, sizeof line, py));
  EXPECT_STREQ(line, "open\n");
  test::eventually([&] { return app->events.receiver_count() >= 3; });
  ASSERT_EQ(app->events.receiver_count(), 3u);

  app->notify(AppEvent{state::ConfigChanged{}});
  app->notify(AppEvent{state::PresetsChanged{}});
  for (auto* c : {&a, &b}) {
    EXPECT_EQ(c->read().data, R"({"type":"config_changed"})");
    EXPECT_EQ(c->read().data, R"({"type":"presets_changed"})");
  }
  std::string out;
  for (int i = 0; i < 2 && std::fgets(line, sizeof line, py); ++i) out += line;
  EXPECT_EQ(out, "text {\"type\":\"config_changed\"}\ntext {\"type\":\"presets_changed\"}\n");
  test::run(rt_, servers_.back().shutdown());
  servers_.clear();
  out.clear();
  while (std::fgets(line, sizeof line, py)) out += line;
  EXPECT_EQ(::pclose(py), 0);
  // 1005: the Close carried no status code.
  EXPECT_EQ(out, "close 1005\n");
  for (auto* c : {&a, &b}) EXPECT_EQ(c->read().ec, websocket::error::closed);
}

}  // namespace
}  // namespace zyr::web
