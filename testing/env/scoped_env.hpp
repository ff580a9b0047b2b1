#pragma once
// Environment variables a test changes for its own duration (HOME, XDG_*, TZ, ...): each goes
// back to what it was, its old value or unset, when the guard goes or at restore(), so that the
// next test in the same process starts from the environment the process had.

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zyr::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv() { restore(); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Sets `name` to `value` (none: unsets it). The value it had before its first change through
  // this guard is what restore() puts back. A change of TZ is followed by tzset().
  void set(const std::string& name, std::optional<std::string_view> value) {
    bool seen = false;
    for (const auto& s : saved_) seen = seen || s.first == name;
    if (!seen) {
      const char* old = ::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    apply(name, value);
  }
  void unset(const std::string& name) { set(name, std::nullopt); }

  // Puts every changed variable back, the latest first; the guard may then be used again.
  void restore() {
    while (!saved_.empty()) {
      auto [name, old] = std::move(saved_.back());
      saved_.pop_back();
      apply(name, old ? std::optional<std::string_view>(*old) : std::nullopt);
    }
  }

 private:
  static void apply(const std::string& name, std::optional<std::string_view> value) {
    if (value) {
      ::setenv(name.c_str(), std::string(*value).c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
    if (name == "TZ") ::tzset();
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace zyr::testing
