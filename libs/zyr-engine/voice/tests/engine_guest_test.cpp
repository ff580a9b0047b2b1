// Misbehaving voice components through the whole engine: a generated recording with one T102
// call replayed by a radio whose voice decoder is a guest that never returns from one of its
// calls, or grows its memory without end. The call ends at its bound, the channel decodes
// exactly what it decodes with a sound guest (only the audio is missing), and stop_all returns,
// also while it waits for such a call.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/log/log.hpp"
#include "support/guests.hpp"
#include "testing/env/scoped_env.hpp"
#include "testing/fs/temp_dir.hpp"
#include "testing/scenario/recording.hpp"
#include "testing/scenario/scenario.hpp"
#include "zyr-engine/decode.hpp"
#include "zyr-engine/engine.hpp"
#include "zyr-engine/voice/voice_component.hpp"

namespace zyr::engine {
namespace {

namespace sc = zyr::testing::scenario;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kCenter = 351'000'000;
constexpr std::uint64_t kChannel = 351'250'000;
constexpr std::string_view kGuestStopped = "追加ファイルの処理が止まった";
constexpr std::string_view kGuestUnusable = "追加ファイルを使えない";

// Passes every call on to the component's decoder and raises `entered` just before the first
// voice word goes into the guest.
class WatchedFactory final : public VoiceDecoderFactory {
 public:
  WatchedFactory(std::shared_ptr<VoiceDecoderFactory> inner, std::shared_ptr<std::atomic<bool>> entered)
      : inner_(std::move(inner)), entered_(std::move(entered)) {}
  std::unique_ptr<VoiceDecoder> new_decoder() override {
    class Watched final : public VoiceDecoder {
     public:
      Watched(std::unique_ptr<VoiceDecoder> inner, std::shared_ptr<std::atomic<bool>> entered)
          : inner_(std::move(inner)), entered_(std::move(entered)) {}
      Pcm decode_word(std::uint64_t word, std::uint8_t phase, std::optional<std::uint8_t> cipher_mode,
                      std::optional<std::uint8_t> key_number, std::uint32_t corrected_errors) override {
        entered_->store(true);
        return inner_->decode_word(word, phase, cipher_mode, key_number, corrected_errors);
      }
      Pcm decode_lost(std::size_t count) override { return inner_->decode_lost(count); }

     private:
      std::unique_ptr<VoiceDecoder> inner_;
      std::shared_ptr<std::atomic<bool>> entered_;
    };
    return std::make_unique<Watched>(inner_->new_decoder(), entered_);
  }

 private:
  std::shared_ptr<VoiceDecoderFactory> inner_;
  std::shared_ptr<std::atomic<bool>> entered_;
};

// What one replay gave: the T102 channel's frames and events, its audio, how it ended.
struct Replayed {
  std::vector<std::string> frames;  // kind of every frame, in order
  std::vector<std::string> events;  // kind of every record event, in order
  std::size_t audio_samples = 0;
  bool ended = false;
  std::string error;  // a radio status in error, if any
  Clock::duration stop_time{};
};

class EngineGuests : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = new testing::ScopedEnv;
    env_->set("TZ", "Asia/Tokyo");
    dir_ = new testing::TempDir("zyr-engine-guest");
    sc::Scenario s;
    s.center_hz = kCenter;
    s.duration_s = 3.5;
    s.seed = 30;
    sc::ChannelPlan ch;
    ch.id = "t102";
    ch.name = "T102";
    ch.group = "g";
    ch.air = sc::Air::T102;
    ch.freq_hz = kChannel;
    ch.seed = 31;
    ch.calls = {sc::Call{1.0, 1.6, 7, 9, 0, 24}};
    s.channels = {ch};
    recording_ = *dir_ / "call.cu8";
    auto truth = sc::write_recording(s, recording_);
    ASSERT_TRUE(truth) << truth.error();
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    delete env_;
    env_ = nullptr;
  }

  // The engine replays the recording as fast as it can, with `factory` as its voice decoder,
  // to its end or, when `stop_when` is given, until it is raised; then stop_all.
  Replayed replay(std::shared_ptr<VoiceDecoderFactory> factory,
                  std::shared_ptr<std::atomic<bool>> stop_when = nullptr) {
    auto [bus, first] = make_event_bus();
    EventReceiver events = bus.subscribe();
    { auto unused = std::move(first); }
    EngineHooks hooks;
    hooks.open_source = [](const RadioConfig&) -> std::expected<std::unique_ptr<sdr::IqSource>, std::string> {
      return std::unexpected(std::string("replays only"));
    };
    hooks.decode_main = make_decode_thread_main();
    Preset preset;
    preset.id = "p";
    preset.label = "試験";
    preset.center_hz = kCenter;
    Channel c;
    c.id = "t102";
    c.name = "T102";
    c.freq_hz = kChannel;
    c.standard = ChannelStandard::T102S;
    c.kind = ChannelKind::Voice;
    c.group = "g";
    preset.channels = {c};
    Engine engine(bus, std::move(hooks), std::make_shared<const std::vector<Preset>>(std::vector<Preset>{preset}));
    engine.shares().voice_decoder->set(std::move(factory));

    AppConfig config = AppConfig::default_config();
    config.output.dir = (*dir_ / "out").string();
    RadioConfig r;
    r.id = "r1";
    r.label = "試験";
    r.device = DeviceSelector{DeviceSelector::Cu8{recording_.string()}};
    r.center_hz = kCenter;
    r.sample_rate = sc::kSampleRate;
    r.gain = GainConfig{GainConfig::None{}};
    r.preset = "p";
    r.monitored = {"t102"};
    config.radios = {r};
    auto applied = engine.apply_config(config);
    EXPECT_TRUE(applied);
    EXPECT_TRUE(engine.cu8_control("r1", Cu8Command{Cu8Command::Speed{0.0f}}));

    Replayed run;
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (!run.ended && !(stop_when && stop_when->load())) {
      if (Clock::now() > deadline) break;
      auto got = events.recv_until(std::min(deadline, Clock::now() + std::chrono::milliseconds(20)));
      if (!got) continue;
      if (const auto* f = std::get_if<FrameEvent>(&got->value); f && f->channel_id == "t102") {
        run.frames.push_back(f->rec.kind);
      }
      if (const auto* e = std::get_if<RecordEvent>(&got->value); e && e->channel_id == "t102") {
        run.events.push_back(e->rec.kind);
      }
      if (const auto* a = std::get_if<AudioEvent>(&got->value); a && a->channel_id == "t102") {
        run.audio_samples += a->pcm.size();
      }
      if (const auto* s = std::get_if<RadioStatus>(&got->value)) {
        if (s->state.is_error()) run.error = s->state.message();
        run.ended = s->playback && s->playback->ended;
      }
    }
    const auto stopping = Clock::now();
    engine.stop_all();  // returns: every guest call it waits for ends at its bound
    run.stop_time = Clock::now() - stopping;
    for (const auto& item : engine.radio_states()) EXPECT_TRUE(item.state.is_idle()) << item.id;
    return run;
  }

  static std::shared_ptr<VoiceDecoderFactory> factory_of(std::string_view guest, GuestBounds bounds = {}) {
    auto c = VoiceComponent::compile(voice_test::guest(guest), bounds);
    EXPECT_TRUE(c) << c.error().text();
    return std::make_shared<ComponentFactory>(*c);
  }

  static testing::ScopedEnv* env_;
  static testing::TempDir* dir_;
  static std::filesystem::path recording_;
};
testing::ScopedEnv* EngineGuests::env_ = nullptr;
testing::TempDir* EngineGuests::dir_ = nullptr;
std::filesystem::path EngineGuests::recording_;

TEST_F(EngineGuests, ACallOverItsBoundEndsAndTheChannelGoesOn) {
  const Replayed sound = replay(factory_of("voice"));
  ASSERT_TRUE(sound.ended);
  ASSERT_TRUE(sound.error.empty()) << sound.error;
  ASSERT_GT(std::count(sound.frames.begin(), sound.frames.end(), "voice"), 10);
  ASSERT_GT(sound.audio_samples, 0u);

  const struct {
    const char* guest;
    std::string_view warning;  // how the log line starts; empty: nothing is logged
    bool audio;                // whether the call still has its audio
  } cases[] = {
      {"spin_new", kGuestUnusable, false},  {"spin_lost", kGuestStopped, false}, {"spin_word", kGuestStopped, false},
      {"spin_ptr", kGuestStopped, false},    {"word_grow", kGuestStopped, false}, {"spin_free", {}, true},
  };
  // A budget below the component's keeps six replays quick (under sanitizers too); the
  // component's own ends the call of the next test.
  const GuestBounds bounds{.instructions_per_call = 20'000'000};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.guest);
    log::CaptureScope logs;
    const Replayed bad = replay(factory_of(c.guest, bounds));
    EXPECT_TRUE(bad.ended);
    EXPECT_TRUE(bad.error.empty()) << bad.error;
    EXPECT_EQ(bad.frames, sound.frames);
    EXPECT_EQ(bad.events, sound.events);
    EXPECT_EQ(bad.audio_samples, c.audio ? sound.audio_samples : 0u);
    if (!c.warning.empty()) {
      EXPECT_EQ(logs.sink().count_containing(std::string(c.warning)), 1u);  // once for the one call
    }
  }
}

TEST_F(EngineGuests, StopAllReturnsWhileTheGuestIsBeingCalled) {
  // How long the guest takes, here and now, to spin through a tenth of the component's bound:
  // a sanitizer build on a busy machine makes one call at the full bound last a minute or more.
  const auto tenth = [] {
    auto decoder =
        factory_of("spin_word", GuestBounds{.instructions_per_call = COMPONENT_CALL_INSTRUCTIONS / 10})->new_decoder();
    const auto start = Clock::now();
    EXPECT_TRUE(decoder->decode_word(0, 0, std::nullopt, std::nullopt, 0).empty());
    return Clock::now() - start;
  }();

  log::CaptureScope logs;
  auto entered = std::make_shared<std::atomic<bool>>(false);
  const Replayed run = replay(std::make_shared<WatchedFactory>(factory_of("spin_word"), entered), entered);
  EXPECT_TRUE(entered->load());
  EXPECT_FALSE(run.ended);
  EXPECT_TRUE(run.error.empty()) << run.error;
  // The guest call that stop_all waited for ended at the component's bound.
  EXPECT_EQ(logs.sink().count_containing(std::string(kGuestStopped)), 1u);
  // The rest of one call at the full bound (ten tenths) and the radio's stop, with room for
  // the machine's load to change; a stop that waits on anything more is taken for a hang.
  EXPECT_LT(run.stop_time, 30 * tenth + std::chrono::seconds(10));
}

}  // namespace
}  // namespace zyr::engine
