// The remote-call endpoint on the real server on 127.0.0.1: media types, JSON and nesting depth,
// names, argument mismatches, interrupted work, and a configuration applied over a generated
// recording with the standard preset.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/json/parse.hpp"
#include "testing/scenario/recording.hpp"
#include "testing/scenario/scenario.hpp"
#include "web_test_support.hpp"
#include "zyr-app-core/config_args/reply.hpp"
#include "zyr-app-core/ops.hpp"
#include "zyr-engine/decode.hpp"
#include "zyr-engine/open_input.hpp"
#include "zyr-web/rpc.hpp"

namespace zyr::web {
namespace {

namespace fs = std::filesystem;
using test::Client;
using test::ClientResponse;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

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
    o.hooks.open_source = engine::default_source_opener();
    o.hooks.decode_main = engine::make_decode_thread_main();
    o.stats_sampler = false;
    app_ = app_core::AppState::create(std::move(o));
  }
  ~RpcServer() override {
    for (auto& s : servers_) test::run(rt_, s.shutdown());
    servers_.clear();
    // The radios stop before their output folder goes: while anything else still holds the
    // state, they would go on writing into the folder as it is removed.
    app_->engine->lock()->stop_all();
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

  engine::AppConfig config_of(std::vector<std::string> ids) {
    if (recording_.empty()) {
      recording_ = root_ / "rec" / "short.cu8";
      fs::create_directories(recording_.parent_path());
      auto written = testing::scenario::write_recording(testing::scenario::short_scenario(), recording_);
      EXPECT_TRUE(written);
    }
    engine::AppConfig c = engine::AppConfig::default_config();
    c.output.dir = (root_ / "out").string();
    for (auto& id : ids) {
      engine::RadioConfig r;
      r.id = id;
      r.device = engine::DeviceSelector{engine::DeviceSelector::Cu8{recording_.string()}};
      r.center_hz = 351'000'000;
      r.sample_rate = testing::scenario::kSampleRate;
      r.gain = engine::GainConfig{engine::GainConfig::None{}};
      r.preset = "demo";
      r.monitored = {"t61-ctl"};
      c.radios.push_back(std::move(r));
    }
    return c;
  }

  bool running(std::uint16_t port, std::string_view expected) {
    for (int i = 0; i < 400; ++i) {
      if (post(port, "states", "{}").body() == expected) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  fs::path root_, recording_;
  std::shared_ptr<app_core::AppState> app_;
};

TEST_F(RpcServer, MediaTypesBodiesAndDepth) {
  const auto port = serve();
  struct Case {
    std::string headers;
    std::string body;
    int status;
    std::string error;  // the answer's message, or its beginning when it ends in ':'
  };
  const std::string json = "Content-Type: application/json\r\n";
  const Case cases[] = {
      {json, "{}", 200, ""},
      {"Content-Type: Application/JSON; charset=utf-8\r\n", "{}", 200, ""},
      {"Content-Type: application/json\r\nContent-Type: text/plain\r\n", "{}", 200, ""},
      {"Content-Type: text/plain\r\nContent-Type: application/json\r\n", "{}", 415,
       "Content-Type は application/json にしてください"},
      {"Content-Type: text/json\r\n", "{}", 415, "Content-Type は application/json にしてください"},
      {"", "{}", 415, "Content-Type は application/json にしてください"},
      {json, "", 400, "本文を JSON として読めません:"},
      {json, "{} {}", 400, "本文を JSON として読めません:"},
      {json, "{\"a\":" + std::string(126, '[') + std::string(126, ']') + "}", 200, ""},
      {json, "{\"a\":" + std::string(127, '[') + std::string(127, ']') + "}", 400, "本文を JSON として読めません:"},
      {json, "[1]", 400, "本文は JSON のオブジェクトにしてください"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers + c.body.substr(0, 12));
    auto r = post(port, "app_version", c.body, c.headers);
    EXPECT_EQ(r.result_int(), c.status);
    EXPECT_EQ(r[http::field::content_type], "application/json");
    if (c.error.empty()) {
      EXPECT_EQ(r.body(), "\"0.1.1\"");
      continue;
    }
    const std::string message = json::parse(r.body())->at("error").get<std::string>();
    if (c.error.ends_with(':')) {
      EXPECT_TRUE(message.starts_with(c.error)) << message;
    } else {
      EXPECT_EQ(message, c.error);
    }
  }
}

TEST_F(RpcServer, NamesAndArguments) {
  const auto port = serve();
  auto r = post(port, "States", "{}");
  EXPECT_EQ(r.result_int(), 404);
  EXPECT_EQ(r.body(), R"({"error":"知らないコマンドです: States"})");
  r = post(port, "%20states", "{}");
  EXPECT_EQ(r.result_int(), 404);
  EXPECT_EQ(r.body(), R"({"error":"知らないコマンドです:  states"})");
  r = post(port, "rtl_gains", R"({"serial":1})");
  EXPECT_EQ(r.result_int(), 400);
  EXPECT_TRUE(json::parse(r.body())->at("error").get<std::string>().starts_with("引数が合いません: ")) << r.body();
  r = post(port, "server_info", "{}");
  EXPECT_EQ(r.body(), R"({"version":"0.1.1","mode":"desktop","selfUpdate":false})");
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

TEST_F(RpcServer, ApplyRefuseAndPatch) {
  const auto port = serve();
  // A patch before any apply leaves the stored configuration alone.
  const engine::AppConfig stored = config_of({"r1", "r2"});
  const std::string stored_args = "{\"config\":" + app_core::config_args::app_config_json(stored) + "}";
  ASSERT_EQ(post(port, "save_config_cmd", stored_args).result_int(), 200);
  const fs::path file = root_ / "data" / "config.json";
  const std::string before = read_text(file);
  EXPECT_EQ(post(port, "apply_patch", R"({"radioId":"r1","monitored":[]})").body(), "null");
  EXPECT_EQ(read_text(file), before);

  const engine::AppConfig one = config_of({"r1"});
  auto r = post(port, "apply_config", "{\"config\":" + app_core::config_args::app_config_json(one) + "}");
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(r.body(), "null");
  EXPECT_EQ(app_core::ops::config_snapshot(*app_), one);
  EXPECT_TRUE(running(port, R"([{"radio_id":"r1","state":{"state":"running"}}])"));

  r = post(port, "apply_config", "{\"config\":" + app_core::config_args::app_config_json(config_of({"x", "x"})) + "}");
  EXPECT_EQ(r.result_int(), 422);
  EXPECT_EQ(json::parse(r.body())->at(0).at("code"), "duplicate_radio_id");
  EXPECT_TRUE(running(port, R"([{"radio_id":"r1","state":{"state":"running"}}])"));

  r = post(port, "cu8_control", R"({"radioId":"r1","command":{"type":"speed","speed":3}})");
  EXPECT_EQ(r.result_int(), 422);
}

}  // namespace
}  // namespace zyr::web
