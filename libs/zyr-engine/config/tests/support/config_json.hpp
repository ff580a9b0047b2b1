#pragma once
// Shared helpers for the configuration record tests: JSON literals, decode outcomes as text,
// and a fixed environment for the default output folder.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/parse.hpp"
#include "zyr-engine/config/records.hpp"

namespace zyr::engine::testing {

inline json::Value J(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().message());
  return v ? std::move(*v) : json::Value();
}

// "ok" or the refusal text of decoding `text` as R.
template <class R>
std::string outcome(std::string_view text) {
  auto r = R::deserialize(J(text));
  return r ? std::string("ok") : r.error();
}

template <class R>
R decoded(std::string_view text) {
  auto r = R::deserialize(J(text));
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error());
  return r ? std::move(*r) : R{};
}

struct Case {
  const char* json;
  std::string want;  // "ok" or the exact refusal text
};

template <class R>
void expect_outcomes(std::initializer_list<Case> cases) {
  for (const auto& c : cases) EXPECT_EQ(outcome<R>(c.json), c.want) << c.json;
}

// Sets HOME and USERPROFILE (nullopt: unset) for one test and puts them back afterwards.
class Environment {
 public:
  Environment(std::optional<std::string> home, std::optional<std::string> profile)
      : home_(get("HOME")), profile_(get("USERPROFILE")) {
    put("HOME", home);
    put("USERPROFILE", profile);
  }
  ~Environment() {
    put("HOME", home_);
    put("USERPROFILE", profile_);
  }
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

 private:
  static std::optional<std::string> get(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void put(const char* name, const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name, v->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::optional<std::string> home_, profile_;
};

// A test whose default output folder is "/home/tester/zyr-captures".
class ConfigTest : public ::testing::Test {
 protected:
  Environment env_{std::string("/home/tester"), std::nullopt};
};

}  // namespace zyr::engine::testing
