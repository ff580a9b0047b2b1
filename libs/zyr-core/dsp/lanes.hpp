#pragma once
// Eight vector accumulators of W floats for filters that run several outputs side by side:
// each output float still sums its taps one by one, every product rounded before it is added,
// so a vector loop built on it gives the bits of the plain loop. Spelled out so that the eight
// sums stay in registers and keep the adder busy while each waits on its previous add.

#include <atomic>
#include <cstddef>
#include <cstring>

namespace zyr::dsp {

template <std::size_t W>
struct LaneBlock {
  typedef float V __attribute__((vector_size(4 * W)));
  V a0{}, a1{}, a2{}, a3{}, a4{}, a5{}, a6{}, a7{};
  [[gnu::always_inline]] void add(const float* s, float t) {
    V x;
    std::memcpy(&x, s, sizeof x);
    a0 += x * t;
    std::memcpy(&x, s + W, sizeof x);
    a1 += x * t;
    std::memcpy(&x, s + 2 * W, sizeof x);
    a2 += x * t;
    std::memcpy(&x, s + 3 * W, sizeof x);
    a3 += x * t;
    std::memcpy(&x, s + 4 * W, sizeof x);
    a4 += x * t;
    std::memcpy(&x, s + 5 * W, sizeof x);
    a5 += x * t;
    std::memcpy(&x, s + 6 * W, sizeof x);
    a6 += x * t;
    std::memcpy(&x, s + 7 * W, sizeof x);
    a7 += x * t;
  }
  [[gnu::always_inline]] void store(float* out) const {
    std::memcpy(out, &a0, sizeof a0);
    std::memcpy(out + W, &a1, sizeof a1);
    std::memcpy(out + 2 * W, &a2, sizeof a2);
    std::memcpy(out + 3 * W, &a3, sizeof a3);
    std::memcpy(out + 4 * W, &a4, sizeof a4);
    std::memcpy(out + 5 * W, &a5, sizeof a5);
    std::memcpy(out + 6 * W, &a6, sizeof a6);
    std::memcpy(out + 7 * W, &a7, sizeof a7);
  }
};

// Whether this processor runs AVX code (checked once).
inline bool has_avx() {
  static const bool avx = __builtin_cpu_supports("avx");
  return avx;
}

// Whether this processor runs AVX2 code (checked once).
inline bool has_avx2() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}

// Whether the AVX-512 forms may be taken where the processor has them. The tests turn them off
// to run the 256-bit forms on such processors too.
inline std::atomic<bool>& avx512_allowed() {
  static std::atomic<bool> allowed{true};
  return allowed;
}

// Whether AVX-512 code runs here (the processor checked once): the AVX kernels and filters then
// take eight windows, runs or sixteen floats to a register, with the same bits.
inline bool has_avx512() {
  static const bool avx512 = __builtin_cpu_supports("avx512f");
  return avx512 && avx512_allowed().load(std::memory_order_relaxed);
}

}  // namespace zyr::dsp
