// apply_config and the radio control commands on the real engine: validation issues, the
// save-then-notify order and a failed save, a generated `.cu8` recording steered through
// cu8_control, manual capture of a radio that is not receiving, restarts one after the other,
// apply_patch saves, overlapping applies and patches, and an engine step that throws.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>

#include "task_commands_support.hpp"
#include "platform/log/log.hpp"
#include "testing/fs/gate.hpp"
#include "testing/scenario/recording.hpp"
#include "testing/scenario/scenario.hpp"
#include "zyr-app-core/config_args/reply.hpp"
#include "zyr-engine/events.hpp"

namespace zyr::app::commands::task_test {
namespace {

// Each test builds a configuration with config_json, sends it with call or window_->invoke, and
// then checks three things together: config.json on disk, the ConfigChanged notifications that
// config_changes drains, and the engine's running configuration or radio states. config_json
// writes a default AppConfig with the given radios and output folder through app_config_json, so
// stored files can be compared with it as JSON. RadioCommands writes one short recording per suite
// and subscribes to the engine bus before each test body, and wait_status reads that bus.
// HookScope and FirstPassGate can hold one save while another command runs. RestartOrder and
// EngineFailure give the engine hooks that block a read or throw on open.
json config_json(const std::vector<engine::RadioConfig>& radios, const fs::path& out) {
  engine::AppConfig c = engine::AppConfig::default_config();
  c.output.dir = out.string();
  c.radios = radios;
  return json::parse(app_core::config_args::app_config_json(c));
}

class RadioCommands : public CommandTest {
 protected:
  // Runs once before the suite's tests, so every test that replays a recording uses this one file;
  // the folder lives until TearDownTestSuite deletes it.
  static void SetUpTestSuite() {
    recording_dir_ = new zyr::testing::TempDir("zyr-commands-rec");
    recording_ = *recording_dir_ / "short.cu8";
    ASSERT_TRUE(zyr::testing::scenario::write_recording(zyr::testing::scenario::short_scenario(), recording_));
  }
  static void TearDownTestSuite() {
    delete recording_dir_;
    recording_dir_ = nullptr;
  }

  // Subscribes under the engine lock before any test body runs, so the receiver also holds the
  // statuses that a command emits at once.
  RadioCommands() {
    auto guard = state_->engine->lock();
    bus_.emplace(guard.subscribe());
  }

  // The next radio status that satisfies `pred`, within a generous time.
  std::optional<engine::RadioStatus> wait_status(const std::function<bool(const engine::RadioStatus&)>& pred) {
    // One deadline covers the whole wait: statuses that fail pred do not extend it, so a steady
    // stream of unrelated statuses still ends after 60 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      auto got = bus_->recv_until(deadline);
      if (!got) {
        // A lagged receiver has dropped older events but can go on reading; any other error, such
        // as the deadline passing, ends the wait with nullopt.
        if (got.error().kind == runtime::RecvError::Lagged) continue;
        return std::nullopt;
      }
      // Events of other kinds, and statuses that fail pred, are skipped.
      if (const auto* s = std::get_if<engine::RadioStatus>(&got->value); s && pred(*s)) return *s;
    }
  }

  // Drains every pending notification without blocking and counts only ConfigChanged, so each call
  // starts the count anew: after one apply it yields 1, and called again at once it yields 0.
  std::size_t config_changes(app_core::state::NotificationReceiver& rx) {
    std::size_t n = 0;
    while (auto got = rx.try_recv()) {
      if (std::holds_alternative<app_core::state::ConfigChanged>(got->value)) ++n;
    }
    return n;
  }

  // Reads config.json back through load_app_config, which takes the preset slot, so the presets
  // mutex is held while it runs.
  engine::AppConfig stored_config() {
    std::lock_guard lock(state_->presets.mutex);
    return app_core::state::load_app_config(*state_->config_path, state_->presets.slot);
  }

  // Every save of config.json passes the gate while it lives.
  struct HookScope {
    // The hook captures gate by reference, so the gate must outlive this scope; in the overlap
    // test the hook is declared after the gate and is destroyed first.
    HookScope(app_core::state::ConfigSaves& saves, zyr::testing::FirstPassGate& gate) : saves_(saves) {
      saves_.set_save_hook([&gate](app_core::state::ConfigSaves::Ticket) { gate.pass(); });
    }
    // Clearing the hook keeps later saves, in this test or the next, from calling a gate that no
    // longer exists.
    ~HookScope() { saves_.set_save_hook(nullptr); }
    app_core::state::ConfigSaves& saves_;
  };

  static zyr::testing::TempDir* recording_dir_;
  static fs::path recording_;
  // Optional only because the receiver can be made only inside the constructor body, once the
  // engine lock is taken.
  std::optional<engine::EventReceiver> bus_;
};

zyr::testing::TempDir* RadioCommands::recording_dir_ = nullptr;
fs::path RadioCommands::recording_;

TEST_F(RadioCommands, IssuesAnswerTheListAndChangeNothing) {
  store_config();
  const std::string before = read_file(*state_->config_path);
  auto notes = state_->events.subscribe();
  // Two faults at once, an unknown preset and a repeated id r1, so that the reply must hold both
  // issues rather than the first only.
  auto bad = cu8_radio("r1", recording_);
  bad.preset = "nope";
  auto dup = cu8_radio("r1", recording_);
  // invoke is used instead of call to reach both the raw reply frame and its text.
  const auto id = window_->invoke("apply_config", {{"config", config_json({bad, dup}, out())}});
  auto refused = h_.await_reply(*window_, id);
  ASSERT_TRUE(refused);
  // Element 2 of the reply frame is its success flag: 0 here, against 1 for the successful replies
  // in the overlap test.
  EXPECT_EQ((*refused)[2], 0);
  // Every issue of the validation, in the order found, each with its members as written.
  EXPECT_EQ(window_->reply_text(id),
            R"([{"code":"unknown_preset","radio":"r1","message":"無線機 r1: プリセットが選ばれていないか、見つからない"},)"
            R"({"code":"duplicate_radio_id","radio":"r1","message":"無線機 ID r1 が重複している"}])");
  // Nothing of the refused configuration reached the file, the notification stream or the engine.
  EXPECT_EQ(read_file(*state_->config_path), before);
  EXPECT_EQ(config_changes(notes), 0u);
  EXPECT_TRUE(state_->engine->lock()->radio_states().empty());
  // A configuration that does not decode never reaches the engine.
  auto undecodable = call("apply_config", {{"config", {{"radios", 3}}}});
  // Decoding fails before any validation, so the answer is a single string that names the argument
  // and the command, not an issue list.
  EXPECT_TRUE(undecodable.value.get<std::string>().starts_with("invalid args `config` for command `apply_config`: "));
}

TEST_F(RadioCommands, PathsWithANulOrNotAbsoluteAreConfigurationIssues) {
  store_config();
  const std::string before = read_file(*state_->config_path);
  auto notes = state_->events.subscribe();
  // A relative name: had any command created it, it would appear in the current directory, which
  // the last check of each case looks for.
  const std::string probe = "zyr-nul-probe";
  struct Case {
    std::string name;
    std::string output_dir;  // empty: the fixture's folder
    std::string recording;   // empty: none
    std::string code;
  };
  // Each NUL string is built with an explicit length, because a plain literal would be cut at the
  // NUL; std::string("\0b", 2) keeps both bytes. The second case puts a NUL after the valid
  // absolute out(), so the path must be refused as a whole.
  const Case cases[] = {
      {"a NUL in the output folder", probe + std::string("\0b", 2), "", "bad_output_dir"},
      {"a NUL after a real output folder", out().string() + std::string("\0/etc", 5), "", "bad_output_dir"},
      {"a relative output folder", probe, "", "bad_output_dir"},
      {"a NUL in the recording", "", probe + std::string(".cu8\0.x", 7), "bad_cu8_path"},
      {"a relative recording", "", probe + ".cu8", "bad_cu8_path"},
  };
  for (const auto& c : cases) {
    std::vector<engine::RadioConfig> radios;
    // An empty recording means no radio at all, so those cases test only the output folder.
    if (!c.recording.empty()) radios.push_back(cu8_radio("r1", c.recording));
    json config = config_json(radios, out());
    if (!c.output_dir.empty()) config["output"]["dir"] = c.output_dir;
    // The apply and the save-only command run the same checks, and each answers a one-issue array.
    for (const char* command : {"apply_config", "save_config_cmd"}) {
      auto refused = call(command, {{"config", config}});
      EXPECT_FALSE(refused.ok) << command << ": " << c.name;
      ASSERT_TRUE(refused.value.is_array() && refused.value.size() == 1) << command << ": " << c.name << " " << refused.value;
      EXPECT_EQ(refused.value[0]["code"], c.code) << command << ": " << c.name;
    }
    EXPECT_EQ(read_file(*state_->config_path), before) << c.name;
    EXPECT_EQ(config_changes(notes), 0u) << c.name;
    EXPECT_TRUE(state_->engine->lock()->radio_states().empty()) << c.name;
    EXPECT_FALSE(fs::exists(probe)) << c.name;
  }
}

TEST_F(RadioCommands, AppliedConfigurationIsSavedThenAnnounced) {
  auto notes = state_->events.subscribe();
  const json config = config_json({cu8_radio("r1", recording_)}, out());
  auto applied = call("apply_config", {{"config", config}});
  ASSERT_TRUE(applied.ok) << applied.value;
  EXPECT_EQ(applied.value, nullptr);
  // Counted after call has returned, so the one ConfigChanged was already queued before the reply.
  EXPECT_EQ(config_changes(notes), 1u);
  std::optional<engine::AppConfig> stored;
  {
    std::lock_guard lock(state_->presets.mutex);
    stored = app_core::state::load_app_config(*state_->config_path, state_->presets.slot);
  }
  // The stored file, turned back into JSON, equals the sent configuration exactly.
  EXPECT_EQ(json::parse(app_core::config_args::app_config_json(*stored)), config);
  EXPECT_EQ(state_->engine->lock()->config().radios.size(), 1u);
}

TEST_F(RadioCommands, AFailedSaveIsOneSaveIssueWhileTheEngineRunsAndConfigChangedIsSent) {
  // A folder where config.json goes: the rename over it fails.
  fs::create_directories(*state_->config_path / "in-the-way");
  auto notes = state_->events.subscribe();
  // Captures log records from here on, so the save error's log line can be counted.
  log::CaptureScope capture;
  auto applied = call("apply_config", {{"config", config_json({cu8_radio("r1", recording_)}, out())}});
  EXPECT_FALSE(applied.ok);
  ASSERT_TRUE(applied.value.is_array() && applied.value.size() == 1) << applied.value;
  // The issue has exactly the two members code and message, with no radio member.
  EXPECT_EQ(applied.value[0].size(), 2u);
  EXPECT_EQ(applied.value[0]["code"], "save");
  EXPECT_TRUE(applied.value[0]["message"].get<std::string>().starts_with("設定の保存に失敗: ")) << applied.value;
  EXPECT_EQ(config_changes(notes), 1u);
  const auto states = state_->engine->lock()->radio_states();
  ASSERT_EQ(states.size(), 1u);
  // The engine has applied the configuration even though saving it failed.
  EXPECT_TRUE(states[0].state.is_live());
  EXPECT_EQ(count_starting(capture, log::Level::Error, "設定の保存に失敗: ", "zyr_app_core::ops"), 1u);
}

TEST_F(RadioCommands, ReplayControl) {
  ASSERT_TRUE(call("apply_config", {{"config", config_json({cu8_radio("r1", recording_)}, out())}}).ok);
  // Wraps cu8_control for radio r1, so each step passes only the command object.
  auto command = [&](json c) { return call("cu8_control", {{"radioId", "r1"}, {"command", std::move(c)}}); };
  ASSERT_TRUE(command({{"type", "pause"}}).ok);
  // Speed 3 is not one of the supported steps, so it is refused with a message that lists them.
  auto refused = command({{"type", "speed"}, {"speed", 3}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "再生速度 3 には対応していない（0.5 / 1 / 2 / 4 倍か最速）");
  EXPECT_TRUE(command({{"type", "speed"}, {"speed", 0}}).ok);
  // A seek without samples fails to decode the command argument, before any radio is looked up.
  EXPECT_TRUE(call("cu8_control", {{"radioId", "r1"}, {"command", {{"type", "seek"}}}})
                  .value.get<std::string>()
                  .starts_with("invalid args `command` for command `cu8_control`: "));
  EXPECT_EQ(call("cu8_control", {{"radioId", "r9"}, {"command", {{"type", "pause"}}}}).value, "無線機 r9 が無い");

  // A seek past the end lands on the end.
  ASSERT_TRUE(command({{"type", "seek"}, {"samples", 1000000000000ull}}).ok);
  // total > 0 rules out a status whose total is 0, for which pos == total would hold at once.
  auto at_end = wait_status([](const auto& s) { return s.playback && s.playback->total > 0 && s.playback->pos == s.playback->total; });
  ASSERT_TRUE(at_end);
  // Going on from there ends the replay; a resume after the end starts again from the first sample.
  ASSERT_TRUE(command({{"type", "resume"}}).ok);
  ASSERT_TRUE(wait_status([](const auto& s) { return s.playback && s.playback->ended; }));
  // Speed is set back to 1 before the second resume, so the restarted replay runs at that speed.
  ASSERT_TRUE(command({{"type", "speed"}, {"speed", 1}}).ok);
  ASSERT_TRUE(command({{"type", "resume"}}).ok);
  // A position below the total shows that the replay started again rather than staying at the end.
  auto again = wait_status([](const auto& s) { return s.playback && s.playback->pos < s.playback->total; });
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->playback->paused);
  // Manual capture of a receiving radio can be switched on and off.
  EXPECT_TRUE(call("set_iq_recording", {{"radioId", "r1"}, {"on", false}}).ok);
  // Restart and stop answer null.
  EXPECT_EQ(call("restart_radio", {{"radioId", "r1"}}).value, nullptr);
  // An unknown radio answers null for restart, whereas cu8_control refuses one with a message.
  EXPECT_EQ(call("restart_radio", {{"radioId", "r9"}}).value, nullptr);
  EXPECT_EQ(call("stop_all").value, nullptr);
  // stop_all leaves the radio in the list but not live.
  EXPECT_FALSE(state_->engine->lock()->radio_states()[0].state.is_live());
}

TEST_F(RadioCommands, CaptureOfARadioThatIsNotReceiving) {
  // The recording does not exist, so the radio is configured but never becomes live.
  ASSERT_TRUE(call("apply_config", {{"config", config_json({cu8_radio("r1", dir_ / "missing.cu8")}, out())}}).ok);
  ASSERT_FALSE(state_->engine->lock()->radio_states().at(0).state.is_live());
  auto on = call("set_iq_recording", {{"radioId", "r1"}, {"on", true}});
  EXPECT_FALSE(on.ok);
  EXPECT_EQ(on.value, "受信していないので録音できません");
  // Switching capture off is accepted even when the radio is not receiving; only switching it on
  // is refused.
  EXPECT_EQ(call("set_iq_recording", {{"radioId", "r1"}, {"on", false}}).value, nullptr);
  EXPECT_EQ(call("cu8_control", {{"radioId", "r1"}, {"command", {{"type", "pause"}}}}).value,
            "受信していないので操作できません");
}

TEST_F(RadioCommands, EveryPatchIsSavedAndAnnouncedWithoutLosingTheStoredRadios) {
  const fs::path missing = dir_ / "missing.cu8";
  // config.json holds r1, but nothing has been applied to the engine yet.
  store_config({cu8_radio("r1", missing)});
  const std::string before = read_file(*state_->config_path);
  auto notes = state_->events.subscribe();
  auto patch = [&](json args) { return call("apply_patch", std::move(args)).value; };
  // Before any apply the engine holds no radio: the stored radios stay as they are.
  EXPECT_EQ(patch({{"radioId", "r1"}, {"monitored", {"t61"}}}), nullptr);
  EXPECT_EQ(read_file(*state_->config_path), before);
  // The patch still sends one notification although the file did not change.
  EXPECT_EQ(config_changes(notes), 1u);

  ASSERT_TRUE(call("apply_config", {{"config", config_json({cu8_radio("r1", missing)}, out())}}).ok);
  EXPECT_EQ(config_changes(notes), 1u);
  EXPECT_EQ(patch({{"radioId", "r1"}, {"monitored", {"t61"}}}), nullptr);
  EXPECT_EQ(config_changes(notes), 1u);
  EXPECT_EQ(stored_config().radios.at(0).monitored, (std::vector<std::string>{"t61"}));
  // Fields that the patch did not name keep their stored values.
  EXPECT_EQ(stored_config().radios.at(0).gain, (engine::GainConfig{engine::GainConfig::None{}}));
  EXPECT_EQ(stored_config(), state_->engine->lock()->config());
  // A patch that changes nothing, or names a radio the engine lacks, is saved and announced too.
  for (json args : {json{{"radioId", "r1"}, {"monitored", {"t61"}}}, json{{"radioId", "r1"}},
                    json{{"radioId", "r9"}, {"monitored", {"t61"}}}}) {
    // Removing the file first shows that each patch writes it again, rather than leaving an
    // earlier file in place.
    fs::remove(*state_->config_path);
    // The three cases: a patch that repeats the stored list, a patch with no fields, and a patch
    // for radio r9, which the engine lacks.
    EXPECT_EQ(patch(args), nullptr) << args;
    EXPECT_EQ(stored_config(), state_->engine->lock()->config()) << args;
    EXPECT_EQ(config_changes(notes), 1u) << args;
  }
  auto bad_gain = call("apply_patch", {{"radioId", "r1"}, {"gain", {{"type", "loud"}}}});
  EXPECT_TRUE(bad_gain.value.get<std::string>().starts_with("invalid args `gain` for command `apply_patch`: "));
  // A gain that fails to decode is refused before anything is saved or announced.
  EXPECT_EQ(config_changes(notes), 0u);
}

TEST_F(RadioCommands, APatchAfterAStoredConfigurationKeepsTheStoredEdits) {
  const fs::path missing = dir_ / "missing.cu8";
  ASSERT_TRUE(call("apply_config", {{"config", config_json({cu8_radio("r1", missing)}, out())}}).ok);
  // Stored without applying, as the toolbar does with show_frames.
  json stored = config_json({cu8_radio("r1", missing)}, out());
  stored["display"]["show_frames"] = false;
  ASSERT_TRUE(call("save_config_cmd", {{"config", stored}}).ok);
  // The patch starts from the stored file, not from the engine's configuration, so
  // show_frames=false survives although the engine never received it.
  EXPECT_EQ(call("apply_patch", {{"radioId", "r1"}, {"monitored", {"t61"}}}).value, nullptr);
  const engine::AppConfig now = stored_config();
  EXPECT_FALSE(now.display.show_frames);
  EXPECT_EQ(now.radios.at(0).monitored, (std::vector<std::string>{"t61"}));
}

TEST_F(RadioCommands, AFailedPatchSaveIsTheFailureWhileTheEngineRunsThePatch) {
  ASSERT_TRUE(call("apply_config", {{"config", config_json({cu8_radio("r1", dir_ / "missing.cu8")}, out())}}).ok);
  fs::remove(*state_->config_path);
  // A folder in place of config.json makes the save's rename fail.
  fs::create_directories(*state_->config_path / "in-the-way");
  auto notes = state_->events.subscribe();
  log::CaptureScope capture;
  auto patched = call("apply_patch", {{"radioId", "r1"}, {"monitored", {"t61"}}});
  EXPECT_FALSE(patched.ok);
  EXPECT_TRUE(patched.value.get<std::string>().starts_with("設定の保存に失敗: ")) << patched.value;
  // The engine already runs the patch, although saving it failed.
  EXPECT_EQ(state_->engine->lock()->config().radios.at(0).monitored, (std::vector<std::string>{"t61"}));
  EXPECT_EQ(config_changes(notes), 1u);
  EXPECT_EQ(count_starting(capture, log::Level::Error, "設定の保存に失敗: ", "zyr_app_core::ops"), 1u);
}

TEST_F(RadioCommands, OverlappingAppliesAndPatchesLeaveTheEnginesConfigurationInTheFile) {
  const fs::path missing = dir_ / "missing.cu8";
  const json base = config_json({cu8_radio("r1", missing)}, out());
  json other = base;
  other["display"]["show_frames"] = false;
  // A manual 20 dB gain, unlike the None gain that the base radio is stored with, so the last
  // check can see it survive.
  engine::GainConfig gain{engine::RtlSdrGain{engine::RtlGain{engine::RtlGainManualDb{20.0f}}}};
  struct Step {
    std::string command;
    json args;
  };
  struct Case {
    std::string name;
    Step held;  // its save waits until the other call has answered
    Step other;
  };
  const Step apply{"apply_config", {{"config", other}}};
  const Step monitored{"apply_patch", {{"radioId", "r1"}, {"monitored", {"t61"}}}};
  // The gain is passed through its serialized text to become this file's json argument.
  const Step gained{"apply_patch", {{"radioId", "r1"}, {"gain", json::parse(gain.serialize().dump())}}};
  // In each case the first command's save waits at the gate while the other command runs to the
  // end; then the first is let go.
  const Case cases[] = {
      {"an apply held while a patch runs", apply, monitored},
      {"a patch held while an apply runs", monitored, apply},
      {"two patches of different fields", monitored, gained},
  };
  for (const auto& c : cases) {
    // Each case starts again from the base configuration.
    ASSERT_TRUE(call("apply_config", {{"config", base}}).ok) << c.name;
    zyr::testing::FirstPassGate gate;
    HookScope hook(state_->config_saves, gate);
    // invoke returns at once; the held command then stops inside its save hook.
    const auto held = window_->invoke(c.held.command, c.held.args);
    // The test goes on only once the held save has reached the gate.
    ASSERT_TRUE(gate.wait_arrival()) << c.name;
    // This call saves while the first is parked; its save must pass the closed gate, or this call
    // could not return.
    auto answered = call(c.other.command, c.other.args);
    EXPECT_TRUE(answered.ok) << c.name << " " << answered.value;
    gate.open();
    auto reply = h_.await_reply(*window_, held);
    ASSERT_TRUE(reply) << c.name;
    // Element 2 is 1: the held command succeeded too.
    EXPECT_EQ((*reply)[2], 1) << c.name << " " << *reply;
    const engine::AppConfig running = state_->engine->lock()->config();
    // Whichever save finished last, the file ends up equal to what the engine runs.
    EXPECT_EQ(stored_config(), running) << c.name;
    // When the other call is a patch, monitored comes from the other call in the first case and
    // from the held call in the third, and in both it must survive.
    if (c.other.command == "apply_patch") {
      EXPECT_EQ(running.radios.at(0).monitored, (std::vector<std::string>{"t61"})) << c.name;
    }
  }
  // The gain set in the last case is still in the stored file.
  EXPECT_EQ(stored_config().radios.at(0).gain, gain);
}

class RestartOrder : public CommandTest {
 protected:
  // The StuckRead is shared with the opener, so the test can wait on its reading and stop flags
  // and release it.
  explicit RestartOrder(std::shared_ptr<StuckRead> read = std::make_shared<StuckRead>())
      : CommandTest(stuck_opener(read)), read_(std::move(read)) {}
  // Releasing in the destructor lets a read that is still blocked end when a test fails before its
  // own release.
  ~RestartOrder() override { read_->release(); }
  std::shared_ptr<StuckRead> read_;
};

TEST_F(RestartOrder, ASecondRestartWaitsForTheFirstToReleaseTheEngine) {
  ASSERT_TRUE(call("apply_config", {{"config", config_json({opened_radio("stuck"), opened_radio("other")}, out())}}).ok);
  // Waits until the stuck radio is inside its read.
  ASSERT_TRUE(read_->wait_for(read_->reading));
  // The first restart holds the engine while it waits for the stuck radio's threads.
  const auto first = window_->invoke("restart_radio", {{"radioId", "stuck"}});
  // stop_seen: the first restart has asked the stuck reader to stop, and it now waits while
  // holding the engine.
  ASSERT_TRUE(read_->wait_for(read_->stop_seen));
  // The second concerns another radio, yet does not run before the first has finished.
  const auto second = window_->invoke("restart_radio", {{"radioId", "other"}});
  // No reply within 300 ms shows that the second restart is queued behind the first.
  EXPECT_FALSE(h_.await_reply(*window_, second, std::chrono::milliseconds(300)));
  read_->release();
  for (auto id : {first, second}) {
    auto reply = h_.await_reply(*window_, id, std::chrono::seconds(60));
    ASSERT_TRUE(reply);
    // Element 3 is the reply's value, null for both restarts.
    EXPECT_EQ((*reply)[3], nullptr);
  }
}

// Opening any source throws instead of returning an error, so that an exception inside an engine
// task reaches the command layer.
engine::EngineHooks throwing_opener() {
  engine::EngineHooks hooks;
  hooks.open_source = [](const engine::RadioConfig&) -> std::expected<std::unique_ptr<sdr::IqSource>, std::string> {
    throw std::runtime_error("開く途中で壊れた");
  };
  return hooks;
}

class EngineFailure : public CommandTest {
 protected:
  EngineFailure() : CommandTest(throwing_opener()) {}
};

TEST_F(EngineFailure, AThrowingEngineStepIsAnsweredAndLogged) {
  engine::RadioConfig r = cu8_radio("r1", dir_ / "x.cu8");
  r.device = engine::DeviceSelector{engine::DeviceSelector::RtlSdr{"00000001"}};
  r.gain = engine::GainConfig{engine::GainConfig::None{}};
  log::CaptureScope capture;
  auto notes = state_->events.subscribe();
  auto failed = call("apply_config", {{"config", config_json({r}, out())}});
  EXPECT_FALSE(failed.ok);
  // The reply carries a fixed message, while the log line also names the command.
  EXPECT_EQ(failed.value, "エンジン操作のタスクが panic した");
  EXPECT_EQ(count_starting(capture, log::Level::Error, "エンジン操作のタスクが panic した（apply_config: ", "zyr_app::commands"), 1u);
  // No notification was sent and no config.json was written.
  EXPECT_FALSE(notes.try_recv());
  EXPECT_FALSE(fs::exists(*state_->config_path));
  // The engine stays usable.
  EXPECT_EQ(call("stop_all").value, nullptr);
}

}  // namespace
}  // namespace zyr::app::commands::task_test
