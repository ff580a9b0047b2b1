// Semantic versions: what parses, the canonical text, and the order that decides whether a
// release supersedes the running build (build metadata last).

#include "platform/updater/version.hpp"

#include <gtest/gtest.h>

namespace zyr::updater {
namespace {

TEST(Version, ParsesStrictSemanticVersionsOnly) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: refused
  };
  const Case cases[] = {
      {"1.5.0", "1.5.0"},
      {"0.0.0", "0.0.0"},
      {"1.5.0-beta.3", "1.5.0-beta.3"},
      {"1.5.0-beta.3+exp.sha.5114f85", "1.5.0-beta.3+exp.sha.5114f85"},
      {"1.4.0+2", "1.4.0+2"},
      {"1.0.0-x-y-z.--", "1.0.0-x-y-z.--"},
      {"1.0.0+001", "1.0.0+001"},  // leading zeros are fine in build metadata
      {"18446744073709551615.0.0", "18446744073709551615.0.0"},
      {"18446744073709551616.0.0", nullptr},
      {"1.5", nullptr},
      {"1.5.0.1", nullptr},
      {"v1.5.0", nullptr},
      {" 1.5.0", nullptr},
      {"1.5.0 ", nullptr},
      {"01.5.0", nullptr},
      {"1.05.0", nullptr},
      {"1.5.0-", nullptr},
      {"1.5.0-beta..3", nullptr},
      {"1.5.0-beta.03", nullptr},
      {"1.5.0+", nullptr},
      {"1.5.0+a+b", nullptr},
      {"1.5.0-beta_3", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto v = parse_version(c.text);
    if (!c.canonical) {
      EXPECT_FALSE(v) << c.text;
    } else {
      ASSERT_TRUE(v) << c.text;
      EXPECT_EQ(v->text(), c.canonical);
    }
  }
  EXPECT_TRUE(parse_version("1.5.0-beta.2")->prerelease());
  EXPECT_FALSE(parse_version("1.5.0+beta")->prerelease());
}

TEST(Version, OrderOfReleases) {
  const auto v = [](const char* t) { return *parse_version(t); };
  // Each row: a < b.
  const std::pair<const char*, const char*> ascending[] = {
      {"1.4.0", "1.5.0"},
      {"1.5.0-beta.3", "1.5.0"},
      {"1.5.0-beta.2", "1.5.0-beta.3"},
      {"1.5.0-beta.9", "1.5.0-beta.10"},
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-alpha.beta", "1.0.0-beta"},
      {"1.0.0-beta.11", "1.0.0-rc.1"},
      {"1.0.0-99999999999999999999998", "1.0.0-99999999999999999999999"},
      {"1.9.9", "2.0.0"},
      {"1.2.3", "1.10.0"},
  };
  for (const auto& [a, b] : ascending) {
    EXPECT_TRUE(version_order(v(a), v(b)) < 0) << a << " < " << b;
    EXPECT_TRUE(version_order(v(b), v(a)) > 0) << b << " > " << a;
    EXPECT_TRUE(newer(v(b), v(a)));
    EXPECT_FALSE(newer(v(a), v(b)));
  }
}

// Versions that differ only in their build metadata are ordered by it, after everything else.
TEST(Version, BuildMetadataCountsLast) {
  const auto v = [](const char* t) { return *parse_version(t); };
  // Each row: a < b.
  const std::pair<const char*, const char*> ascending[] = {
      {"1.4.0", "1.4.0+2"},                      // none below any
      {"1.4.0+1", "1.4.0+2"},
      {"1.4.0+9", "1.4.0+10"},                   // numbers by value
      {"1.4.0+2", "1.4.0+0010"},                 // leading zeros do not make a number larger
      {"1.4.0+1", "1.4.0+01"},                   // equal values: fewer leading zeros first
      {"1.4.0+0", "1.4.0+00"},
      {"1.4.0+99", "1.4.0+a"},                   // numeric below alphanumeric
      {"1.4.0+B", "1.4.0+a"},                    // ASCII order
      {"1.4.0+build", "1.4.0+build.1"},          // a longer list above its prefix
      {"1.4.0+build.9", "1.4.0+build.10"},
      {"1.4.0+exp.sha.5114f85", "1.4.0+exp.sha.5114f86"},
      {"1.5.0-beta.3", "1.5.0-beta.3+7"},
      {"1.5.0-beta.3+7", "1.5.0-beta.3+8"},
      // ... and never before the fields ahead of it.
      {"1.4.0+999", "1.4.1"},
      {"1.4.0+zzz", "1.5.0-alpha"},
      {"1.5.0-beta.3+zzz", "1.5.0-beta.4"},
      {"1.5.0-rc.1+9", "1.5.0"},
  };
  for (const auto& [a, b] : ascending) {
    EXPECT_TRUE(version_order(v(a), v(b)) < 0) << a << " < " << b;
    EXPECT_TRUE(version_order(v(b), v(a)) > 0) << b << " > " << a;
    EXPECT_TRUE(newer(v(b), v(a))) << b << " newer than " << a;
    EXPECT_FALSE(newer(v(a), v(b))) << a << " not newer than " << b;
  }
  for (const char* same : {"1.4.0", "1.4.0+2", "1.4.0+007", "1.5.0-beta.3+exp.sha.5114f85"}) {
    EXPECT_TRUE(version_order(v(same), v(same)) == 0) << same;
    EXPECT_FALSE(newer(v(same), v(same))) << same;
  }
}

}  // namespace
}  // namespace zyr::updater
