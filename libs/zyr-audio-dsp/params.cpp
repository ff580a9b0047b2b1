/*
 * Turns any Params record into one the chain can run. fix replaces non-finite numbers with the
 * default record's values and clamps the rest; after that, the two cut corners snap to off or to a
 * usable value. The speed helpers map the enum to names and time constants, and effective_agc
 * picks the gain-control settings the chain runs with.
 */
#include "zyr-audio-dsp/params.hpp"

#include <algorithm>
#include <cmath>

namespace zyr::audio_dsp {
namespace {

float fix(float value, float fallback, float lo, float hi) {
  if (!std::isfinite(value)) return fallback;
  return std::clamp(value, lo, hi);
}

}  // namespace

std::string_view speed_name(Speed speed) {
  switch (speed) {
    case Speed::Slow:
      return "slow";
    case Speed::Normal:
      return "normal";
    case Speed::Fast:
      return "fast";
  }
  // Reached only for a value outside the enum, which then reads as normal.
  return "normal";
}

std::optional<Speed> speed_from_name(std::string_view name) {
  for (Speed s : {Speed::Slow, Speed::Normal, Speed::Fast}) {
    if (speed_name(s) == name) return s;
  }
  // An unknown name gives no value rather than a default.
  return std::nullopt;
}

float speed_ms(Speed speed) {
  switch (speed) {
    case Speed::Slow:
      return 400.0f;
    case Speed::Normal:
      return 200.0f;
    case Speed::Fast:
      return 100.0f;
  }
  return 200.0f;
}

Params Params::sanitized() const {
  const Params d;
  Params p = *this;
  p.target_dbfs = fix(target_dbfs, d.target_dbfs, -30.0f, -10.0f);
  p.max_boost_db = fix(max_boost_db, d.max_boost_db, 0.0f, 36.0f);
  p.gate_dbfs = fix(gate_dbfs, d.gate_dbfs, -70.0f, -30.0f);
  p.fixed_gain_db = fix(fixed_gain_db, d.fixed_gain_db, -12.0f, 24.0f);
  p.noise_reduction = fix(noise_reduction, d.noise_reduction, 0.0f, 100.0f);
  p.low_cut_hz = fix(low_cut_hz, d.low_cut_hz, 0.0f, 500.0f);
  p.high_cut_hz = fix(high_cut_hz, d.high_cut_hz, 2000.0f, 4000.0f);
  p.presence_db = fix(presence_db, d.presence_db, 0.0f, 9.0f);
  p.compression = fix(compression, d.compression, 0.0f, 100.0f);
  // A corner below 100 Hz is useless: low ones switch the filter off, the rest move up.
  if (p.low_cut_hz < 50.0f) {
    p.low_cut_hz = 0.0f;
  } else if (p.low_cut_hz <= 100.0f) {
    p.low_cut_hz = 100.0f;
  }
  // A corner just below 4000 Hz does nothing useful: very near it means off, else 3800.
  if (p.high_cut_hz > 3900.0f) {
    p.high_cut_hz = 4000.0f;
  } else if (p.high_cut_hz > 3800.0f) {
    p.high_cut_hz = 3800.0f;
  }
  return p;
}

AgcSettings Params::effective_agc() const {
  // In auto mode the defaults apply, even when agc_enabled is false.
  if (auto_) return AgcSettings{};
  return AgcSettings{agc_enabled, target_dbfs, max_boost_db, gate_dbfs, speed_ms(speed)};
}

}  // namespace zyr::audio_dsp
