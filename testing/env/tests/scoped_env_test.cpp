// A test's changes of HOME, XDG_* and TZ go back to what the process had: a value, or unset.

#include "testing/env/scoped_env.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>

namespace zyr::testing {
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = ::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// The local offset from UTC of one instant, as the C library sees the zone now.
long offset_at_epoch() {
  const std::time_t t = 0;
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm.tm_gmtoff;
}

TEST(ScopedEnv, EveryChangedVariableGoesBackToItsValueOrToUnset) {
  ScopedEnv process;  // the test's own starting point, itself put back at the end
  process.set("HOME", "/home/before");
  process.unset("XDG_DATA_HOME");
  process.set("XDG_STATE_HOME", "/state/before");
  {
    ScopedEnv scope;
    scope.set("HOME", "/tmp/a");
    scope.set("HOME", "/tmp/b");  // a second change keeps the first old value
    scope.set("XDG_DATA_HOME", "/tmp/data");
    scope.unset("XDG_STATE_HOME");
    EXPECT_EQ(env("HOME"), "/tmp/b");
    EXPECT_EQ(env("XDG_DATA_HOME"), "/tmp/data");
    EXPECT_EQ(env("XDG_STATE_HOME"), std::nullopt);
  }
  EXPECT_EQ(env("HOME"), "/home/before");
  EXPECT_EQ(env("XDG_DATA_HOME"), std::nullopt);
  EXPECT_EQ(env("XDG_STATE_HOME"), "/state/before");
}

TEST(ScopedEnv, TheZoneFollowsTzBothWays) {
  ScopedEnv process;
  process.set("TZ", "UTC0");
  ScopedEnv scope;
  scope.set("TZ", "JST-9");
  EXPECT_EQ(offset_at_epoch(), 9 * 3600);
  scope.restore();
  EXPECT_EQ(env("TZ"), "UTC0");
  EXPECT_EQ(offset_at_epoch(), 0);
  // Usable again after a restore.
  scope.set("TZ", "JST-9");
  EXPECT_EQ(offset_at_epoch(), 9 * 3600);
}

}  // namespace
}  // namespace zyr::testing
