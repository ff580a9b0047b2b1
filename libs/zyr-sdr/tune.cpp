/*
 * Works out how a device reaches a requested sample rate and designs the FIR low-pass used with
 * it. plan_rate tries three stages in order and returns at the first match: the rate itself within
 * a range, then an integer multiple of it for decimation, then a reduced up/down ratio taken from
 * the nearest range minimum at or above it. design_lowpass works on its own and keeps no state.
 */
#include "zyr-sdr/tune.hpp"

#include <cmath>
#include <numbers>
#include <numeric>

#include "platform/text/cast.hpp"

namespace zyr::sdr {
namespace {

constexpr double kTolerance = 1.0;  // Hz, at both ends of a range
constexpr std::uint32_t kMaxDecimation = 64;
constexpr std::uint64_t kMaxRationalDown = 4096;

bool holds(const RateRange& r, double rate) {
  return r.minimum - kTolerance <= rate && rate <= r.maximum + kTolerance;
}

}  // namespace

std::optional<PlannedRate> plan_rate(double wanted, std::span<const RateRange> ranges) {
  if (!std::isfinite(wanted) || wanted <= 0.0) return std::nullopt;

  for (const RateRange& r : ranges) {
    if (holds(r, wanted)) return PlannedRate{RatePlan{RatePlan::None{}}, wanted};
  }

  for (std::uint32_t n = 2; n <= kMaxDecimation; ++n) {
    // For example, wanting 48 kHz from a 250 kHz to 3.2 MHz range: n = 2..5 give 96 to 240 kHz,
    // all below the range, and n = 6 gives 288 kHz, so the plan is Decimate{6}.
    const double rate = wanted * double(n);
    for (const RateRange& r : ranges) {
      if (holds(r, rate)) return PlannedRate{RatePlan{RatePlan::Decimate{n}}, rate};
    }
  }

  std::optional<double> smallest;
  for (const RateRange& r : ranges) {
    if (std::isfinite(r.minimum) && r.minimum >= wanted && (!smallest || r.minimum < *smallest)) {
      smallest = r.minimum;
    }
  }
  if (!smallest) return std::nullopt;
  // For example, wanting 1000 Hz from a single 2.048 MHz rate: even ×64 is far too low, so d =
  // 2048000, g = gcd = 1000, and the plan is Rational{1, 2048} with the device at 2.048 MHz.
  const std::uint64_t w = text::round_cast<std::uint64_t>(wanted);
  const std::uint64_t d = text::round_cast<std::uint64_t>(*smallest);
  // Below 0.5 Hz both round to nothing: no ratio describes that.
  if (w == 0 || d == 0) return std::nullopt;
  const std::uint64_t g = std::gcd(d, w);
  if (d / g > kMaxRationalDown) return std::nullopt;
  return PlannedRate{RatePlan{RatePlan::Rational{std::uint32_t(w / g), std::uint32_t(d / g)}}, *smallest};
}

std::vector<float> design_lowpass(std::size_t taps, double cutoff) {
  if (taps == 0) return {};
  if (taps == 1) return {1.0f};  // a one-tap window would divide by zero
  const double m = double(taps - 1);
  constexpr double pi = std::numbers::pi;
  std::vector<double> h(taps);
  double sum = 0.0;
  for (std::size_t k = 0; k < taps; ++k) {
    // The taps are centred on m/2, so the filter is symmetric; with an even tap count d is a
    // half-integer and never 0.
    const double d = double(k) - m / 2.0;
    const double ideal = d == 0.0 ? 2.0 * cutoff : std::sin(2.0 * pi * cutoff * d) / (pi * d);
    // This is a Blackman window, which is 0 at k = 0 and k = m (0.42 − 0.5 + 0.08).
    const double window = 0.42 - 0.5 * std::cos(2.0 * pi * double(k) / m) + 0.08 * std::cos(4.0 * pi * double(k) / m);
    h[k] = ideal * window;
    sum += h[k];
  }
  std::vector<float> out(taps);
  for (std::size_t k = 0; k < taps; ++k) out[k] = float(h[k] / sum);
  return out;
}

}  // namespace zyr::sdr
