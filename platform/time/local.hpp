#pragma once
// Calendar times in the local zone (through the C library: localtime_r and TZ) or in UTC,
// their text forms ("%Y-%m-%dT%H:%M:%S%.3f%:z" and the others) and the business day.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/time/clock.hpp"

namespace zyr::time {

enum class Zone { Local, Utc };

// An instant with its calendar fields in one zone and that zone's UTC offset at the instant.
struct ZonedTime {
  Timestamp instant;
  std::int64_t year = 1970;
  int month = 1;  // 1 to 12
  int day = 1;    // 1 to 31
  int hour = 0;
  int minute = 0;
  int second = 0;  // 0 to 60
  std::int32_t nanos = 0;
  std::int32_t offset_seconds = 0;  // east of UTC: +09:00 is 32400
};

// The calendar fields of `t` in `zone`; none when the C library cannot represent the year.
// An unknown or unreadable TZ gives UTC, as the C library does.
std::optional<ZonedTime> zoned(Timestamp t, Zone zone);

// Re-reads TZ after the environment changed (the C library reads it once otherwise).
void reload_zone();

// Record time stamps: 2026-12-15T12:34:56.789+09:00 (milliseconds cut, not rounded).
inline constexpr std::string_view kStampFormat = "%Y-%m-%dT%H:%M:%S%.3f%:z";
// The same without the fraction: 2026-12-15T12:34:56+09:00.
inline constexpr std::string_view kStampSecondsFormat = "%Y-%m-%dT%H:%M:%S%:z";
// Dates and business days: 2026-12-15.
inline constexpr std::string_view kDateFormat = "%Y-%m-%d";
// Report file names: 20261215-123456.
inline constexpr std::string_view kCompactFormat = "%Y%m%d-%H%M%S";
// Time of day in call file names: 123456.
inline constexpr std::string_view kTimeOfDayFormat = "%H%M%S";
// Head of a log file line: [2026-12-15][12:34:56].
inline constexpr std::string_view kLogLineFormat = "[%Y-%m-%d][%H:%M:%S]";
// Rotated log file names: 2026-12-15_12-34-56.
inline constexpr std::string_view kLogRotationFormat = "%Y-%m-%d_%H-%M-%S";

// strftime-like text of `t`. Understood: %Y (four digits, zero-padded; a sign and the digits
// outside 0 to 9999), %m %d %H %M %S (two digits), %.3f %.6f %.9f (a point and the fraction
// cut to that many digits), %z (+0900), %:z (+09:00), %%. Anything else is copied as it is.
std::string format(const ZonedTime& t, std::string_view pattern);
// Formats `t` in `zone`; the empty text when the instant cannot be represented.
std::string format(Timestamp t, Zone zone, std::string_view pattern);

// The business day of `t`: the date (YYYY-MM-DD) in `zone` of the moment `boundary_hour`
// hours before `t`, taken on the time line (so a daylight-saving change shifts it with the
// clock); the date of `t` itself when that moment cannot be represented.
std::string business_day(Timestamp t, Zone zone, std::uint8_t boundary_hour);

}  // namespace zyr::time
