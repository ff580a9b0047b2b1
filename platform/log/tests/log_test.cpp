/*
 * Tests the logging facade, mostly through CaptureScope so that records land in a CaptureSink only
 * for the test's duration. They cover counting by message, level and target, how a scope raises
 * and restores the level, that disabled levels never format their arguments, a sink that throws,
 * many threads at once, and format_line in two time zones. ZoneScope swaps TZ and restores it so
 * local time is fixed for each check.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/log.hpp"

namespace zyr::log {
namespace {

// A value whose formatting is counted, to see that disabled levels format nothing.
struct Counted {
  // Points at a counter owned by the test.
  int* count;
};

}  // namespace
}  // namespace zyr::log

template <>
struct fmt::formatter<zyr::log::Counted> : fmt::formatter<int> {
  // Bumps the counter on each formatting and prints the new count, so a nonzero counter proves fmt
  // ran.
  auto format(const zyr::log::Counted& c, fmt::format_context& ctx) const {
    ++*c.count;
    return fmt::formatter<int>::format(*c.count, ctx);
  }
};

namespace zyr::log {
namespace {

TEST(Capture, CountsALineLoggedOnceByLevelAndTarget) {
  CaptureScope capture;
  warn("zyr_app_core::events", "フロントが追いつかず {} 件のイベントを捨てた（種別を問わず古い順。JSONL には記録済み）", 3616);
  info("zyr_engine::worker", "{}: 停止した", "r1");
  info("zyr_engine::worker", "{}: 停止した", "r1");
  auto& sink = capture.sink();
  EXPECT_EQ(sink.count("フロントが追いつかず 3616 件のイベントを捨てた（種別を問わず古い順。JSONL には記録済み）"), 1u);
  EXPECT_EQ(sink.count_at(Level::Warn,
                          "フロントが追いつかず 3616 件のイベントを捨てた（種別を問わず古い順。JSONL には記録済み）",
                          "zyr_app_core::events"),
            1u);
  EXPECT_EQ(sink.count_at(Level::Info,
                          "フロントが追いつかず 3616 件のイベントを捨てた（種別を問わず古い順。JSONL には記録済み）"),
            0u);
  // The same line logged twice counts as two; a different target counts none.
  EXPECT_EQ(sink.count("r1: 停止した", "zyr_engine::worker"), 2u);
  EXPECT_EQ(sink.count("r1: 停止した", "zyr_web::guard"), 0u);
  EXPECT_EQ(sink.count_containing("件のイベント"), 1u);
  const auto records = sink.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].level, Level::Warn);
  EXPECT_EQ(records[0].target, "zyr_app_core::events");
  sink.clear();
  EXPECT_TRUE(sink.records().empty());
}

TEST(Capture, ScopeRaisesTheLevelAndPutsEverythingBack) {
  // The level is process-wide, so the test sets Info first instead of relying on what earlier
  // tests left.
  set_max_level(Level::Info);
  auto outer = std::make_shared<CaptureSink>();
  add_sink(outer);
  {
    CaptureScope capture;
    EXPECT_EQ(max_level(), Level::Trace);
    debug("t", "detail {}", 1);
    EXPECT_EQ(capture.sink().count("detail 1"), 1u);
    EXPECT_EQ(outer->count("detail 1"), 1u);  // sinks already present still get records
  }
  EXPECT_EQ(max_level(), Level::Info);
  debug("t", "detail {}", 2);
  info("t", "after");
  EXPECT_EQ(outer->count("detail 2"), 0u);
  EXPECT_EQ(outer->count("after"), 1u);
  remove_sink(outer);
}

TEST(Levels, DisabledLevelsFormatNothing) {
  CaptureScope capture;
  // CaptureScope raised the level to Trace, so Info is set again here to test the gate.
  set_max_level(Level::Info);
  int formatted = 0;
  debug("t", "{}", Counted{&formatted});
  trace("t", "{}", Counted{&formatted});
  EXPECT_EQ(formatted, 0);
  EXPECT_TRUE(capture.sink().records().empty());
  error("t", "{}", Counted{&formatted});
  // Error passes the gate, so its argument is formatted exactly once.
  EXPECT_EQ(formatted, 1);
  EXPECT_TRUE(enabled(Level::Warn));
  EXPECT_FALSE(enabled(Level::Debug));
}

TEST(Levels, Names) {
  EXPECT_EQ(level_name(Level::Error), "ERROR");
  EXPECT_EQ(level_name(Level::Warn), "WARN");
  EXPECT_EQ(level_name(Level::Info), "INFO");
  EXPECT_EQ(level_name(Level::Debug), "DEBUG");
  EXPECT_EQ(level_name(Level::Trace), "TRACE");
}

class Throwing final : public Sink {
 public:
  void write(const Record&) override { throw std::runtime_error("disk full"); }
};

TEST(Sinks, AFailingSinkDoesNotStopTheOthers) {
  CaptureScope capture;
  auto bad = std::make_shared<Throwing>();
  add_sink(bad);
  // The exception is swallowed inside write, and the capture sink still receives the record.
  EXPECT_NO_THROW(info("t", "still here"));
  EXPECT_EQ(capture.sink().count("still here"), 1u);
  remove_sink(bad);
}

TEST(Sinks, ManyThreadsLogAtOnce) {
  CaptureScope capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      // 4 threads by 500 lines make the 2000 records checked below.
      for (int i = 0; i < 500; ++i) info("zyr_engine::worker", "r{}: {}", t, i);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(capture.sink().records().size(), 2000u);
  EXPECT_EQ(capture.sink().count("r3: 499"), 1u);
}

class ZoneScope {
 public:
  explicit ZoneScope(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    // tzset makes localtime_r see the new TZ, since localtime_r is not required to reread it.
    tzset();
  }
  ~ZoneScope() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(FileLine, LocalDateTimeLevelTargetAndMessage) {
  const Record rec{Level::Info, "zyr_app", "Meridane Receiver 0.1.1 を起動した（linux）"};
  constexpr std::int64_t kAt = 1797305696;  // 2026-12-15T03:34:56Z
  {
    ZoneScope zone("Asia/Tokyo");
    EXPECT_EQ(format_line(rec, kAt), "[2026-12-15][12:34:56][INFO][zyr_app] Meridane Receiver 0.1.1 を起動した（linux）\n");
  }
  {
    ZoneScope zone("UTC");
    EXPECT_EQ(format_line(Record{Level::Warn, "zyr_web::guard", "x"}, kAt), "[2026-12-15][03:34:56][WARN][zyr_web::guard] x\n");
    // Unix time 0 in UTC is the epoch, and an empty message still leaves the blank after the
    // target.
    EXPECT_EQ(format_line(Record{Level::Error, "t", ""}, 0), "[1970-01-01][00:00:00][ERROR][t] \n");
  }
}

}  // namespace
}  // namespace zyr::log
