#pragma once
// The up-converter: every channel's 38400 Hz signal moved to its offset in a 2048000 Hz band,
// summed with the receiver's noise and DC offset, and quantised to 8-bit I/Q as a dongle does.

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>

#include "testing/scenario/air.hpp"

namespace zyr::testing::scenario {

// Receives consecutive pieces of the .cu8 bytes (I then Q, unsigned 8-bit), in order.
using ByteSink = std::function<std::expected<void, std::string>(std::span<const std::uint8_t>)>;

struct RenderResult {
  std::uint64_t samples = 0;
  std::uint64_t clipped = 0;  // I or Q values beyond the 8-bit range, held at 0 or 255
};

// Renders `seconds` of the band. The bytes depend only on the inputs, never on `threads`
// (0: as many as the machine offers, at most 8).
std::expected<RenderResult, std::string> render_band(const Scenario& scenario, std::span<const ChannelSignal> channels,
                                                     const ByteSink& sink, unsigned threads = 0);

}  // namespace zyr::testing::scenario
