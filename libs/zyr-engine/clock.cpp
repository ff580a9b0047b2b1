// The replay clock: a capture's start stamp, the time its samples advance it by, and the UTC
// text of a time.

#include "zyr-engine/clock.hpp"

#include <fmt/format.h>

#include "platform/text/cast.hpp"

namespace zyr::engine {
namespace {

constexpr std::int64_t kNanosPerSecond = 1000000000;

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so a leap day falls at the end of its year. Tracing 1970-01-01:
  // y=1969, era=4, yoe=369, doy=306, doe=135080. Then 4×146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Gives floor division for negative years, so that yoe always falls in 0…399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Inverts days_from_civil on the same March-based 400-year eras. z = 0 gives 1970-01-01, and z =
// -1 gives 1969-12-31.
constexpr Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

// The representable instants: the years -9999 to 9999.
constexpr __int128 kMinNanos = __int128(days_from_civil(-9999, 1, 1)) * 86400 * kNanosPerSecond;
// The last nanosecond before 10000-01-01. add_nanos rejects totals beyond it, so a year never
// needs more than four digits.
constexpr __int128 kMaxNanos = (__int128(days_from_civil(10000, 1, 1)) * 86400) * kNanosPerSecond - 1;

bool leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1…12, or the table is indexed out of range. replay_start_from_stamp checks the month
  // before calling this.
  return m == 2 && leap_year(y) ? 29 : kDays[m - 1];
}

}  // namespace

std::int64_t samples_to_nanos(double samples, double rate) {
  // For example, 2048000 samples at 2048000 Hz give 1000000000 ns.
  const double d = samples / rate * 1000000000.0;
  return text::round_cast<std::int64_t>(d);
}

std::optional<time::Timestamp> add_nanos(time::Timestamp t, std::int64_t nanos) {
  // 128 bits keep seconds × 10⁹ from overflowing for any int64 second count.
  const __int128 total = __int128(t.seconds) * kNanosPerSecond + t.nanos + nanos;
  if (total < kMinNanos || total > kMaxNanos) return std::nullopt;
  __int128 s = total / kNanosPerSecond;
  __int128 ns = total % kNanosPerSecond;
  // Division truncates toward zero, so this step turns it into floor form. A total of -1 ns gives
  // s=0 and ns=-1, which becomes s=-1 and ns=999999999.
  if (ns < 0) {
    ns += kNanosPerSecond;
    s -= 1;
  }
  return time::Timestamp{static_cast<std::int64_t>(s), static_cast<std::int32_t>(ns)};
}

time::Timestamp ReplayClock::now() const {
  const std::int64_t d = samples_to_nanos(static_cast<double>(position()), replay_rate_);
  // A position beyond the representable years leaves the clock at its start.
  return add_nanos(replay_start_, d).value_or(replay_start_);
}

std::optional<std::int64_t> parse_stamp_digits(std::string_view text, std::size_t start, std::size_t end) {
  if (start >= end || end > text.size()) return std::nullopt;
  std::int64_t v = 0;
  for (std::size_t i = start; i < end; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::optional<ReplayStart> replay_start_from_stamp(std::string_view s, std::uint64_t preroll_samples,
                                                   double sample_rate) {
  // Expects YYYYMMDD_HHMMSSmmm. For example, "20240501_020303500" is 2024-05-01 02:03:03.500.
  if (s.size() != 18 || s[8] != '_') return std::nullopt;
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  }
  const auto year = parse_stamp_digits(s, 0, 4);
  const auto month = parse_stamp_digits(s, 4, 6);
  const auto day = parse_stamp_digits(s, 6, 8);
  const auto hour = parse_stamp_digits(s, 9, 11);
  const auto minute = parse_stamp_digits(s, 11, 13);
  const auto second = parse_stamp_digits(s, 13, 15);
  const auto milli = parse_stamp_digits(s, 15, 18);
  if (!year || !month || !day || !hour || !minute || !second || !milli) return std::nullopt;
  if (*month < 1 || *month > 12) return std::nullopt;
  if (*day < 1 || *day > days_in_month(*year, unsigned(*month))) return std::nullopt;
  // A leap second (60) is rejected along with the other out-of-range fields.
  if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;

  const std::int64_t days = days_from_civil(*year, unsigned(*month), unsigned(*day));
  const time::Timestamp stamp{days * 86400 + *hour * 3600 + *minute * 60 + *second,
                              static_cast<std::int32_t>(*milli * 1000000)};
  const std::int64_t preroll = samples_to_nanos(static_cast<double>(preroll_samples), sample_rate);
  // The clock starts before the stamp by the duration of the preroll. For example, 204800 samples
  // at 2048000 Hz move it back 100 ms.
  const time::Timestamp start = add_nanos(stamp, -preroll).value_or(stamp);

  ReplayStart out;
  out.clock = std::make_shared<ReplayClock>(start, sample_rate);
  out.started_utc = rfc3339_utc(start);
  return out;
}

std::string rfc3339_utc(time::Timestamp t) {
  std::int64_t days = t.seconds / 86400;
  std::int64_t rest = t.seconds % 86400;
  // Floors negative times onto the previous day: -1 s gives days=-1 and rest=86399, which is
  // 1969-12-31T23:59:59.
  if (rest < 0) {
    rest += 86400;
    days -= 1;
  }
  const Civil c = civil_from_days(days);
  std::string out;
  if (c.year < 0) {
    // Negative years are written with a sign and at least four digits, for example -0044.
    out = fmt::format("-{:04}", -c.year);
  } else {
    out = fmt::format("{:04}", c.year);
  }
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", c.month, c.day, rest / 3600, rest / 60 % 60, rest % 60);
  if (t.nanos != 0) {
    // Trailing zeros are stripped: 500000000 ns becomes ".5", and 1 ns becomes ".000000001".
    std::string frac = fmt::format("{:09}", t.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

}  // namespace zyr::engine
