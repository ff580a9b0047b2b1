/*
 * Checks that a Panic carries its message through what(), and that fatal and invariant end the
 * process with the message on stderr. With a StderrSink installed, fatal writes a log line tagged
 * as an error from fatal, matched here as a regular expression.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/log/log.hpp"
#include "platform/runtime/panic.hpp"

namespace zyr {
namespace {

TEST(Panic, CarriesItsMessage) {
  try {
    throw Panic("復号処理が異常終了した");
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "復号処理が異常終了した");
  }
}

TEST(PanicDeathTest, FatalLogsTheFixedMessageAndAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The second death test installs the sink inside the dying child, so the parent's log setup is
  // untouched.
  EXPECT_DEATH(fatal("EngineEvent は直列化できる"), "fatal: EngineEvent は直列化できる");
  EXPECT_DEATH(
      {
        log::set_sinks({std::make_shared<log::StderrSink>()});
        fatal("壊れた不変条件");
      },
      "\\[ERROR\\]\\[fatal\\] 壊れた不変条件");
}

TEST(PanicDeathTest, InvariantAbortsOnlyWhenBroken) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A true condition returns normally and shows nothing.
  invariant(true, "never shown");
  EXPECT_DEATH(invariant(false, "ロックが壊れている"), "fatal: ロックが壊れている");
}

}  // namespace
}  // namespace zyr
