#pragma once
// One channel of a scenario on air: its whole 38400 Hz baseband signal (bursts, carrier
// offset, level) built with the T61 and T102 test transmitters, and what it carries.

#include <complex>
#include <expected>
#include <string>
#include <vector>

#include "testing/scenario/scenario.hpp"
#include "testing/scenario/truth.hpp"

namespace zyr::testing::scenario {

inline constexpr double kChannelRate = 38400.0;

struct ChannelSignal {
  std::vector<std::complex<float>> samples;  // 38400 Hz from the recording's start, zero while off
  TruthChannel truth;
};

// The channel's signal and truth; fails for a call or unit the air interface cannot carry
// (overlapping calls, a name that does not fit the name fragments, events past the end).
std::expected<ChannelSignal, std::string> synthesize_channel(const Scenario& scenario, const ChannelPlan& channel);

// A 38400 Hz channel position as a wideband sample index.
std::uint64_t wideband_sample(double channel_sample);

}  // namespace zyr::testing::scenario
