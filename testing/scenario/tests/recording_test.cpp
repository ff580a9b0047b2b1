// Generated recordings: the replay opens them with the right rate, centre and length; the bytes
// are deterministic; the level is a dongle's; every channel sits at its offset; the truth is
// self-consistent; impossible scenarios are refused.

#include "testing/scenario/recording.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <complex>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <numbers>

#include "zyr-sdr/cu8.hpp"

namespace zyr::testing::scenario {
namespace {

namespace fs = std::filesystem;

// Generates s with the given thread count, collecting what the sink receives. A failure is
// reported but the collected bytes are still returned, and truth is filled only on success.
std::vector<std::uint8_t> bytes_of(const Scenario& s, unsigned threads, GroundTruth* truth = nullptr) {
  std::vector<std::uint8_t> bytes;
  auto t = generate(
      s,
      [&](std::span<const std::uint8_t> b) -> std::expected<void, std::string> {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return {};
      },
      threads);
  EXPECT_TRUE(t) << (t ? "" : t.error());
  if (t && truth) *truth = *t;
  return bytes;
}

// The short scenario's bytes, made once for the whole suite.
class ShortRecording : public ::testing::Test {
 protected:
  // Made with thread count 0; the determinism test compares against 1 and 3 threads.
  static void SetUpTestSuite() { bytes_ = new std::vector<std::uint8_t>(bytes_of(short_scenario(), 0, &truth_)); }
  static void TearDownTestSuite() {
    delete bytes_;
    bytes_ = nullptr;
  }
  static std::complex<double> sample(std::size_t i) {
    // Sample i is bytes 2i and 2i+1, mapped around 127.5 onto about -1..+1.
    return {((*bytes_)[2 * i] - 127.5) / 127.5, ((*bytes_)[2 * i + 1] - 127.5) / 127.5};
  }
  // Mean power around `offset_hz` over samples [from, from + n): mixed down and weighed by a
  // 128-sample Hann window (a 16 kHz wide look whose side lobes ignore the neighbours).
  static double band_power(double offset_hz, std::size_t from, std::size_t n) {
    constexpr std::size_t kLook = 128;
    std::array<double, kLook> w{};
    double wsum = 0.0;
    for (std::size_t k = 0; k < kLook; ++k) {
      // Hann weights. Dividing by their sum later makes a steady tone at offset_hz report its own
      // power.
      w[k] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(k) / kLook);
      wsum += w[k];
    }
    // The phase step per sample that mixes offset_hz down to zero. The phase uses the absolute
    // index, but only the magnitude is kept.
    const double step = -2.0 * std::numbers::pi * offset_hz / kSampleRate;
    double power = 0.0;
    std::size_t looks = 0;
    // Only whole 128-sample looks inside [from, from + n) are used; a shorter tail is ignored.
    for (std::size_t i = from; i + kLook <= from + n; i += kLook) {
      std::complex<double> acc(0, 0);
      for (std::size_t k = 0; k < kLook; ++k)
        acc += w[k] * sample(i + k) * std::polar(1.0, step * static_cast<double>(i + k));
      power += std::norm(acc / wsum);
      ++looks;
    }
    return power / static_cast<double>(looks);
  }

  static inline std::vector<std::uint8_t>* bytes_ = nullptr;
  static inline GroundTruth truth_;
};

TEST_F(ShortRecording, ReplayOpensItWithItsRateCentreAndLength) {
  // A per-process folder under the test temp dir keeps concurrent runs apart, and it is removed at
  // the end.
  const fs::path dir = fs::path(::testing::TempDir()) / ("zyr-scenario-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path cu8 = dir / "short.cu8";
  // Written with two threads; the first sample read back must equal the suite's first bytes.
  const auto written = write_recording(short_scenario(), cu8, 2);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->samples, 4u * kSampleRate);
  // Two bytes per complex sample.
  EXPECT_EQ(fs::file_size(cu8), 2 * written->samples);
  // The sidecar sits next to the recording with .json appended.
  EXPECT_EQ(sidecar_path(cu8), dir / "short.cu8.json");

  auto source = sdr::Cu8Source::open(cu8);
  ASSERT_TRUE(source) << source.error().message;
  EXPECT_EQ((*source)->sample_rate(), 2048000.0);
  EXPECT_EQ((*source)->center_hz(), 351000000.0);
  EXPECT_EQ((*source)->length_samples(), written->samples);
  EXPECT_EQ((*source)->started_utc(), "20250601_000000000");
  EXPECT_EQ((*source)->preroll_samples(), 0u);

  sdr::SampleBlock block;
  std::uint64_t read = 0;
  for (;;) {
    auto n = (*source)->read_block(block);
    ASSERT_TRUE(n) << n.error().message;
    if (*n == 0) break;
    // Only the first block's first sample is compared.
    if (read == 0) {
      EXPECT_EQ(block[0], sdr::Sample(((*bytes_)[0] - 127.5f) / 127.5f, ((*bytes_)[1] - 127.5f) / 127.5f));
    }
    read += *n;
  }
  EXPECT_EQ(read, written->samples);
  fs::remove_all(dir);
}

TEST(Scenario, SidecarText) {
  // Sample count 8192000 is 4 s at 2048000 per second.
  EXPECT_EQ(sidecar_json(short_scenario(), 8192000),
            "{\n"
            "  \"center_hz\": 351000000.0,\n"
            "  \"sample_rate\": 2048000.0,\n"
            "  \"samples\": 8192000,\n"
            "  \"started_utc\": \"20250601_000000000\",\n"
            "  \"preroll_samples\": 0\n"
            "}");
}

TEST_F(ShortRecording, SameScenarioSameBytesWhateverTheThreads) {
  EXPECT_TRUE(bytes_of(short_scenario(), 1) == *bytes_);
  Scenario other = short_scenario();
  // A changed seed must change the bytes; the thread count alone must not.
  other.seed += 1;  // another noise draw
  EXPECT_FALSE(bytes_of(other, 3) == *bytes_);
}

TEST_F(ShortRecording, LevelIsAnEightBitDongles) {
  EXPECT_EQ(truth_.clipped, 0u);
  // Before anything keys up (0.2 s) only the receiver's noise and DC offset are there.
  double sum = 0, sum2 = 0;
  const std::size_t quiet = kSampleRate / 10;
  for (std::size_t i = 0; i < 2 * quiet; ++i) {
    sum += (*bytes_)[i];
    sum2 += double((*bytes_)[i]) * (*bytes_)[i];
  }
  const double mean = sum / (2 * quiet);
  const double rms = std::sqrt(sum2 / (2 * quiet) - mean * mean);
  EXPECT_NEAR(mean, 127.5 + short_scenario().dc_offset_lsb, 0.05);
  // Uniform rounding to whole steps adds a variance of 1/12, so the expected RMS is sqrt(6.25 +
  // 0.083) ≈ 2.517.
  EXPECT_NEAR(rms, std::sqrt(2.5 * 2.5 + 1.0 / 12.0), 0.1);  // noise plus rounding
  // With the channels on, values stay well inside the 8-bit range.
  const auto [lo, hi] = std::minmax_element(bytes_->begin(), bytes_->end());
  EXPECT_GT(*lo, 64);
  EXPECT_LT(*hi, 192);
}

TEST_F(ShortRecording, EveryChannelSitsAtItsOffsetAndLevel) {
  const Scenario s = short_scenario();
  // Reference power taken 600 kHz below centre from 1 s for 0.5 s, away from both short-scenario
  // channels at -300 kHz and +250 kHz.
  const double noise = band_power(-600'000, kSampleRate, kSampleRate / 2);  // nothing there
  for (const ChannelPlan& ch : s.channels) {
    const double offset = static_cast<double>(ch.freq_hz) - static_cast<double>(s.center_hz);
    // During the call both channels are on.
    const double on = band_power(offset, static_cast<std::size_t>(1.5 * kSampleRate), kSampleRate / 2);
    // The mirror at -offset must stay under three times the empty-band power.
    const double mirror = band_power(-offset, static_cast<std::size_t>(1.5 * kSampleRate), kSampleRate / 2);
    // dBFS to linear power: -24 dBFS is about 0.0040, and the measurement must land within 1.5 dB
    // of it.
    const double want = std::pow(10.0, ch.level_dbfs / 10.0);
    EXPECT_NEAR(10 * std::log10(on), 10 * std::log10(want), 1.5) << ch.id;
    EXPECT_LT(mirror, 3 * noise) << ch.id;
  }
}

TEST_F(ShortRecording, TruthDescribesWhatWasSent) {
  ASSERT_EQ(truth_.channels.size(), 2u);
  const TruthChannel& t61 = truth_.channels[0];
  EXPECT_EQ(t61.standard, "t61-n");
  EXPECT_EQ(t61.kind, "traffic");
  // 350.7 MHz minus the 351 MHz centre.
  EXPECT_EQ(t61.offset_hz, -300'000);
  ASSERT_EQ(t61.calls.size(), 1u);
  const TruthCall& a = t61.calls[0];
  EXPECT_NEAR(a.start_s, 1.2, 0.001);
  EXPECT_EQ(a.voice_frames, 40u);
  // 41 frames with one lost give 40 voice frames, and the call lasts 41 frames of 40 ms.
  EXPECT_EQ(a.frames, 41u);
  EXPECT_EQ(a.lost_frames, 1u);
  EXPECT_NEAR(a.end_s - a.start_s, 41 * 0.04, 1e-9);
  // start_sample = round(1.2 × 2048000) = 2457600.
  EXPECT_EQ(a.start_sample, static_cast<std::uint64_t>(std::llround(a.start_s * kSampleRate)));
  EXPECT_FALSE(a.cipher_mode);
  EXPECT_FALSE(a.key_known);
  // An idle burst of six words and three set-up words naming the parties.
  ASSERT_EQ(t61.controls.size(), 9u);
  EXPECT_EQ(t61.controls[8].raw_hex, "4103e907d20500000000000000");
  EXPECT_LT(t61.controls[8].t_s, a.start_s);

  const TruthChannel& t102 = truth_.channels[1];
  EXPECT_EQ(t102.standard, "t102-s");
  ASSERT_EQ(t102.calls.size(), 1u);
  const TruthCall& b = t102.calls[0];
  EXPECT_EQ(b.caller, 7u);
  EXPECT_EQ(b.destination, 9u);
  EXPECT_EQ(b.caller_name, "試験01");
  EXPECT_EQ(b.caller_tag, (std::array<std::uint8_t, 4>{0xde, 0xad, 0xbe, 0xef}));
  EXPECT_EQ(b.cipher_mode, 1u);
  EXPECT_EQ(b.key_number, 3u);
  EXPECT_EQ(b.key_known, false);
  // 1.6 s at 80 ms per frame gives 20 frames and, at four words each, 80 voice words.
  EXPECT_EQ(b.voice_frames, 20u);
  EXPECT_EQ(b.voice_words, 80u);
  EXPECT_NEAR(b.end_s - b.start_s, 20 * 0.08, 1e-9);
  ASSERT_EQ(t102.unit_names.size(), 1u);
  EXPECT_EQ(t102.unit_names[0].name, "試験01");

  // In the JSON form of the truth, a T61 call has a null cipher_mode and the tag is written as
  // lowercase hex.
  const nlohmann::json j = nlohmann::json::parse(truth_json(truth_));
  EXPECT_EQ(j["samples"], 4u * kSampleRate);
  EXPECT_EQ(j["channels"][1]["calls"][0]["caller_name"], "試験01");
  EXPECT_EQ(j["channels"][1]["calls"][0]["caller_tag"], "deadbeef");
  EXPECT_TRUE(j["channels"][0]["calls"][0]["cipher_mode"].is_null());
  EXPECT_EQ(j["channels"][0]["calls"][0]["voice_frames"], 40);
}

TEST(Scenario, DemonstrationTruthIsConsistent) {
  // Only the channels: the band itself is the end-to-end test's to make.
  const Scenario s = demo_scenario();
  std::size_t calls = 0;
  for (const ChannelPlan& plan : s.channels) {
    // Each channel is synthesized on its own; no band is mixed.
    auto ch = synthesize_channel(s, plan);
    ASSERT_TRUE(ch) << ch.error();
    const double offset = std::abs(static_cast<double>(plan.freq_hz) - static_cast<double>(s.center_hz));
    // Offsets stay at least 10 kHz from centre and at most 949 kHz out (1024 kHz half band less 75
    // kHz).
    EXPECT_GE(offset, 10'000.0) << plan.id;
    EXPECT_LE(offset, 0.5 * kSampleRate - 75'000.0) << plan.id;
    ASSERT_EQ(ch->truth.calls.size(), plan.calls.size());
    for (std::size_t i = 0; i < plan.calls.size(); ++i) {
      const TruthCall& c = ch->truth.calls[i];
      EXPECT_NEAR(c.start_s, plan.calls[i].start_s, 0.05) << plan.id;
      EXPECT_LT(c.end_s, s.duration_s - 2.5) << plan.id;  // every call times out before the end
      if (i > 0) {
        // Consecutive calls on a channel must be more than 2.5 s apart.
        EXPECT_GT(c.start_s - ch->truth.calls[i - 1].end_s, 2.5) << plan.id;
      }
      if (plan.air == Air::T102) {
        EXPECT_GE(*c.voice_words, 50u);  // long enough to be reported
        // A call carries a caller name exactly when its unit has one; every T102 caller in the
        // demo is among its units.
        EXPECT_EQ(c.caller_name.has_value(), find_unit(s, c.caller)->name.has_value());
      }
    }
    calls += plan.calls.size();
  }
  // 2 + 3 + 2 + 2 + 2 calls across the traffic and T102 channels; the control channel has none.
  EXPECT_EQ(calls, 11u);
}

TEST(Scenario, RefusesWhatTheAirCannotCarry) {
  Scenario s = short_scenario();
  // A copy of the T102 call one second later for 1 s, which overlaps the first (1.2 to 2.8 s) at
  // 2.2 s.
  s.channels[1].calls.push_back(s.channels[1].calls[0]);
  s.channels[1].calls.back().start_s += 1.0;
  s.channels[1].calls.back().duration_s = 1.0;
  EXPECT_EQ(synthesize_channel(s, s.channels[1]).error(), "t102: calls overlap at 2.2 s");

  s = short_scenario();
  // This name encodes to more than 8 Shift_JIS bytes.
  s.units[0].name = "とても長い名前";
  EXPECT_TRUE(synthesize_channel(s, s.channels[1]).error().starts_with("t102: unit 7: a name must be 6 to 8 bytes"));
  s.units[0].name = "a本部局";  // a character across the sixth byte
  EXPECT_TRUE(synthesize_channel(s, s.channels[1]).error().starts_with("t102: unit 7: a name must be"));

  s = short_scenario();
  // A 1.6 s call starting at 3.5 s runs past the 4 s recording.
  s.channels[1].calls[0].start_s = 3.5;
  EXPECT_EQ(synthesize_channel(s, s.channels[1]).error(), "t102: the call at 3.5 s does not fit the carrier");

  s = short_scenario();
  s.channels[0].calls.push_back(s.channels[0].calls[0]);
  // A second T61 call at 2.0 s overlaps the first, which runs from 1.2 s.
  s.channels[0].calls.back().start_s = 2.0;
  EXPECT_EQ(synthesize_channel(s, s.channels[0]).error(), "t61: transmissions overlap at 2 s");
  s.channels[0].calls.back().start_s = 3.5;
  EXPECT_EQ(synthesize_channel(s, s.channels[0]).error(), "t61: the transmission at 3.5 s does not fit the recording");

  const fs::path folder = fs::path(::testing::TempDir());
  // Writing to a folder path fails.
  EXPECT_FALSE(write_recording(short_scenario(), folder));
}

}  // namespace
}  // namespace zyr::testing::scenario
