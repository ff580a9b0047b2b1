// The mixer: queueing with its start delay and cap, the interpolation table, resampling, gain
// and pan, summing, the limiter and tracks that play out or are cleared.

#include "zyr-audio-out/mixer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace ao = zyr::audio_out;

namespace {

using Gains = std::map<std::string, ao::TrackMix, std::less<>>;

// Every mixer test uses the standard interpolation table.
ao::Mixer make_mixer() { return ao::Mixer(ao::ResamplerTable::standard()); }

// With ramp(3, 7, 3) the result is {7, 10, 13}. The `% 30000` keeps values inside int16 on either
// sign, since C++ remainder keeps the sign of the dividend.
std::vector<std::int16_t> ramp(std::size_t n, int start, int step) {
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int16_t>((start + int(i) * step) % 30000);
  return out;
}

std::vector<float> render(ao::Mixer& m, std::size_t frames, std::uint32_t channels, std::uint32_t rate) {
  // The buffer is pre-filled with 123 so that any sample render leaves unwritten shows up. The
  // zeros the tests expect therefore prove render writes silence itself.
  std::vector<float> out(frames * channels, 123.0f);
  m.render(out, channels, rate);
  return out;
}

// The table has 65 rows of 16 taps. Row 0 is an impulse on tap 7 and row 64 an impulse on tap 8,
// so row p interpolates p/64 of the way between those two taps' samples.
TEST(ResamplerTable, RowsAreUnitGainWindowedSincsWithImpulsesAtTheEnds) {
  const auto table = ao::ResamplerTable::standard();
  ASSERT_EQ(table.size(), 65u);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 7) {
      EXPECT_EQ(table.row(0)[i], 1.0f);
    } else {
      EXPECT_LT(std::abs(table.row(0)[i]), 1e-15f) << i;
    }
    if (i == 8) {
      EXPECT_EQ(table.row(64)[i], 1.0f);
    } else {
      EXPECT_LT(std::abs(table.row(64)[i]), 1e-15f) << i;
    }
  }
  // Beyond the half-width the window is exactly zero.
  EXPECT_EQ(table.row(0)[15], 0.0f);
  EXPECT_EQ(table.row(64)[0], 0.0f);
  // Each row sums to 1, so a constant signal passes at unit gain for any fraction.
  for (std::size_t p = 0; p < 65; ++p) {
    double sum = 0.0;
    for (float c : table.row(p)) sum += c;
    EXPECT_NEAR(sum, 1.0, 1e-6) << p;
  }
  // Half way between two samples the filter is symmetric, and its two central taps carry the
  // windowed sinc's 2/pi * cos^2(pi/32), normalised.
  const auto& half = table.row(32);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(half[i], half[15 - i]) << i;
  // 0.5 * (1 + cos(pi/16)) equals cos^2(pi/32). The 0.01 tolerance allows for the row's
  // normalisation to unit sum.
  EXPECT_NEAR(half[7], 2.0 / std::numbers::pi * 0.5 * (1.0 + std::cos(std::numbers::pi / 16.0)), 0.01);
}

// A first push puts the read position at -400, which is 400 samples or 50 ms at 8000 Hz before the
// first sample. Samples are scaled by 1/32768, so 16384 gives 0.5 and -32768 gives -1.
TEST(MixerPush, NewTrackStartsAfterTheDelayAndEmptyPushCreatesNothing) {
  auto m = make_mixer();
  m.push("a", std::vector<std::int16_t>{});
  EXPECT_EQ(m.find_track("a"), nullptr);
  m.push("a", std::vector<std::int16_t>{16384, -32768});
  const auto* t = m.find_track("a");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->position(), -400.0);
  ASSERT_EQ(t->queued(), 2u);
  EXPECT_EQ(t->sample(0), 0.5f);
  EXPECT_EQ(t->sample(1), -1.0f);
  // A second push appends without moving the position.
  m.push("a", std::vector<std::int16_t>{1});
  EXPECT_EQ(t->queued(), 3u);
  EXPECT_EQ(t->position(), -400.0);
}

// The cap is 80000 samples, ten seconds at 8000 Hz, and the oldest samples are dropped first.
TEST(MixerPush, QueueKeepsTheNewestTenSeconds) {
  struct Case {
    const char* what;
    std::size_t first;       // samples pushed first
    std::size_t played;      // frames rendered at 8000 Hz before the second push
    std::size_t second;      // samples pushed then
    double position_after;   // position after the second push
  };
  const Case cases[] = {
      // 90000 into an empty track: the newest 80000 stay and the start delay is kept.
      {"one big push", 90000, 0, 0, -400.0},
      // A negative position is not moved by the drop.
      {"delay untouched", 50000, 0, 40000, -400.0},
      // 450 frames play 50 samples; the trim keeps 7 behind the read position (57 queued, at 7).
      {"drop below position", 100, 450, 80000, 0.0},
      {"drop within position", 100, 450, 79946, 4.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = make_mixer();
    const auto first = ramp(c.first, 0, 1);
    m.push("a", first);
    if (c.played) {
      render(m, c.played, 1, 8000);
      // Starting from -400, 450 frames at 8000 Hz put the read position at 50. The trim then drops
      // 43 samples, leaving 57 queued with the position at 7, which is where the 43 in the
      // expected count comes from.
      ASSERT_EQ(m.find_track("a")->queued(), 57u);
      ASSERT_EQ(m.find_track("a")->position(), 7.0);
    }
    const auto second = ramp(c.second, 7, 3);
    m.push("a", second);
    const auto* t = m.find_track("a");
    // "drop within position": 57 + 79946 = 80003, so 3 samples are dropped and the position moves
    // from 7 to 4. "drop below position": 57 + 80000 = 80057, so 57 are dropped and the position
    // clamps at 0.
    EXPECT_EQ(t->queued(), std::min<std::size_t>(80000, c.first - (c.played ? 43 : 0) + c.second));
    EXPECT_EQ(t->position(), c.position_after);
    // The newest sample is always last.
    const std::int16_t newest = c.second ? second.back() : first.back();
    EXPECT_EQ(t->sample(t->queued() - 1), float(newest) / 32768.0f);
  }
  auto m = make_mixer();
  const auto big = ramp(90000, 0, 1);
  m.push("a", big);
  // 90000 - 80000 = 10000 of the oldest samples are dropped, so the queue starts at big[10000].
  EXPECT_EQ(m.find_track("a")->sample(0), float(big[10000]) / 32768.0f);
}

// At 8000 Hz each output frame advances one input sample. Every read lands on an integer position,
// where only the impulse tap counts, so output frame 400 + k is exactly sample k.
TEST(MixerRender, At8000HzTracksPlayTheirSamplesExactlyAfterTheDelay) {
  auto m = make_mixer();
  const auto s = ramp(1000, -3000, 7);
  m.push("a", s);
  const auto out = render(m, 1500, 1, 8000);
  // Before the interpolator reaches the first sample, not even its tails arrive.
  for (std::size_t f = 0; f < 393; ++f) ASSERT_EQ(out[f], 0.0f) << f;
  for (std::size_t k = 0; k < s.size(); ++k) ASSERT_EQ(out[400 + k], float(s[k]) / 32768.0f) << k;
  // Played out: 8 samples past the last one the track is emptied.
  EXPECT_EQ(m.find_track("a")->queued(), 0u);
  EXPECT_EQ(m.find_track("a")->position(), 0.0);
  // 1000 samples end at position 1000 (frame 1400). The track is emptied 8 samples later, at frame
  // 1408, and silence follows from there.
  for (std::size_t f = 1408; f < 1500; ++f) ASSERT_EQ(out[f], 0.0f) << f;
}

// The chunks vary between 160 and 256 frames. Equal output proves that position, fraction and
// limiter state carry over exactly between render calls.
TEST(MixerRender, BuffersOfAnySizeGiveTheSameStream) {
  for (std::uint32_t rate : {8000u, 48000u, 44100u}) {
    SCOPED_TRACE(rate);
    auto whole = make_mixer();
    auto pieces = make_mixer();
    const auto s = ramp(4000, 100, 37);
    whole.push("a", s);
    pieces.push("a", s);
    const std::size_t frames = std::size_t(rate) * 3 / 4;
    const auto expected = render(whole, frames, 2, rate);
    std::vector<float> got;
    for (std::size_t done = 0; done < frames;) {
      const std::size_t n = std::min<std::size_t>(frames - done, 160 + done % 97);
      const auto part = render(pieces, n, 2, rate);
      got.insert(got.end(), part.begin(), part.end());
      done += n;
    }
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], expected[i], 1e-6f) << i;
  }
}

// At 48 kHz one frame advances 8000/48000 = 1/6 sample, so the 400-sample delay takes 2400 frames.
// The 42 frames before that, 7 samples times 6, carry the leading filter tails, which is why
// silence ends at 2358.
TEST(MixerRender, At48kNothingSoundsForTheFirst2358FramesAndTheFirstSampleArrivesAt2400) {
  auto m = make_mixer();
  m.push("a", std::vector<std::int16_t>(8000, 16384));
  const auto head = render(m, 2400, 2, 48000);
  for (std::size_t i = 0; i < 2358 * 2; ++i) ASSERT_EQ(head[i], 0.0f) << i;
  EXPECT_NEAR(m.find_track("a")->position(), 0.0, 1e-9);
  // Frame 2500 (index 200) sits about 16.7 samples in, where all 16 taps read queued samples.
  const auto next = render(m, 200, 2, 48000);
  EXPECT_NEAR(next[0], 0.5f, 1e-6f);  // the first sample, under the read position
  EXPECT_NEAR(next[0], next[1], 0.0f);
  // Once every tap lies inside the queue, a constant comes through at unit gain.
  EXPECT_NEAR(next[2 * 100], 0.5f, 1e-5f);
}

TEST(MixerRender, ResamplesA1kHzToneTo48kFaithfully) {
  auto m = make_mixer();
  std::vector<std::int16_t> tone(8000);
  for (std::size_t i = 0; i < tone.size(); ++i) {
    tone[i] = static_cast<std::int16_t>(std::lround(16384.0 * std::sin(2.0 * std::numbers::pi * 1000.0 * double(i) / 8000.0)));
  }
  m.push("a", tone);
  const auto out = render(m, 48000, 1, 48000);
  double worst = 0.0;
  // The delay of 2400 frames is subtracted to align with the ideal sine. The first 96 frames, 16
  // samples and so one full filter width, are skipped because the start edge still shapes them.
  for (std::size_t f = 2400 + 96; f < 2400 + 40000; ++f) {
    const double t = (double(f) - 2400.0) / 48000.0;
    const double ideal = 0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * t);
    worst = std::max(worst, std::abs(double(out[f]) - ideal));
  }
  EXPECT_LT(worst, 3e-4);
}

// Frame 410 at 8000 Hz is sample 10, inside a queue of 100 constant samples. Gain applies on every
// channel. Pan only splits the first two, and each channel from the third on gets the unpanned
// value.
TEST(MixerRender, PanGainAndChannelCounts) {
  struct Case {
    const char* what;
    std::uint32_t channels;
    ao::Pan pan;
    float gain;
    std::vector<float> frame;  // expected frame for a sample of 0.5
  };
  const Case cases[] = {
      {"mono ignores pan", 1, ao::Pan::right, 0.5f, {0.25f}},
      {"left", 2, ao::Pan::left, 1.0f, {0.5f, 0.0f}},
      {"right", 2, ao::Pan::right, 1.0f, {0.0f, 0.5f}},
      {"both", 2, ao::Pan::both, 0.5f, {0.25f, 0.25f}},
      {"third channel has no pan", 3, ao::Pan::left, 1.0f, {0.5f, 0.0f, 0.5f}},
      {"fourth copies the third", 4, ao::Pan::right, 0.5f, {0.0f, 0.25f, 0.25f, 0.25f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = make_mixer();
    m.set_gains(Gains{{"a", ao::TrackMix{c.gain, c.pan}}});
    m.push("a", std::vector<std::int16_t>(100, 16384));
    const auto out = render(m, 420, c.channels, 8000);
    // Slices out exactly one frame, frame 410, of the given channel count.
    const std::vector<float> frame(out.begin() + 410 * c.channels, out.begin() + 411 * c.channels);
    EXPECT_EQ(frame, c.frame);
  }
}

TEST(MixerRender, TracksSumAndATrackWithoutSettingPlaysAtFullGainOnBothSides) {
  auto m = make_mixer();
  m.set_gains(Gains{{"l", ao::TrackMix{0.5f, ao::Pan::left}}, {"r", ao::TrackMix{1.0f, ao::Pan::right}}});
  m.push("l", std::vector<std::int16_t>(100, 16384));   // 0.5
  m.push("r", std::vector<std::int16_t>(100, 8192));    // 0.25
  m.push("x", std::vector<std::int16_t>(100, -4096));   // -0.125, no setting
  const auto out = render(m, 420, 4, 8000);
  const std::vector<float> frame(out.begin() + 410 * 4, out.begin() + 411 * 4);
  // Channel 0 is l's 0.5 * 0.5 plus x. Channel 1 is r's 0.25 plus x. Channel 2 sums all three
  // tracks unpanned. Channel 3 repeats channel 2.
  EXPECT_EQ(frame, (std::vector<float>{0.25f - 0.125f, 0.25f - 0.125f, 0.25f + 0.25f - 0.125f, 0.375f}));
}

TEST(MixerRender, MasterGainScalesTheSumBeforeTheLimiter) {
  auto m = make_mixer();
  EXPECT_EQ(m.master(), 1.0f);
  // The master gain is clamped to [0, 1], and NaN becomes 1.
  for (const auto& [given, kept] : std::vector<std::pair<float, float>>{
           {0.5f, 0.5f}, {2.5f, 1.0f}, {-1.0f, 0.0f}, {std::nanf(""), 1.0f}, {0.25f, 0.25f}}) {
    m.set_master(given);
    EXPECT_EQ(m.master(), kept) << given;
  }
  // Four tracks at 0.5 sum to 2; a quarter of that is 0.5 and leaves the limiter alone.
  for (const char* name : {"a", "b", "c", "d"}) m.push(name, std::vector<std::int16_t>(40, 16384));
  // Frame 400 is each track's first sample; its two stereo values are at indices 800 and 801.
  const auto out = render(m, 401, 2, 8000);
  EXPECT_EQ(out[800], 0.5f);
  EXPECT_EQ(out[801], 0.5f);
  EXPECT_EQ(m.limiter_gain(), 1.0f);
  // Clearing the queues and replacing the track settings keep the master gain.
  m.clear_all();
  m.set_gains(Gains{});
  EXPECT_EQ(m.master(), 0.25f);
}

// With no master cut, four tracks of 0.5 sum to 2. A limiter gain of 0.5 brings the peak to
// exactly 1.0, and the hold of 80 frames is 10 ms at 8000 Hz.
TEST(MixerRender, LimiterHalvesAPeakOf2HoldsFor10msThenRecoversWith100ms) {
  auto m = make_mixer();
  for (const char* name : {"a", "b", "c", "d"}) m.push(name, std::vector<std::int16_t>(40, 16384));
  const auto loud = render(m, 401, 1, 8000);
  EXPECT_EQ(loud[400], 1.0f);
  EXPECT_EQ(m.limiter_gain(), 0.5f);
  // The hold counts down one per frame, so 80 more frames bring it to zero with the gain
  // unchanged. The next frame starts the recovery.
  EXPECT_EQ(m.limiter_hold(), 80u);
  const auto held = render(m, 80, 1, 8000);  // frames 401 ... 480
  // Samples 1 to 39 fall on frames 401 to 439, which are held[0] to held[38]; frames after that
  // are past the tracks.
  for (std::size_t f = 0; f < 39; ++f) EXPECT_EQ(held[f], 1.0f) << f;
  EXPECT_EQ(m.limiter_gain(), 0.5f);
  EXPECT_EQ(m.limiter_hold(), 0u);
  render(m, 1, 1, 8000);
  EXPECT_GT(m.limiter_gain(), 0.5f);
  // One time constant later, 1/e of the reduction is left.
  render(m, 799, 1, 8000);
  // 1 + 799 = 800 frames, which is 100 ms at 8000 Hz.
  EXPECT_NEAR(m.limiter_gain(), 1.0 - 0.5 * std::exp(-1.0), 1e-3);
  for (float v : loud) EXPECT_LE(std::abs(v), 1.0f);
}

TEST(MixerRender, LimitedOutputNeverLeavesFullScale) {
  auto m = make_mixer();
  for (int t = 0; t < 6; ++t) m.push("t" + std::to_string(t), ramp(4000, 30000 - t * 1000, -11));
  const auto out = render(m, 24000, 2, 48000);
  float peak = 0.0f;
  for (float v : out) peak = std::max(peak, std::abs(v));
  EXPECT_LE(peak, 1.0f);
  // Six tracks near full scale overload the sum. The peak above 0.9 shows the limiter pulls the
  // output down to full scale rather than muting it.
  EXPECT_GT(peak, 0.9f);
}

TEST(MixerRender, NoChannelsOrNoRateGivesSilenceAndLeavesTracksAlone) {
  for (auto [channels, rate] : {std::pair{0u, 48000u}, std::pair{2u, 0u}}) {
    auto m = make_mixer();
    m.push("a", std::vector<std::int16_t>(100, 16384));
    render(m, 10, 2, 8000);  // 10 frames at 8000 Hz move the position
    std::vector<float> buf(64, 5.0f);
    m.render(buf, channels, rate);
    for (float v : buf) EXPECT_EQ(v, 0.0f);
    // Only the first 10 frames at 8000 Hz moved the position, from -400 to -390. The call with
    // zero channels or zero rate moved nothing and dropped no samples.
    EXPECT_EQ(m.find_track("a")->position(), -390.0);
    EXPECT_EQ(m.find_track("a")->queued(), 100u);
  }
}

TEST(MixerRender, TrailingPartialFrameStaysSilent) {
  auto m = make_mixer();
  m.push("a", std::vector<std::int16_t>(1000, 16384));
  render(m, 410, 2, 8000);
  std::vector<float> buf(5, 9.0f);
  m.render(buf, 2, 8000);
  // Five floats over two channels hold two whole frames. The one odd value left over is written as
  // 0.
  EXPECT_EQ(buf, (std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f, 0.0f}));
}

// 100 samples play out by frame 508 (400 + 100 + 8), so by frame 600 the queue is empty. The track
// stays, and a new push starts it again from -400.
TEST(MixerTracks, PlayedOutTrackRestartsWithTheDelay) {
  auto m = make_mixer();
  m.push("a", std::vector<std::int16_t>(100, 1000));
  render(m, 600, 1, 8000);
  EXPECT_EQ(m.find_track("a")->queued(), 0u);
  const auto quiet = render(m, 100, 1, 8000);
  for (float v : quiet) EXPECT_EQ(v, 0.0f);
  m.push("a", std::vector<std::int16_t>(10, 1000));
  EXPECT_EQ(m.find_track("a")->position(), -400.0);
}

TEST(MixerTracks, ClearingEmptiesButKeepsTracksAndSettings) {
  auto m = make_mixer();
  m.set_gains(Gains{{"a", ao::TrackMix{0.5f, ao::Pan::left}}});
  m.push("a", std::vector<std::int16_t>(1000, 1000));
  m.push("b", std::vector<std::int16_t>(1000, 1000));
  render(m, 500, 1, 8000);
  m.clear_track("a");
  m.clear_track("nobody");
  EXPECT_EQ(m.find_track("nobody"), nullptr);
  EXPECT_EQ(m.find_track("a")->queued(), 0u);
  // Clearing sets the position to 0, not back to -400. A clear of an unknown name creates no
  // track.
  EXPECT_EQ(m.find_track("a")->position(), 0.0);
  EXPECT_GT(m.find_track("b")->queued(), 0u);
  m.clear_all();
  EXPECT_EQ(m.find_track("b")->queued(), 0u);
  EXPECT_EQ(m.find_track("b")->position(), 0.0);
  EXPECT_EQ(m.gains().size(), 1u);
  const auto out = render(m, 100, 1, 8000);
  for (float v : out) EXPECT_EQ(v, 0.0f);
}

// Each gain is clamped to [0, 1] with NaN taken as 1, while the pan is kept. A second set_gains
// replaces the whole map.
TEST(MixerGains, SettingsAreSanitizedAndReplacedAsAWhole) {
  auto m = make_mixer();
  m.set_gains(Gains{{"hi", {1.5f, ao::Pan::left}},
                    {"lo", {-0.2f, ao::Pan::right}},
                    {"nan", {std::nanf(""), ao::Pan::both}},
                    {"ok", {0.25f, ao::Pan::right}}});
  EXPECT_EQ(m.gains().at("hi"), (ao::TrackMix{1.0f, ao::Pan::left}));
  EXPECT_EQ(m.gains().at("lo"), (ao::TrackMix{0.0f, ao::Pan::right}));
  EXPECT_EQ(m.gains().at("nan"), (ao::TrackMix{1.0f, ao::Pan::both}));
  EXPECT_EQ(m.gains().at("ok"), (ao::TrackMix{0.25f, ao::Pan::right}));
  m.set_gains(Gains{{"ok", {0.75f, ao::Pan::both}}});
  EXPECT_EQ(m.gains().size(), 1u);
  EXPECT_EQ(m.gains().at("ok").gain, 0.75f);
  // A setting for a track that does not exist yet applies once it is pushed.
  m.push("ok", std::vector<std::int16_t>(100, 16384));
  const auto out = render(m, 410, 1, 8000);
  // 0.5 * 0.75 = 0.375; mono ignores the pan.
  EXPECT_EQ(out[405], 0.375f);
}

// pan_name and parse_pan round-trip for the three pans; unknown names parse to nullopt.
TEST(MixerGains, PanNames) {
  for (auto pan : {ao::Pan::left, ao::Pan::both, ao::Pan::right}) {
    EXPECT_EQ(ao::parse_pan(ao::pan_name(pan)), pan);
  }
  EXPECT_EQ(ao::pan_name(ao::Pan::both), "both");
  EXPECT_EQ(ao::parse_pan("centre"), std::nullopt);
}

}  // namespace
