// Radios that replay `.cu8` captures: opening with and without a sidecar, the replay clock,
// pacing at the chosen speed, no drops against a slow decoder, and the replay commands.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>
#include <thread>

#include "support/engine_fixture.hpp"

namespace zyr::engine {
namespace {

using namespace enginetest;
using namespace std::chrono_literals;

class Replay : public EngineFixture {
 protected:
  RadioConfig replay_radio(const std::filesystem::path& path) {
    RadioConfig r = radio("r1");
    r.device = DeviceSelector{DeviceSelector::Cu8{path.string()}};
    r.gain = GainConfig{GainConfig::None{}};
    return r;
  }
  static std::string sidecar(double rate, std::string_view stamp = {}) {
    std::string s = fmt::format(R"({{"sample_rate":{},"center_hz":154000000)", rate);
    if (!stamp.empty()) s += fmt::format(R"(,"started_utc":"{}","preroll_samples":0)", stamp);
    return s + "}";
  }
  // Applies a one-radio replay configuration and returns its decode probe.
  std::shared_ptr<DecodeProbe> start(const RadioConfig& r) {
    EXPECT_TRUE(engine().apply_config(config({r})).has_value());
    return decoder("r1");
  }
  std::optional<PlaybackStatus> last_playback() {
    const auto st = events_.statuses("r1");
    return st.empty() ? std::nullopt : st.back().playback;
  }
};

TEST_F(Replay, WithoutSidecarUsesTheRadioSettingsAndHasNoClock) {
  const auto path = write_cu8(folder / "a.cu8", 1000);
  RadioConfig r = replay_radio(path);
  r.sample_rate = 48000;
  auto d = start(r);
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->wait_for([&] { return d->ends == 1; }));
  EXPECT_EQ(d->samples, 1000u);
  EXPECT_FALSE(d->had_replay_clock);
  EXPECT_EQ(d->capacity, 2u);
  EXPECT_TRUE(same_path(d->output.dir, (folder / "out" / "replay").string()));
  // A control command publishes the status at once.
  ASSERT_TRUE(engine().cu8_control("r1", Cu8Command{Cu8Command::Speed{1.0f}}).has_value());
  const auto pb = last_playback();
  ASSERT_TRUE(pb.has_value());
  EXPECT_TRUE(pb->ended);
  EXPECT_EQ(pb->total, 1000u);
  EXPECT_EQ(pb->sample_rate, 48000.0);
  EXPECT_FALSE(pb->started_utc.has_value());
  EXPECT_TRUE(pb->paused);  // held at the end until resumed or moved
}

TEST_F(Replay, UsableStampGivesAReplayClock) {
  const auto path = write_cu8(folder / "b.cu8", 2000, sidecar(256000.0, "20240501_020304500"));
  auto d = start(replay_radio(path));
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->wait_for([&] { return d->ends == 1; }));
  EXPECT_TRUE(d->had_replay_clock);
  ASSERT_TRUE(events_.wait_status("r1", [](const RadioStatus& s) { return s.playback.has_value(); }));
  const auto pb = last_playback();
  EXPECT_EQ(pb->started_utc, "2024-05-01T02:03:04.5Z");
  EXPECT_EQ(pb->sample_rate, 256000.0);
}

TEST_F(Replay, UnusableStampReplaysWithoutClock) {
  const auto path = write_cu8(folder / "c.cu8", 2000, sidecar(256000.0, "2024-05-01T02:03:04Z"));
  auto d = start(replay_radio(path));
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->wait_for([&] { return d->started; }));
  EXPECT_FALSE(d->had_replay_clock);
}

// The sidecar's rate decides every filter of the radio: only the engine's own rates are
// taken, anything else is the radio's start failure before a filter is designed.
TEST_F(Replay, OnlyTheEnginesRatesAreTakenFromTheSidecar) {
  const struct {
    double rate;
    const char* shown;
  } refused[] = {{1e308, "1e308"}, {2400001.0, "2400001"}, {2048000.5, "2048000.5"}, {2500000.0, "2500000"}};
  for (const auto& row : refused) {
    SCOPED_TRACE(row.shown);
    const auto path = write_cu8(folder / "r.cu8", 1000, sidecar(row.rate));
    ASSERT_TRUE(engine().apply_config(config({replay_radio(path)})).has_value());
    const std::string message =
        fmt::format("{} のサイドカーのサンプルレート {} は使えない（256k / 1.024M / 1.536M / 2.048M）", path.string(), row.shown);
    EXPECT_EQ(state_of("r1").message(), message);
    EXPECT_EQ(logs.sink().count_containing(fmt::format("r1: デバイスを開けなかった: {}", message)), 1u);
    EXPECT_TRUE(decoders["r1"].empty());  // no decode thread, so no filter design
    engine().stop_all();
    ASSERT_TRUE(engine().apply_config(config({})).has_value());
  }
  for (double rate : {256000.0, 1024000.0, 1536000.0, 2048000.0}) {
    SCOPED_TRACE(rate);
    const auto path = write_cu8(folder / "a.cu8", 1000, sidecar(rate));
    auto d = start(replay_radio(path));
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->wait_for([&] { return d->ends == 1; }));
    EXPECT_EQ(d->sample_rate, rate);
    ASSERT_TRUE(engine().apply_config(config({})).has_value());
    decoders.clear();
  }
}

TEST_F(Replay, AMissingFileIsAStartFailure) {
  auto r = replay_radio(folder / "missing.cu8");
  ASSERT_TRUE(engine().apply_config(config({r})).has_value());
  EXPECT_TRUE(state_of("r1").is_error());
  EXPECT_EQ(logs.sink().count_containing("r1: デバイスを開けなかった: "), 1u);
}

// A pacing clock whose time moves only by the reader's sleeps (each also slept for real, so
// the threads keep their order): a loaded machine that oversleeps cannot stretch the replay.
class SleepTimeClock final : public sdr::PaceClock {
 public:
  Clock::time_point now() override {
    std::lock_guard lock(mu_);
    return t_;
  }
  void sleep_for(Clock::duration d) override {
    std::this_thread::sleep_for(d);
    std::lock_guard lock(mu_);
    t_ += d;
    marks_.emplace_back(std::chrono::steady_clock::now(), t_);
  }
  // This clock's time at the steady instant `real`.
  Clock::time_point at(std::chrono::steady_clock::time_point real) {
    std::lock_guard lock(mu_);
    Clock::time_point t{};
    for (const auto& [when, value] : marks_) {
      if (when > real) break;
      t = value;
    }
    return t;
  }

 private:
  std::mutex mu_;
  Clock::time_point t_{};
  std::vector<std::pair<std::chrono::steady_clock::time_point, Clock::time_point>> marks_;
};

// About two seconds of samples (eight blocks of 262144 at 1024000 Hz), timed on the pacing
// clock from a resume at sample 0 to the end reaching the decoder.
class ReplayPacing : public Replay {
 protected:
  std::shared_ptr<SleepTimeClock> clock = std::make_shared<SleepTimeClock>();
  void SetUp() override {
    Replay::SetUp();
    pace_clock = clock;
  }

  double replay_seconds(float speed) {
    const auto path = write_cu8(folder / "p.cu8", 8 * 262144, sidecar(1024000.0));
    auto d = start(replay_radio(path));
    EXPECT_TRUE(d);
    // Hold the replay after its first block, move it back to the start and set the speed.
    EXPECT_TRUE(engine().cu8_control("r1", Cu8Command{Cu8Command::Pause{}}).has_value());
    // The first block was due a quarter second after the start (unless the pause came first).
    d->wait_for([&] { return d->blocks == 1; }, 1000ms);
    EXPECT_TRUE(engine().cu8_control("r1", Cu8Command{Cu8Command::Seek{0}}).has_value());
    EXPECT_TRUE(engine().cu8_control("r1", Cu8Command{Cu8Command::Speed{speed}}).has_value());
    const auto t0 = clock->now();
    EXPECT_TRUE(engine().cu8_control("r1", Cu8Command{Cu8Command::Resume{}}).has_value());
    EXPECT_TRUE(d->wait_for([&] { return d->ends == 1; }, 10000ms));
    std::lock_guard lock(d->mu);
    EXPECT_EQ(d->seeks, (std::vector<std::uint64_t>{0}));
    // Counted from the seek: on a loaded machine a block read before the pause can still be on
    // its way when the test looks.
    EXPECT_EQ(d->blocks_at_seek.size(), 1u);
    const std::size_t early = d->blocks_at_seek.empty() ? 0 : d->blocks_at_seek[0];
    EXPECT_EQ(d->blocks, early + 8);
    EXPECT_EQ(d->samples, d->blocks * 262144u);
    return std::chrono::duration<double>(clock->at(d->end_times.at(0)) - t0).count();
  }
};

// 2.048 s of samples: never sooner, and later only by the pause polls while the end travels.
TEST_F(ReplayPacing, RealTime) {
  const double s = replay_seconds(1.0f);
  EXPECT_GE(s, 2.048);
  EXPECT_LT(s, 3.5);
}

TEST_F(ReplayPacing, FourTimesRealTime) {
  const double s = replay_seconds(4.0f);
  EXPECT_GE(s, 0.512);
  EXPECT_LT(s, 1.5);
}

TEST_F(Replay, SpeedsOutsideTheListAreRefused) {
  const auto path = write_cu8(folder / "v.cu8", 262144, sidecar(2048000.0));
  auto d = start(replay_radio(path));
  ASSERT_TRUE(d);
  auto control = engine().entry("r1")->worker->replay_control();
  ASSERT_TRUE(control);
  EXPECT_EQ(engine().cu8_control("r1", Cu8Command{Cu8Command::Speed{3.0f}}).error(),
            "再生速度 3 には対応していない（0.5 / 1 / 2 / 4 倍か最速）");
  EXPECT_EQ(engine().cu8_control("r1", Cu8Command{Cu8Command::Speed{1.5f}}).error(),
            "再生速度 1.5 には対応していない（0.5 / 1 / 2 / 4 倍か最速）");
  EXPECT_FALSE(engine().cu8_control("r1", Cu8Command{Cu8Command::Speed{std::nanf("")}}).has_value());
  EXPECT_EQ(control->with([](sdr::ReplayState& s) { return s.speed; }), 1.0f);
  for (float ok : {0.0f, 0.5f, 2.0f, 4.0f, 1.0f}) {
    EXPECT_TRUE(engine().cu8_control("r1", Cu8Command{Cu8Command::Speed{ok}}).has_value()) << ok;
    EXPECT_EQ(control->with([](sdr::ReplayState& s) { return s.speed; }), ok);
  }
}

TEST_F(Replay, SeekPauseAndResume) {
  // Two blocks of about a second each: the pause lands long before the first is due, however
  // busy the machine.
  const auto path = write_cu8(folder / "s.cu8", 262144 * 2, sidecar(256000.0));
  auto d = start(replay_radio(path));
  ASSERT_TRUE(d);
  auto control = engine().entry("r1")->worker->replay_control();
  ASSERT_TRUE(control);

  ASSERT_TRUE(engine().cu8_control("r1", Cu8Command{Cu8Command::Pause{}}).has_value());
  std::this_thread::sleep_for(250ms);

  // A seek past the end stops at the end and clears `ended`; the status goes out at once.
  const std::size_t before = events_.statuses("r1").size();
  ASSERT_TRUE(engine().cu8_control("r1", Cu8Command{Cu8Command::Seek{10'000'000}}).has_value());
  control->with([](sdr::ReplayState& s) {
    EXPECT_EQ(s.position, 524288u);
    EXPECT_FALSE(s.ended);
    EXPECT_TRUE(s.paused);
  });
  const auto st = events_.statuses("r1");
  ASSERT_GT(st.size(), before);
  EXPECT_EQ(st.back().playback->pos, 524288u);
  EXPECT_TRUE(st.back().playback->paused);
  EXPECT_FALSE(st.back().playback->ended);

  // Resuming finds the end at once; resuming after the end starts again at sample 0.
  ASSERT_TRUE(engine().cu8_control("r1", Cu8Command{Cu8Command::Resume{}}).has_value());
  ASSERT_TRUE(d->wait_for([&] { return d->ends == 1; }));
  EXPECT_TRUE(control->with([](sdr::ReplayState& s) { return s.ended && s.paused; }));
  // The replay from the start runs as fast as it can: its pacing is not what is tried here.
  ASSERT_TRUE(engine().cu8_control("r1", Cu8Command{Cu8Command::Speed{0.0f}}).has_value());
  ASSERT_TRUE(engine().cu8_control("r1", Cu8Command{Cu8Command::Resume{}}).has_value());
  ASSERT_TRUE(d->wait_for([&] { return d->ends == 2; }));
  std::lock_guard lock(d->mu);
  EXPECT_EQ(d->seeks, (std::vector<std::uint64_t>{524288, 0}));
  ASSERT_EQ(d->blocks_at_seek.size(), 2u);
  // The pause held the replay: at most the block already read when it came went through. (It is
  // counted at the seek, not at once: that block is still handed over at its due time.)
  EXPECT_LE(d->blocks_at_seek[0], 1u);
  EXPECT_EQ(d->blocks, d->blocks_at_seek[1] + 2);  // the whole file once more after the restart
}

TEST_F(Replay, AGainChangeIsRefusedAndTheReplayGoesOn) {
  const auto path = write_cu8(folder / "g.cu8", 262144 * 4, sidecar(2048000.0));
  auto d = start(replay_radio(path));
  ASSERT_TRUE(d);
  engine().apply_patch("r1", RadioPatch{std::nullopt, GainConfig{GainConfig::RtlSdr{}}});
  ASSERT_TRUE(d->wait_for([&] { return d->blocks >= 1; }));
  for (int i = 0; i < 500 && logs.sink().count("r1: ゲイン変更に失敗: このソースはゲイン変更に対応していない") == 0; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(logs.sink().count("r1: ゲイン変更に失敗: このソースはゲイン変更に対応していない", kWorkerTarget), 1u);
  EXPECT_TRUE(state_of("r1").is_running());
}

}  // namespace
}  // namespace zyr::engine
