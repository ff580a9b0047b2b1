#pragma once
// Time stamps of records: a pass dates its frames and events backwards from the moment its
// newest channel sample was received, in the local time zone.

#include <string>

#include "platform/time/clock.hpp"

namespace zyr::engine {

// Channel samples per second of every pipeline.
inline constexpr double kChannelRate = 38400.0;

// "%Y-%m-%dT%H:%M:%S%.3f%:z" of `t` in the local zone: 2024-05-01T12:34:56.789+09:00.
std::string format_timestamp(time::Timestamp t);

// The stamp of the moment `seconds_back` before `base`: the age is clamped at 0 (NaN as 0)
// and rounded to whole milliseconds, half away from zero; `base` itself when the moment
// cannot be represented.
std::string event_time(time::Timestamp base, double seconds_back);

// The same moment with seconds and fraction set to zero in the local zone.
time::Timestamp truncate_to_minute(time::Timestamp t);

}  // namespace zyr::engine
