#pragma once
// Test signals for the T61 receiver: random frame trains from the test transmitter, put
// through the channel, and the matching of received frames to the transmitted ones.

#include <cstddef>
#include <optional>
#include <random>
#include <vector>

#include "testing/t61/tx.hpp"
#include "zyr-core/nexco/demod.hpp"

namespace nexco_test {

namespace t61 = zyr::testing::t61;

// Random frames: random windows, RICH in mode 0, 1 or 3 with random fields. Every pair
// (2i, 2i + 1) carries a control word with random bytes, listed in `controls`.
struct ControlWord {
  std::uint8_t header = 0;
  std::array<std::uint8_t, 12> payload{};
};
struct FrameTrain {
  std::vector<t61::TxFrame> frames;
  std::vector<ControlWord> controls;  // word i sits in frames 2i and 2i + 1
};
FrameTrain random_train(std::size_t pairs, std::mt19937_64& rng);

// A burst on the air: the transmission and the received samples.
struct Burst {
  FrameTrain train;
  t61::Transmission tx;
  std::vector<zyr::nexco::Cf> rx;
};
Burst make_burst(std::size_t pairs, const t61::Channel& channel, std::uint64_t seed);

// For each transmitted frame, the index of the received frame at its position (all
// positions shifted by one common bit offset, found from the frames' contents).
struct Matched {
  std::vector<std::optional<std::size_t>> rx_of_tx;
  std::vector<std::size_t> unmatched_rx;  // received frames at no transmitted position
};
Matched match_frames(const std::vector<zyr::nexco::NexcoFrame>& rx, const t61::Transmission& tx,
                     const std::vector<t61::TxFrame>& sent);
inline Matched match_frames(const std::vector<zyr::nexco::NexcoFrame>& rx, const Burst& b) {
  return match_frames(rx, b.tx, b.train.frames);
}

// The RICH fields decode to the transmitted information bits.
bool rich_matches(const zyr::nexco::RichInfo& info, const t61::RichInfoBits& sent);

}  // namespace nexco_test
