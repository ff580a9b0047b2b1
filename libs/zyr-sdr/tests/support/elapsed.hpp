#pragma once
// Seconds of the steady clock since a moment, for tests that check how long a wait took.

#include <chrono>

namespace zyr::sdr::testing {

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace zyr::sdr::testing
