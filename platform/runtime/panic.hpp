#pragma once
// What the system calls a panic: a project exception carrying its message, caught where
// worker threads, pipelines and command tasks catch panics. A broken invariant is fatal.

#include <stdexcept>
#include <string>
#include <string_view>

namespace zyr {

class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& message) : std::runtime_error(message) {}
};

// Logs the fixed message (target "fatal") and aborts the process.
[[noreturn]] void fatal(std::string_view message);

// Aborts with `message` when `condition` is false.
inline void invariant(bool condition, std::string_view message) {
  if (!condition) fatal(message);
}

}  // namespace zyr
