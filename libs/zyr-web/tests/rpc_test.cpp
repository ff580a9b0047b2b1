// The remote-call endpoint behind the real server on 127.0.0.1: what the server adds to the
// endpoint's own checks (which of several Content-Type headers counts, names decoded from the
// path) and interrupted work through a mounted route. The endpoint's tables (media types,
// bodies, names, arguments) and the methods are tested on the endpoint itself, in rpc/tests.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/log/log.hpp"
#include "web_test_support.hpp"
#include "zyr-app-core/state.hpp"
#include "zyr-web/rpc/tests/held_jobs.hpp"
#include "zyr-web/rpc.hpp"

namespace zyr::web {
namespace {

namespace fs = std::filesystem;
using test::Client;
using test::ClientResponse;
using test::HeldJobs;

class RpcServer : public test::ServerFixture {
 protected:
  RpcServer() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::temp_directory_path() / fmt::format("zyr-web-rpc-{}-{}", ::getpid(), info->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "data");
    const char* src = std::getenv("ZYR_SOURCE_DIR");
    app_core::state::AppStateOptions o;
    o.data_dir = root_ / "data";
    o.standard_presets_dir = (src ? fs::path(src) : fs::current_path()) / "presets";
    o.stats_sampler = false;
    app_ = app_core::AppState::create(std::move(o));
  }
  ~RpcServer() override {
    for (auto& s : servers_) test::run(rt_, s.shutdown());
    servers_.clear();
    app_.reset();
    fs::remove_all(root_);
  }

  std::uint16_t serve(StartOptions options = {}) { return start({"127.0.0.1"}, std::nullopt, std::move(options), app_).port(); }

  // The state again, with a read budget of `bytes` and the output folder "out".
  void use_read_budget(std::uint64_t bytes) {
    app_.reset();
    const char* src = std::getenv("ZYR_SOURCE_DIR");
    app_core::state::AppStateOptions o;
    o.data_dir = root_ / "data";
    o.standard_presets_dir = (src ? fs::path(src) : fs::current_path()) / "presets";
    o.stats_sampler = false;
    o.read_budget_bytes = bytes;
    app_ = app_core::AppState::create(std::move(o));
    engine::AppConfig c = engine::AppConfig::default_config();
    c.output.dir = (root_ / "out").string();
    ASSERT_TRUE(app_->save_config_file(c));
  }

  static std::string rpc_request(std::string_view name, std::string_view body,
                                 std::string_view headers = "Content-Type: application/json\r\n") {
    return fmt::format("POST /api/rpc/{} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}Content-Length: {}\r\n\r\n{}", name, headers,
                       body.size(), body);
  }
  static ClientResponse post(std::uint16_t port, std::string_view name, std::string_view body,
                             std::string_view headers = "Content-Type: application/json\r\n") {
    Client c(port);
    return c.request(rpc_request(name, body, headers));
  }

  fs::path root_;
  std::shared_ptr<app_core::AppState> app_;
};

TEST_F(RpcServer, TheFirstContentTypeHeaderCounts) {
  const auto port = serve();
  const struct {
    std::string headers;
    int status;
  } cases[] = {
      {"Content-Type: application/json\r\nContent-Type: text/plain\r\n", 200},
      {"Content-Type: text/plain\r\nContent-Type: application/json\r\n", 415},
  };
  for (const auto& c : cases) {
    auto r = post(port, "app_version", "{}", c.headers);
    EXPECT_EQ(r.result_int(), c.status) << c.headers;
    EXPECT_EQ(r[http::field::content_type], "application/json") << c.headers;
    EXPECT_EQ(r.body(), c.status == 200 ? R"("0.1.1")" : R"({"error":"Content-Type は application/json にしてください"})")
        << c.headers;
  }
}

TEST_F(RpcServer, TheNameIsDecodedFromThePath) {
  const auto port = serve();
  auto r = post(port, "%20states", "{}");
  EXPECT_EQ(r.result_int(), 404);
  EXPECT_EQ(r.body(), R"({"error":"知らないコマンドです:  states"})");
  EXPECT_EQ(post(port, "st%61tes", "{}").body(), "[]");
}

TEST_F(RpcServer, ThrowingWorkIs500AndTheServerGoesOn) {
  std::atomic<int> throws{1};
  StartOptions options;
  options.mount = [&](Router& router) {
    router.route(
        http::verb::post, "/api/rpc/{name}",
        [&](RequestContext& ctx) -> boost::asio::awaitable<Response> {
          auto rc = rpc_context(ctx.state);
          rc->task_probe = [&](std::string_view) {
            if (throws.fetch_sub(1) > 0) throw std::runtime_error("試験の失敗");
          };
          co_return co_await serve_rpc(ctx, std::move(rc));
        },
        BodyMode::read);
  };
  const auto port = serve(std::move(options));
  auto r = post(port, "states", "{}");
  EXPECT_EQ(r.result_int(), 500);
  EXPECT_EQ(r.body(), R"({"error":"処理が中断しました"})");
  r = post(port, "states", "{}");
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(r.body(), "[]");
}

TEST_F(RpcServer, ACallWhoseClientLeavesWhileItWaitsForTheReadBudgetNeverReads) {
  log::CaptureScope capture;
  use_read_budget(1 << 20);
  const std::string lines = "{\"a\":1}\n{\"b\":2}\n";
  fs::create_directories(root_ / "out");
  std::ofstream(root_ / "out" / "2024-05-01_ch1.frames.jsonl") << lines;
  const auto port = serve();
  HeldJobs jobs;
  struct Opened {
    HeldJobs& jobs;
    ~Opened() { jobs.release(); }  // however the test ends, no job is left held
  } opened{jobs};
  servers_.back().state->rpc->task_probe = [&](std::string_view) { jobs.enter(); };
  const std::string body = R"({"name":"2024-05-01_ch1.frames.jsonl","offset":0,"maxBytes":1048576})";
  const std::string request = fmt::format(
      "POST /api/rpc/read_jsonl HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      body.size(), body);
  runtime::Budget& budget = *app_->read_budget;

  // The first call takes the whole budget and is held in its job.
  Client first(port);
  first.send(request);
  ASSERT_TRUE(test::eventually([&] { return jobs.entered() == 1; }));
  {
    std::vector<std::unique_ptr<Client>> leaving;
    for (int i = 0; i < 5; ++i) {
      leaving.push_back(std::make_unique<Client>(port));
      leaving.back()->send(request);
    }
    ASSERT_TRUE(test::eventually([&] { return budget.waiting() == 5; })) << budget.waiting();
  }  // the five clients close their connections
  ASSERT_TRUE(test::eventually([&] { return budget.waiting() == 0; })) << budget.waiting();

  jobs.release();
  const ClientResponse r = first.read();
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(r.body(), R"({"lines":["{\"a\":1}","{\"b\":2}"],"next_offset":null})");
  EXPECT_EQ(jobs.entered(), 1u);
  EXPECT_TRUE(test::eventually([&] { return budget.held() == 0; }));
  // A call given up is no failure of the server's.
  EXPECT_EQ(capture.sink().count_containing("要求の処理に失敗した"), 0u);
}

// Non-reading clients and the read budget: a day file of 17 MiB in the output folder, pages of
// it asked for as large as a page may be (16 MiB, a quarter of the budget) by clients that read
// nothing of their answers, and small calls from other addresses.
class ReadersThatDoNotRead : public RpcServer {
 protected:
  ReadersThatDoNotRead() {
    use_read_budget(app_core::state::READ_BUDGET_BYTES);
    fs::create_directories(root_ / "out");
    std::ofstream day(root_ / "out" / "2024-05-01_ch1.frames.jsonl", std::ios::binary);
    const std::string line = R"({"frame":"t61","crc_ok":true,"unit":"本部","n":0000000000})" "\n";
    for (std::size_t written = 0; written < (std::size_t(17) << 20); written += line.size()) day << line;
  }

  static std::string page(std::size_t max_bytes) {
    return rpc_request("read_jsonl",
                fmt::format(R"({{"name":"2024-05-01_ch1.frames.jsonl","offset":0,"maxBytes":{}}})", max_bytes));
  }
  // A client from `from` that asks for the largest page and reads nothing; once it has its share,
  // its answer waits in the server.
  std::unique_ptr<Client> non_reader(std::uint16_t port, const std::string& from) {
    auto c = std::make_unique<Client>(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                      asio::ip::make_address(from), 4096);
    c->send(page(16 << 20));
    return c;
  }
  // A small page and the calls of the day, each on a connection of its own from `from`.
  void small_calls_are_answered(std::uint16_t port, const std::string& from) {
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
    for (const std::string& request : {page(64 << 10), rpc_request("list_calls", R"({"businessDay":"2024-05-01","replay":false})")}) {
      Client c(at, asio::ip::make_address(from));
      const auto r = c.request_within(request);
      ASSERT_TRUE(r) << "not answered: " << request.substr(0, 40);
      EXPECT_EQ(r->result_int(), 200) << r->body();
    }
  }
};

// Ten such clients from one address: the address holds one largest page at a time, its other
// calls wait for its own share, and calls from another address are answered at once.
TEST_F(ReadersThatDoNotRead, OneAddressHoldsNoMoreThanItsShareOfTheReadBudget) {
  const auto port = serve();
  runtime::Budget& budget = *app_->read_budget;
  std::vector<std::unique_ptr<Client>> flood;
  for (int i = 0; i < 10; ++i) flood.push_back(non_reader(port, "127.0.0.1"));
  ASSERT_TRUE(test::eventually([&] { return budget.waiting() == 9; })) << budget.waiting();
  EXPECT_EQ(budget.held_by("127.0.0.1"), budget.per_reader());
  small_calls_are_answered(port, "127.0.0.2");
  EXPECT_LE(budget.held_by("127.0.0.1"), budget.per_reader());
}

// Four addresses each hold their share with a client that reads nothing, the whole budget: a
// call from a fifth waits, and those that have taken nothing of their answers for the stall time
// are cut to let it through (long before the write time-out would end them).
TEST_F(ReadersThatDoNotRead, AClientThatTakesNothingLosesItsShareToThoseWaiting) {
  StartOptions o;
  o.limits.write_stall = std::chrono::milliseconds(300);
  o.limits.write_timeout = std::chrono::minutes(10);
  const auto port = serve(o);
  runtime::Budget& budget = *app_->read_budget;
  std::vector<std::unique_ptr<Client>> holders;
  for (int a = 1; a <= 4; ++a) {
    const std::string from = fmt::format("127.0.1.{}", a);
    holders.push_back(non_reader(port, from));
    ASSERT_TRUE(test::eventually([&] { return budget.held_by(from) > 0; })) << from;
  }
  EXPECT_EQ(budget.held(), budget.capacity());
  // Their pages are read and on their way, however long reading 64 MiB takes this machine.
  for (auto& h : holders) ASSERT_TRUE(h->readable_within(std::chrono::minutes(2)));
  small_calls_are_answered(port, "127.0.1.5");
}

}  // namespace
}  // namespace zyr::web
