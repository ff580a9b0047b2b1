// The voice chain measured on generated tones and noise: peak limiting, the gain control
// settling, gating and reacting, filter corners, caller gains, delay, and which parameter
// changes keep or clear the stages' state.

#include "zyr-audio-dsp/chain.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <optional>
#include <random>
#include <vector>

#include "support/limits.hpp"

namespace zyr::audio_dsp {
namespace {

using Pcm = std::vector<std::int16_t>;
using test::kInf;
using test::kNan;

// A sine of the given RMS level in dBFS (0 dBFS = full-scale square).
Pcm tone(std::size_t n, double hz, double rms_dbfs, std::size_t start = 0) {
  const double amp = std::pow(10.0, rms_dbfs / 20.0) * std::numbers::sqrt2 * 32768.0;
  Pcm v(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(start + i) / 8000.0;
    v[i] = static_cast<std::int16_t>(std::lround(amp * std::sin(2.0 * std::numbers::pi * hz * t)));
  }
  return v;
}

double rms_db(const Pcm& v, std::size_t from, std::size_t to) {
  double p = 0.0;
  for (std::size_t i = from; i < to; ++i) p += (v[i] / 32768.0) * (v[i] / 32768.0);
  return 10.0 * std::log10(std::max(p / static_cast<double>(to - from), 1e-12));
}

Pcm concat(Pcm a, const Pcm& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Settings that leave only the stages a test looks at: no gain control, no filters.
Params plain() {
  Params p;
  p.auto_ = false;
  p.agc_enabled = false;
  p.low_cut_hz = 0;
  p.high_cut_hz = 4000;
  return p;
}

TEST(VoiceChainTest, NewChainStartsFromTheDefaults) {
  VoiceChain ch(Params{});
  EXPECT_TRUE(ch.high_pass().present);
  EXPECT_FALSE(ch.low_pass().present);
  EXPECT_FALSE(ch.presence().present);
  EXPECT_EQ(ch.denoiser().gain_floor(), 1.0f);
  EXPECT_EQ(ch.compression_amount(), 0.0f);
  EXPECT_EQ(ch.current_gain_db(), 12.0f);
  EXPECT_EQ(ch.applied_params(), Params{});
  EXPECT_EQ(ch.input_db(), -120.0f);
  EXPECT_EQ(ch.gain_db(), 12.0f);
  EXPECT_EQ(ch.output_db(), -120.0f);

  // Levels change only when a block of 160 samples completes, whatever the call sizes.
  // The signal reaches the level meters 256 samples late: the first block is silent.
  const Pcm in = tone(800, 1000, -30);
  ch.process(std::span(in).first(160));
  EXPECT_EQ(ch.input_db(), -120.0f);
  ch.process(std::span(in).subspan(160, 320));
  const float level = ch.input_db();
  EXPECT_GT(level, -40.0f);
  EXPECT_EQ(ch.process(std::span(in).subspan(480, 100)).size(), 100u);
  EXPECT_EQ(ch.process(std::span(in).subspan(580, 59)).size(), 59u);
  EXPECT_EQ(ch.input_db(), level);
  ch.process(std::span(in).subspan(639, 1));
  EXPECT_NE(ch.input_db(), level);
}

TEST(VoiceChainTest, FullScaleSquareWithFixedGainPeaksAtTheCeiling) {
  for (float fixed : {0.0f, 6.0f, 24.0f}) {
    Params p;
    p.fixed_gain_db = fixed;
    VoiceChain ch(p);
    Pcm in(16000);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = (i / 10) % 2 ? 32767 : -32768;
    const Pcm out = ch.process(in);
    int peak = 0;
    for (std::int16_t s : out) peak = std::max(peak, std::abs(static_cast<int>(s)));
    EXPECT_EQ(peak, 29204) << fixed;
  }
}

TEST(VoiceChainTest, LoudNoiseNeverExceedsTheCeiling) {
  Params p;
  p.fixed_gain_db = 24;
  p.compression = 100;
  p.presence_db = 9;
  VoiceChain ch(p);
  std::mt19937_64 rng(8);
  std::uniform_int_distribution<int> d(-32768, 32767);
  Pcm in(40000);
  for (auto& s : in) s = static_cast<std::int16_t>(d(rng));
  for (std::int16_t s : ch.process(in)) ASSERT_LE(std::abs(static_cast<int>(s)), 29204);
}

struct SettleRow {
  bool automatic;
  Speed speed;
  float target;
  double tone_dbfs;
};

TEST(VoiceChainTest, QuietToneSettlesAtTheTarget) {
  const SettleRow rows[] = {
      {true, Speed::Normal, -20, -40},
      {false, Speed::Fast, -25, -38},
      {false, Speed::Slow, -12, -30},
      {true, Speed::Normal, -20, -28},
  };
  for (const SettleRow& r : rows) {
    Params p;
    p.auto_ = r.automatic;
    p.speed = r.speed;
    p.target_dbfs = r.target;
    VoiceChain ch(p);
    const Pcm out = ch.process(tone(8000 * 20, 1000, r.tone_dbfs));
    const double want = r.automatic ? -20.0 : r.target;
    EXPECT_NEAR(rms_db(out, out.size() - 8000, out.size()), want, 0.25) << r.tone_dbfs;
    EXPECT_NEAR(ch.output_db(), want, 0.25) << r.tone_dbfs;
    EXPECT_NEAR(ch.input_db(), r.tone_dbfs, 0.1);
    // The first block only holds the denoiser's initial silence.
    EXPECT_EQ(ch.speech_blocks(), 999u);
  }
}

TEST(VoiceChainTest, GateHoldsTheGain) {
  VoiceChain ch(Params{});
  // Below the −55 dBFS gate: no speech, the starting gain stays.
  ch.process(tone(8000 * 3, 1000, -62));
  EXPECT_EQ(ch.speech_blocks(), 0u);
  EXPECT_EQ(ch.current_gain_db(), 12.0f);
  EXPECT_EQ(ch.gain_db(), 12.0f);
  EXPECT_NEAR(ch.input_db(), -62.0, 0.2);

  // Speech moves it; the pause after it does not.
  ch.process(tone(8000, 1000, -30));
  EXPECT_LT(ch.current_gain_db(), 12.0f);
  ch.process(Pcm(800, 0));
  const float after_speech = ch.current_gain_db();
  const std::uint32_t blocks = ch.speech_blocks();
  EXPECT_EQ(blocks, 51u);
  ch.process(Pcm(8000 * 2, 0));
  ch.process(tone(8000, 700, -60));
  EXPECT_EQ(ch.current_gain_db(), after_speech);
  EXPECT_EQ(ch.speech_blocks(), blocks);
  EXPECT_LE(ch.input_db(), -55.0f);
}

// After the first 20 speech blocks a caller that turns loud is pulled down within a few
// blocks, while one that turns quiet is raised only slowly.
TEST(VoiceChainTest, GainFallsFastAndRisesSlowly) {
  VoiceChain loud(Params{});
  loud.process(tone(8000 * 5, 1000, -40));
  EXPECT_NEAR(loud.current_gain_db(), 20.0, 0.5);
  const Pcm jump = loud.process(tone(8000 / 2, 1000, -20, 8000 * 5));
  EXPECT_LT(rms_db(jump, jump.size() - 800, jump.size()), -13.0);
  EXPECT_LT(loud.current_gain_db(), 7.0f);

  VoiceChain quiet(Params{});
  quiet.process(tone(8000 * 5, 1000, -30));
  const float before = quiet.current_gain_db();
  quiet.process(tone(8000, 1000, -40, 8000 * 5));
  // 3-s time constant: about 28 % of the 10 dB in one second.
  EXPECT_NEAR(quiet.current_gain_db() - before, 2.8, 0.6);
}

struct CornerRow {
  float low_cut;
  float high_cut;
  float presence;
  double hz;
  double want_db;
};

TEST(VoiceChainTest, FilterCornersAndPresencePeak) {
  const CornerRow rows[] = {
      {100, 4000, 0, 100, -3.0103}, {200, 4000, 0, 200, -3.0103}, {350, 4000, 0, 350, -3.0103},
      {500, 4000, 0, 500, -3.0103}, {0, 2000, 0, 2000, -3.0103},  {0, 3000, 0, 3000, -3.0103},
      {0, 3800, 0, 3800, -3.0103},  {0, 4000, 6, 2500, 6.0},      {0, 4000, 9, 2500, 9.0},
      {200, 4000, 0, 1000, 0.0},
  };
  for (const CornerRow& r : rows) {
    Params p = plain();
    p.low_cut_hz = r.low_cut;
    p.high_cut_hz = r.high_cut;
    p.presence_db = r.presence;
    VoiceChain ch(p);
    const Pcm in = tone(8000 * 3, r.hz, -20);
    const Pcm out = ch.process(in);
    const double gain = rms_db(out, 8000 + 256, 8000 * 3) - rms_db(in, 8000, 8000 * 3 - 256);
    EXPECT_NEAR(gain, r.want_db, 0.1)
        << r.low_cut << " " << r.high_cut << " " << r.presence << " at " << r.hz;
  }
}

TEST(VoiceChainTest, OutputLagsInputBy256Samples) {
  for (std::size_t at : {0u, 77u, 160u, 1000u}) {
    VoiceChain ch(plain());
    Pcm in(2000, 0);
    in[at] = 12000;
    const Pcm out = ch.process(in);
    const auto peak =
        std::max_element(out.begin(), out.end(), [](auto a, auto b) { return std::abs(a) < std::abs(b); });
    EXPECT_EQ(peak - out.begin(), static_cast<long>(at + VoiceChain::kDelay));
    EXPECT_EQ(*peak, 12000);
  }
}

TEST(VoiceChainTest, LimiterActsOnTheLoudSampleAndRecoversIn100Ms) {
  Params p = plain();
  p.fixed_gain_db = 24;
  VoiceChain ch(p);
  Pcm in(256 + 1 + 800, 0);
  in[0] = 32767;
  const Pcm out = ch.process(in);
  EXPECT_EQ(out[256], 29204);
  const float x0 = (32767.0f / 32768.0f) * std::pow(10.0f, 24.0f / 20.0f);
  const double g0 = 0.8912353515625 / x0;
  const double want = 1.0 - (1.0 - g0) * std::pow(1.0 - 0.0012491941, 800);
  EXPECT_NEAR(ch.limiter_gain(), want, 2e-4);
}

struct CallerRow {
  bool agc;
  float max_boost;
  std::optional<float> gain;
  float want;
};

TEST(VoiceChainTest, CallerGainIsClampedToTheGainRange) {
  const CallerRow rows[] = {
      {true, 24, 30.0f, 24}, {true, 24, std::nullopt, 12}, {true, 24, kNan, 12},   {true, 24, kInf, 12},
      {true, 24, -kInf, 12}, {true, 24, -20.0f, -12},      {true, 24, 7.5f, 7.5f}, {true, 6, std::nullopt, 6},
      {true, 0, 3.0f, 0},    {true, 36, 30.0f, 30},
  };
  for (const CallerRow& r : rows) {
    Params p;
    p.auto_ = false;
    p.agc_enabled = r.agc;
    p.max_boost_db = r.max_boost;
    VoiceChain ch(p);
    ch.process(tone(8000, 1000, -30));
    ASSERT_GT(ch.speech_blocks(), 0u);
    ch.set_caller_gain(r.gain);
    EXPECT_EQ(ch.current_gain_db(), r.want) << r.max_boost << " " << r.gain.value_or(-999);
    EXPECT_EQ(ch.gain_db(), r.want);
    EXPECT_EQ(ch.speech_blocks(), 0u);
  }
  // A new chain starts as with no learned gain.
  Params low;
  low.auto_ = false;
  low.max_boost_db = 4;
  EXPECT_EQ(VoiceChain(low).current_gain_db(), 4.0f);
}

TEST(VoiceChainTest, WithoutGainControlTheCallerGainDoesNothing) {
  Params p;
  p.auto_ = false;
  p.agc_enabled = false;
  VoiceChain a(p);
  VoiceChain b(p);
  a.set_caller_gain(20.0f);
  b.set_caller_gain(-10.0f);
  const Pcm in = tone(8000, 440, -25);
  EXPECT_EQ(a.process(in), b.process(in));
  EXPECT_EQ(a.gain_db(), 0.0f);
  // With auto on the record's switch is ignored: the gain control runs.
  p.auto_ = true;
  VoiceChain c(p);
  EXPECT_EQ(c.gain_db(), 12.0f);
  c.process(tone(8000, 1000, -40));
  EXPECT_GT(c.current_gain_db(), 12.0f);
}

TEST(VoiceChainTest, CornerChangeKeepsFilterStateAndOffClearsIt) {
  VoiceChain ch(Params{});
  ch.process(tone(1000, 300, -10));
  const Biquad before = ch.high_pass();
  ASSERT_NE(before.z1, 0.0);

  Params p;
  p.low_cut_hz = 300;
  ch.apply_params(p, false);
  EXPECT_TRUE(ch.high_pass().present);
  EXPECT_EQ(ch.high_pass().z1, before.z1);
  EXPECT_EQ(ch.high_pass().z2, before.z2);
  EXPECT_NE(ch.high_pass().b0, before.b0);

  p.low_cut_hz = 0;
  ch.apply_params(p, false);
  EXPECT_FALSE(ch.high_pass().present);
  EXPECT_EQ(ch.high_pass().z1, 0.0);
  EXPECT_EQ(ch.high_pass().z2, 0.0);

  p.low_cut_hz = 150;
  ch.apply_params(p, false);
  EXPECT_TRUE(ch.high_pass().present);
  EXPECT_EQ(ch.high_pass().z1, 0.0);

  // The low-pass and presence filters follow the same rule.
  p.high_cut_hz = 3000;
  p.presence_db = 3;
  ch.apply_params(p, false);
  ch.process(tone(500, 2500, -10));
  const Biquad lp = ch.low_pass();
  p.high_cut_hz = 2500;
  ch.apply_params(p, false);
  EXPECT_EQ(ch.low_pass().z1, lp.z1);
  p.presence_db = 0;
  ch.apply_params(p, false);
  EXPECT_FALSE(ch.presence().present);
  EXPECT_EQ(ch.presence().z1, 0.0);
}

TEST(VoiceChainTest, CompressionChangeKeepsReductionAndZeroClearsIt) {
  Params p;
  p.compression = 50;
  VoiceChain ch(p);
  EXPECT_FLOAT_EQ(ch.compression_amount(), 0.6f);
  ch.process(tone(4000, 800, -6));
  const float reduction = ch.gain_reduction_db();
  ASSERT_GT(reduction, 1.0f);

  p.compression = 60;
  ch.apply_params(p, false);
  EXPECT_EQ(ch.gain_reduction_db(), reduction);
  EXPECT_FLOAT_EQ(ch.compression_amount(), 1.0f - 1.0f / 2.8f);

  p.compression = 0;
  ch.apply_params(p, false);
  EXPECT_EQ(ch.compression_amount(), 0.0f);
  EXPECT_EQ(ch.gain_reduction_db(), 0.0f);
}

TEST(VoiceChainTest, ReapplyingTheSameRecordChangesNothing) {
  Params p;
  p.noise_reduction = 40;
  VoiceChain ch(p);
  ch.process(tone(3000, 1000, -30));
  const float gain = ch.current_gain_db();
  const Biquad hp = ch.high_pass();
  ch.apply_params(p, false);
  EXPECT_EQ(ch.current_gain_db(), gain);
  EXPECT_EQ(ch.high_pass().z1, hp.z1);

  // Gain-control settings change without resetting the gain; a changed record is stored
  // even when auto makes the change inert.
  p.target_dbfs = -15;
  ch.apply_params(p, false);
  EXPECT_EQ(ch.applied_params().target_dbfs, -15.0f);
  EXPECT_EQ(ch.current_gain_db(), gain);
  p.noise_reduction = 100;
  ch.apply_params(p, false);
  EXPECT_NEAR(ch.denoiser().gain_floor(), 0.17782794f, 1e-7f);
}

TEST(VoiceChainTest, AChainCarriesOverBetweenCalls) {
  // The recorder flushes with 256 zeros at a call's end and starts the next with a caller gain:
  // the flush delivers the last real samples and the new call starts at the given gain.
  VoiceChain ch(plain());
  const Pcm call = tone(800, 1000, -20);
  Pcm out = ch.process(call);
  const Pcm tail = ch.process(Pcm(VoiceChain::kDelay, 0));
  out = concat(out, tail);
  ASSERT_EQ(out.size(), call.size() + VoiceChain::kDelay);
  for (std::size_t i = 0; i < call.size(); ++i) ASSERT_NEAR(out[i + VoiceChain::kDelay], call[i], 1) << i;
}

}  // namespace
}  // namespace zyr::audio_dsp
