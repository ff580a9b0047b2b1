/*
 * Turns an instant into calendar fields with the C library's localtime_r or gmtime_r, then writes
 * those fields out with a small strftime-like pattern walker. The Timestamp overload of format and
 * business_day both go through zoned, and business_day first moves the instant back by whole
 * hours.
 */
#include "platform/time/local.hpp"

#include <ctime>
#include <fmt/format.h>
#include <limits>

namespace zyr::time {

std::optional<ZonedTime> zoned(Timestamp t, Zone zone) {
  // The range test comes before the cast to time_t, so seconds that time_t cannot hold give none
  // instead of a wrapped instant.
  if (t.seconds < std::numeric_limits<time_t>::min() || t.seconds > std::numeric_limits<time_t>::max()) {
    return std::nullopt;
  }
  const time_t secs = time_t(t.seconds);
  std::tm tm{};
  if ((zone == Zone::Local ? localtime_r(&secs, &tm) : gmtime_r(&secs, &tm)) == nullptr) return std::nullopt;
  ZonedTime z;
  z.instant = t;
  // Widened before adding 1900 so the largest tm_year cannot overflow int.
  z.year = std::int64_t(tm.tm_year) + 1900;
  z.month = tm.tm_mon + 1;
  z.day = tm.tm_mday;
  z.hour = tm.tm_hour;
  z.minute = tm.tm_min;
  z.second = tm.tm_sec;
  z.nanos = t.nanos;
  z.offset_seconds = zone == Zone::Local ? std::int32_t(tm.tm_gmtoff) : 0;
  return z;
}

void reload_zone() { tzset(); }

namespace {

void two(std::string& out, int v) { fmt::format_to(std::back_inserter(out), "{:02}", v); }

void offset(std::string& out, std::int32_t off, bool colon) {
  const char sign = off < 0 ? '-' : '+';
  const std::int32_t a = off < 0 ? -off : off;
  if (colon) {
    // Seconds of the offset are dropped: -12600 gives sign '-', 3 hours and 30 minutes, "-03:30".
    fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", sign, a / 3600, a / 60 % 60);
  } else {
    fmt::format_to(std::back_inserter(out), "{}{:02}{:02}", sign, a / 3600, a / 60 % 60);
  }
}

}  // namespace

std::string format(const ZonedTime& t, std::string_view p) {
  std::string out;
  out.reserve(p.size() + 16);
  for (std::size_t i = 0; i < p.size(); ++i) {
    // A '%' as the last character has nothing after it and is copied as it is.
    if (p[i] != '%' || i + 1 >= p.size()) {
      out.push_back(p[i]);
      continue;
    }
    const std::string_view rest = p.substr(i + 1);
    switch (rest[0]) {
      case 'Y':
        if (t.year >= 0 && t.year <= 9999) {
          fmt::format_to(std::back_inserter(out), "{:04}", t.year);
        } else {
          fmt::format_to(std::back_inserter(out), "{:+05}", t.year);
        }
        // This ++i plus the loop's own ++i steps over the letter; the longer specifiers below add
        // their extra length the same way.
        ++i;
        continue;
      case 'm': two(out, t.month), ++i; continue;
      case 'd': two(out, t.day), ++i; continue;
      case 'H': two(out, t.hour), ++i; continue;
      case 'M': two(out, t.minute), ++i; continue;
      case 'S': two(out, t.second), ++i; continue;
      case 'z': offset(out, t.offset_seconds, false), ++i; continue;
      case '%': out.push_back('%'), ++i; continue;
      default: break;
    }
    if (rest.starts_with(":z")) {
      offset(out, t.offset_seconds, true);
      i += 2;
    } else if (rest.starts_with(".3f")) {
      fmt::format_to(std::back_inserter(out), ".{:03}", t.nanos / 1000000);
      i += 3;
    } else if (rest.starts_with(".6f")) {
      fmt::format_to(std::back_inserter(out), ".{:06}", t.nanos / 1000);
      i += 3;
    } else if (rest.starts_with(".9f")) {
      fmt::format_to(std::back_inserter(out), ".{:09}", t.nanos);
      i += 3;
    } else {
      // Only the '%' is written here; the character after it is copied on the next pass, so "%q"
      // comes out as "%q".
      out.push_back('%');
    }
  }
  return out;
}

std::string format(Timestamp t, Zone zone, std::string_view pattern) {
  const auto z = zoned(t, zone);
  return z ? format(*z, pattern) : std::string();
}

std::string business_day(Timestamp t, Zone zone, std::uint8_t boundary_hour) {
  std::optional<ZonedTime> z;
  std::int64_t shifted = 0;
  // The subtraction is checked because seconds near the int64 minimum would overflow; on overflow,
  // or when zoned refuses the shifted instant, the date of t itself is used.
  if (!__builtin_sub_overflow(t.seconds, std::int64_t(boundary_hour) * 3600, &shifted)) {
    z = zoned({shifted, t.nanos}, zone);
  }
  if (!z) z = zoned(t, zone);
  return z ? format(*z, kDateFormat) : std::string();
}

}  // namespace zyr::time
