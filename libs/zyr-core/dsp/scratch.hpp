#pragma once
// Per-thread scratch rows for the filter forms that transpose their input, and the index
// arithmetic of the polyphase layout.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zyr::dsp {

// Room for `floats` floats, 64-byte aligned, kept per thread and per `Owner` (so that one
// user's rows never move under another's), so that a call allocates at most once per thread.
template <class Owner>
float* scratch(std::size_t floats) {
  struct alignas(64) Line {
    float f[16];
  };
  thread_local std::vector<Line> lines;
  const std::size_t n = (floats + 15) / 16;
  if (lines.size() < n) lines.resize(n);
  return lines.data()->f;
}

// a / b rounded towards minus infinity.
inline std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// a mod |b|, in 0 .. |b| − 1.
inline std::int64_t euclid_mod(std::int64_t a, std::int64_t b) {
  const std::int64_t r = a % b;
  return r < 0 ? r + (b < 0 ? -b : b) : r;
}

}  // namespace zyr::dsp
