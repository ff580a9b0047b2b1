// Semantic versions: what parses, the canonical text, and the precedence that decides whether
// a release supersedes the running build (build metadata never does).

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

TEST(Version, PrecedenceIgnoresBuildMetadata) {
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
    EXPECT_TRUE(precedence(v(a), v(b)) < 0) << a << " < " << b;
    EXPECT_TRUE(precedence(v(b), v(a)) > 0) << b << " > " << a;
    EXPECT_TRUE(newer(v(b), v(a)));
    EXPECT_FALSE(newer(v(a), v(b)));
  }
  EXPECT_TRUE(precedence(v("1.4.0+2"), v("1.4.0")) == 0);
  EXPECT_TRUE(precedence(v("1.4.0+2"), v("1.4.0+1")) == 0);
  EXPECT_FALSE(newer(v("1.4.0+2"), v("1.4.0")));
  EXPECT_FALSE(newer(v("1.5.0-beta.3+7"), v("1.5.0-beta.3")));
}

}  // namespace
}  // namespace zyr::updater
