// The application state's start-up (paths, presets, engine with its real inputs and decode
// loop, voice tuning, distributor), the voice-component status and decoder slot, and one
// generated `.cu8` recording applied through the state and decoded end to end.

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "platform/log/log.hpp"
#include "platform/runtime/pool.hpp"
#include "state_test_support.hpp"
#include "testing/scenario/recording.hpp"
#include "testing/scenario/scenario.hpp"
#include "zyr-app-core/state.hpp"

namespace zyr::app_core::state::test {
namespace {

using voice::VoiceComponentStatus;

const std::string kPresetText = preset_toml(
    "短い試験", 351000000,
    {{"t61", "T61", 350700000, "t61-n", "traffic"}, {"t102", "T102", 351250000, "t102-s", "voice"}});

class AppStateTest : public TempHome {
 protected:
  AppStateTest() { write_standard("short", kPresetText); }
};

// Checks every path against the data folder rule (XDG_DATA_HOME under root_ gives
// root_/xdg/jp.meridane.receiver), the one standard preset loaded, an engine with no radios, and
// no preset failure logged.
TEST_F(AppStateTest, StartsWithPathsPresetsAndAnIdleEngine) {
  log::CaptureScope capture;
  AppStateOptions o = options();
  // The real sampler thread runs here; the reset at the end must stop and join it together with
  // the engine.
  o.stats_sampler = true;  // the real "cpu-usage" thread, stopped with the engine
  auto state = AppState::create(std::move(o));

  EXPECT_EQ(data_dir_, root_ / "xdg" / "jp.meridane.receiver");
  EXPECT_EQ(*state->config_path, data_dir_ / "config.json");
  EXPECT_EQ(state->user_presets_dir, data_dir_ / "presets");
  EXPECT_EQ(state->data_dir(), data_dir_);
  {
    std::lock_guard lock(state->presets.mutex);
    ASSERT_TRUE(state->presets.slot);
    ASSERT_EQ(state->presets.slot->presets.size(), 1u);
    EXPECT_EQ(state->presets.slot->presets[0].id, "short");
  }
  {
    auto guard = state->engine->lock();
    EXPECT_TRUE(guard->radio_states().empty());
    // Nothing is applied at start, so the engine holds the default configuration even though the
    // state has presets.
    EXPECT_EQ(guard->config(), engine::AppConfig::default_config());
    // The state and the engine share one voice tuning object, so tuning edits made through the
    // state reach the engine without a copy.
    EXPECT_EQ(guard->shares().voice_tuning.get(), state->voice_tuning.get());
  }
  ASSERT_NE(state->voice_tuning, nullptr);
  EXPECT_EQ(state->voice_tuning->path(), data_dir_ / "voice_tuning.json");
  // A default-constructed status is "checking", the state every start begins in.
  EXPECT_EQ(state->voice_component_status(), VoiceComponentStatus{});
  EXPECT_EQ(state->voice_component_status().state(), "checking");
  EXPECT_FALSE(state->has_voice_decoder());
  EXPECT_EQ(capture.sink().count_at(log::Level::Error, "プリセットの読み込みに失敗: ", "zyr_app_core::state"), 0u);

  // An empty configuration: nothing on disk, the defaults read back.
  const auto config = load_app_config(*state->config_path, state->presets.slot);
  EXPECT_EQ(config, engine::AppConfig::default_config());
  // Neither start-up nor load_app_config creates the data folder: a missing config.json gives
  // defaults and writes nothing.
  EXPECT_FALSE(fs::exists(data_dir_));
  state.reset();  // joins every thread
}

// With the only standard preset removed, start-up still succeeds; the slot keeps the failure text,
// which is logged once as an error.
TEST_F(AppStateTest, EmptyStandardFolderStillStarts) {
  fs::remove(standard_dir_ / "short.toml");
  log::CaptureScope capture;
  auto state = AppState::create(options());
  std::string failure;
  {
    std::lock_guard lock(state->presets.mutex);
    ASSERT_FALSE(state->presets.slot);
    failure = state->presets.slot.error();
  }
  EXPECT_EQ(failure, fmt::format("{}: プリセットがありません", standard_dir_.string()));
  EXPECT_EQ(capture.sink().count_at(log::Level::Error, "プリセットの読み込みに失敗: " + failure, "zyr_app_core::state"), 1u);
  // The engine validates against an empty list.
  engine::AppConfig c = engine::AppConfig::default_config();
  engine::RadioConfig r;
  r.id = "r1";
  r.device = engine::DeviceSelector{engine::DeviceSelector::Cu8{"/none.cu8"}};
  r.center_hz = 351000000;
  r.sample_rate = 2048000;
  r.gain = engine::GainConfig{engine::GainConfig::None{}};
  r.preset = "short";
  c.radios = {r};
  auto guard = state->engine->lock();
  // The radio names preset "short", but the engine was handed an empty list, so validation refuses
  // it as UnknownPreset for "r1".
  auto applied = guard->apply_config(c);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), (engine::ConfigErrors{{engine::UnknownPreset{"r1"}}}));
}

TEST_F(AppStateTest, DistributorNeedsAnHttpsAddress) {
  runtime::Runtime::Options ro;
  ro.worker_threads = 1;
  // One worker thread is enough, and the runtime is declared first so it outlives both states
  // whose distributors use it.
  runtime::Runtime rt(ro);
  {
    AppStateOptions o = options();
    o.runtime = &rt;
    auto state = AppState::create(std::move(o));
    EXPECT_NE(state->voice_distributor(), nullptr);
  }
  {
    log::CaptureScope capture;
    AppStateOptions o = options();
    o.runtime = &rt;
    // A plain-http base address makes distributor set-up fail: the failure is logged once and the
    // distributor is null, while the preset store keeps working.
    o.distributor_base_url = "http://components.example";
    auto state = AppState::create(std::move(o));
    EXPECT_EQ(state->voice_distributor(), nullptr);
    EXPECT_EQ(capture.sink().count_containing("追加ファイルの配布先を決められません: "), 1u);
    // Everything else works.
    EXPECT_TRUE(state->check_preset("short"));
  }
}

TEST_F(AppStateTest, EveryStatusChangeIsAnnounced) {
  auto state = AppState::create(options());
  // Nobody listening: the status changes all the same.
  state->set_voice_component_status(VoiceComponentStatus::Missing{});
  EXPECT_EQ(state->voice_component_status(), VoiceComponentStatus{VoiceComponentStatus::Missing{}});

  auto rx = state->events.subscribe();
  const VoiceComponentStatus ready{VoiceComponentStatus::Ready{"1.2.3"}};
  // The same status is set twice and two notifications arrive, because every call announces itself
  // and equal values are not filtered out.
  state->set_voice_component_status(ready);
  state->set_voice_component_status(ready);
  for (int i = 0; i < 2; ++i) {
    auto got = rx.try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (AppEvent{VoiceComponentChanged{ready}}));
    EXPECT_EQ(got->kind(), "voice_component_changed");
  }
  EXPECT_FALSE(rx.try_recv());
  EXPECT_EQ(state->voice_component_status(), ready);
}

struct NoDecoderFactory final : engine::VoiceDecoderFactory {
  std::unique_ptr<engine::VoiceDecoder> new_decoder() override { return nullptr; }
};

TEST_F(AppStateTest, VoiceDecoderSlotIsTheEngines) {
  auto state = AppState::create(options());
  auto factory = std::make_shared<NoDecoderFactory>();
  state->set_voice_decoder(factory);
  EXPECT_TRUE(state->has_voice_decoder());
  {
    auto guard = state->engine->lock();
    // set_voice_decoder writes into the engine's own slot, so the factory seen under the engine
    // lock is the same object.
    EXPECT_EQ(guard.voice_decoder_slot().get(), factory);
  }
  state->set_voice_decoder(nullptr);
  EXPECT_FALSE(state->has_voice_decoder());
}

TEST_F(AppStateTest, NotificationBusDropsWithoutReceiversAndLagsPastItsRing) {
  auto state = AppState::create(options());
  // The receiver made afterwards sees nothing, because a receiver only gets events sent after it
  // subscribes.
  state->notify(AppEvent{ConfigChanged{}});  // no receiver: dropped, no error
  auto rx = state->events.subscribe();
  EXPECT_FALSE(rx.try_recv());
  // With NOTIFICATION_CAPACITY 64, 65 sends overwrite the oldest (the ConfigChanged at i = 0): the
  // first receive reports Lagged with 1 lost, and the next is the PresetsChanged from i = 1.
  for (std::size_t i = 0; i < NOTIFICATION_CAPACITY + 1; ++i) {
    state->notify(i == 0 ? AppEvent{ConfigChanged{}} : AppEvent{PresetsChanged{}});
  }
  auto lost = rx.try_recv();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind, runtime::RecvError::Lagged);
  EXPECT_EQ(lost.error().lagged, 1u);
  auto next = rx.try_recv();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->kind(), "presets_changed");
}

// A generated recording with one T61 traffic call and one T102 call, replayed through the
// configuration the state saves and reads back.
TEST_F(AppStateTest, AppliesACu8RadioAndDecodesIt) {
  env_.set("TZ", "Asia/Tokyo");
  const fs::path recording = root_ / "rec" / "short.cu8";
  fs::create_directories(recording.parent_path());
  ASSERT_TRUE(testing::scenario::write_recording(testing::scenario::short_scenario(), recording));

  auto state = AppState::create(options());
  engine::AppConfig config = engine::AppConfig::default_config();
  config.output.dir = (root_ / "out").string();
  engine::RadioConfig r;
  r.id = "r1";
  r.label = "試験";
  r.device = engine::DeviceSelector{engine::DeviceSelector::Cu8{recording.string()}};
  r.center_hz = 351000000;
  r.sample_rate = testing::scenario::kSampleRate;
  r.gain = engine::GainConfig{engine::GainConfig::None{}};
  // The preset is left empty on purpose: load_app_config repairs the reference from the monitored
  // channel ids, and the check below expects it to become "short".
  r.monitored = {"t61", "t102"};  // the preset is found on load
  config.radios = {r};
  ASSERT_TRUE(save_app_config(*state->config_path, config));

  engine::AppConfig loaded;
  {
    // load_app_config reads the preset slot, so the presets lock is held while it runs.
    std::lock_guard lock(state->presets.mutex);
    loaded = load_app_config(*state->config_path, state->presets.slot);
  }
  ASSERT_EQ(loaded.radios.size(), 1u);
  EXPECT_EQ(loaded.radios[0].preset, "short");

  auto notes = state->events.subscribe();
  std::optional<engine::EventReceiver> events;
  {
    auto guard = state->engine->lock();
    // The receiver is subscribed before apply_config under the same lock, so no event from the
    // start of the replay can be missed.
    events.emplace(guard.subscribe());
    auto applied = guard->apply_config(loaded);
    ASSERT_TRUE(applied) << config_errors_to_json(applied.error()).at(0).message;
    ASSERT_TRUE(guard->cu8_control("r1", engine::Cu8Command{engine::Cu8Command::Speed{0.0f}}));
  }
  state->notify(AppEvent{ConfigChanged{}});
  EXPECT_EQ(notes.try_recv().value(), (AppEvent{ConfigChanged{}}));

  std::map<std::string, std::size_t> frames;
  std::size_t call_events = 0;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Lagged errors only lose events (the counts below need just one of each), so the loop keeps
  // reading; any other error, such as the 60-second deadline passing, ends the loop and leaves
  // `ended` false.
  while (!ended) {
    auto got = events->recv_until(deadline);
    if (!got) {
      if (got.error().kind == runtime::RecvError::Lagged) continue;
      break;
    }
    if (const auto* f = std::get_if<engine::FrameEvent>(&got->value)) ++frames[f->channel_id];
    if (std::holds_alternative<engine::RecordEvent>(got->value)) ++call_events;
    if (const auto* s = std::get_if<engine::RadioStatus>(&got->value)) {
      ASSERT_FALSE(s->state.is_error()) << s->state.message();
      // A status carrying an error fails the test at once; the loop stops when the playback
      // reports its end.
      ended = s->playback && s->playback->ended;
    }
  }
  ASSERT_TRUE(ended) << "the replay did not finish";
  EXPECT_GT(frames["t61"], 0u);
  EXPECT_GT(frames["t102"], 0u);
  EXPECT_GT(call_events, 0u);
  {
    auto guard = state->engine->lock();
    const auto states = guard->radio_states();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].id, "r1");
    // Radios are stopped under the engine lock before the output folder is checked and the state
    // is released.
    guard->stop_all();
  }
  // The output folder is created by the decoded calls; it exists only because the config pointed
  // output.dir at root_/out.
  EXPECT_TRUE(fs::exists(root_ / "out"));
}

}  // namespace
}  // namespace zyr::app_core::state::test
