#pragma once
// The one record of voice settings (gain control, gate, filters, noise reduction,
// compression) that every voice chain applies, with the rules that make any record safe.

#include <cstdint>
#include <optional>
#include <string_view>

namespace zyr::audio_dsp {

// How fast the automatic gain settles at the start of a call.
enum class Speed : std::uint8_t { Slow, Normal, Fast };

// "slow", "normal", "fast".
std::string_view speed_name(Speed speed);
std::optional<Speed> speed_from_name(std::string_view name);
// The gain-control time constant: 400, 200 or 100 ms.
float speed_ms(Speed speed);

// The gain-control settings a chain actually runs with.
struct AgcSettings {
  bool on = true;
  float target_dbfs = -20.0f;
  float max_boost_db = 24.0f;
  float gate_dbfs = -55.0f;
  float ms = 200.0f;
};

struct Params {
  bool auto_ = true;  // `auto`: fixed gain-control settings, the record's own ones ignored
  bool agc_enabled = true;
  float target_dbfs = -20.0f;
  float max_boost_db = 24.0f;
  Speed speed = Speed::Normal;
  float gate_dbfs = -55.0f;
  float fixed_gain_db = 0.0f;
  float noise_reduction = 0.0f;  // percent
  float low_cut_hz = 200.0f;     // 0 = off
  float high_cut_hz = 4000.0f;   // 4000 = off
  float presence_db = 0.0f;
  float compression = 0.0f;  // percent

  // Non-finite numbers become their defaults, the rest are clamped to their ranges; the two
  // cut frequencies then snap to off or to their nearest usable corner. Idempotent.
  Params sanitized() const;
  AgcSettings effective_agc() const;

  // Numbers compare as floats, so a record holding a NaN never equals anything.
  bool operator==(const Params& other) const = default;
};

}  // namespace zyr::audio_dsp
