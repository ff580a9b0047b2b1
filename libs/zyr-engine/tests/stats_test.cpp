/*
 * Tests StatsWriter. Each minute it appends one JSON line per channel count, then one radio line
 * with the period's highest queue fill and how far the drop and overflow totals grew. These go
 * into a file named for the business day of the period start. The fixture pins the time zone and
 * drives a shared manual clock, so tick and write_line can be checked against exact file text. The
 * clock must be set before a writer is built, because the first period starts at that reading's
 * minute.
 */
#include "zyr-engine/stats.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "platform/time/clock.hpp"
#include "platform/time/local.hpp"
#include "zyr-engine/pipeline/stamp.hpp"

namespace zyr::engine {
namespace {

namespace fs = std::filesystem;

// 2024-05-01T00:00:00+09:00.
constexpr std::int64_t kMay1Jst = 1714521600 - 9 * 3600;

// Counts whole seconds from kMay1Jst, then adds milliseconds; for example, day 2 at 3:00:05 adds
// 86400 + 10805 seconds.
time::Timestamp jst_day(int day, int hour, int minute, int second, int millis = 0) {
  return time::Timestamp::from_millis((kMay1Jst + (day - 1) * 86400 + hour * 3600 + minute * 60 + second) * 1000 +
                                      millis);
}

class StatsFixture : public ::testing::Test {
 protected:
  // Saves TZ and sets a fixed nine-hour offset with no daylight time, then reloads the zone, so
  // local stamps and the day boundary do not depend on the machine. Each test gets its own folder,
  // keyed by process id and test name, and removes it first so lines left from an earlier run
  // cannot show up.
  void SetUp() override {
    const char* old = std::getenv("TZ");
    saved_tz_ = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("TZ", "JST-9", 1);
    time::reload_zone();
    root_ = fs::temp_directory_path() /
            ("zyr-stats-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    output_.dir = (root_ / "out").string();
    // Business days begin at 3:00 local; BusinessDayOfThePeriodStartPicksTheFile depends on this.
    output_.day_boundary_hour = 3;
  }
  // Restores TZ exactly, unsetting it if it was absent before, and reloads the zone so later tests
  // see the original zone.
  void TearDown() override {
    fs::remove_all(root_);
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    time::reload_zone();
  }

  // The writer's first period start is this clock reading truncated to the minute. Because the
  // writer shares clock_, later set calls move its time too.
  std::unique_ptr<StatsWriter> start(time::Timestamp at) {
    clock_->set(at);
    return std::make_unique<StatsWriter>(
        DecodeStatsSettings{"r1", output_, clock_, truncate_to_minute(clock_->now())});
  }

  // Returns the whole file as bytes. A missing file gives an empty string, because streaming a
  // buffer that was never opened inserts nothing.
  std::string read(const std::string& name) const {
    std::ifstream in(fs::path(output_.dir) / name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path root_;
  OutputConfig output_;
  std::shared_ptr<time::ManualClock> clock_ = std::make_shared<time::ManualClock>();
  std::optional<std::string> saved_tz_;
};

TEST_F(StatsFixture, WritesOneLinePerChannelThenTheRadioLineEachNewMinute) {
  auto stats = start(jst_day(1, 12, 34, 20));
  (*stats->counts())["a"] = {3, 2, 1};
  stats->note_queue_fill(0.25f);
  stats->note_queue_fill(0.125f);

  // One millisecond before the minute the period is still open, so nothing is written and the
  // folder is not created yet.
  clock_->set(jst_day(1, 12, 34, 59, 999));
  EXPECT_TRUE(stats->tick(5, 1).empty());
  EXPECT_FALSE(fs::exists(output_.dir));

  // The closed period is stamped with its own start, not with now. Dropped and overflow are the
  // full totals 5 and 1, since nothing was counted before.
  clock_->set(jst_day(1, 12, 35, 0, 400));
  EXPECT_TRUE(stats->tick(5, 1).empty());
  const std::string first =
      "{\"ts\":\"2024-05-01T12:34:00.000+09:00\",\"radio\":\"r1\",\"ch\":\"a\",\"frames\":3,\"received\":2,\"events\":1}\n"
      "{\"ts\":\"2024-05-01T12:34:00.000+09:00\",\"radio\":\"r1\",\"queue_fill_max\":0.25,\"dropped\":5,\"overflow\":1}\n";
  EXPECT_EQ(read("2024-05-01_stats.jsonl"), first);
  // The new period starts on the current minute, so the 400 ms are dropped.
  EXPECT_EQ(stats->period_start(), jst_day(1, 12, 35, 0));

  // A jump of several minutes gives one line; channels come in byte order of their ids; an
  // idle period's fill is 0.0.
  (*stats->counts())["b"] = {1, 0, 0};
  (*stats->counts())["a"] = {0, 0, 2};
  // Totals of 105 and 1, against the previous 5 and 1, give dropped 100 and overflow 0.
  clock_->set(jst_day(1, 12, 39, 30));
  EXPECT_TRUE(stats->tick(105, 1).empty());
  EXPECT_EQ(read("2024-05-01_stats.jsonl"),
            first +
                "{\"ts\":\"2024-05-01T12:35:00.000+09:00\",\"radio\":\"r1\",\"ch\":\"a\",\"frames\":0,\"received\":0,\"events\":2}\n"
                "{\"ts\":\"2024-05-01T12:35:00.000+09:00\",\"radio\":\"r1\",\"ch\":\"b\",\"frames\":1,\"received\":0,\"events\":0}\n"
                "{\"ts\":\"2024-05-01T12:35:00.000+09:00\",\"radio\":\"r1\",\"queue_fill_max\":0.0,\"dropped\":100,\"overflow\":0}\n");
}

TEST_F(StatsFixture, FlushInTheSameMinuteRepeatsTheStampAndLossCountsRestart) {
  auto stats = start(jst_day(1, 8, 0, 10));
  EXPECT_TRUE(stats->write_line(truncate_to_minute(clock_->now()), 100, 7).empty());
  // The totals went down (a restarted counter): 0, and the next line counts from the new totals.
  EXPECT_TRUE(stats->write_line(truncate_to_minute(clock_->now()), 40, 3).empty());
  // 45 minus the 40 seen last gives dropped 5.
  EXPECT_TRUE(stats->write_line(truncate_to_minute(clock_->now()), 45, 3).empty());
  const std::string ts = "{\"ts\":\"2024-05-01T08:00:00.000+09:00\",\"radio\":\"r1\",";
  EXPECT_EQ(read("2024-05-01_stats.jsonl"),
            ts + "\"queue_fill_max\":0.0,\"dropped\":100,\"overflow\":7}\n" +  //
                ts + "\"queue_fill_max\":0.0,\"dropped\":0,\"overflow\":0}\n" +  //
                ts + "\"queue_fill_max\":0.0,\"dropped\":5,\"overflow\":0}\n");
}

TEST_F(StatsFixture, BusinessDayOfThePeriodStartPicksTheFile) {
  // 2:59:40 is before the 3:00 boundary, so this first period belongs to the previous business
  // day.
  auto stats = start(jst_day(2, 2, 59, 40));
  clock_->set(jst_day(2, 3, 0, 5));
  // This tick closes the 2:59 period into the earlier day's file. The tick at 3:01 writes the 3:00
  // period into the day 2 file.
  EXPECT_TRUE(stats->tick(0, 0).empty());
  clock_->set(jst_day(2, 3, 1, 0));
  EXPECT_TRUE(stats->tick(0, 0).empty());
  EXPECT_EQ(read("2024-05-01_stats.jsonl"),
            "{\"ts\":\"2024-05-02T02:59:00.000+09:00\",\"radio\":\"r1\",\"queue_fill_max\":0.0,\"dropped\":0,\"overflow\":0}\n");
  EXPECT_EQ(read("2024-05-02_stats.jsonl"),
            "{\"ts\":\"2024-05-02T03:00:00.000+09:00\",\"radio\":\"r1\",\"queue_fill_max\":0.0,\"dropped\":0,\"overflow\":0}\n");
}

TEST_F(StatsFixture, NothingWrittenWhenAllOutputIsOffYetCountersRestart) {
  // With all three kinds of output off, a tick still resets the counts, the fill maximum and the
  // period start, but no file is written.
  output_.write_frames = output_.write_events = output_.write_audio = false;
  auto stats = start(jst_day(1, 10, 0, 0));
  (*stats->counts())["a"] = {1, 1, 1};
  stats->note_queue_fill(0.5f);
  clock_->set(jst_day(1, 10, 1, 0));
  EXPECT_TRUE(stats->tick(9, 9).empty());
  EXPECT_FALSE(fs::exists(output_.dir));
  EXPECT_TRUE(stats->counts()->empty());
  EXPECT_EQ(stats->queue_fill_max(), 0.0f);
  EXPECT_EQ(stats->period_start(), jst_day(1, 10, 1, 0));

  // Any one kind of output switched on is enough for the lines to be written.
  output_.write_audio = true;
  auto again = start(jst_day(1, 10, 1, 0));
  EXPECT_TRUE(again->write_line(jst_day(1, 10, 2, 0), 0, 0).empty());
  EXPECT_TRUE(fs::exists(fs::path(output_.dir) / "2024-05-01_stats.jsonl"));
}

TEST_F(StatsFixture, NonFiniteQueueFillIsNull) {
  auto stats = start(jst_day(1, 10, 0, 0));
  stats->note_queue_fill(std::numeric_limits<float>::quiet_NaN());  // never above the maximum
  EXPECT_EQ(stats->queue_fill_max(), 0.0f);
  // Infinity does become the maximum, and it is written as null.
  stats->note_queue_fill(std::numeric_limits<float>::infinity());
  EXPECT_TRUE(stats->write_line(jst_day(1, 10, 1, 0), 0, 0).empty());
  EXPECT_EQ(read("2024-05-01_stats.jsonl"),
            "{\"ts\":\"2024-05-01T10:00:00.000+09:00\",\"radio\":\"r1\",\"queue_fill_max\":null,\"dropped\":0,\"overflow\":0}\n");

  // to_json escapes the quote in the radio id and prints 0.1 in its short form.
  StatsLine line;
  line.ts = "t";
  line.radio = "r\"1";
  line.queue_fill_max = 0.1f;
  EXPECT_EQ(line.to_json(), "{\"ts\":\"t\",\"radio\":\"r\\\"1\",\"queue_fill_max\":0.1,\"dropped\":0,\"overflow\":0}");
}

TEST_F(StatsFixture, UnwritableFolderGivesOneErrorEachPeriod) {
  // A plain file sits where a folder is needed, so creating the output folder fails.
  fs::create_directories(root_);
  std::ofstream(root_ / "file") << "x";
  output_.dir = (root_ / "file" / "out").string();
  auto stats = start(jst_day(1, 10, 0, 0));
  (*stats->counts())["a"] = {1, 0, 0};
  clock_->set(jst_day(1, 10, 1, 0));
  // The failure comes back as one WriterError with the full path and a message, not as an
  // exception.
  const auto first = stats->tick(0, 0);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].path, (fs::path(output_.dir) / "2024-05-01_stats.jsonl").string());
  EXPECT_FALSE(first[0].message.empty());
  EXPECT_TRUE(stats->counts()->empty());  // the period's lines are lost; the next one starts
  clock_->set(jst_day(1, 10, 2, 0));
  // The next minute fails once more; 2:30 is in the same minute, so nothing is written or
  // reported.
  EXPECT_EQ(stats->tick(0, 0).size(), 1u);
  clock_->set(jst_day(1, 10, 2, 30));
  EXPECT_TRUE(stats->tick(0, 0).empty());
}

TEST_F(StatsFixture, EmptyOutputFolderIsAnErrorNotTheWorkingFolder) {
  // An empty dir is reported as an error rather than resolved against the working folder; the
  // error names only the bare file.
  output_.dir.clear();
  auto stats = start(jst_day(1, 10, 0, 0));
  const auto errors = stats->write_line(jst_day(1, 10, 1, 0), 0, 0);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], (WriterError{"2024-05-01_stats.jsonl", "出力先が設定されていない"}));
  EXPECT_FALSE(fs::exists("2024-05-01_stats.jsonl"));
}

}  // namespace
}  // namespace zyr::engine
