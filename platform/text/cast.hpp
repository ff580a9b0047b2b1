#pragma once
// Saturating float-to-integer casts: NaN gives 0, values beyond the target's range give the
// nearest bound, everything else is cut towards zero. One rule for every such cast in the tree.

#include <cmath>
#include <concepts>
#include <limits>

namespace zyr::text {

template <std::integral To, std::floating_point From>
constexpr To saturating_cast(From value) {
  if (value != value) return To(0);  // NaN
  using L = std::numeric_limits<To>;
  // 2^digits is exactly representable in every floating type and is the first value past max.
  const From upper = From(2) * From(L::max() / 2 + 1);
  if (value >= upper) return L::max();
  if constexpr (L::is_signed) {
    if (value < -upper) return L::min();
  } else {
    if (value <= From(-1)) return To(0);
  }
  return static_cast<To>(value);
}

// Rounds half away from zero, then casts as above: round_cast<int>(2.5) == 3, (-2.5) == -3.
template <std::integral To, std::floating_point From>
inline To round_cast(From value) {
  return saturating_cast<To>(std::round(value));
}

}  // namespace zyr::text
