// The whole receive path on signals from the test transmitter: engine-sized windows cut
// from a continuous transmission, and decoding success against noise.

#include <gtest/gtest.h>

#include <cstdio>

#include "support/signal.hpp"
#include "testing/channel/impair.hpp"
#include "zyr-core/nexco/ctrl.hpp"

namespace {

namespace nexco = zyr::nexco;
using namespace nexco_test;

constexpr std::size_t ENGINE_WINDOW = 153600;

class EngineWindow : public ::testing::TestWithParam<std::size_t> {};

TEST_P(EngineWindow, EveryFittingFrameIsRecovered) {
  // +250 Hz, 0.37 samples late, 20 dB over the band; the window starts anywhere.
  const double delay = 0.37;
  Burst b = make_burst(56, {delay, 250.0, 20.0}, 41);
  const std::size_t cut = GetParam();
  ASSERT_GE(b.rx.size(), cut + ENGINE_WINDOW);
  const std::vector<nexco::Cf> window(b.rx.begin() + long(cut), b.rx.begin() + long(cut + ENGINE_WINDOW));
  const auto frames = nexco::demodulate(window, {});
  const auto m = match_frames(frames, b);

  EXPECT_TRUE(m.unmatched_rx.empty());
  std::size_t required = 0;
  for (std::size_t i = 0; i < b.tx.sync_bit.size(); ++i) {
    // A frame is returned when its window and its 384 bits from s − 56 lie in the bit
    // stream, which starts one symbol after the first sampling instant (sample 8..16)
    // and ends 9 samples before the buffer's end. One symbol of slack on either side.
    const std::size_t s = b.tx.sync_bit[i];
    const double from = double(b.tx.sample_of_bit(s - 152)) + delay - double(cut);
    const double to = double(b.tx.sample_of_bit(s + 326)) + delay - double(cut);
    const bool fits = from >= 24.0 + 8.0 && to <= double(ENGINE_WINDOW) - 9.0 - 8.0;
    required += fits;
    if (fits) {
      EXPECT_TRUE(m.rx_of_tx[i].has_value()) << "frame " << i;
    }
    if (!m.rx_of_tx[i]) continue;
    const nexco::NexcoFrame& f = frames[*m.rx_of_tx[i]];
    EXPECT_EQ(f.sync_errors, 0) << "frame " << i;
    EXPECT_EQ(f.window, b.train.frames[i].window) << "frame " << i;
    EXPECT_TRUE(f.rich.crc_ok) << "frame " << i;
    EXPECT_TRUE(rich_matches(f.rich, b.train.frames[i].rich)) << "frame " << i;
    EXPECT_EQ(f.rich.agreement, 1.0) << "frame " << i;
  }
  EXPECT_GE(required, 97u);
}

INSTANTIATE_TEST_SUITE_P(Cuts, EngineWindow, ::testing::Values(0, 777, 1536, 3001));

// Share of frames recovered (returned at their position with fewer than 3 sync errors
// and a good RICH that carries the transmitted fields) and of control words recovered
// (CRC good, same bytes), at one SNR over the same signals.
struct Rates {
  double frames = 0;
  double words = 0;
};

struct Sweep {
  std::vector<Burst> bursts;
  Rates at(double snr_db) const {
    std::size_t frames_ok = 0, frames_all = 0, words_ok = 0, words_all = 0;
    for (std::size_t r = 0; r < bursts.size(); ++r) {
      const Burst& b = bursts[r];
      std::vector<nexco::Cf> rx = b.rx;
      std::mt19937_64 rng(1000 * r + std::uint64_t(snr_db * 8 + 400));
      zyr::testing::add_noise(rx, snr_db, rng);
      const auto frames = nexco::demodulate(rx, {});
      const auto m = match_frames(frames, b);
      for (std::size_t i = 0; i + 1 < m.rx_of_tx.size(); ++i) {  // the last frame never fits
        ++frames_all;
        if (!m.rx_of_tx[i]) continue;
        const auto& f = frames[*m.rx_of_tx[i]];
        frames_ok += f.sync_errors < 3 && f.rich.crc_ok && rich_matches(f.rich, b.train.frames[i].rich);
      }
      for (std::size_t w = 0; w + 1 < b.train.controls.size(); ++w) {
        ++words_all;
        const auto a = m.rx_of_tx[2 * w], c = m.rx_of_tx[2 * w + 1];
        if (!a || !c) continue;
        const auto word = nexco::decode_control(frames[*a].window, frames[*c].window);
        words_ok += word.crc_ok && word.header == b.train.controls[w].header &&
                    word.payload == b.train.controls[w].payload;
      }
    }
    return {double(frames_ok) / double(frames_all), double(words_ok) / double(words_all)};
  }
};

// Lowest SNR of the grid (walking down from the top) at which the rate still holds 99%,
// refined by straight-line interpolation to the point below.
double threshold(const std::vector<double>& snr, const std::vector<double>& rate) {
  for (std::size_t i = 0; i < snr.size(); ++i) {
    if (rate[i] >= 0.99) continue;
    if (i == 0) return snr[0];
    const double t = (rate[i - 1] - 0.99) / (rate[i - 1] - rate[i]);
    return snr[i - 1] + t * (snr[i] - snr[i - 1]);
  }
  return snr.back();
}

TEST(Noise, SnrAtWhich99PercentOfFramesAreRecovered) {
  // 8 engine-sized bursts of 100 frames, +250 Hz and various fractional delays; noise is
  // measured over the whole 38400 Hz channel (the signal fills about 6.5 kHz of it).
  Sweep sweep;
  for (std::size_t r = 0; r < 8; ++r) {
    std::mt19937_64 rng(500 + r);
    Burst b;
    b.train = random_train(50, rng);
    b.tx = zyr::testing::t61::transmit(b.train.frames, rng);
    b.rx = zyr::testing::t61::impair(b.tx.samples, {0.37 + 0.08 * double(r), 250.0}, rng);
    sweep.bursts.push_back(std::move(b));
  }
  std::vector<double> snr, frames, words;
  for (double s = 4.0; s >= -4.0; s -= 0.5) {
    const Rates r = sweep.at(s);
    snr.push_back(s);
    frames.push_back(r.frames);
    words.push_back(r.words);
    if (r.frames < 0.9 && r.words < 0.9) break;
  }
  const double frame_db = threshold(snr, frames);
  const double word_db = threshold(snr, words);
  std::string table;
  for (std::size_t i = 0; i < snr.size(); ++i)
    table += "  " + std::to_string(snr[i]).substr(0, 5) + " dB: frames " + std::to_string(frames[i]).substr(0, 5) +
             ", control words " + std::to_string(words[i]).substr(0, 5) + "\n";
  std::printf("%s99%% of frames recovered down to %.2f dB SNR, 99%% of control words down to %.2f dB "
              "(noise over the 38400 Hz channel; +250 Hz, fractional delay)\n",
              table.c_str(), frame_db, word_db);
  RecordProperty("frames_99_db", std::to_string(frame_db));
  RecordProperty("control_99_db", std::to_string(word_db));
  // Measured at 1.0 and −0.6 dB when written; a change that costs a dB or more fails.
  EXPECT_LE(frame_db, 2.0);
  EXPECT_LE(word_db, 0.5);
  EXPECT_DOUBLE_EQ(frames.front(), 1.0);
}

}  // namespace
