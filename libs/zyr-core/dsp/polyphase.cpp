#include "zyr-core/dsp/polyphase.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "zyr-core/dsp/scratch.hpp"

namespace zyr::dsp::polyphase {
namespace {

// The kernel's accumulators: tap k of a window goes to accumulator k mod 8 while whole blocks
// of eight taps last.
constexpr std::size_t kAccumulators = 8;
// The table of a pass stays within this many rows (the L2 cache) unless one row per phase
// needs more.
constexpr std::size_t kMaxTableRows = 4096;
// Rows that several sweeps take must stay in the L1 cache from one to the next.
constexpr std::size_t kSweepBytes = 40960;

// The owner of this file's scratch rows.
struct Table;

// One phase of a pass: its branch and the history sample its first window starts at.
struct Phase {
  const float* taps;
  std::size_t ntaps;
  std::int64_t start;
};

std::vector<Phase>& phases(std::size_t n) {
  thread_local std::vector<Phase> v;
  v.resize(n);
  return v;
}

// Whether the table rows that r rows of samples of one phase take (W floats each) stay in the
// L1 cache from one sweep of the accumulators to the next.
bool sweeps_fit(const Plan& plan, std::size_t r, std::size_t w) {
  std::size_t longest = 0;
  for (const auto& br : plan.branches) longest = std::max(longest, br.size() / 2);
  return ((r - 1) * static_cast<std::size_t>(plan.m) + longest) * w * sizeof(float) <= kSweepBytes;
}

template <std::size_t W>
struct Lanes {
  static constexpr std::size_t P = W / 2;  // samples (pairs of floats) per row
  typedef float V __attribute__((vector_size(4 * W)));
  typedef double D __attribute__((vector_size(4 * W)));

  // Blocks (of two elements) 0 and 2 of a, then of b; or blocks 1 and 3. (Results by reference:
  // a vector return would be an ABI of its own.)
  template <class T>
  [[gnu::always_inline]] static inline void even_blocks(const T& a, const T& b, T& out) {
    out = __builtin_shufflevector(a, b, 0, 1, 4, 5, 8, 9, 12, 13);
  }
  template <class T>
  [[gnu::always_inline]] static inline void odd_blocks(const T& a, const T& b, T& out) {
    out = __builtin_shufflevector(a, b, 2, 3, 6, 7, 10, 11, 14, 15);
  }

  // Element j (a pair of floats) of v[i] becomes element i of v[j]: unpacks within 128-bit
  // blocks, then shuffles of whole blocks, all of them two a cycle.
  [[gnu::always_inline]] static inline void transpose(D (&v)[P]) {
    static_assert(P == 4 || P == 8);
    D t[P];
#pragma GCC unroll 8
    for (std::size_t i = 0; i < P; i += 2) {
      if constexpr (P == 8) {
        t[i] = __builtin_shufflevector(v[i], v[i + 1], 0, 8, 2, 10, 4, 12, 6, 14);
        t[i + 1] = __builtin_shufflevector(v[i], v[i + 1], 1, 9, 3, 11, 5, 13, 7, 15);
      } else {
        t[i] = __builtin_shufflevector(v[i], v[i + 1], 0, 4, 2, 6);
        t[i + 1] = __builtin_shufflevector(v[i], v[i + 1], 1, 5, 3, 7);
      }
    }
    if constexpr (P == 8) {
      D u[P];
#pragma GCC unroll 2
      for (std::size_t h = 0; h < 8; h += 4) {
        even_blocks(t[h], t[h + 2], u[h]);          // elements 0 and 4 of rows h .. h + 3
        odd_blocks(t[h], t[h + 2], u[h + 1]);       // 2 and 6
        even_blocks(t[h + 1], t[h + 3], u[h + 2]);  // 1 and 5
        odd_blocks(t[h + 1], t[h + 3], u[h + 3]);   // 3 and 7
      }
      even_blocks(u[0], u[4], v[0]);
      odd_blocks(u[0], u[4], v[4]);
      even_blocks(u[1], u[5], v[2]);
      odd_blocks(u[1], u[5], v[6]);
      even_blocks(u[2], u[6], v[1]);
      odd_blocks(u[2], u[6], v[5]);
      even_blocks(u[3], u[7], v[3]);
      odd_blocks(u[3], u[7], v[7]);
    } else {
      v[0] = __builtin_shufflevector(t[0], t[2], 0, 1, 4, 5);
      v[2] = __builtin_shufflevector(t[0], t[2], 2, 3, 6, 7);
      v[1] = __builtin_shufflevector(t[1], t[3], 0, 1, 4, 5);
      v[3] = __builtin_shufflevector(t[1], t[3], 2, 3, 6, 7);
    }
  }

  // rows[n · W + 2o .. + 1] = src[2(o · shift + n) .. + 1] for n < count, o < P.
  [[gnu::always_inline]] static inline void to_rows(const float* src, std::size_t shift, std::size_t count,
                                                    float* rows) {
    std::size_t n = 0;
    for (; n + P <= count; n += P) {
      D v[P];
#pragma GCC unroll 8
      for (std::size_t o = 0; o < P; ++o) std::memcpy(&v[o], src + 2 * (o * shift + n), sizeof(D));
      transpose(v);
#pragma GCC unroll 8
      for (std::size_t o = 0; o < P; ++o) std::memcpy(rows + (n + o) * W, &v[o], sizeof(D));
    }
    for (; n < count; ++n) {
      for (std::size_t o = 0; o < P; ++o) std::memcpy(rows + n * W + 2 * o, src + 2 * (o * shift + n), 8);
    }
  }

  // dst[2(o · shift + n) .. + 1] = rows[n · W + 2o .. + 1] for n < count, o < P.
  [[gnu::always_inline]] static inline void from_rows(const float* rows, std::size_t count, float* dst,
                                                      std::size_t shift) {
    std::size_t n = 0;
    for (; n + P <= count; n += P) {
      D v[P];
#pragma GCC unroll 8
      for (std::size_t o = 0; o < P; ++o) std::memcpy(&v[o], rows + (n + o) * W, sizeof(D));
      transpose(v);
#pragma GCC unroll 8
      for (std::size_t o = 0; o < P; ++o) std::memcpy(dst + 2 * (o * shift + n), &v[o], sizeof(D));
    }
    for (; n < count; ++n) {
      for (std::size_t o = 0; o < P; ++o) std::memcpy(dst + 2 * (o * shift + n), rows + n * W + 2 * o, 8);
    }
  }

  // A row's product with a tap, added to `sum`.
  [[gnu::always_inline]] static inline void add_product(V& sum, const float* row, float tap) {
    V x;
    std::memcpy(&x, row, sizeof x);
    sum += x * tap;
  }

  // R rows of samples of one branch, their windows starting `step` floats apart in the table
  // from `rows`; each output row goes `dst_step` floats after the previous. The accumulators
  // run in sweeps of A (8, or fewer for more rows at a time): a sweep takes the taps of its
  // accumulators over all blocks, and the fold of its accumulators goes on from the previous
  // sweep's, kept in the output row, so every sample still folds 0 to 7 in order, then its
  // leftover taps.
  template <std::size_t R, std::size_t A>
  [[gnu::always_inline]] static inline void group(const float* rows, std::size_t step, const float* taps,
                                                  std::size_t ntaps, float* dst, std::size_t dst_step) {
    const std::size_t blocks = ntaps / kAccumulators;
#pragma GCC unroll 8
    for (std::size_t first = 0; first < kAccumulators; first += A) {
      V acc[R][A] = {};
      // One pointer per row of samples, so that every tap's row is a constant offset from it.
      const float* x[R];
#pragma GCC unroll 8
      for (std::size_t u = 0; u < R; ++u) x[u] = rows + u * step + first * W;
      const float* t = taps + 2 * first;
      for (std::size_t blk = 0; blk < blocks; ++blk) {
#pragma GCC unroll 8
        for (std::size_t j = 0; j < A; ++j) {
          const float tj = t[2 * j];
#pragma GCC unroll 8
          for (std::size_t u = 0; u < R; ++u) add_product(acc[u][j], x[u] + j * W, tj);
        }
#pragma GCC unroll 8
        for (std::size_t u = 0; u < R; ++u) x[u] += kAccumulators * W;
        t += 2 * kAccumulators;
      }
#pragma GCC unroll 8
      for (std::size_t u = 0; u < R; ++u) {
        V sum = {};
        if (first > 0) std::memcpy(&sum, dst + u * dst_step, sizeof sum);
#pragma GCC unroll 8
        for (std::size_t j = 0; j < A; ++j) sum += acc[u][j];
        if (first + A == kAccumulators) {
          for (std::size_t k = blocks * kAccumulators; k < ntaps; ++k) {
            add_product(sum, rows + u * step + k * W, taps[2 * k]);
          }
        }
        std::memcpy(dst + u * dst_step, &sum, sizeof sum);
      }
    }
  }

  // A pass's table of rows and its output rows.
  struct Table {
    const float* rows;
    std::int64_t first;    // the history sample of row 0
    std::size_t step;      // floats from a sample's window to that of the sample L on
    float* out;
    std::size_t out_step;  // floats from an output row to that of the sample L on
  };

  // Rows q .. q + N − 1 of every phase.
  template <std::size_t N, std::size_t A>
  [[gnu::always_inline]] static inline void phase_rows(const Table& t, const std::vector<Phase>& ph, std::size_t q,
                                                       std::size_t m) {
    for (std::size_t r = 0; r < ph.size(); ++r) {
      const Phase& p = ph[r];
      const auto row = static_cast<std::size_t>(p.start - t.first) + q * m;
      group<N, A>(t.rows + row * W, t.step, p.taps, p.ntaps, t.out + (r + q * ph.size()) * W, t.out_step);
    }
  }

  // The last `left` (< N + 1) rows of every phase, from row q on.
  template <std::size_t N, std::size_t A>
  [[gnu::always_inline]] static inline void rest_rows(const Table& t, const std::vector<Phase>& ph, std::size_t q,
                                                      std::size_t left, std::size_t m) {
    if constexpr (N > 0) {
      if (left == N) {
        phase_rows<N, A>(t, ph, q, m);
      } else {
        rest_rows<N - 1, A>(t, ph, q, left, m);
      }
    }
  }

  // One pass: g rows per phase in every lane, P · g · L samples from `position` on.
  template <std::size_t R, std::size_t A>
  [[gnu::always_inline]] static inline void pass(const Plan& plan, const float* history, std::int64_t position,
                                                 float* out, std::size_t g) {
    const std::int64_t l = plan.l;
    const std::int64_t m = plan.m;
    const auto phase_count = static_cast<std::size_t>(l);
    const std::size_t per_lane = g * phase_count;
    const std::size_t shift = g * static_cast<std::size_t>(m);  // history samples from a lane to the next
    std::vector<Phase>& ph = phases(phase_count);
    std::int64_t lo = floor_div(position, l);
    for (std::int64_t r = 0; r < l; ++r) {
      const std::int64_t pos = position + r * m;
      const std::span<const float> br = plan.branches[static_cast<std::size_t>(euclid_mod(pos, l))];
      Phase& p = ph[static_cast<std::size_t>(r)];
      p.taps = br.data();
      p.ntaps = br.size() / 2;
      p.start = floor_div(pos, l) - static_cast<std::int64_t>(p.ntaps) + 1;
      lo = std::min(lo, p.start);
    }
    // The table: from the earliest window start to the end of the last sample's window.
    const std::int64_t hi = floor_div(position + static_cast<std::int64_t>(per_lane - 1) * m, l) + 1;
    const auto nrows = static_cast<std::size_t>(hi - lo);
    float* table = scratch<Table>((nrows + per_lane) * W);
    float* out_rows = table + nrows * W;
    to_rows(history + 2 * lo, shift, nrows, table);

    const Table t{table, lo, static_cast<std::size_t>(m) * W, out_rows, phase_count * W};
    std::size_t q = 0;
    for (; q + R <= g; q += R) phase_rows<R, A>(t, ph, q, static_cast<std::size_t>(m));
    rest_rows<R - 1, A>(t, ph, q, g - q, static_cast<std::size_t>(m));
    from_rows(out_rows, per_lane, out, per_lane);
  }

  template <std::size_t R, std::size_t A>
  [[gnu::always_inline]] static inline std::size_t run(const Plan& plan, const float* history,
                                                       std::int64_t position, float* out, std::size_t count) {
    const auto l = static_cast<std::size_t>(plan.l);
    const auto m = static_cast<std::size_t>(plan.m);
    const std::size_t rows = count / (P * l);
    // Even one row per phase and lane pays for its transposes.
    if (rows == 0) return 0;
    std::size_t longest = 0;
    for (const auto& br : plan.branches) longest = std::max(longest, br.size() / 2);
    const std::size_t cap = kMaxTableRows > longest + m ? (kMaxTableRows - longest) / m : 1;
    const std::size_t passes = (rows + cap - 1) / cap;
    std::size_t done = 0;
    for (std::size_t p = 0; p < passes; ++p) {
      const std::size_t g = rows / passes + (p < rows % passes ? 1 : 0);
      pass<R, A>(plan, history, position + static_cast<std::int64_t>(done * m), out + 2 * done, g);
      done += P * g * l;
    }
    return done;
  }
};

}  // namespace

__attribute__((target("avx"))) std::size_t run_avx(const Plan& plan, const float* history, std::int64_t position,
                                                   float* out, std::size_t count) {
  // With two accumulators a sweep the rows go through the L1 cache four times; where they do
  // not stay there the strided kernel is faster.
  if (!sweeps_fit(plan, 6, 8)) return 0;
  return Lanes<8>::run<6, 2>(plan, history, position, out, count);
}

__attribute__((target("avx512f"))) std::size_t run_avx512(const Plan& plan, const float* history,
                                                          std::int64_t position, float* out, std::size_t count) {
  // Six rows a tap broadcast in two sweeps while their rows stay in the L1 cache; else three
  // in one.
  if (sweeps_fit(plan, 6, 16)) return Lanes<16>::run<6, 4>(plan, history, position, out, count);
  return Lanes<16>::run<3, 8>(plan, history, position, out, count);
}

}  // namespace zyr::dsp::polyphase
