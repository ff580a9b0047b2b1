// Decode success against channel SNR (noise over the whole 38400 Hz band), printed as a
// table; the high-SNR end must decode every frame.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>

#include "support/signal.hpp"

namespace zyr::t102 {
namespace {

namespace tx = test::tx;

struct SnrTally {
  int sent = 0, cut = 0, sacch_ok = 0, facch_ok = 0, facch_sent = 0, words_ok = 0, words_sent = 0, frames_ok = 0;
};

SnrTally run(double snr_db) {
  SnrTally t;
  for (int run = 0; run < 3; ++run) {
    std::mt19937_64 rng(900 + static_cast<unsigned>(run));
    std::vector<tx::Frame> sent;
    std::vector<tx::FrameBits> bits;
    for (int i = 0; i < 24; ++i) {
      sent.push_back(tx::random_frame(i % 2 ? tx::LICH_VOICE : tx::LICH_CONTROL, rng));
      bits.push_back(tx::frame_bits(sent.back()));
    }
    const auto sig = test::on_air(
        bits, {.snr_db = snr_db, .delay = 1.75 + 2.5 * run, .seed = 1000u + static_cast<unsigned>(run * 100 + snr_db)});
    t.sent += static_cast<int>(sent.size());
    for (const tx::Frame& f : sent) {
      if (f.lich == tx::LICH_VOICE) t.words_sent += 4;
      else t.facch_sent += 2;
    }
    for (const T102Frame& got : test::receive(sig.samples)) {
      // Match by position: a frame cut on another grid matches nothing.
      const double pos = static_cast<double>(got.sample_position);
      std::size_t i = 0;
      while (i < sig.frame_times.size() && std::fabs(sig.frame_times[i] - pos) > 1.0) ++i;
      if (i == sig.frame_times.size()) continue;
      const tx::Frame& f = sent[i];
      ++t.cut;
      bool ok = got.lich == f.lich;
      const bool sacch = got.sacch_crc_ok && got.sacch_info == f.sacch_info;
      t.sacch_ok += sacch;
      ok = ok && sacch;
      if (f.lich == tx::LICH_CONTROL) {
        for (std::size_t k = 0; k < 2; ++k) {
          const bool m = got.control_messages.size() == 2 && got.control_messages[k].crc_ok &&
                         got.control_messages[k].payload == f.facch[k];
          t.facch_ok += m;
          ok = ok && m;
        }
      } else {
        for (std::size_t k = 0; k < 4; ++k) {
          const bool w = got.voice_blocks[k] && got.voice_blocks[k]->word == f.voice[k];
          t.words_ok += w;
          ok = ok && w;
        }
      }
      t.frames_ok += ok;
    }
  }
  return t;
}

TEST(DecodeVsSnr, SuccessRisesWithSnrAndIsCompleteAtTenDecibels) {
  std::map<double, SnrTally> table;
  std::printf("  SNR dB | frames cut | SACCH ok | FACCH ok | voice words ok | frames fully ok\n");
  for (const double snr : {-2.0, 0.0, 2.0, 4.0, 6.0, 8.0, 10.0, 12.0}) {
    const SnrTally t = run(snr);
    table[snr] = t;
    std::printf("  %6.1f | %5.1f %%    | %5.1f %%  | %5.1f %%  | %5.1f %%        | %5.1f %%\n", snr,
                100.0 * t.cut / t.sent, 100.0 * t.sacch_ok / t.sent, 100.0 * t.facch_ok / t.facch_sent,
                100.0 * t.words_ok / t.words_sent, 100.0 * t.frames_ok / t.sent);
  }
  for (const double snr : {10.0, 12.0}) EXPECT_EQ(table[snr].frames_ok, table[snr].sent) << snr << " dB";
  EXPECT_GT(table[4.0].frames_ok, table[-2.0].frames_ok);
  EXPECT_GE(table[8.0].frames_ok, table[4.0].frames_ok);
}

}  // namespace
}  // namespace zyr::t102
