#pragma once
// Rate planning: how a device reaches the rate a radio wants (directly, by integer decimation
// or by a rational factor), and the windowed-sinc low-pass that the resamplers are built from.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace zyr::sdr {

// A device's supported rates, Hz; a single rate has minimum == maximum.
struct RateRange {
  double minimum = 0.0;
  double maximum = 0.0;
};

struct RatePlan {
  // The device delivers the wanted rate itself.
  struct None {
    bool operator==(const None&) const = default;
  };
  // Run the device at wanted × factor and keep every factor-th filtered sample.
  struct Decimate {
    std::uint32_t factor = 1;
    bool operator==(const Decimate&) const = default;
  };
  // Run the device at its rate and resample by up / down.
  struct Rational {
    std::uint32_t up = 1;
    std::uint32_t down = 1;
    bool operator==(const Rational&) const = default;
  };
  std::variant<None, Decimate, Rational> value;
  bool operator==(const RatePlan&) const = default;
};

// A plan with the rate to program into the device.
struct PlannedRate {
  RatePlan plan;
  double device_rate = 0.0;
};

// Chooses, in order: the first range holding `wanted` (1 Hz tolerance at both ends); the
// smallest factor 2..64 whose product some range holds; a rational factor from the smallest
// range minimum at or above `wanted` with a reduced `down` of at most 4096. None otherwise,
// and for a wanted rate that is not positive and finite.
std::optional<PlannedRate> plan_rate(double wanted, std::span<const RateRange> ranges);

// A Blackman-windowed sinc low-pass of `taps` taps, `cutoff` in cycles per sample (0 to 0.5),
// normalised to a gain of exactly 1 at 0 Hz. Computed in 64-bit floats.
std::vector<float> design_lowpass(std::size_t taps, double cutoff);

}  // namespace zyr::sdr
