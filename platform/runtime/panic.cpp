/*
 * Reports a fatal message to the log and to stderr, then aborts the process.
 */
#include "platform/runtime/panic.hpp"

#include <cstdio>
#include <cstdlib>

#include "platform/log/log.hpp"

namespace zyr {

void fatal(std::string_view message) {
  log::error("fatal", "{}", message);
  std::fprintf(stderr, "fatal: %.*s\n", int(message.size()), message.data());
  std::abort();
}

}  // namespace zyr
