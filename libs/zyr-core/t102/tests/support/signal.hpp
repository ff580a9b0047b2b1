#pragma once
// Shared test helpers: turn transmitter frames into receiver input, either as ideal cut
// frames or through modulation, impairments and the demodulator.

#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "testing/t102/tx.hpp"
#include "zyr-core/t102/demod.hpp"
#include "zyr-core/t102/frame.hpp"

namespace zyr::t102::test {

namespace tx = zyr::testing::t102;

// A cut frame whose hard bits are the on-air bits and whose costs are 0 for the sent
// value and `weight` for the other.
RawFrame ideal_raw_frame(const tx::FrameBits& bits, float weight = 1.0f);

// Demodulates and decodes every frame of a window.
std::vector<T102Frame> receive(std::span<const Sample> window);

struct ChannelOptions {
  double snr_db = 100.0;  // >= 100: no noise
  double delay = 0.0;     // samples
  double offset_hz = 0.0;
  std::uint64_t seed = 7;
};

// Transmits the frames and applies delay, carrier offset and noise; frame_times include
// the delay.
tx::Transmission on_air(std::span<const tx::FrameBits> frames, const ChannelOptions& ch,
                        const tx::ModOptions& mod = {.lead_symbols = 40, .tail_symbols = 60});

}  // namespace zyr::t102::test
