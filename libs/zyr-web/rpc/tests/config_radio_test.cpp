// Applying, storing and patching the configuration over a generated recording replayed through
// the real engine with the standard preset, and the replay controls.

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "rpc_test_support.hpp"
#include "testing/fs/gate.hpp"
#include "testing/scenario/recording.hpp"
#include "testing/scenario/scenario.hpp"
#include "zyr-app-core/config_args/reply.hpp"
#include "zyr-app-core/ops.hpp"

namespace zyr::web::rpc {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test::read_text;

class ConfigRadio : public test::RpcFixture {
 protected:
  ConfigRadio() {
    start();
    recording_ = root_ / "rec" / "short.cu8";
    fs::create_directories(recording_.parent_path());
    auto written = testing::scenario::write_recording(testing::scenario::short_scenario(), recording_);
    EXPECT_TRUE(written) << (written ? "" : written.error());
  }

  engine::RadioConfig radio(std::string id) const {
    engine::RadioConfig r;
    r.id = std::move(id);
    r.label = "試験 " + r.id;
    r.device = engine::DeviceSelector{engine::DeviceSelector::Cu8{recording_.string()}};
    r.center_hz = 351'000'000;
    r.sample_rate = testing::scenario::kSampleRate;
    r.gain = engine::GainConfig{engine::GainConfig::None{}};
    r.preset = "demo";
    r.monitored = {"t61-ctl", "t61-tr1"};
    return r;
  }
  engine::AppConfig config_of(std::vector<engine::RadioConfig> radios) const {
    engine::AppConfig c = engine::AppConfig::default_config();
    c.output.dir = (root_ / "out").string();
    c.radios = std::move(radios);
    return c;
  }
  static std::string config_args(const engine::AppConfig& c) {
    return "{\"config\":" + app_core::config_args::app_config_json(c) + "}";
  }
  // Waits (generously) until every radio of the engine runs.
  bool all_running(std::size_t count) {
    for (int i = 0; i < 400; ++i) {
      auto items = app_core::ops::states(*app_->engine);
      std::size_t running = 0;
      for (const auto& item : items) {
        if (std::holds_alternative<engine::RadioState::Running>(item.state.value)) ++running;
      }
      if (items.size() == count && running == count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  fs::path recording_;
};

// Runs a completion at once, on the thread that completes it. A wait for a notification bound
// to it runs inside the sender's notify, before the sender goes on.
struct InlineExecutor {
  asio::execution_context* context;
  asio::execution_context& query(asio::execution::context_t) const noexcept { return *context; }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.always;
  }
  InlineExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
  template <class F>
  void execute(F&& f) const {
    std::forward<F>(f)();
  }
  bool operator==(const InlineExecutor&) const noexcept = default;
};

TEST_F(ConfigRadio, ApplySavesRunsAndAnnounces) {
  auto stream = app_core::ops::subscribe(*app_);
  const engine::AppConfig c = config_of({radio("r1")});
  // What config.json holds at the moment the notification goes out.
  asio::io_context context;
  auto at_notification = std::make_shared<std::optional<std::string>>();
  stream.notifications->async_wait_ready(asio::bind_executor(
      InlineExecutor{&context}, [at_notification, file = config_file()](boost::system::error_code ec) {
        if (!ec) *at_notification = read_text(file);
      }));
  const Reply r = call("apply_config", config_args(c));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "null");
  // Saved first, then announced: a window that reloads on the notification reads the new file.
  ASSERT_TRUE(*at_notification);
  EXPECT_EQ(**at_notification, read_text(config_file()));
  EXPECT_EQ(app_core::ops::config_snapshot(*app_), c);
  EXPECT_EQ(*stream.notifications->try_recv(), app_core::AppEvent{app_core::state::ConfigChanged{}});
  EXPECT_TRUE(all_running(1));
  const Reply s = call("states");
  EXPECT_EQ(s.body, R"([{"radio_id":"r1","state":{"state":"running"}}])");
  EXPECT_EQ(call("load_config_cmd").body, app_core::config_args::app_config_json(c));
}

TEST_F(ConfigRadio, RefusedApplyKeepsTheRunningRadios) {
  ASSERT_EQ(call("apply_config", config_args(config_of({radio("r1")}))).status, 200);
  ASSERT_TRUE(all_running(1));
  const std::string before = read_text(config_file());
  const Reply r = call("apply_config", config_args(config_of({radio("a"), radio("a")})));
  EXPECT_EQ(r.status, 422);
  const json::Value issues = body_of(r);
  ASSERT_TRUE(issues.is_array());
  ASSERT_FALSE(issues.empty());
  EXPECT_EQ(issues[0].at("code"), "duplicate_radio_id");
  EXPECT_EQ(read_text(config_file()), before);
  EXPECT_TRUE(all_running(1));
}

TEST_F(ConfigRadio, UnwritableFileIsASaveIssueWhileTheRadioRuns) {
  fs::create_directories(config_file() / "blocker");
  auto stream = app_core::ops::subscribe(*app_);
  const Reply r = call("apply_config", config_args(config_of({radio("r1")})));
  EXPECT_EQ(r.status, 422);
  const json::Value issues = body_of(r);
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].at("code"), "save");
  EXPECT_TRUE(issues[0].at("message").get<std::string>().starts_with("設定の保存に失敗: "));
  EXPECT_TRUE(all_running(1));
  // Sent in either outcome.
  EXPECT_EQ(*stream.notifications->try_recv(), app_core::AppEvent{app_core::state::ConfigChanged{}});
}

TEST_F(ConfigRadio, PatchesAreSavedAndAnnouncedWithoutLosingTheStoredRadios) {
  const engine::AppConfig stored = config_of({radio("r1"), radio("r2")});
  ASSERT_EQ(call("save_config_cmd", config_args(stored)).status, 200);
  auto stream = app_core::ops::subscribe(*app_);
  // The engine holds no radio yet: the stored radios stay as they are.
  const Reply early = call("apply_patch", R"({"radioId":"r1","monitored":["t61-ctl"]})");
  EXPECT_EQ(early.status, 200);
  EXPECT_EQ(early.body, "null");
  EXPECT_EQ(app_core::ops::config_snapshot(*app_), stored);
  EXPECT_EQ(stream.notifications->pending(), 1u);

  ASSERT_EQ(call("apply_config", config_args(config_of({radio("r1")}))).status, 200);
  ASSERT_TRUE(all_running(1));
  ASSERT_EQ(call("apply_patch", R"({"radioId":"r1","monitored":["t61-tr1"]})").status, 200);
  engine::AppConfig now = app_core::ops::config_snapshot(*app_);
  ASSERT_EQ(now.radios.size(), 1u);
  EXPECT_EQ(now.radios[0].monitored, std::vector<std::string>{"t61-tr1"});
  EXPECT_EQ(now.radios[0].gain, radio("r1").gain);
  // A patch that changes nothing, or names a radio the engine lacks, is saved and announced too.
  for (const char* args : {R"({"radioId":"r1","monitored":null,"gain":null})", R"({"radioId":"zz","monitored":[]})"}) {
    fs::remove(config_file());
    const std::size_t before = stream.notifications->pending();
    EXPECT_EQ(call("apply_patch", args).status, 200) << args;
    EXPECT_EQ(app_core::ops::config_snapshot(*app_), app_->engine->lock()->config()) << args;
    EXPECT_EQ(stream.notifications->pending(), before + 1) << args;
  }
}

TEST_F(ConfigRadio, OverlappingAppliesAndPatchesLeaveTheEnginesConfigurationInTheFile) {
  const engine::AppConfig base = config_of({radio("r1")});
  engine::AppConfig other = base;
  other.display.show_frames = false;
  struct Case {
    std::string name;
    std::pair<std::string, std::string> held;  // its save waits until the other call has answered
    std::pair<std::string, std::string> other;
  };
  const std::pair<std::string, std::string> apply{"apply_config", config_args(other)};
  const std::pair<std::string, std::string> monitored{"apply_patch", R"({"radioId":"r1","monitored":["t61-tr1"]})"};
  const std::pair<std::string, std::string> gained{
      "apply_patch", R"({"radioId":"r1","gain":{"type":"rtl_sdr","gain":{"mode":"manual_db","db":20.0},"bias_t":false,"direct_sampling":false}})"};
  const Case cases[] = {
      {"an apply held while a patch runs", apply, monitored},
      {"a patch held while an apply runs", monitored, apply},
      {"two patches of different fields", monitored, gained},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(call("apply_config", config_args(base)).status, 200) << c.name;
    testing::FirstPassGate gate;
    app_->config_saves.set_save_hook([&gate](app_core::state::ConfigSaves::Ticket) { gate.pass(); });
    auto held = std::async(std::launch::async, [&] { return call(c.held.first, c.held.second); });
    ASSERT_TRUE(gate.wait_arrival()) << c.name;
    EXPECT_EQ(call(c.other.first, c.other.second).status, 200) << c.name;
    gate.open();
    EXPECT_EQ(held.get().status, 200) << c.name;
    app_->config_saves.set_save_hook(nullptr);
    const engine::AppConfig running = app_->engine->lock()->config();
    EXPECT_EQ(app_core::ops::config_snapshot(*app_), running) << c.name;
    if (c.other.first == "apply_patch") {
      EXPECT_EQ(running.radios.at(0).monitored, std::vector<std::string>{"t61-tr1"}) << c.name;
    }
  }
  const engine::GainConfig gain{engine::RtlSdrGain{engine::RtlGain{engine::RtlGainManualDb{20.0f}}}};
  EXPECT_EQ(app_core::ops::config_snapshot(*app_).radios.at(0).gain, gain);
}

TEST_F(ConfigRadio, ReplayControls) {
  ASSERT_EQ(call("apply_config", config_args(config_of({radio("r1")}))).status, 200);
  ASSERT_TRUE(all_running(1));
  auto stream = app_core::ops::subscribe(*app_);
  auto& events = *stream.engine_events;
  const auto control = [&](std::string_view command) {
    return call("cu8_control", fmt::format(R"({{"radioId":"r1","command":{}}})", command));
  };
  // The replay's state in the next radio status that shows `wanted` (waited for generously).
  const auto playback_until = [&](const std::function<bool(const engine::PlaybackStatus&)>& wanted) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      auto e = events.recv_until(deadline);
      if (!e) return std::optional<engine::PlaybackStatus>();
      const auto* s = std::get_if<engine::RadioStatus>(&e->value);
      if (s && s->radio_id == "r1" && s->playback && wanted(*s->playback)) return s->playback;
    }
  };

  const struct {
    std::string command;
    int status;
    std::string body;
  } cases[] = {
      {R"({"type":"pause"})", 200, "null"},
      {R"({"type":"speed","speed":3})", 422, R"("再生速度 3 には対応していない（0.5 / 1 / 2 / 4 倍か最速）")"},
      {R"({"type":"speed","speed":0})", 200, "null"},
  };
  for (const auto& c : cases) {
    const Reply r = control(c.command);
    EXPECT_EQ(r.status, c.status) << c.command;
    EXPECT_EQ(r.body, c.body) << c.command;
  }

  // Half speed from here: a block of 262144 samples then takes the reader about 0.2 s.
  ASSERT_EQ(control(R"({"type":"speed","speed":0.5})").body, "null");

  // A seek past the end lands on the end, not beyond it. Statuses go out in the order they
  // read the replay, so everything after the first one at (or past) the end follows the seek.
  ASSERT_EQ(control(R"({"type":"seek","samples":99999999999})").body, "null");
  const auto seeked = playback_until([](const engine::PlaybackStatus& p) { return p.total > 0 && p.pos >= p.total; });
  ASSERT_TRUE(seeked);
  EXPECT_EQ(seeked->pos, seeked->total);
  EXPECT_TRUE(seeked->paused);

  // Resumed there, the replay reaches its end at once and pauses.
  ASSERT_EQ(control(R"({"type":"resume"})").body, "null");
  const auto ended = playback_until([](const engine::PlaybackStatus& p) { return p.ended; });
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->paused);
  EXPECT_EQ(ended->pos, ended->total);

  // A resume after the end starts again from the first sample and plays on. Every status
  // before the input's seek shows the end; the first that does not is back inside the file
  // (how many blocks the reader has read by then depends on the machine's load, not on the
  // command).
  ASSERT_EQ(control(R"({"type":"resume"})").body, "null");
  const auto restarted = playback_until([](const engine::PlaybackStatus& p) { return !p.ended; });
  ASSERT_TRUE(restarted);
  EXPECT_LT(restarted->pos, restarted->total);
  EXPECT_FALSE(restarted->paused);
  const auto playing = playback_until([](const engine::PlaybackStatus& p) { return p.pos > 262144; });
  EXPECT_TRUE(playing);

  EXPECT_EQ(call("cu8_control", R"({"radioId":"zz","command":{"type":"pause"}})").body, R"("無線機 zz が無い")");
  EXPECT_EQ(call("restart_radio", R"({"radioId":"zz"})").body, "null");
  EXPECT_EQ(call("stop_all").body, "null");
  EXPECT_EQ(call("states").body, R"([{"radio_id":"r1","state":{"state":"idle"}}])");
  EXPECT_EQ(call("set_iq_recording", R"({"radioId":"r1","on":false})").body, "null");
  EXPECT_EQ(call("set_iq_recording", R"({"radioId":"r1","on":true})").body, R"("受信していないので録音できません")");
  EXPECT_EQ(call("restart_radio", R"({"radioId":"r1"})").body, "null");
  EXPECT_TRUE(all_running(1));
}

}  // namespace
}  // namespace zyr::web::rpc
