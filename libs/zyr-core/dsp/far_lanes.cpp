#include "zyr-core/dsp/far_lanes.hpp"

#include <cstring>
#include <utility>

#include "zyr-core/dsp/scratch.hpp"

// Built on its own with the scheduler run before register allocation too, mindful of register
// pressure (see CMakeLists.txt): without it the compiler hoists the tap broadcasts of later taps
// and spills accumulators, most of all in the 16 registers of AVX.

namespace zyr::dsp::far_lanes {
namespace {

// Rows of outputs per lane in one pass: the pass's rows (its input's and outputs') stay in the
// L2 cache. Counts of fewer rows per lane go to the caller's loop (the transposes and the
// overlap of taps − 1 rows each lane reads past its range would not pay).
constexpr std::size_t MAX_ROWS = 1024;
constexpr std::size_t MIN_ROWS = 32;
// Rows of outputs that share each window of input rows (eight accumulators).
constexpr std::size_t A = 8;

// The owner of this file's scratch rows.
struct Rows;

template <std::size_t W>
struct Lanes {
  typedef float V __attribute__((vector_size(4 * W)));

  // The W×W transpose as the unpack, pair and block shuffles that run two a cycle (a
  // general two-source permutation runs one): kinds of shuffle by the source index (a: 0 .. W −
  // 1, b: W .. 2W − 1) of float j, within 128-bit blocks for the first four, of whole blocks
  // for the others.
  enum Kind { UnpackLo, UnpackHi, PairsLo, PairsHi, BlocksEven, BlocksOdd, HalvesLo, HalvesHi };
  static constexpr std::size_t index(Kind k, std::size_t j) {
    const std::size_t q = j / 4, p = j % 4;
    switch (k) {
      case UnpackLo:  // a0 b0 a1 b1
        return (p & 1 ? W : 0) + 4 * q + p / 2;
      case UnpackHi:  // a2 b2 a3 b3
        return (p & 1 ? W : 0) + 4 * q + 2 + p / 2;
      case PairsLo:  // a0 a1 b0 b1
        return (p >= 2 ? W : 0) + 4 * q + p % 2;
      case PairsHi:  // a2 a3 b2 b3
        return (p >= 2 ? W : 0) + 4 * q + 2 + p % 2;
      case BlocksEven:  // blocks a0 a2 b0 b2
        return (q >= 2 ? W : 0) + 8 * (q % 2) + p;
      case BlocksOdd:  // blocks a1 a3 b1 b3
        return (q >= 2 ? W : 0) + 8 * (q % 2) + 4 + p;
      case HalvesLo:  // blocks a0 b0
        return (q >= 1 ? W : 0) + p;
      case HalvesHi:  // blocks a1 b1
        return (q >= 1 ? W : 0) + 4 + p;
    }
    return 0;
  }
  template <Kind K, std::size_t... C>
  [[gnu::always_inline]] static inline void shuffle(const V& a, const V& b, V& out, std::index_sequence<C...>) {
    out = __builtin_shufflevector(a, b, index(K, C)...);
  }
  template <Kind Lo, Kind Hi>
  [[gnu::always_inline]] static inline void split(const V& a, const V& b, V& lo, V& hi) {
    shuffle<Lo>(a, b, lo, std::make_index_sequence<W>());
    shuffle<Hi>(a, b, hi, std::make_index_sequence<W>());
  }
  // v[i][j] becomes v[j][i].
  [[gnu::always_inline]] static inline void transpose(V (&v)[W]) {
    static_assert(W == 8 || W == 16);
    V t[W];
#pragma GCC unroll 16
    for (std::size_t i = 0; i < W; i += 2) split<UnpackLo, UnpackHi>(v[i], v[i + 1], t[i], t[i + 1]);
    // Block q of v[4g + e] now holds element 4q + e of vectors 4g .. 4g + 3.
#pragma GCC unroll 16
    for (std::size_t i = 0; i < W; i += 4) {
      split<PairsLo, PairsHi>(t[i], t[i + 2], v[i], v[i + 1]);
      split<PairsLo, PairsHi>(t[i + 1], t[i + 3], v[i + 2], v[i + 3]);
    }
    if constexpr (W == 8) {
#pragma GCC unroll 4
      for (std::size_t i = 0; i < 4; ++i) split<HalvesLo, HalvesHi>(v[i], v[i + 4], t[i], t[i + 4]);
#pragma GCC unroll 8
      for (std::size_t i = 0; i < W; ++i) v[i] = t[i];
    } else {
#pragma GCC unroll 4
      for (std::size_t i = 0; i < 4; ++i) {
        split<BlocksEven, BlocksOdd>(v[i], v[i + 4], t[i], t[i + 4]);
        split<BlocksEven, BlocksOdd>(v[i + 8], v[i + 12], t[i + 8], t[i + 12]);
      }
#pragma GCC unroll 4
      for (std::size_t i = 0; i < 4; ++i) {
        split<BlocksEven, BlocksOdd>(t[i], t[i + 8], v[i], v[i + 8]);
        split<BlocksEven, BlocksOdd>(t[i + 4], t[i + 12], v[i + 4], v[i + 12]);
      }
    }
  }

  template <std::size_t... I>
  [[gnu::always_inline]] static inline void load(V (&v)[sizeof...(I)], const float* src, std::size_t step,
                                                 std::index_sequence<I...>) {
    (std::memcpy(&v[I], src + I * step, sizeof(V)), ...);
  }
  template <std::size_t... I>
  [[gnu::always_inline]] static inline void store(const V (&v)[sizeof...(I)], float* dst, std::size_t step,
                                                  std::index_sequence<I...>) {
    (std::memcpy(dst + I * step, &v[I], sizeof(V)), ...);
  }

  // rows[(n · step) · W + l] = src[l · stride + n] for n < count.
  [[gnu::always_inline]] static inline void to_rows(const float* src, std::size_t stride, std::size_t count,
                                                    float* rows, std::size_t step) {
    std::size_t n = 0;
    for (; n + W <= count; n += W) {
      V v[W];
      load(v, src + n, stride, std::make_index_sequence<W>());
      transpose(v);
      store(v, rows + n * step * W, step * W, std::make_index_sequence<W>());
    }
    for (; n < count; ++n) {
      for (std::size_t l = 0; l < W; ++l) rows[n * step * W + l] = src[l * stride + n];
    }
  }

  // dst[l · stride + n] = rows[n · W + l] for n < count.
  [[gnu::always_inline]] static inline void from_rows(const float* rows, std::size_t count, float* dst,
                                                      std::size_t stride) {
    std::size_t n = 0;
    for (; n + W <= count; n += W) {
      V v[W];
      load(v, rows + n * W, W, std::make_index_sequence<W>());
      transpose(v);
      store(v, dst + n, stride, std::make_index_sequence<W>());
    }
    for (; n < count; ++n) {
      for (std::size_t l = 0; l < W; ++l) dst[l * stride + n] = rows[n * W + l];
    }
  }

  // Tap U of a group: accumulator j takes row JS·j + KS·U of the window, then the KS rows no
  // accumulator takes any more make room for the next ones (R rows on).
  template <std::size_t JS, std::size_t KS, std::size_t R, std::size_t U, std::size_t... J>
  [[gnu::always_inline]] static inline void ring_tap(V (&acc)[A], V (&ring)[R], const float* taps,
                                                     const float* next, std::index_sequence<J...>) {
    const float t = taps[U];
    ((acc[J] += ring[(JS * J + KS * U) % R] * t), ...);
    std::memcpy(&ring[(KS * U) % R], next + KS * U * W, sizeof(V));
    if constexpr (KS == 2) std::memcpy(&ring[(KS * U + 1) % R], next + (KS * U + 1) * W, sizeof(V));
  }
  template <std::size_t JS, std::size_t KS, std::size_t R, std::size_t... U>
  [[gnu::always_inline]] static inline void ring_group(V (&acc)[A], V (&ring)[R], const float* taps,
                                                       const float* next, std::index_sequence<U...>) {
    (ring_tap<JS, KS, R, U>(acc, ring, taps, next, std::make_index_sequence<A>()), ...);
  }
  // One tap, every row loaded.
  template <std::size_t JS, std::size_t... J>
  [[gnu::always_inline]] static inline void tap(V (&acc)[A], const float* rows, float t, std::index_sequence<J...>) {
    V x[A];
    ((std::memcpy(&x[J], rows + JS * J * W, sizeof(V)), acc[J] += x[J] * t), ...);
  }

  // Window rows: what the A accumulators take at one tap, in steps of whole taps.
  template <std::size_t JS, std::size_t KS>
  static constexpr std::size_t R = (JS * (A - 1) + KS) / KS * KS;

  // out row r = Σ over k of taps[k] · row JS·r + KS·k, for r < count (a multiple of A). The
  // window of rows slides along the taps in registers, KS rows loaded per tap; it reads up to
  // R rows past the last row taken.
  template <std::size_t JS, std::size_t KS>
  [[gnu::always_inline]] static inline void filter(const float* rows, const float* taps, std::size_t ntaps,
                                                   float* out, std::size_t count) {
    constexpr std::size_t Rn = R<JS, KS>;
    constexpr std::size_t U = Rn / KS;  // taps that bring the window back to the same registers
    for (std::size_t r = 0; r < count; r += A) {
      const float* base = rows + JS * r * W;
      V acc[A] = {};
      V ring[Rn];
      load(ring, base, W, std::make_index_sequence<Rn>());
      std::size_t k = 0;
      for (; k + U <= ntaps; k += U)
        ring_group<JS, KS, Rn>(acc, ring, taps + k, base + (KS * k + Rn) * W, std::make_index_sequence<U>());
      for (; k < ntaps; ++k) tap<JS>(acc, base + KS * k * W, taps[k], std::make_index_sequence<A>());
      store(acc, out + r * W, W, std::make_index_sequence<A>());
    }
  }

  // The leading outputs of a filter whose output i takes input row JS·i + KS·k at tap k, in
  // passes of at most MAX_ROWS rows per lane, the lanes' rows split evenly among the passes.
  // in_rows(B) is the input rows B rows of outputs take; fill(at, B, rows) writes those of
  // outputs at .. at + W·B − 1.
  template <std::size_t JS, std::size_t KS, class InRows, class Fill>
  [[gnu::always_inline]] static inline std::size_t run(const float* taps, std::size_t ntaps, float* out,
                                                       std::size_t count, InRows in_rows, Fill fill) {
    const std::size_t units = count / (A * W);
    if (ntaps == 0 || units * A < MIN_ROWS) return 0;
    const std::size_t passes = (units * A + MAX_ROWS - 1) / MAX_ROWS;
    std::size_t done = 0;
    for (std::size_t p = 0; p < passes; ++p) {
      const std::size_t b = A * (units / passes + (p < units % passes ? 1 : 0));
      const std::size_t input = (in_rows(b) + R<JS, KS>) * W;
      float* rows = scratch<Rows>(input + b * W);
      float* out_rows = rows + input;
      fill(done, b, rows);
      filter<JS, KS>(rows, taps, ntaps, out_rows, b);
      from_rows(out_rows, b, out + done, b);
      done += W * b;
    }
    return done;
  }

  [[gnu::always_inline]] static inline std::size_t fir(const float* in, const float* taps, std::size_t ntaps,
                                                       float* out, std::size_t count) {
    return run<1, 1>(
        taps, ntaps, out, count, [&](std::size_t b) __attribute__((always_inline)) { return b + ntaps - 1; },
        [&](std::size_t at, std::size_t b, float* rows)
            __attribute__((always_inline)) { to_rows(in + at, b, b + ntaps - 1, rows, 1); });
  }

  // Rows alternate between the phases: row 2m is even[m] and row 2m + 1 odd[m] of each lane.
  [[gnu::always_inline]] static inline std::size_t decim2(const float* even, const float* odd, const float* taps,
                                                          std::size_t ntaps, float* out, std::size_t count) {
    // Past a lane's B outputs, the even taps read (ntaps − 1) / 2 values further and the odd
    // ones (ntaps − 2) / 2.
    return run<2, 1>(
        taps, ntaps, out, count, [&](std::size_t b) __attribute__((always_inline)) { return 2 * b + ntaps; },
        [&](std::size_t at, std::size_t b, float* rows) __attribute__((always_inline)) {
          to_rows(even + at, b, b + (ntaps - 1) / 2, rows, 2);
          if (ntaps >= 2) to_rows(odd + at, b, b + (ntaps - 2) / 2, rows + W, 2);
        });
  }

  [[gnu::always_inline]] static inline std::size_t pairs(const float* in, const float* taps, std::size_t ntaps,
                                                         float* out, std::size_t count) {
    return run<1, 2>(
        taps, ntaps, out, count, [&](std::size_t b) __attribute__((always_inline)) { return b + 2 * (ntaps - 1); },
        [&](std::size_t at, std::size_t b, float* rows)
            __attribute__((always_inline)) { to_rows(in + at, b, b + 2 * (ntaps - 1), rows, 1); });
  }
};

}  // namespace

__attribute__((target("avx"))) std::size_t fir_avx(const float* in, const float* taps, std::size_t ntaps,
                                                   float* out, std::size_t count) {
  return Lanes<8>::fir(in, taps, ntaps, out, count);
}
__attribute__((target("avx512f"))) std::size_t fir_avx512(const float* in, const float* taps, std::size_t ntaps,
                                                          float* out, std::size_t count) {
  return Lanes<16>::fir(in, taps, ntaps, out, count);
}
__attribute__((target("avx"))) std::size_t decim2_avx(const float* even, const float* odd, const float* taps,
                                                      std::size_t ntaps, float* out, std::size_t count) {
  return Lanes<8>::decim2(even, odd, taps, ntaps, out, count);
}
__attribute__((target("avx512f"))) std::size_t decim2_avx512(const float* even, const float* odd,
                                                             const float* taps, std::size_t ntaps, float* out,
                                                             std::size_t count) {
  return Lanes<16>::decim2(even, odd, taps, ntaps, out, count);
}
__attribute__((target("avx"))) std::size_t pairs_avx(const float* in, const float* taps, std::size_t ntaps,
                                                     float* out, std::size_t count) {
  return Lanes<8>::pairs(in, taps, ntaps, out, count);
}
__attribute__((target("avx512f"))) std::size_t pairs_avx512(const float* in, const float* taps,
                                                            std::size_t ntaps, float* out, std::size_t count) {
  return Lanes<16>::pairs(in, taps, ntaps, out, count);
}

}  // namespace zyr::dsp::far_lanes
