/*
 * Tests the calendar conversion, pattern formatting and business-day rule under several TZ values,
 * then the manual and system clocks. Each test that reads the local zone sets TZ through
 * ZoneScope, so the process environment is as before once it ends.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "platform/time/clock.hpp"
#include "platform/time/local.hpp"

namespace zyr::time {
namespace {

// Sets TZ for one test and puts the previous value back afterwards.
class ZoneScope {
 public:
  explicit ZoneScope(const char* tz) {
    // Kept only when TZ is set, so the destructor can tell an unset TZ, which it unsets again,
    // from any set value.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    reload_zone();
  }
  ~ZoneScope() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // Reloaded after restoring, so later tests convert in the zone that was in effect before this
    // one.
    reload_zone();
  }

 private:
  std::optional<std::string> saved_;
};

// 2026-12-15T03:34:56.789Z
constexpr Timestamp kSample{1797305696, 789000000};

struct StampCase {
  const char* tz;
  std::string_view pattern;
  const char* want;
};

TEST(LocalTime, FormatsInTwoZones) {
  const StampCase cases[] = {
      {"Asia/Tokyo", kStampFormat, "2026-12-15T12:34:56.789+09:00"},
      {"UTC", kStampFormat, "2026-12-15T03:34:56.789+00:00"},
      {"Asia/Tokyo", kStampSecondsFormat, "2026-12-15T12:34:56+09:00"},
      {"Asia/Tokyo", kCompactFormat, "20261215-123456"},
      {"UTC", kCompactFormat, "20261215-033456"},
      {"Asia/Tokyo", kTimeOfDayFormat, "123456"},
      {"Asia/Tokyo", kDateFormat, "2026-12-15"},
      {"Asia/Tokyo", kLogLineFormat, "[2026-12-15][12:34:56]"},
      {"UTC", kLogRotationFormat, "2026-12-15_03-34-56"},
      {"Asia/Tokyo", "%z %.6f %.9f 100%%", "+0900 .789000 .789000000 100%"},
      {"America/St_Johns", "%:z", "-03:30"},
  };
  for (const auto& c : cases) {
    // Declared inside the loop, so each case sets its own TZ and restores it before the next.
    ZoneScope zone(c.tz);
    EXPECT_EQ(format(kSample, Zone::Local, c.pattern), c.want) << c.tz << " " << c.pattern;
  }
}

TEST(LocalTime, UtcZoneIgnoresTz) {
  ZoneScope zone("Asia/Tokyo");
  EXPECT_EQ(format(kSample, Zone::Utc, kStampFormat), "2026-12-15T03:34:56.789+00:00");
  const auto z = zoned(kSample, Zone::Local);
  ASSERT_TRUE(z);
  EXPECT_EQ(z->offset_seconds, 9 * 3600);
  EXPECT_EQ(z->hour, 12);
  EXPECT_EQ(z->instant, kSample);
}

TEST(LocalTime, FractionIsCutNotRounded) {
  ZoneScope zone("UTC");
  // 999999999 / 1000000 is 999, so the second stays 59 instead of rounding up to 60.000.
  EXPECT_EQ(format(Timestamp{59, 999999999}, Zone::Local, "%S%.3f"), "59.999");
  EXPECT_EQ(format(Timestamp{0, 0}, Zone::Local, kStampFormat), "1970-01-01T00:00:00.000+00:00");
}

TEST(LocalTime, BeforeTheEpoch) {
  ZoneScope zone("UTC");
  // -500 / 1000 is 0 with remainder -500, which becomes 500 ms after borrowing a second: -1 s and
  // 500000000 ns.
  const Timestamp t = Timestamp::from_millis(-500);
  EXPECT_EQ(t.seconds, -1);
  EXPECT_EQ(t.nanos, 500000000);
  EXPECT_EQ(t.millis(), -500);
  EXPECT_EQ(format(t, Zone::Local, kStampFormat), "1969-12-31T23:59:59.500+00:00");
}

TEST(LocalTime, YearsOutsideFourDigitsCarryASign) {
  ZonedTime t;
  t.year = 12345;
  EXPECT_EQ(format(t, "%Y-%m-%d"), "+12345-01-01");
  t.year = -1;
  EXPECT_EQ(format(t, "%Y"), "-0001");
  t.year = 7;
  EXPECT_EQ(format(t, "%Y"), "0007");
}

TEST(LocalTime, UnknownSpecifiersAreCopied) {
  ZonedTime t;
  // "%q" and "%.2f" keep their '%' and the text after it, and the lone trailing '%' is copied too.
  EXPECT_EQ(format(t, "%q %.2f %"), "%q %.2f %");
}

TEST(LocalTime, UnrepresentableInstant) {
  const Timestamp far{std::numeric_limits<std::int64_t>::max(), 0};
  // The seconds either fall outside time_t or give a year gmtime_r cannot fill in; both give none.
  EXPECT_FALSE(zoned(far, Zone::Utc));
  EXPECT_EQ(format(far, Zone::Utc, kStampFormat), "");
}

// Local wall time in Tokyo (no daylight saving): 2024-05-02 hh:mm.
Timestamp tokyo(int day, int hour, int minute) {
  // 2024-05-01T00:00+09:00 is 1714489200.
  return {1714489200 + (day - 1) * 86400 + hour * 3600 + minute * 60, 0};
}

TEST(BusinessDay, BoundaryHour) {
  ZoneScope zone("Asia/Tokyo");
  // Four hours before 03:59 on the 2nd is 23:59 on the 1st; at 04:00 it is exactly midnight of the
  // 2nd.
  EXPECT_EQ(business_day(tokyo(2, 3, 59), Zone::Local, 4), "2024-05-01");
  EXPECT_EQ(business_day(tokyo(2, 4, 0), Zone::Local, 4), "2024-05-02");
  EXPECT_EQ(business_day(tokyo(2, 0, 0), Zone::Local, 0), "2024-05-02");
  EXPECT_EQ(business_day(tokyo(1, 23, 59), Zone::Local, 0), "2024-05-01");
  EXPECT_EQ(business_day(tokyo(1, 0, 0), Zone::Local, 23), "2024-04-30");
}

TEST(BusinessDay, CountsHoursOnTheTimeLineAcrossDaylightSaving) {
  // Berlin moves from 02:00 CET to 03:00 CEST on 2024-03-31. At 03:30 CEST only two and a
  // half hours of the day have passed, so with a boundary of 3 it is still the 30th.
  ZoneScope zone("Europe/Berlin");
  const Timestamp t{1711848600, 0};  // 2024-03-31T01:30:00Z = 03:30 CEST
  EXPECT_EQ(format(t, Zone::Local, kStampSecondsFormat), "2024-03-31T03:30:00+02:00");
  // Three hours before 01:30Z is 22:30Z on the 30th, 23:30 CET; thirty minutes later the shifted
  // moment is 00:00 CET on the 31st.
  EXPECT_EQ(business_day(t, Zone::Local, 3), "2024-03-30");
  EXPECT_EQ(business_day(Timestamp{t.seconds + 1800, 0}, Zone::Local, 3), "2024-03-31");
}

TEST(BusinessDay, FallsBackToTheDateItselfAtTheEdgeOfTheRange) {
  // The first second of the earliest year the C library represents: three hours earlier
  // cannot be represented, so the date of the instant itself is taken.
  const Timestamp first{-67768040609740800, 0};
  ASSERT_TRUE(zoned(first, Zone::Utc));
  ASSERT_FALSE(zoned(Timestamp{first.seconds - 1, 0}, Zone::Utc));
  // first minus 10800 still fits in int64 but zoned refuses it, so business_day falls back to the
  // date of first.
  EXPECT_EQ(business_day(first, Zone::Utc, 3), "-2147481748-01-01");
  // Here the subtraction itself overflows and zoned also refuses the instant, so the text is
  // empty.
  EXPECT_EQ(business_day(Timestamp{std::numeric_limits<std::int64_t>::min(), 0}, Zone::Utc, 3), "");
}

TEST(Clocks, ManualClockIsSetAndAdvanced) {
  ManualClock clock(Timestamp::from_millis(1714489200123));
  EXPECT_EQ(clock.now_millis(), 1714489200123);
  clock.advance(std::chrono::milliseconds(1877));
  // 1714489200123 + 1877 = 1714489202000 ms, a whole second, so the nanoseconds come back as 0.
  EXPECT_EQ(clock.now_millis(), 1714489202000);
  EXPECT_EQ(clock.now().nanos, 0);
  clock.set(Timestamp{-2, 250000000});
  EXPECT_EQ(clock.now(), (Timestamp{-2, 250000000}));
  // The stored count is -1750000000 ns, and millis gives -2 × 1000 + 250 = -1750.
  EXPECT_EQ(clock.now_millis(), -1750);
}

TEST(Clocks, SystemClockReadsTheRealTime) {
  const std::shared_ptr<const Clock> clock = system_clock();
  // Read before now, so a correct reading lies at or after it; five seconds leaves room for a slow
  // run.
  const std::int64_t before = std::int64_t(std::time(nullptr));
  const Timestamp t = clock->now();
  EXPECT_GE(t.seconds, before);
  EXPECT_LE(t.seconds, before + 5);
  EXPECT_GE(t.nanos, 0);
  EXPECT_LT(t.nanos, 1000000000);
  EXPECT_EQ(system_clock().get(), clock.get());
}

}  // namespace
}  // namespace zyr::time
