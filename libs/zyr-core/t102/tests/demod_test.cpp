// Demodulator and frame cutting on signals from the test transmitter.

#include "zyr-core/t102/demod.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>

#include "support/signal.hpp"
#include "zyr-core/dsp/lanes.hpp"

namespace zyr::t102 {
namespace {

namespace tx = test::tx;
using tx::FrameBits;

std::vector<FrameBits> random_frames(std::size_t count, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  const std::uint8_t kinds[] = {tx::LICH_CONTROL, tx::LICH_VOICE, 0x5A};
  std::vector<FrameBits> frames;
  for (std::size_t i = 0; i < count; ++i) frames.push_back(tx::frame_bits(tx::random_frame(kinds[i % 3], rng)));
  return frames;
}

void append_frame_dibits(std::vector<std::uint8_t>& dibits, const FrameBits& f) {
  for (std::size_t s = 0; s < FRAME_SYMBOLS; ++s) dibits.push_back(static_cast<std::uint8_t>((f[2 * s] << 1) | f[2 * s + 1]));
}

bool same_bits(const RawFrame& raw, const FrameBits& sent) {
  return std::equal(raw.hard_bits.begin(), raw.hard_bits.end(), sent.begin());
}

TEST(Demodulate, FramesAtEveryTimingOffsetAreCutExactly) {
  const auto frames = random_frames(6, 11);
  for (int half_steps = 0; half_steps <= 15; ++half_steps) {
    const double delay = 0.5 * half_steps;
    SCOPED_TRACE(::testing::Message() << "delay " << delay);
    const auto sig =
        test::on_air(frames, {.snr_db = 20.0, .delay = delay, .seed = 100u + static_cast<unsigned>(half_steps)});
    const auto cut = demodulate(sig.samples);
    ASSERT_EQ(cut.size(), frames.size());
    for (std::size_t i = 0; i < cut.size(); ++i) {
      EXPECT_EQ(cut[i].ordinal, i);
      EXPECT_EQ(cut[i].sync_errors, 0);
      EXPECT_TRUE(same_bits(cut[i], frames[i])) << "frame " << i;
      EXPECT_LE(std::fabs(static_cast<double>(cut[i].sample_position) - sig.frame_times[i]), 1.0)
          << "frame " << i << " at " << cut[i].sample_position << ", sent at " << sig.frame_times[i];
    }
  }
}

TEST(Demodulate, SmallCarrierOffsetsStillCutCleanFrames) {
  const auto frames = random_frames(4, 12);
  for (const double offset : {-120.0, -60.0, 60.0, 120.0}) {
    SCOPED_TRACE(::testing::Message() << "offset " << offset);
    const auto sig = test::on_air(frames, {.snr_db = 20.0, .delay = 2.25, .offset_hz = offset, .seed = 3});
    const auto cut = demodulate(sig.samples);
    ASSERT_EQ(cut.size(), frames.size());
    for (std::size_t i = 0; i < cut.size(); ++i) EXPECT_TRUE(same_bits(cut[i], frames[i])) << "frame " << i;
  }
}

TEST(Demodulate, ShortestWindowDemodulatesAndOneLessDoesNot) {
  // One frame placed so that it fits in the shortest window.
  const auto frames = random_frames(1, 13);
  const auto sig = test::on_air(frames, {}, {.lead_symbols = 33, .tail_symbols = 120});
  ASSERT_GE(sig.samples.size(), MIN_WINDOW);
  const std::span<const Sample> all(sig.samples);

  const auto cut = demodulate(all.first(MIN_WINDOW));
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_TRUE(same_bits(cut[0], frames[0]));
  EXPECT_TRUE(demodulate(all.first(MIN_WINDOW - 1)).empty());
  EXPECT_TRUE(demodulate({}).empty());
}

TEST(Demodulate, ConstantCarrierGivesNoFrames) {
  for (const double hz : {0.0, -848.0, -229.0, 382.0, 994.0}) {
    EXPECT_TRUE(demodulate(tx::carrier(40000, hz)).empty()) << hz << " Hz";
  }
}

TEST(Demodulate, PartialLastFrameIsNotCut) {
  const auto frames = random_frames(3, 14);
  auto sig = test::on_air(frames, {}, {.lead_symbols = 40, .tail_symbols = 0});
  // Keep the first two frames and half of the third (plus the receiver's filter delay).
  const auto end = static_cast<std::size_t>(sig.frame_times[2] + tx::FRAME_SAMPLES / 2);
  sig.samples.resize(end);
  const auto cut = demodulate(sig.samples);
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_TRUE(same_bits(cut[1], frames[1]));
}

TEST(Demodulate, OneSyncWordCutsFramesOnItsGridBeforeAndAfter) {
  auto frames = random_frames(5, 15);
  // Only the middle frame keeps its sync word; the others carry other symbols there.
  std::mt19937_64 rng(16);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (i == 2) continue;
    for (std::size_t b = 0; b < 20; ++b) frames[i][b] = static_cast<std::uint8_t>(rng() & 1u);
    frames[i][0] ^= 1u;  // never the sync word by chance
  }
  const auto sig = test::on_air(frames, {});
  const auto cut = demodulate(sig.samples);
  ASSERT_EQ(cut.size(), frames.size());
  for (std::size_t i = 0; i < cut.size(); ++i) {
    EXPECT_TRUE(same_bits(cut[i], frames[i])) << "frame " << i;
    if (i == 2) {
      EXPECT_EQ(cut[i].sync_errors, 0);
    } else {
      EXPECT_GT(cut[i].sync_errors, 0) << "frame " << i;
      EXPECT_LE(cut[i].sync_errors, 10);
    }
  }
}

// Two groups of frames whose 192-symbol grids differ; the grid with more sync hits wins,
// and with equal hits the one with the smaller offset modulo 192.
TEST(Demodulate, GridWithMostSyncHitsWins) {
  struct Case {
    std::size_t first_group;
    std::size_t filler_symbols;
    std::size_t second_group;
    bool second_wins;
  };
  // The receiver's first symbol lies at input sample 673; the transmitter's lead of 40
  // symbols puts the first group at receive offset 8 and the second at 8 + filler.
  const Case cases[] = {
      {2, 100, 3, true},   // more hits, larger offset
      {3, 100, 2, false},  // more hits for the first group
      {2, 190, 2, true},   // equal hits: offset 6 beats offset 8
      {2, 100, 2, false},  // equal hits: offset 8 beats offset 108
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.first_group << " + " << c.filler_symbols << " + " << c.second_group);
    const auto a = random_frames(c.first_group, 20);
    const auto b = random_frames(c.second_group, 21);
    std::mt19937_64 rng(22);
    std::vector<std::uint8_t> dibits;
    for (int i = 0; i < 40; ++i) dibits.push_back(static_cast<std::uint8_t>(rng() & 3u));
    for (const auto& f : a) append_frame_dibits(dibits, f);
    for (std::size_t i = 0; i < c.filler_symbols; ++i) dibits.push_back(static_cast<std::uint8_t>(rng() & 3u));
    for (const auto& f : b) append_frame_dibits(dibits, f);
    for (int i = 0; i < 60; ++i) dibits.push_back(static_cast<std::uint8_t>(rng() & 3u));
    double t0 = 0.0;
    const auto samples = tx::modulate_dibits(dibits, {}, &t0);

    const auto& winners = c.second_wins ? b : a;
    const std::size_t winner_symbol = c.second_wins ? 40 + a.size() * FRAME_SYMBOLS + c.filler_symbols : 40;
    const double winner_time = t0 + static_cast<double>(winner_symbol * tx::SAMPLES_PER_SYMBOL);

    const auto cut = demodulate(samples);
    ASSERT_FALSE(cut.empty());
    std::size_t matched = 0;
    for (const RawFrame& raw : cut) {
      const double frames_from_winner = (static_cast<double>(raw.sample_position) - winner_time) / tx::FRAME_SAMPLES;
      const double rounded = std::round(frames_from_winner);
      EXPECT_LE(std::fabs(frames_from_winner - rounded) * tx::FRAME_SAMPLES, 1.0) << "off the winning grid";
      if (rounded >= 0 && rounded < static_cast<double>(winners.size())) {
        EXPECT_TRUE(same_bits(raw, winners[static_cast<std::size_t>(rounded)]));
        EXPECT_EQ(raw.sync_errors, 0);
        ++matched;
      }
    }
    EXPECT_EQ(matched, winners.size());
  }
}

bool same_frames(const std::vector<RawFrame>& a, const std::vector<RawFrame>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].hard_bits != b[i].hard_bits || a[i].sample_position != b[i].sample_position ||
        a[i].ordinal != b[i].ordinal || a[i].sync_errors != b[i].sync_errors ||
        std::memcmp(a[i].soft_bits.data(), b[i].soft_bits.data(), sizeof a[i].soft_bits) != 0)
      return false;
  }
  return true;
}

bool same_floats(std::span<const float> a, std::span<const float> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

TEST(Demodulate, EveryFilterWidthGivesTheSameFrames) {
  // Window lengths of both parities, the shortest one and lengths that leave filter
  // tails, on a noisy signal with a small carrier offset. From 20034 on, the decimator's
  // counts (half the window less 416) leave 1, 2, 17 and 0 values past whole rows of
  // sixteen lanes, and the receive filter's one less.
  const auto frames = random_frames(8, 31);
  const auto sig = test::on_air(frames, {.snr_db = 9.0, .delay = 1.3, .offset_hz = 40.0, .seed = 9});
  const std::span<const Sample> all(sig.samples);
  for (const std::size_t len : {all.size(), all.size() - 1, std::size_t{20001}, std::size_t{20034}, std::size_t{20036},
                                std::size_t{20066}, std::size_t{20288}, MIN_WINDOW + 1, MIN_WINDOW}) {
    const auto window = all.first(len);
    const auto want = demodulate(window, FilterWidth::Sse2);
    if (len == all.size()) {
      ASSERT_EQ(want.size(), frames.size());
    }
    // The filtered values too, which the frames show only in part: the decimator's outputs
    // and the discriminator (in `work`) and the receive filter's outputs (`z`).
    DemodReuse want_values;
    demodulate(window, 0, want_values, FilterWidth::Sse2);
    for (const FilterWidth w : filter_widths()) {
      for (const bool avx512 : {true, false}) {  // both AVX forms where the processor has AVX-512
        dsp::avx512_allowed() = avx512;
        EXPECT_TRUE(same_frames(demodulate(window, w), want))
            << "length " << len << ", width " << int(w) << ", AVX-512 " << avx512;
        DemodReuse values;
        demodulate(window, 0, values, w);
        EXPECT_TRUE(same_floats(values.z, want_values.z) && same_floats(values.work, want_values.work))
            << "length " << len << ", width " << int(w) << ", AVX-512 " << avx512;
      }
      dsp::avx512_allowed() = true;
    }
    EXPECT_TRUE(same_frames(demodulate(window), want)) << "length " << len;
  }
}

// Windows of one stream as a channel takes them (longer, later by even and odd counts, below
// the shortest window, back again, past everything kept): with what the previous ones left, each
// gives the frames and the carrier offset of a demodulation on its own.
TEST(Demodulate, WindowsOfOneStreamGiveTheFramesOfAFreshDemodulation) {
  const auto frames = random_frames(40, 41);
  const auto sig = test::on_air(frames, {.snr_db = 12.0, .delay = 0.7, .offset_hz = 120.0, .seed = 4});
  const std::span<const Sample> all(sig.samples);
  ASSERT_GT(all.size(), 120000u);
  struct Window {
    std::size_t at, length;
  };
  const Window windows[] = {{0, 5000},     {0, 40000},     {0, 60000},     {10000, 60000}, {10001, 60000},
                            {10003, 60001}, {30003, 60000}, {30003, 59000}, {100, 4000},    {30005, 70000},
                            {5000, 50000},  {7000, 50000},  {60000, 60000}, {60000, 60000}, {0, all.size()}};
  for (const FilterWidth w : filter_widths()) {
    for (const bool avx512 : {true, false}) {
      dsp::avx512_allowed() = avx512;
      DemodReuse reuse;
      std::size_t with_frames = 0;
      for (const Window& win : windows) {
        const auto window = all.subspan(win.at, win.length);
        float want_offset = -1.0f, got_offset = -1.0f;
        const auto want = demodulate(window, w, &want_offset);
        const auto got = demodulate(window, win.at, reuse, w, &got_offset);
        EXPECT_TRUE(same_frames(got, want)) << "window " << win.at << " + " << win.length << ", width " << int(w)
                                            << ", AVX-512 " << avx512;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(got_offset), std::bit_cast<std::uint32_t>(want_offset));
        // Every receive-filtered value, those kept as well as those filtered anew (a window
        // too short to demodulate leaves the previous ones).
        if (win.length >= MIN_WINDOW) {
          DemodReuse fresh;
          demodulate(window, win.at, fresh, w);
          EXPECT_TRUE(same_floats(reuse.z, fresh.z)) << "window " << win.at << " + " << win.length;
        }
        with_frames += want.empty() ? 0 : 1;
      }
      EXPECT_GE(with_frames, 10u);
      dsp::avx512_allowed() = true;
    }
  }
}

TEST(Demodulate, HalfwayValuesTakeTheLowerLevel) {
  EXPECT_EQ(slice_level(-538.5f), 0);
  EXPECT_EQ(slice_level(76.5f), 1);
  EXPECT_EQ(slice_level(688.0f), 2);
  EXPECT_EQ(slice_level(-5000.0f), 0);
  EXPECT_EQ(slice_level(5000.0f), 3);
}

// Gain of a real filter at `hz` for a sample rate of `rate`.
template <std::size_t N>
double gain_at(const std::array<float, N>& taps, double hz, double rate) {
  std::complex<double> acc = 0.0;
  for (std::size_t n = 0; n < N; ++n) acc += static_cast<double>(taps[n]) * std::polar(1.0, -2.0 * std::numbers::pi * hz * n / rate);
  return std::abs(acc);
}

TEST(Demodulate, FiltersHaveUnitGainAndTheirStopBands) {
  const auto& h = decim_filter();
  EXPECT_NEAR(gain_at(h, 0.0, 38400.0), 1.0, 1e-5);
  EXPECT_NEAR(gain_at(h, 3000.0, 38400.0), 0.5, 0.05);  // cutoff
  EXPECT_LT(gain_at(h, 9600.0, 38400.0), 1e-3);         // folds onto the channel
  for (std::size_t n = 0; n < h.size(); ++n) EXPECT_NEAR(h[n], h[h.size() - 1 - n], 1e-6f);

  const auto& g = rx_filter();
  EXPECT_NEAR(gain_at(g, 0.0, 19200.0), 1.0, 1e-5);
  EXPECT_LT(gain_at(g, 2400.0, 19200.0), 0.02);
  // Divided by the two sinc responses, the pass band rises towards its edge.
  EXPECT_GT(gain_at(g, 900.0, 19200.0), gain_at(g, 300.0, 19200.0));
  for (std::size_t n = 0; n < g.size(); ++n) EXPECT_NEAR(g[n], g[g.size() - 1 - n], 1e-6f);
}

}  // namespace
}  // namespace zyr::t102
