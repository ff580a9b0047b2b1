// The remote-call endpoint behind the real server on 127.0.0.1: what the server adds to the
// endpoint's own checks (which of several Content-Type headers counts, names decoded from the
// path) and interrupted work through a mounted route. The endpoint's tables (media types,
// bodies, names, arguments) and the methods are tested on the endpoint itself, in rpc/tests.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "web_test_support.hpp"
#include "zyr-app-core/state.hpp"
#include "zyr-web/rpc.hpp"

namespace zyr::web {
namespace {

namespace fs = std::filesystem;
using test::Client;
using test::ClientResponse;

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

  static ClientResponse post(std::uint16_t port, std::string_view name, std::string_view body,
                             std::string_view headers = "Content-Type: application/json\r\n") {
    Client c(port);
    return c.request(fmt::format("POST /api/rpc/{} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}Content-Length: {}\r\n\r\n{}", name,
                                 headers, body.size(), body));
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

}  // namespace
}  // namespace zyr::web
