// The web console's settings file, its login hashing, the server control (resolving, binding
// all or nothing, bounded stop, launch start) and the two commands over a shell without a
// display, against servers on loopback ports.

#include <sodium.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "app/startup.hpp"
#include "app/tests/commands_support.hpp"
#include "app/web/console.hpp"
#include "app/web/settings.hpp"
#include "platform/log/log.hpp"
#include "testing/fs/size_limit.hpp"
#include "zyr-web/auth.hpp"

namespace zyr::app::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;
using commands::test::CommandsTest;

// Reads the whole file as raw bytes, so byte-for-byte comparisons of saved JSON include any
// non-ASCII text exactly as stored.
std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates data/ when it does not exist yet and truncates, so a shorter text in a loop fully
// replaces a longer earlier one.
void write_bytes(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Accepts only argon2id version 19 with m=19456, t=2, p=1 in PHC form. The 22 unpadded base64
// characters hold a 16-byte salt and the 43 characters a 32-byte hash.
const std::regex kPhc(R"(^\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43}$)");

// ---- the settings file --------------------------------------------------------------------

class Settings : public ::testing::Test {
 protected:
  // A fresh temporary directory for each test; data/ starts out absent, so the first load sees a
  // missing file.
  zyr::testing::TempDir dir_{"zyr-web-settings"};
  fs::path file() const { return dir_.path() / "data" / "web.json"; }
};

TEST_F(Settings, MissingOrMalformedFilesReadAsTheDefaults) {
  const WebSettings defaults;
  EXPECT_EQ(WebSettings::load(file()), defaults);
  EXPECT_FALSE(defaults.enabled);
  EXPECT_EQ(defaults.port, 35263);
  EXPECT_EQ(defaults.hosts, (std::vector<std::string>{"127.0.0.1", "localhost"}));
  EXPECT_FALSE(defaults.auth);

  // Each text breaks one rule: a port outside 16 bits, a repeated key at the top level or inside
  // auth, an auth missing user or password_hash, a wrong type, a negative or fractional port,
  // hosts that are not a string array, auth that is not an object, an array at the top level,
  // truncated JSON, or extra bytes before the opening brace. Any one of these makes the whole file
  // read as the defaults, never a partial result.
  for (std::string_view text : {
           R"({"enabled":true,"port":70000})",
           R"({"enabled":true,"enabled":true})",
           R"({"enabled":true,"auth":{"user":"a"}})",
           R"({"enabled":true,"auth":{"password_hash":"x"}})",
           R"({"enabled":true,"auth":{"user":"a","password_hash":"x","user":"b"}})",
           R"({"enabled":"yes"})",
           R"({"enabled":true,"port":-1})",
           R"({"enabled":true,"port":8080.5})",
           R"({"enabled":true,"hosts":"localhost"})",
           R"({"enabled":true,"hosts":[1]})",
           R"({"enabled":true,"auth":"x"})",
           R"([true])",
           "{\"enabled\":true",
           "\xEF\xBB\xBF{\"enabled\":true}",
       }) {
    write_bytes(file(), text);
    EXPECT_EQ(WebSettings::load(file()), defaults) << text;
  }
}

TEST_F(Settings, EachMemberIsOptionalAndUnknownOnesAreDropped) {
  write_bytes(file(), R"({"enabled": true})");
  WebSettings only_enabled;
  only_enabled.enabled = true;
  EXPECT_EQ(WebSettings::load(file()), only_enabled);

  // Nothing is checked on reading: a low port, no hosts and an odd hash come back as stored.
  write_bytes(file(), R"({"//":"note","enabled":true,"port":80,"hosts":[],"auth":{"user":"u","password_hash":"?","x":1}})");
  const WebSettings odd = WebSettings::load(file());
  EXPECT_EQ(odd.port, 80);
  EXPECT_TRUE(odd.hosts.empty());
  ASSERT_TRUE(odd.auth);
  EXPECT_EQ(*odd.auth, (WebAuth{"u", "?"}));
  // Saving writes compact JSON with the keys in the order enabled, port, hosts, auth, and drops
  // the unknown members that were read.
  ASSERT_TRUE(WebSettings::save(file(), odd));
  EXPECT_EQ(read_bytes(file()), R"({"enabled":true,"port":80,"hosts":[],"auth":{"user":"u","password_hash":"?"}})");

  // A null auth reads the same as no auth at all.
  write_bytes(file(), R"({"enabled":true,"auth":null})");
  EXPECT_EQ(WebSettings::load(file()), only_enabled);
}

TEST_F(Settings, SavesCompactOwnerOnlyThroughTheTemporaryFile) {
  WebSettings s;
  ASSERT_TRUE(WebSettings::save(file(), s));
  // The defaults save without an auth key; the permission bits must be owner read and write only.
  EXPECT_EQ(read_bytes(file()), R"({"enabled":false,"port":35263,"hosts":["127.0.0.1","localhost"]})");
  struct stat st{};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A leftover of an earlier, interrupted save does not stand in the way; this save leaves none.
  const fs::path tmp = dir_.path() / "data" / "web.json.tmp";
  write_bytes(tmp, "half");
  s.enabled = true;
  s.port = 40000;
  s.hosts = {"::1", "名前"};
  s.auth = WebAuth{"管理者", "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA"};
  ASSERT_TRUE(WebSettings::save(file(), s));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_.path() / "data")) {
    if (e.path().filename().string().starts_with(".web.json")) names.push_back(e.path().filename().string());
  }
  // After the save, data/ holds no entry whose name begins with ".web.json".
  EXPECT_TRUE(names.empty()) << names.front();
  EXPECT_EQ(read_bytes(file()),
            "{\"enabled\":true,\"port\":40000,\"hosts\":[\"::1\",\"名前\"],\"auth\":{\"user\":\"管理者\","
            "\"password_hash\":\"$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA\"}}");
  EXPECT_EQ(WebSettings::load(file()), s);
}

TEST_F(Settings, AFailedSaveLeavesTheOldFile) {
  ASSERT_TRUE(WebSettings::save(file(), WebSettings{}));
  const std::string before = read_bytes(file());
  WebSettings s;
  s.enabled = true;
  {
    // Within this scope file writes are limited to 8 bytes, which the compact settings text
    // exceeds, so the save fails with the operating system's message. Because the old file is
    // unchanged afterwards, the new text must be written elsewhere first and replace the file only
    // on success.
    zyr::testing::FileSizeLimit limit(8);
    auto saved = WebSettings::save(file(), s);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "web console の設定を保存できません: File too large (os error 27)");
  }
  EXPECT_EQ(read_bytes(file()), before);
}

TEST(HostList, TrimsDropsEmptyAndRepeatedEntries) {
  // Entries are trimmed of ASCII and ideographic spaces and lowercased, and empties and repeats
  // are dropped, keeping the first occurrence in order. IPv6 is compared in canonical form, so
  // "0:0::1" and "::1" are one entry, and a trailing dot on a name is removed.
  EXPECT_EQ(normalize_host_list({" LOCALHOST ", "localhost", ""}), (std::vector<std::string>{"localhost"}));
  EXPECT_EQ(normalize_host_list({"\u3000127.0.0.1", "0:0::1", "::1", "Example.COM."}),
            (std::vector<std::string>{"127.0.0.1", "::1", "example.com"}));
  // A list with nothing left after cleaning is refused, and so is an empty list. An invalid name
  // such as one containing "_" is refused and named in trimmed form.
  EXPECT_EQ(normalize_host_list({"", "  "}), std::unexpected(std::string("待ち受けるホストを 1 つ以上指定してください")));
  EXPECT_EQ(normalize_host_list({}), std::unexpected(std::string("待ち受けるホストを 1 つ以上指定してください")));
  EXPECT_EQ(normalize_host_list({"localhost", " a_b "}), std::unexpected(std::string("IP アドレスかホスト名を指定してください: a_b")));
}

// ---- the login --------------------------------------------------------------------------------

bool verifies(const std::string& user, const std::string& hash, const std::string& typed) {
  // Returns false when the hash cannot be read, when no verify slot is free, or when the password
  // is wrong. The header is built as Basic authentication of "user:typed" in the original base64
  // alphabet.
  auto creds = zyr::web::Credentials::create(user, hash);
  if (!creds) return false;
  auto permit = (*creds)->verify_slots.try_acquire();
  if (!permit) return false;
  std::string pair = user + ":" + typed;
  std::string b64(sodium_base64_ENCODED_LEN(pair.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(pair.data()), pair.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // sodium_base64_ENCODED_LEN counts the terminating NUL; trimming to strlen leaves exactly the
  // encoded text for the header.
  b64.resize(std::strlen(b64.c_str()));
  return zyr::web::verify_basic_auth("Basic " + b64, std::move(*permit), *creds);
}

TEST(Password, HashesAsArgon2idPhcWithAFreshSalt) {
  const std::string a = hash_console_password("秘密 pass");
  const std::string b = hash_console_password("秘密 pass");
  EXPECT_TRUE(std::regex_match(a, kPhc)) << a;
  EXPECT_TRUE(std::regex_match(b, kPhc)) << b;
  // The same password hashes differently each time, because each hash gets its own salt, yet both
  // hashes verify. Changing the case of a single letter fails.
  EXPECT_NE(a, b);
  EXPECT_TRUE(verifies("admin", a, "秘密 pass"));
  EXPECT_TRUE(verifies("admin", b, "秘密 pass"));
  EXPECT_FALSE(verifies("admin", a, "秘密 pasS"));
}

class Runtime : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> a) {
    // Runs the coroutine on a runtime with two worker threads and aborts after 60 seconds, so a
    // hung coroutine stops the test binary instead of blocking it. f.get() rethrows anything the
    // coroutine threw.
    auto f = asio::co_spawn(rt_.executor(), std::move(a), asio::use_future);
    if (f.wait_for(60s) != std::future_status::ready) std::abort();
    return f.get();
  }
  runtime::Runtime rt_{[] {
    runtime::Runtime::Options o;
    o.worker_threads = 2;
    return o;
  }()};
};

using LoginChange = Runtime;

TEST_F(LoginChange, SetClearOrKeep) {
  const WebAuth old{"old", "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$aGFzaA"};
  using Result = std::expected<std::optional<WebAuth>, std::string>;
  // No change keeps the old login, or keeps none when there was none; Clear removes it.
  EXPECT_EQ(run(resolve_auth_change(rt_, old, std::nullopt)), Result(old));
  EXPECT_EQ(run(resolve_auth_change(rt_, std::nullopt, std::nullopt)), Result(std::nullopt));
  EXPECT_EQ(run(resolve_auth_change(rt_, old, AuthChange{AuthChange::Clear{}})), Result(std::nullopt));

  auto set = run(resolve_auth_change(rt_, old, AuthChange{AuthChange::Set{" 管理 ", "pw"}}));
  ASSERT_TRUE(set && *set);
  // The user name is stored untrimmed, spaces included, and the password is replaced by a fresh
  // argon2id hash.
  EXPECT_EQ((*set)->user, " 管理 ");
  EXPECT_TRUE(std::regex_match((*set)->password_hash, kPhc));
  EXPECT_TRUE(verifies(" 管理 ", (*set)->password_hash, "pw"));

  struct Case {
    std::string user, password, error;
  };
  // An empty user is reported before an empty password. A ":" in the user is refused, since Basic
  // authentication splits user and password at the first colon.
  for (const Case& c : {Case{"", "", "ユーザー名が空です"}, Case{"a:b", "pw", "ユーザー名に「:」は使えません"},
                        Case{"admin", "", "パスワードが空です"}}) {
    EXPECT_EQ(run(resolve_auth_change(rt_, old, AuthChange{AuthChange::Set{c.user, c.password}})),
              std::unexpected(c.error))
        << c.user;
  }
}

TEST(ConsoleUrl, OpensTheFirstHost) {
  EXPECT_EQ(console_url({}, 35263), "http://127.0.0.1:35263");
  EXPECT_EQ(console_url({"0.0.0.0", "::1"}, 1024), "http://127.0.0.1:1024");
  EXPECT_EQ(console_url({"::"}, 1024), "http://[::1]:1024");
  EXPECT_EQ(console_url({"fe80:0::1"}, 1024), "http://[fe80::1]:1024");
  EXPECT_EQ(console_url({"192.168.1.5"}, 40000), "http://192.168.1.5:40000");
  EXPECT_EQ(console_url({"pc.local"}, 40000), "http://pc.local:40000");
}

// ---- the server control -----------------------------------------------------------------------

// A port that is free on 127.0.0.1 and ::1 right now.
std::uint16_t free_port() {
  for (;;) {
    asio::io_context io;
    tcp::acceptor a4(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t port = a4.local_endpoint().port();
    boost::system::error_code ec;
    tcp::acceptor a6(io);
    a6.open(tcp::v6());
    a6.set_option(asio::ip::v6_only(true));
    a6.bind(tcp::endpoint(asio::ip::make_address("::1"), port), ec);
    if (!ec) return port;
  }
}

// One blocking HTTP/1.1 exchange on its own connection, closed by the server.
http::response<http::string_body> round_trip(std::uint16_t port, std::string_view req) {
  // Uses a private io_context and reads exactly one response; the callers send "Connection:
  // close", so each exchange uses a new connection.
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(sock, asio::buffer(req));
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(sock, buf, res);
  return res;
}

unsigned status_of(std::uint16_t port, std::string_view auth = "") {
  // The path does not exist, so a request that passes the login check gets 404 and a refused one
  // gets 401; the tests read 404 as "served".
  std::string req = "GET /api/nothing-here HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!auth.empty()) req += fmt::format("Authorization: {}\r\n", auth);
  req += "\r\n";
  return round_trip(port, req).result_int();
}

// The body of a remote call without arguments.
std::string rpc_body(std::uint16_t port, std::string_view method) {
  // The body is the two bytes "{}" (written "{{}}" in the fmt string) to match Content-Length: 2.
  // Any status other than 200 fails the test.
  const auto res = round_trip(port, fmt::format("POST /api/rpc/{} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                                "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{{}}",
                                                method));
  EXPECT_EQ(res.result_int(), 200u) << method << ": " << res.body();
  return res.body();
}

std::string basic(std::string_view user, std::string_view password) {
  const std::string pair = fmt::format("{}:{}", user, password);
  std::string b64(sodium_base64_ENCODED_LEN(pair.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(pair.data()), pair.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  b64.resize(std::strlen(b64.c_str()));
  return "Basic " + b64;
}

class Console : public CommandsTest {
 protected:
  Console() {
    // This machine's hosts file gives localhost as IPv4 only; the resolver of a dual-stack one.
    web_->start_options.resolver = [this](const std::string& name, std::uint16_t port)
        -> std::expected<std::vector<tcp::endpoint>, std::string> {
      ++lookups_;
      if (name == "localhost")
        return std::vector<tcp::endpoint>{tcp::endpoint(asio::ip::make_address("::1"), port),
                                          tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)};
      if (name == "empty.test") return std::vector<tcp::endpoint>{};
      return std::unexpected(std::string("Host not found"));
    };
  }
  ~Console() override {
    // Stops a server a test left running, so its port is released. The server is moved out and the
    // slot reset before stop runs.
    if (web_->server) {
      auto running = std::move(*web_->server);
      web_->server.reset();
      run(web_->stop(std::move(running)));
    }
  }

  template <class T>
  T run(asio::awaitable<T> a) {
    // Unlike the Runtime fixture, this runs on the application's own runtime, which the console
    // code uses too.
    auto f = asio::co_spawn(h_.app.runtime().executor(), std::move(a), asio::use_future);
    if (f.wait_for(60s) != std::future_status::ready) std::abort();
    return f.get();
  }

  std::expected<RunningConsole, std::string> start(std::vector<std::string> hosts, std::uint16_t port,
                                                   std::optional<WebAuth> login = std::nullopt) {
    return run(web_->start(std::move(hosts), std::move(login), port));
  }
  void stop(RunningConsole r) { run(web_->stop(std::move(r))); }

  static bool bindable(const std::string& address, std::uint16_t port) {
    asio::io_context io;
    boost::system::error_code ec;
    tcp::acceptor a(io);
    const tcp::endpoint ep(asio::ip::make_address(address), port);
    a.open(ep.protocol());
    // Only a listener may stand in the way, not the served connections in TIME_WAIT.
    a.set_option(tcp::acceptor::reuse_address(true));
    if (ep.address().is_v6()) a.set_option(asio::ip::v6_only(true));
    a.bind(ep, ec);
    return !ec;
  }

  fs::path web_file() const { return dir_ / "data" / "web.json"; }

  std::atomic<int> lookups_{0};
  log::CaptureScope capture_;
};

TEST_F(Console, BindsEveryAddressOnceInOrder) {
  const std::uint16_t port = free_port();
  auto r = start({"127.0.0.1", "localhost"}, port);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->addresses, (std::vector<tcp::endpoint>{tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                      tcp::endpoint(asio::ip::make_address("::1"), port)}));
  EXPECT_EQ(r->server.state->options.allowed_hosts, (std::vector<std::string>{"localhost"}));
  EXPECT_EQ(address_list(r->addresses), fmt::format("[127.0.0.1:{0}, [::1]:{0}]", port));
  EXPECT_EQ(status_of(port), 404u);
  // After the stop, both addresses can be bound again, so stop really closed both listeners.
  stop(std::move(*r));
  EXPECT_TRUE(bindable("127.0.0.1", port));
  EXPECT_TRUE(bindable("::1", port));
}

// A user comparing the version the browser shows with the window's sees one text.
TEST_F(Console, ReportsTheVersionOfTheApplicationConfiguration) {
  // app_version and server_info must both report the version parsed from the built-in
  // configuration.
  const auto config = parse_configuration(built_in_configuration_text());
  ASSERT_TRUE(config) << config.error();
  const std::uint16_t port = free_port();
  auto r = start({"127.0.0.1"}, port);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::parse(rpc_body(port, "app_version")), config->version);
  EXPECT_EQ(json::parse(rpc_body(port, "server_info"))["version"], config->version);
  stop(std::move(*r));
}

TEST_F(Console, ABusySecondAddressClosesTheFirst) {
  const std::uint16_t port = free_port();
  asio::io_context io;
  tcp::acceptor other(io);
  other.open(tcp::v6());
  other.set_option(asio::ip::v6_only(true));
  other.bind(tcp::endpoint(asio::ip::make_address("::1"), port));
  other.listen();
  auto r = start({"127.0.0.1", "::1"}, port);
  EXPECT_EQ(r, std::unexpected(fmt::format("ポート {} は、ほかのプログラムが使っています。別の番号にしてください", port)));
  EXPECT_TRUE(bindable("127.0.0.1", port));
}

TEST_F(Console, RefusalsOfTheStart) {
  const std::uint16_t port = free_port();
  // Each refusal comes from a different stage: an invalid name, a failed lookup, a lookup with no
  // endpoints, no hosts at all, and an unreadable hash. None of them leaves a listener behind.
  EXPECT_EQ(start({"bad host"}, port), std::unexpected(std::string("IP アドレスかホスト名を指定してください: bad host")));
  EXPECT_EQ(start({"nowhere.test"}, port), std::unexpected(std::string("nowhere.test を名前解決できません: Host not found")));
  EXPECT_EQ(start({"empty.test"}, port), std::unexpected(std::string("empty.test の待ち受け先がありません")));
  EXPECT_EQ(start({}, port), std::unexpected(fmt::format("ポート {} で待ち受けられません: 待ち受け先がありません", port)));
  EXPECT_EQ(start({"127.0.0.1"}, port, WebAuth{"u", "not a hash"}),
            std::unexpected(std::string("パスワードのハッシュを読めません（password hash string missing field）")));
  EXPECT_TRUE(bindable("127.0.0.1", port));
}

TEST_F(Console, AHeldConnectionLetsTheStopGoOnAfterFiveSeconds) {
  const std::uint16_t port = free_port();
  auto r = start({"127.0.0.1"}, port);
  ASSERT_TRUE(r) << r.error();
  asio::io_context io;
  tcp::socket held(io);
  held.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // The header block never gets its closing blank line, so this request never completes. The 200
  // ms pause lets the server accept it before the stop begins.
  asio::write(held, asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")));  // never ends
  std::this_thread::sleep_for(200ms);
  const auto began = std::chrono::steady_clock::now();
  stop(std::move(*r));
  const auto took = std::chrono::steady_clock::now() - began;
  // The stop waits about five seconds (at least 4900 ms, under 8 s) for the held connection, logs
  // one warning and goes on.
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 8s);
  EXPECT_EQ(capture_.sink().count_at(log::Level::Warn, "web console に終わらない接続が残っているので、待たずに進む"), 1u);
  // The listener no longer takes connections.
  tcp::socket late(io);
  boost::system::error_code ec;
  late.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  EXPECT_TRUE(ec);
}

TEST_F(Console, LaunchStartsAnEnabledConsoleOrRecordsWhyNot) {
  // Disabled: nothing starts.
  run(web_->autostart());
  EXPECT_FALSE(web_->server);
  EXPECT_FALSE(web_->last_error);

  write_bytes(web_file(), R"({"enabled":true,"port":80})");
  run(web_->autostart());
  EXPECT_FALSE(web_->server);
  EXPECT_EQ(web_->last_error, std::optional<std::string>("ポートは 1024〜65535 の範囲で指定してください"));
  // No lookup took place, so the port range is checked before any host is resolved.
  EXPECT_EQ(lookups_.load(), 0);

  const std::uint16_t port = free_port();
  write_bytes(web_file(), fmt::format(R"({{"enabled":true,"port":{},"hosts":[]}})", port));
  run(web_->autostart());
  const std::string empty = fmt::format("ポート {} で待ち受けられません: 待ち受け先がありません", port);
  EXPECT_EQ(web_->last_error, std::optional<std::string>(empty));
  // The failure to bind is recorded and also logged exactly once at Error.
  EXPECT_EQ(capture_.sink().count_at(log::Level::Error, "web console を始められない: " + empty), 1u);

  write_bytes(web_file(), fmt::format(R"({{"enabled":true,"port":{},"auth":{{"user":"u","password_hash":"x"}}}})", port));
  run(web_->autostart());
  EXPECT_FALSE(web_->server);
  EXPECT_TRUE(web_->last_error->starts_with("パスワードのハッシュを読めません（")) << *web_->last_error;

  write_bytes(web_file(), fmt::format(R"({{"enabled":true,"port":{}}})", port));
  // A valid file with the default hosts starts the server on both addresses; localhost resolves to
  // ::1 here. The listening line is logged once.
  run(web_->autostart());
  ASSERT_TRUE(web_->server);
  EXPECT_FALSE(web_->last_error);
  EXPECT_EQ(capture_.sink().count_at(log::Level::Info,
                                      fmt::format("web console を [127.0.0.1:{0}, [::1]:{0}] で待ち受けている", port)),
            1u);
  EXPECT_EQ(status_of(port), 404u);
  // A second launch task finds it running and leaves it.
  run(web_->autostart());
  // The count is still 1 after the second autostart, so the running server was left alone.
  EXPECT_EQ(capture_.sink().count_at(log::Level::Info,
                                      fmt::format("web console を [127.0.0.1:{0}, [::1]:{0}] で待ち受けている", port)),
            1u);
}

// ---- the commands -------------------------------------------------------------------------------

using WebCommands = Console;

json status(bool enabled, std::uint16_t port, json hosts, json url, json error = nullptr, json user = nullptr) {
  // Builds the expected web_console answer. The comparisons are by JSON value, so key order is
  // checked only against the raw text at 694.
  return json{{"enabled", enabled}, {"port", port}, {"hosts", hosts}, {"url", url}, {"error", error}, {"auth_user", user}};
}

TEST_F(WebCommands, StatusOfAStoppedConsoleComesFromTheFile) {
  EXPECT_EQ(call("web_console"), ok(status(false, 35263, {"127.0.0.1", "localhost"}, nullptr)));
  auto raw = invoke("web_console");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->raw, R"({"enabled":false,"port":35263,"hosts":["127.0.0.1","localhost"],"url":null,"error":null,"auth_user":null})");
  write_bytes(web_file(), R"({"enabled":true,"port":80,"hosts":["X"],"auth":{"user":"u","password_hash":"h"}})");
  run(web_->autostart());
  // After a failed autostart the status reports the file's values unchanged, including the host
  // "X" as stored. The error and the user are shown, and url stays null because nothing runs.
  EXPECT_EQ(call("web_console"), ok(status(true, 80, {"X"}, nullptr, "ポートは 1024〜65535 の範囲で指定してください", "u")));
}

TEST_F(WebCommands, ArgumentsPortAndHostsAreCheckedBeforeAnythingChanges) {
  ASSERT_TRUE(WebSettings::save(web_file(), WebSettings{}));
  const std::string before = read_bytes(web_file());
  const std::string range = "ポートは 1024〜65535 の範囲で指定してください";
  // The range 1024 to 65535 is enforced even when disabling. 65536 fails earlier, while decoding
  // the argument as u16. A missing enabled, empty or invalid hosts, and an empty user or password
  // are all refused before the file or the server changes.
  EXPECT_EQ(call("set_web_console", {{"enabled", true}, {"port", 1023}}), failed(range));
  EXPECT_EQ(call("set_web_console", {{"enabled", false}, {"port", 0}}), failed(range));
  EXPECT_EQ(call("set_web_console", {{"enabled", true}, {"port", 65536}}),
            failed("invalid args `port` for command `set_web_console`: invalid value: integer `65536`, expected u16"));
  EXPECT_EQ(call("set_web_console", {{"port", 2000}}), failed(shell::missing_key_text("set_web_console", "enabled")));
  EXPECT_EQ(call("set_web_console", {{"enabled", true}, {"port", 2000}, {"hosts", json::array()}}),
            failed("待ち受けるホストを 1 つ以上指定してください"));
  EXPECT_EQ(call("set_web_console", {{"enabled", true}, {"port", 2000}, {"hosts", {"a b"}}}),
            failed("IP アドレスかホスト名を指定してください: a b"));
  EXPECT_EQ(call("set_web_console", {{"enabled", true}, {"port", 2000}, {"auth", {{"type", "set"}, {"user", ""}, {"password", ""}}}}),
            failed("ユーザー名が空です"));
  EXPECT_EQ(call("set_web_console", {{"enabled", true}, {"port", 2000}, {"auth", {{"type", "set"}, {"user", "u"}, {"password", ""}}}}),
            failed("パスワードが空です"));
  EXPECT_EQ(read_bytes(web_file()), before);
  EXPECT_FALSE(web_->server);

  // Disabled, 1024 and 65535 are accepted and stored; the hosts are cleaned.
  EXPECT_EQ(call("set_web_console", {{"enabled", false}, {"port", 1024}, {"hosts", {" LOCALHOST ", "localhost", ""}}}),
            ok(status(false, 1024, {"localhost"}, nullptr)));
  // A null hosts keeps the stored list, here the "localhost" left by the previous call.
  EXPECT_EQ(call("set_web_console", {{"enabled", false}, {"port", 65535}, {"hosts", nullptr}}),
            ok(status(false, 65535, {"localhost"}, nullptr)));
  EXPECT_EQ(read_bytes(web_file()), R"({"enabled":false,"port":65535,"hosts":["localhost"]})");
}

TEST_F(WebCommands, ANewPasswordRestartsTheConsoleOnTheSamePort) {
  const std::uint16_t port = free_port();
  const std::string url = fmt::format("http://127.0.0.1:{}", port);
  auto on = call("set_web_console", {{"enabled", true}, {"port", port}, {"hosts", {"127.0.0.1"}},
                                     {"auth", {{"type", "set"}, {"user", "admin"}, {"password", "first"}}}});
  ASSERT_EQ(on, ok(status(true, port, {"127.0.0.1"}, url, nullptr, "admin")));
  EXPECT_EQ(capture_.sink().count_at(log::Level::Info, fmt::format("web console を {} で待ち受けている（127.0.0.1）", url)), 1u);
  // Served requests, each closed by the server, leave its side of them in TIME_WAIT.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(status_of(port, basic("admin", "first")), 404u);
  EXPECT_EQ(status_of(port), 401u);

  auto changed = call("set_web_console", {{"enabled", true}, {"port", port},
                                          {"auth", {{"type", "set"}, {"user", "admin"}, {"password", "second"}}}});
  EXPECT_EQ(changed, ok(status(true, port, {"127.0.0.1"}, url, nullptr, "admin")));
  // The new password restarts the server on the same port, once. After that the old password gets
  // 401 and the new one 404, and the file holds a PHC hash but never the plain password.
  EXPECT_EQ(capture_.sink().count_at(log::Level::Info, fmt::format("web console を、設定を変えて [127.0.0.1:{}] で待ち受け直した", port)),
            1u);
  EXPECT_EQ(status_of(port, basic("admin", "first")), 401u);
  EXPECT_EQ(status_of(port, basic("admin", "second")), 404u);
  const auto stored = WebSettings::load(web_file());
  ASSERT_TRUE(stored.auth);
  EXPECT_TRUE(std::regex_match(stored.auth->password_hash, kPhc));
  EXPECT_EQ(read_bytes(web_file()).find("second"), std::string::npos);

  // Clearing the login restarts it without one.
  EXPECT_EQ(call("set_web_console", {{"enabled", true}, {"port", port}, {"auth", {{"type", "clear"}}}}),
            ok(status(true, port, {"127.0.0.1"}, url)));
  EXPECT_EQ(status_of(port), 404u);

  // The same settings again: stored again (a member of its own is dropped), nothing restarted.
  write_bytes(web_file(), fmt::format(R"({{"enabled":true,"port":{},"hosts":["127.0.0.1"],"note":1}})", port));
  EXPECT_EQ(call("set_web_console", {{"enabled", true}, {"port", port}, {"hosts", {"127.0.0.1"}}}),
            ok(status(true, port, {"127.0.0.1"}, url)));
  EXPECT_EQ(read_bytes(web_file()), fmt::format(R"({{"enabled":true,"port":{},"hosts":["127.0.0.1"]}})", port));
  // The count of 2 comes from the password change and the clear. The same-settings call rewrote
  // the file without the "note" member but restarted nothing.
  EXPECT_EQ(capture_.sink().count_at(log::Level::Info, fmt::format("web console を、設定を変えて [127.0.0.1:{}] で待ち受け直した", port)),
            2u);
}

TEST_F(WebCommands, MovingToABusyPortKeepsTheOldOne) {
  const std::uint16_t port = free_port();
  const std::string url = fmt::format("http://127.0.0.1:{}", port);
  ASSERT_EQ(call("set_web_console", {{"enabled", true}, {"port", port}, {"hosts", {"127.0.0.1"}}}),
            ok(status(true, port, {"127.0.0.1"}, url)));
  asio::io_context io;
  // Constructing an acceptor with an endpoint also starts listening, so this port is truly busy.
  tcp::acceptor other(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t busy = other.local_endpoint().port();
  EXPECT_EQ(call("set_web_console", {{"enabled", true}, {"port", busy}}),
            failed(fmt::format("ポート {} は、ほかのプログラムが使っています。別の番号にしてください", busy)));
  // The refused move keeps both the stored port and the running server on the old port.
  EXPECT_EQ(WebSettings::load(web_file()).port, port);
  EXPECT_EQ(status_of(port), 404u);

  // A free one: the new port listens, then the old one closes.
  const std::uint16_t next = free_port();
  EXPECT_EQ(call("set_web_console", {{"enabled", true}, {"port", next}}),
            ok(status(true, next, {"127.0.0.1"}, fmt::format("http://127.0.0.1:{}", next))));
  EXPECT_EQ(status_of(next), 404u);
  // Once the new port answers, the old one can be bound again, so it was closed after the move.
  EXPECT_TRUE(bindable("127.0.0.1", port));
}

TEST_F(WebCommands, DisablingStopsTheConsole) {
  const std::uint16_t port = free_port();
  ASSERT_TRUE(call("set_web_console", {{"enabled", true}, {"port", port}}).ok);
  EXPECT_EQ(call("web_console"), ok(status(true, port, {"127.0.0.1", "localhost"}, fmt::format("http://127.0.0.1:{}", port))));
  // Disabling still needs a port in the arguments. It stops the server, logs the stop once, and
  // frees both addresses.
  EXPECT_EQ(call("set_web_console", {{"enabled", false}, {"port", port}}),
            ok(status(false, port, {"127.0.0.1", "localhost"}, nullptr)));
  EXPECT_FALSE(web_->server);
  EXPECT_EQ(capture_.sink().count_at(log::Level::Info, "web console を止めた"), 1u);
  EXPECT_TRUE(bindable("127.0.0.1", port));
  EXPECT_TRUE(bindable("::1", port));
}

}  // namespace
}  // namespace zyr::app::web
