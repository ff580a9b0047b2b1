/*
 * Builds random T61 test bursts and relates what a receiver decoded back to what was sent.
 * random_train draws control words and RICH fields from the caller's generator and turns each word
 * into two transmitted frames. make_burst seeds one generator and uses it in turn for the train,
 * the transmission and the channel impairment, so one seed fixes the whole burst. match_frames
 * finds one bit offset shared by all frames by a content vote, then pairs received and transmitted
 * frames whose sync positions agree under it. rich_matches checks decoded RICH fields against the
 * sent information bits.
 */
#include "support/signal.hpp"

#include <map>

namespace nexco_test {

FrameTrain random_train(std::size_t pairs, std::mt19937_64& rng) {
  FrameTrain train;
  std::uniform_int_distribution<int> byte(0, 255);
  // Mode 2 is never drawn. `byte(rng) % 3` picks one of the three listed modes.
  const std::array<std::uint8_t, 3> modes = {0, 1, 3};
  for (std::size_t i = 0; i < pairs; ++i) {
    ControlWord w;
    w.header = std::uint8_t(byte(rng));
    for (auto& b : w.payload) b = std::uint8_t(byte(rng));
    // The four fields are masked to 3, 3, 3 and 6 bits, the widths that rich_matches reads back at
    // bits 2, 5, 8 and 11.
    const auto rich = t61::rich_fields(modes[std::size_t(byte(rng)) % 3], std::uint8_t(byte(rng) & 7),
                                       std::uint8_t(byte(rng) & 7), std::uint8_t(byte(rng) & 7),
                                       std::uint8_t(byte(rng) & 63));
    const auto pair = t61::control_frames(w.header, w.payload, rich, rng);
    train.frames.push_back(pair[0]);
    train.frames.push_back(pair[1]);
    train.controls.push_back(w);
  }
  return train;
}

Burst make_burst(std::size_t pairs, const t61::Channel& channel, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Burst b;
  b.train = random_train(pairs, rng);
  b.tx = t61::transmit(b.train.frames, rng);
  b.rx = t61::impair(b.tx.samples, channel, rng);
  return b;
}

Matched match_frames(const std::vector<zyr::nexco::NexcoFrame>& rx, const t61::Transmission& tx,
                     const std::vector<t61::TxFrame>& sent) {
  std::vector<t61::Window> tx_windows;
  for (const auto& f : sent) tx_windows.push_back(f.window);
  Matched m;
  m.rx_of_tx.assign(tx.sync_bit.size(), std::nullopt);
  // Frame trains are periodic, so positions alone cannot tell frame i from frame i ± 1:
  // the first few received frames vote for the offset of the transmitted frame whose
  // window they resemble most.
  std::map<long long, std::size_t> votes;
  // Only the first five received frames vote. Each votes for the transmitted frame whose window
  // agrees with its own in the most of the 256 bits, and the strict `>` keeps the earliest such
  // frame on a tie.
  for (std::size_t r = 0; r < rx.size() && r < 5; ++r) {
    std::size_t best_same = 0;
    long long best_d = 0;
    for (std::size_t i = 0; i < tx.sync_bit.size(); ++i) {
      std::size_t same = 0;
      for (std::size_t k = 0; k < 256; ++k) same += rx[r].window[k] == tx_windows[i][k];
      if (same > best_same) best_same = same, best_d = (long long)rx[r].sync_pos - (long long)tx.sync_bit[i];
    }
    ++votes[best_d];
  }
  long long offset = 0;
  std::size_t best = 0;
  // The map iterates offsets in ascending order and the test is a strict `>`, so the smallest
  // offset wins a tied vote. With no received frames the offset stays 0.
  for (auto [d, n] : votes)
    if (n > best) best = n, offset = d;
  for (std::size_t r = 0; r < rx.size(); ++r) {
    bool hit = false;
    for (std::size_t i = 0; i < tx.sync_bit.size(); ++i) {
      // A transmitted slot takes the index of the last received frame at its shifted position. A
      // received frame that lands on no slot is listed as unmatched.
      if ((long long)rx[r].sync_pos == (long long)tx.sync_bit[i] + offset) {
        m.rx_of_tx[i] = r;
        hit = true;
      }
    }
    if (!hit) m.unmatched_rx.push_back(r);
  }
  return m;
}

bool rich_matches(const zyr::nexco::RichInfo& info, const t61::RichInfoBits& sent) {
  auto field = [&](std::size_t from, std::size_t n) {
    unsigned v = 0;
    // Reads n bits, the first most significant. For example, sent bits 1, 0 give 2.
    for (std::size_t i = 0; i < n; ++i) v = (v << 1) | sent[from + i];
    return v;
  };
  if (info.mode != field(0, 2)) return false;
  // Mode 2 carries bits 2 to 16 as raw text of '0' and '1', so these 15 bits are compared as a
  // string rather than as fields.
  if (info.mode == 2) {
    std::string text;
    for (std::size_t i = 2; i < 17; ++i) text.push_back(sent[i] ? '1' : '0');
    return info.bits_text == text;
  }
  return info.value_a == field(2, 3) && info.value_b == field(5, 3) && info.value_c == field(8, 3) &&
         info.value_d == field(11, 6);
}

}  // namespace nexco_test
