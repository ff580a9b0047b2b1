// Replay clocks: the start derived from a capture's stamp and pre-roll, the time after a
// number of samples, and the stamps that give no clock.

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

#include "zyr-engine/clock.hpp"

namespace zyr::engine {
namespace {

// 2024-05-01T02:03:03.5Z
constexpr time::Timestamp kStart{1714528983, 500000000};

TEST(ReplayClock, StartIsTheStampMinusThePreroll) {
  auto start = replay_start_from_stamp("20240501_020304500", 1024000, 1024000.0);
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(start->started_utc, "2024-05-01T02:03:03.5Z");
  EXPECT_EQ(start->clock->replay_start(), kStart);
  EXPECT_EQ(start->clock->now(), kStart);
  EXPECT_EQ(start->clock->replay_rate(), 1024000.0);
}

TEST(ReplayClock, TimeFollowsTheSamplesTaken) {
  auto start = replay_start_from_stamp("20240501_020304500", 1024000, 1024000.0);
  ASSERT_TRUE(start.has_value());
  ReplayClock& clock = *start->clock;
  clock.advance(1024000);
  clock.advance(1024000);
  EXPECT_EQ(clock.now(), (time::Timestamp{kStart.seconds + 2, kStart.nanos}));
  clock.advance(512);  // half a millisecond
  EXPECT_EQ(clock.now(), (time::Timestamp{kStart.seconds + 2, kStart.nanos + 500000}));
  clock.set_position(0);
  EXPECT_EQ(clock.now(), kStart);
}

TEST(ReplayClock, ConcurrentReadersSeeWholeValues) {
  ReplayClock clock(time::Timestamp{0, 0}, 1000.0);
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) clock.advance(1000);
  });
  std::int64_t last = 0;
  for (int i = 0; i < 20000; ++i) {
    const auto now = clock.now();
    EXPECT_EQ(now.nanos, 0);
    EXPECT_GE(now.seconds, last);
    last = now.seconds;
  }
  writer.join();
  EXPECT_EQ(clock.now().seconds, 20000);
}

TEST(ReplayClock, TimesOutsideTheRangeStayAtTheStart) {
  // 9999-12-31T23:59:49Z: twenty seconds later would be the year 10000.
  const time::Timestamp late{253402300789, 0};
  ReplayClock clock(late, 1.0);
  clock.advance(10);
  EXPECT_EQ(clock.now(), (time::Timestamp{253402300799, 0}));
  clock.advance(10);
  EXPECT_EQ(clock.now(), late);

  ReplayClock nan_rate(kStart, std::numeric_limits<double>::quiet_NaN());
  nan_rate.advance(10);
  EXPECT_EQ(nan_rate.now(), kStart);  // a non-number is 0
  ReplayClock zero_rate(kStart, 0.0);
  zero_rate.advance(10);  // an infinite offset saturates at the largest nanosecond count
  EXPECT_EQ(zero_rate.now(), (time::Timestamp{kStart.seconds + 9223372037, 354775807}));
}

TEST(ReplayClock, BadStampsGiveNoClock) {
  const char* bad[] = {
      "2024-05-01T02:03:04.500Z",  // RFC 3339 form
      "20240231_020304500",        // 31 February
      "20240501-020304500",        // "-" for "_"
      "20240501_026004500",        // minute 60
      "20240501_020360500",        // leap second
      "20240501_240304500",        // hour 24
      "20241301_020304500",        // month 13
      "20240500_020304500",        // day 0
      "20240501_02030450",         // 17 bytes
      "20240501_0203045000",       // 19 bytes
      "2024050a_020304500",        // letter
      "２0240501_020304500",       // non-ASCII
      "",
  };
  for (const char* s : bad) EXPECT_FALSE(replay_start_from_stamp(s, 0, 48000.0).has_value()) << s;
  // 29 February exists in leap years only.
  EXPECT_TRUE(replay_start_from_stamp("20240229_000000000", 0, 48000.0).has_value());
  EXPECT_FALSE(replay_start_from_stamp("20230229_000000000", 0, 48000.0).has_value());
  EXPECT_TRUE(replay_start_from_stamp("20000229_000000000", 0, 48000.0).has_value());
  EXPECT_FALSE(replay_start_from_stamp("19000229_000000000", 0, 48000.0).has_value());
}

TEST(ReplayClock, StartTextsDropTrailingZerosOfTheFraction) {
  EXPECT_EQ(replay_start_from_stamp("20240501_020304000", 0, 48000.0)->started_utc, "2024-05-01T02:03:04Z");
  EXPECT_EQ(replay_start_from_stamp("20240501_020304120", 0, 48000.0)->started_utc, "2024-05-01T02:03:04.12Z");
  // One sample at 3 Hz before the stamp: a third of a second, rounded to whole nanoseconds.
  EXPECT_EQ(replay_start_from_stamp("20240501_020304000", 1, 3.0)->started_utc, "2024-05-01T02:03:03.666666667Z");
  EXPECT_EQ(rfc3339_utc(time::Timestamp{-1, 0}), "1969-12-31T23:59:59Z");
}

TEST(ParseStampDigits, DigitsOnly) {
  EXPECT_EQ(parse_stamp_digits("12", 0, 2), 12);
  EXPECT_EQ(parse_stamp_digits("x0420", 1, 5), 420);
  EXPECT_FALSE(parse_stamp_digits("1a", 0, 2).has_value());
  EXPECT_FALSE(parse_stamp_digits("12", 1, 1).has_value());
  EXPECT_FALSE(parse_stamp_digits("12", 0, 3).has_value());
}

TEST(SamplesToNanos, RoundsHalfAwayFromZeroAndSaturates) {
  EXPECT_EQ(samples_to_nanos(1.0, 2e9), 1);  // 0.5 ns
  EXPECT_EQ(samples_to_nanos(1.0, 4e9), 0);  // 0.25 ns
  EXPECT_EQ(samples_to_nanos(1e300, 1.0), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(samples_to_nanos(0.0, 0.0), 0);
}

}  // namespace
}  // namespace zyr::engine
