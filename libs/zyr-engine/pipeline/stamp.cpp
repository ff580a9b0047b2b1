// Time stamps of records, dated backwards from when a pass's newest sample was received.

#include "zyr-engine/pipeline/stamp.hpp"

#include <cstdint>
#include <limits>

#include "platform/text/cast.hpp"
#include "platform/time/local.hpp"
#include "zyr-engine/clock.hpp"

namespace zyr::engine {

// Formats in the local zone with the shared stamp format; an empty result is treated by event_time
// as a failure.
std::string format_timestamp(time::Timestamp t) { return time::format(t, time::Zone::Local, time::kStampFormat); }

std::string event_time(time::Timestamp base, double seconds_back) {
  // Only a positive age moves the stamp, so a stamp is never later than `base`.
  const double age = seconds_back > 0.0 ? seconds_back : 0.0;  // NaN fails the test too
  const auto ms = text::round_cast<std::int64_t>(age * 1000.0);
  time::Timestamp moment = base;
  // Above this many milliseconds, the conversion to nanoseconds would overflow int64. Such ages
  // keep the moment at `base`. For example, 2.5 s gives 2500 ms, which subtracts 2,500,000,000 ns.
  constexpr std::int64_t kMaxMs = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  if (ms <= kMaxMs) {
    if (const auto m = add_nanos(base, -ms * 1'000'000)) moment = *m;
  }
  std::string text = format_timestamp(moment);
  // A moment that cannot be formatted falls back to the stamp of `base`.
  if (text.empty()) text = format_timestamp(base);
  return text;
}

time::Timestamp truncate_to_minute(time::Timestamp t) {
  // Subtracts the local second-of-minute. The fraction is dropped by the zero nanoseconds.
  if (const auto z = time::zoned(t, time::Zone::Local)) return {t.seconds - z->second, 0};
  // Without zone data, the time is floored to the minute in plain seconds. C++ `%` keeps the sign,
  // so -61 first gives -60, and the next line takes it to -120.
  std::int64_t s = t.seconds - t.seconds % 60;
  if (t.seconds % 60 < 0) s -= 60;
  return {s, 0};
}

}  // namespace zyr::engine
