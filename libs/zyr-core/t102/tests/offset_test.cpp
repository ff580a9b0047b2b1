// Decoding against the carrier offset of the transmitter: frames from the test transmitter
// from -1500 to +1500 Hz in steps of 250 Hz at 20 dB and 8 dB (noise over the whole 38400 Hz
// band), printed as a table. Within +-1 kHz every frame decodes at 20 dB.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "support/signal.hpp"
#include "testing/channel/impair.hpp"

namespace zyr::t102 {
namespace {

namespace tx = test::tx;

// Three transmissions of 48 frames (control and voice in turn) at different timing offsets,
// each within one 4 s window.
struct Sent {
  std::vector<tx::Frame> frames;
  tx::Transmission on_air;
};

const std::vector<Sent>& transmissions() {
  static const std::vector<Sent> sent = [] {
    std::vector<Sent> out;
    for (unsigned run = 0; run < 3; ++run) {
      std::mt19937_64 rng(500 + run);
      Sent s;
      std::vector<tx::FrameBits> bits;
      for (int i = 0; i < 48; ++i) {
        s.frames.push_back(tx::random_frame(i % 2 ? tx::LICH_VOICE : tx::LICH_CONTROL, rng));
        bits.push_back(tx::frame_bits(s.frames.back()));
      }
      s.on_air = test::on_air(bits, {.delay = 1.75 + 2.5 * run});
      out.push_back(std::move(s));
    }
    return out;
  }();
  return sent;
}

struct OffsetTally {
  int sent = 0, found = 0, perfect_sync = 0, sacch_ok = 0, facch_ok = 0, facch_sent = 0, blocks_ok = 0,
      blocks_sent = 0, frames_ok = 0;
  double worst_removed_error = 0.0;  // |removed offset - carrier offset|, Hz
};

OffsetTally run(double offset_hz, double snr_db) {
  OffsetTally t;
  unsigned run = 0;
  for (const Sent& s : transmissions()) {
    std::vector<Sample> rx = s.on_air.samples;
    zyr::testing::shift_frequency(rx, offset_hz, tx::SAMPLE_RATE);
    std::mt19937_64 rng(7000 + 10 * run++ + static_cast<unsigned>(snr_db));
    zyr::testing::add_noise(rx, snr_db, rng);
    EXPECT_LE(rx.size(), MAX_WINDOW);

    float removed = 0.0f;
    std::vector<T102Frame> got;
    for (RawFrame& raw : demodulate(rx, filter_widths().back(), &removed)) got.push_back(decode_frame(std::move(raw)));
    t.worst_removed_error = std::max(t.worst_removed_error, std::fabs(static_cast<double>(removed) - offset_hz));

    t.sent += static_cast<int>(s.frames.size());
    for (const tx::Frame& f : s.frames) {
      if (f.lich == tx::LICH_VOICE) t.blocks_sent += 4;
      else t.facch_sent += 2;
    }
    for (const T102Frame& g : got) {
      // Match by position: a frame cut on another grid matches nothing.
      const double pos = static_cast<double>(g.sample_position);
      std::size_t i = 0;
      const auto& times = s.on_air.frame_times;
      while (i < times.size() && std::fabs(times[i] - pos) > 1.0) ++i;
      if (i == times.size()) continue;
      const tx::Frame& f = s.frames[i];
      ++t.found;
      t.perfect_sync += g.sync_errors == 0;
      bool ok = g.lich == f.lich;
      const bool sacch = g.sacch_crc_ok && g.sacch_info == f.sacch_info;
      t.sacch_ok += sacch;
      ok = ok && sacch;
      if (f.lich == tx::LICH_CONTROL) {
        for (std::size_t k = 0; k < 2; ++k) {
          const bool m = g.control_messages.size() == 2 && g.control_messages[k].crc_ok &&
                         g.control_messages[k].payload == f.facch[k];
          t.facch_ok += m;
          ok = ok && m;
        }
      } else {
        for (std::size_t k = 0; k < 4; ++k) {
          const bool w = g.voice_blocks[k] && g.voice_blocks[k]->word == f.voice[k];
          t.blocks_ok += w;
          ok = ok && w;
        }
      }
      t.frames_ok += ok;
    }
  }
  return t;
}

TEST(DecodeVsCarrierOffset, EveryFrameDecodesWithinOneKilohertz) {
  std::printf("  SNR dB | offset Hz | frames found | sync perfect | SACCH ok | FACCH ok | voice blocks ok | frames ok | removed offset error Hz\n");
  for (const double snr : {20.0, 8.0}) {
    for (int step = -6; step <= 6; ++step) {
      const double offset = 250.0 * step;
      SCOPED_TRACE(::testing::Message() << snr << " dB, " << offset << " Hz");
      const OffsetTally t = run(offset, snr);
      std::printf("  %6.1f | %9.0f | %3d / %3d    | %3d          | %3d      | %3d / %3d | %3d / %3d       | %3d       | %4.1f\n", snr,
                  offset, t.found, t.sent, t.perfect_sync, t.sacch_ok, t.facch_ok, t.facch_sent, t.blocks_ok,
                  t.blocks_sent, t.frames_ok, t.worst_removed_error);
      // The offset is found to a few hertz (less closely where the signal reaches the
      // receiver's 3 kHz band edge); none is removed from a signal on frequency.
      if (offset == 0.0) EXPECT_EQ(t.worst_removed_error, 0.0);
      else EXPECT_LT(t.worst_removed_error, std::fabs(offset) <= 1000.0 ? 15.0 : 30.0);
      if (std::fabs(offset) > 1000.0) continue;
      EXPECT_EQ(t.found, t.sent);
      EXPECT_EQ(t.sacch_ok, t.sent);
      if (snr == 20.0) {
        EXPECT_EQ(t.perfect_sync, t.sent);
        EXPECT_EQ(t.frames_ok, t.sent);
      } else {
        EXPECT_GE(t.frames_ok, t.sent * 95 / 100);
      }
    }
  }
}

bool same_frames_but_ordinal(const std::vector<RawFrame>& a, const std::vector<RawFrame>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].hard_bits != b[i].hard_bits || a[i].sample_position != b[i].sample_position ||
        a[i].sync_errors != b[i].sync_errors ||
        std::memcmp(a[i].soft_bits.data(), b[i].soft_bits.data(), sizeof a[i].soft_bits) != 0)
      return false;
  }
  return true;
}

// A small offset is left in, so that it cannot change the decisions of a signal on frequency;
// a larger one is removed. Every filter width finds the same.
TEST(DecodeVsCarrierOffset, OffsetsBelowTheDeadBandAreLeftIn) {
  const Sent& s = transmissions().front();
  for (const double offset : {-25.0, 0.0, 25.0, -60.0, 60.0}) {
    SCOPED_TRACE(::testing::Message() << offset << " Hz");
    std::vector<Sample> rx = s.on_air.samples;
    zyr::testing::shift_frequency(rx, offset, tx::SAMPLE_RATE);
    std::mt19937_64 rng(31);
    zyr::testing::add_noise(rx, 8.0, rng);
    std::vector<RawFrame> first;
    for (const FilterWidth w : filter_widths()) {
      float removed = 1.0f;
      auto frames = demodulate(rx, w, &removed);
      if (std::fabs(offset) < OFFSET_DEAD_BAND_HZ) EXPECT_EQ(removed, 0.0f);
      else EXPECT_NEAR(removed, offset, 15.0);
      if (first.empty()) first = std::move(frames);
      else EXPECT_TRUE(same_frames_but_ordinal(frames, first)) << "width " << int(w);
    }
    EXPECT_EQ(first.size(), s.frames.size());
  }
}

// Windows of 2^23 samples and more take the timing search phase by phase; the offset is
// found and removed there too. The window repeats one 3.84 s stretch of 48 frame lengths,
// in which the carrier offset turns a whole number of times.
TEST(DecodeVsCarrierOffset, LongestWindowsFindTheOffsetToo) {
  const Sent& s = transmissions().front();
  constexpr std::size_t STRETCH = 48 * tx::FRAME_SAMPLES;
  constexpr double OFFSET = 625.0;  // 2400 turns in a stretch
  // From inside frame 0 to the same point of the frame after frame 47: the joins fall
  // inside frames.
  const auto first = static_cast<std::size_t>(std::lround(s.on_air.frame_times[0])) + tx::FRAME_SAMPLES / 8;
  ASSERT_LE(first + STRETCH, s.on_air.samples.size());
  std::vector<Sample> stretch(s.on_air.samples.begin() + static_cast<std::ptrdiff_t>(first),
                              s.on_air.samples.begin() + static_cast<std::ptrdiff_t>(first + STRETCH));
  zyr::testing::shift_frequency(stretch, OFFSET, tx::SAMPLE_RATE);
  std::vector<Sample> window;
  window.reserve((std::size_t{1} << 23) + STRETCH);
  while (window.size() < (std::size_t{1} << 23) + 2048) window.insert(window.end(), stretch.begin(), stretch.end());

  float removed = 0.0f;
  const auto frames = demodulate(window, filter_widths().back(), &removed);
  EXPECT_NEAR(removed, OFFSET, 15.0);
  ASSERT_GE(frames.size(), window.size() / tx::FRAME_SAMPLES - 2);
  std::size_t sacch_ok = 0;
  for (const RawFrame& raw : frames) {
    // Where the frame lies in the transmission.
    const double at = static_cast<double>(first + raw.sample_position % STRETCH);
    const auto i = static_cast<std::size_t>(std::lround((at - s.on_air.frame_times[0]) / tx::FRAME_SAMPLES)) % 48;
    const T102Frame f = decode_frame(raw);
    sacch_ok += f.sacch_crc_ok && f.sacch_info == s.frames[i].sacch_info;
  }
  // The joins of the stretches may cost a frame each.
  EXPECT_GE(sacch_ok + window.size() / STRETCH + 1, frames.size()) << sacch_ok << " of " << frames.size();
}

// Noise alone, a bare carrier and windows too short to hold a sync word remove nothing.
TEST(DecodeVsCarrierOffset, NothingIsRemovedWithoutSyncWords) {
  std::mt19937_64 rng(5);
  std::vector<Sample> noise(40000);
  zyr::testing::add_noise(noise, 0.0, rng, 1.0);
  std::vector<Sample> nan_window(40000, Sample(std::nanf(""), 0.0f));
  const std::vector<std::vector<Sample>> windows = {noise, tx::carrier(40000, 700.0), nan_window,
                                                    std::vector<Sample>(MIN_WINDOW - 1, Sample(1.0f, 0.0f))};
  for (const auto& w : windows) {
    float removed = 1.0f;
    EXPECT_TRUE(demodulate(w, FilterWidth::Sse2, &removed).empty());
    EXPECT_EQ(removed, 0.0f);
  }
}

}  // namespace
}  // namespace zyr::t102
