#include "zyr-core/t102/demod.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <optional>
#include <utility>

#include <immintrin.h>

#include "platform/runtime/panic.hpp"
#include "zyr-core/dsp/atan2.hpp"
#include "zyr-core/dsp/far_lanes.hpp"
#include "zyr-core/dsp/lanes.hpp"

namespace zyr::t102 {
namespace {

constexpr float PI = std::numbers::pi_v<float>;

// The filters run several outputs side by side in vector registers (four floats with
// SSE2, eight with AVX, sixteen where AVX-512 is there too); each output still sums its taps one by one in tap order, every
// product rounded before it is added, so the vector and scalar paths give the same bits.

// out[i] = sum over k of taps[k] * src(k)[i], where tap k reads even[i + k/2] for even k
// and odd[i + k/2] for odd k (the two phases of a stream decimated by two).
template <std::size_t W>
[[gnu::always_inline]] inline void fir_decim2_body(const float* even, const float* odd, const float* taps,
                                                   std::size_t ntaps, float* out, std::size_t count) {
  typedef float V __attribute__((vector_size(4 * W)));
  std::size_t i = 0;
  for (; i + 8 * W <= count; i += 8 * W) {
    dsp::LaneBlock<W> b;
    std::size_t k = 0;
    for (; k + 2 <= ntaps; k += 2) {
      b.add(even + (k >> 1) + i, taps[k]);
      b.add(odd + (k >> 1) + i, taps[k + 1]);
    }
    if (k < ntaps) b.add(even + (k >> 1) + i, taps[k]);
    b.store(out + i);
  }
  for (; i + W <= count; i += W) {
    V a{};
    for (std::size_t k = 0; k < ntaps; ++k) {
      V x;
      std::memcpy(&x, ((k & 1) ? odd : even) + (k >> 1) + i, sizeof x);
      a += x * taps[k];
    }
    std::memcpy(out + i, &a, sizeof a);
  }
  for (; i < count; ++i) {
    float acc = 0.0f;
    for (std::size_t k = 0; k < ntaps; ++k) {
      const float* s = ((k & 1) ? odd : even) + (k >> 1) + i;
      acc += taps[k] * *s;
    }
    out[i] = acc;
  }
}

// out[i] = sum over k of taps[k] * in[i + k].
template <std::size_t W>
[[gnu::always_inline]] inline void fir_body(const float* in, const float* taps, std::size_t ntaps, float* out,
                                            std::size_t count) {
  typedef float V __attribute__((vector_size(4 * W)));
  std::size_t i = 0;
  for (; i + 8 * W <= count; i += 8 * W) {
    dsp::LaneBlock<W> b;
    for (std::size_t k = 0; k < ntaps; ++k) b.add(in + i + k, taps[k]);
    b.store(out + i);
  }
  for (; i + W <= count; i += W) {
    V a{};
    for (std::size_t k = 0; k < ntaps; ++k) {
      V x;
      std::memcpy(&x, in + i + k, sizeof x);
      a += x * taps[k];
    }
    std::memcpy(out + i, &a, sizeof a);
  }
  for (; i < count; ++i) {
    float acc = 0.0f;
    for (std::size_t k = 0; k < ntaps; ++k) acc += taps[k] * in[i + k];
    out[i] = acc;
  }
}

// The AVX forms take the outputs that fill whole rows of lanes far apart first (see
// dsp/far_lanes.hpp), then the loops above the rest; the same bits either way.
void fir_decim2_sse2(const float* even, const float* odd, const float* taps, std::size_t ntaps, float* out,
                     std::size_t count) {
  fir_decim2_body<4>(even, odd, taps, ntaps, out, count);
}
__attribute__((target("avx"))) void fir_decim2_avx(const float* even, const float* odd, const float* taps,
                                                   std::size_t ntaps, float* out, std::size_t count) {
  const std::size_t done = dsp::far_lanes::decim2_avx(even, odd, taps, ntaps, out, count);
  fir_decim2_body<8>(even + done, odd + done, taps, ntaps, out + done, count - done);
}
__attribute__((target("avx512f"))) void fir_decim2_avx512(const float* even, const float* odd, const float* taps,
                                                      std::size_t ntaps, float* out, std::size_t count) {
  const std::size_t done = dsp::far_lanes::decim2_avx512(even, odd, taps, ntaps, out, count);
  fir_decim2_body<16>(even + done, odd + done, taps, ntaps, out + done, count - done);
}
void fir_sse2(const float* in, const float* taps, std::size_t ntaps, float* out, std::size_t count) {
  fir_body<4>(in, taps, ntaps, out, count);
}
__attribute__((target("avx"))) void fir_avx(const float* in, const float* taps, std::size_t ntaps, float* out,
                                            std::size_t count) {
  const std::size_t done = dsp::far_lanes::fir_avx(in, taps, ntaps, out, count);
  fir_body<8>(in + done, taps, ntaps, out + done, count - done);
}
__attribute__((target("avx512f"))) void fir_avx512(const float* in, const float* taps, std::size_t ntaps, float* out,
                                               std::size_t count) {
  const std::size_t done = dsp::far_lanes::fir_avx512(in, taps, ntaps, out, count);
  fir_body<16>(in + done, taps, ntaps, out + done, count - done);
}

// The loops of demodulate around the filters, plain (the reference, and the SSE2 path) and
// eight values to an AVX register (the same element-wise operations, so the same bits).

// Window samples 2j and 2j + 1 (j from `from` to `to` - 1) into the even and odd streams.
void split_plain(const Sample* window, std::size_t from, std::size_t to, float* even_re, float* even_im,
                 float* odd_re, float* odd_im) {
  for (std::size_t j = from; j < to; ++j) {
    even_re[j] = window[2 * j].real();
    even_im[j] = window[2 * j].imag();
    odd_re[j] = window[2 * j + 1].real();
    odd_im[j] = window[2 * j + 1].imag();
  }
}
// Each pair of samples is four floats (even re, im, odd re, im): eight pairs are a 4 x 8
// transpose, done as two 4 x 4 ones with pairs j and j + 4 in the two halves of a register.
__attribute__((target("avx"))) void split_avx(const Sample* window, std::size_t from, std::size_t to,
                                              float* even_re, float* even_im, float* odd_re, float* odd_im) {
  std::size_t j = from;
  for (; j + 8 <= to; j += 8) {
    const float* p = reinterpret_cast<const float*>(window + 2 * j);
    const __m256 r0 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p)), _mm_loadu_ps(p + 16), 1);
    const __m256 r1 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p + 4)), _mm_loadu_ps(p + 20), 1);
    const __m256 r2 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p + 8)), _mm_loadu_ps(p + 24), 1);
    const __m256 r3 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p + 12)), _mm_loadu_ps(p + 28), 1);
    const __m256 t0 = _mm256_unpacklo_ps(r0, r1);  // er0 er1 ei0 ei1
    const __m256 t1 = _mm256_unpackhi_ps(r0, r1);  // or0 or1 oi0 oi1
    const __m256 t2 = _mm256_unpacklo_ps(r2, r3);
    const __m256 t3 = _mm256_unpackhi_ps(r2, r3);
    _mm256_storeu_ps(even_re + j, _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0)));
    _mm256_storeu_ps(even_im + j, _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2)));
    _mm256_storeu_ps(odd_re + j, _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0)));
    _mm256_storeu_ps(odd_im + j, _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2)));
  }
  split_plain(window, j, to, even_re, even_im, odd_re, odd_im);
}

// The discriminator's products, y[i + 1] times the conjugate of y[i], for i from `from` to
// `to` - 1.
void products_plain(const float* y_re, const float* y_im, std::size_t from, std::size_t to, float* f, float* f_im) {
  for (std::size_t i = from; i < to; ++i) {
    const float a = y_re[i + 1], b = y_im[i + 1], c = y_re[i], d = y_im[i];
    f[i] = a * c + b * d;
    f_im[i] = b * c - a * d;
  }
}
__attribute__((target("avx"))) void products_avx(const float* y_re, const float* y_im, std::size_t from,
                                                 std::size_t to, float* f, float* f_im) {
  std::size_t i = from;
  for (; i + 8 <= to; i += 8) {
    const __m256 a = _mm256_loadu_ps(y_re + i + 1), b = _mm256_loadu_ps(y_im + i + 1);
    const __m256 c = _mm256_loadu_ps(y_re + i), d = _mm256_loadu_ps(y_im + i);
    _mm256_storeu_ps(f + i, _mm256_add_ps(_mm256_mul_ps(a, c), _mm256_mul_ps(b, d)));
    _mm256_storeu_ps(f_im + i, _mm256_sub_ps(_mm256_mul_ps(b, c), _mm256_mul_ps(a, d)));
  }
  products_plain(y_re, y_im, i, to, f, f_im);
}

// Phase steps to Hz.
void to_hz_plain(float* f, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) f[i] = f[i] * 19200.0f / (2.0f * PI);
}
__attribute__((target("avx"))) void to_hz_avx(float* f, std::size_t from, std::size_t to) {
  std::size_t i = from;
  const __m256 scale = _mm256_set1_ps(19200.0f), turn = _mm256_set1_ps(2.0f * PI);
  for (; i + 8 <= to; i += 8) _mm256_storeu_ps(f + i, _mm256_div_ps(_mm256_mul_ps(_mm256_loadu_ps(f + i), scale), turn));
  to_hz_plain(f, i, to);
}

float sinc_norm(float y) {
  if (std::fabs(y) < 1e-9f) return 1.0f;
  return std::sin(PI * y) / (PI * y);
}

// Rounds half away from zero into an unsigned 64-bit value; NaN and negatives give 0.
std::uint64_t round_to_u64(float v) {
  const float r = std::round(v);
  if (!(r > 0.0f)) return 0;
  if (r >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

// The level index nearest to v; exact ties keep the lower index.
inline int nearest_level(float v) {
  int best = 0;
  float best_d = std::fabs(v - LEVELS_HZ[0]);
  for (int j = 1; j < 4; ++j) {
    const float d = std::fabs(v - LEVELS_HZ[static_cast<std::size_t>(j)]);
    if (d < best_d) {
      best = j;
      best_d = d;
    }
  }
  return best;
}

struct PhaseResult {
  std::vector<float> values;
  std::vector<std::uint8_t> dibits;
  std::size_t offset = 0;
  std::uint32_t score = 0;
  float fit = 0.0f;
};

// The symbol values of one timing phase over the receive-filtered discriminator, of which
// `z` holds the values from index `z_first` on; `m` is the full count (only
// z_first <= k < m - 256 are read).
void phase_values(const float* z, std::size_t z_first, std::size_t m, std::size_t phase, std::vector<float>& out) {
  const float u0 = 256.0f + 0.5f * static_cast<float>(phase);
  out.clear();
  out.reserve(m / 8 + 1);
  const long long limit = static_cast<long long>(m) - 256;
  for (std::size_t s = 0;; ++s) {
    const float u = u0 + 8.0f * static_cast<float>(s);
    const long long k = static_cast<long long>(u);  // u > 0: trunc and floor agree
    if (!(k + 1 < limit)) break;
    const float a = u - static_cast<float>(k);
    const std::size_t at = static_cast<std::size_t>(k) - z_first;
    out.push_back((1.0f - a) * z[at] + a * z[at + 1]);
  }
}

// Removes `shift` from the phase's values, then slices them and fills its sync histogram,
// offset, score and fit.
void slice_phase(float shift, PhaseResult& r) {
  r.dibits.clear();
  r.dibits.reserve(r.values.size());
  float sum = 0.0f;  // of the fit, in symbol order
  for (float& v : r.values) {
    v -= shift;
    const auto level = static_cast<std::size_t>(nearest_level(v));
    r.dibits.push_back(LEVEL_DIBITS[level]);
    const float d = v - LEVELS_HZ[level];
    sum += d * d;
  }

  std::array<std::uint32_t, FRAME_SYMBOLS> counters{};
  const std::size_t count = r.dibits.size();
  if (count >= SYNC_SYMBOLS) {
    const std::uint8_t* dib = r.dibits.data();
    for (std::size_t s = 0; s + SYNC_SYMBOLS <= count; ++s) {
      if (dib[s] != SYNC_DIBITS[0]) continue;
      if (std::equal(SYNC_DIBITS.begin() + 1, SYNC_DIBITS.end(), dib + s + 1)) ++counters[s % FRAME_SYMBOLS];
    }
  }
  r.offset = 0;
  r.score = 0;
  for (std::size_t i = 0; i < FRAME_SYMBOLS; ++i) {
    if (counters[i] > r.score) {
      r.score = counters[i];
      r.offset = i;
    }
  }
  r.fit = sum / (count == 0 ? 1.0f : static_cast<float>(count));
}

// The whole timing search at once: symbol s of phase p lies at u = 256 + p/2 + 8s, so
// it reads z[256 + 8s + p/2] and the next value with weights 1 and 0 (p even) or 0.5 and
// 0.5 (p odd). Row s of the tables holds the sixteen phases' values side by side, the
// even phases first (lane (p % 2)·8 + p/2); every lane does the arithmetic of
// `sample_phase` for its phase, its fit summed in symbol order. Valid while every u is
// exact in a float, that is for m below 2^22.
struct PhaseTable {
  static constexpr std::size_t LANES = TIMING_PHASES;
  std::vector<float> values;          // rows of 16
  std::vector<std::uint8_t> dibits;   // rows of 16
  std::array<std::size_t, LANES> count{};
  std::array<float, LANES> sum{};
  static std::size_t lane(std::size_t phase) { return (phase % 2) * 8 + phase / 2; }
  std::size_t full() const { return count[lane(TIMING_PHASES - 1)]; }  // rows every phase has
};

typedef float V4 __attribute__((vector_size(16)));
typedef int I4 __attribute__((vector_size(16)));
typedef unsigned char U16 __attribute__((vector_size(16)));

inline V4 abs4(V4 v) {
  I4 bits;
  std::memcpy(&bits, &v, sizeof bits);
  bits &= 0x7FFFFFFF;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// nearest_level, the level's value and its dibit, lane by lane.
inline void slice4(V4 v, V4& level_hz, I4& dibit) {
  V4 best_d = abs4(v - LEVELS_HZ[0]);
  level_hz = V4{} + LEVELS_HZ[0];
  dibit = I4{} + LEVEL_DIBITS[0];
  for (std::size_t j = 1; j < 4; ++j) {
    const V4 d = abs4(v - LEVELS_HZ[j]);
    const I4 closer = d < best_d;
    best_d = closer ? d : best_d;
    level_hz = closer ? V4{} + LEVELS_HZ[j] : level_hz;
    dibit = closer ? I4{} + LEVEL_DIBITS[j] : dibit;
  }
}

// The sixteen phases' symbol values, as `phase_values` gives them.
// Rows 0 .. full - 1 of the table: the SSE2 form, and the same values eight lanes (two
// registers a row) and sixteen lanes (one register a row) at a time.
void fill_rows_sse2(const float* z, std::size_t z_first, std::size_t full, float* values) {
  for (std::size_t s = 0; s < full; ++s) {
    const float* at = z + (256 + 8 * s - z_first);
    V4 x0, x0b, x1, x1b;
    std::memcpy(&x0, at, sizeof x0);
    std::memcpy(&x0b, at + 4, sizeof x0b);
    std::memcpy(&x1, at + 1, sizeof x1);
    std::memcpy(&x1b, at + 5, sizeof x1b);
    const V4 v[4] = {x0 * 1.0f + x1 * 0.0f, x0b * 1.0f + x1b * 0.0f, x0 * 0.5f + x1 * 0.5f, x0b * 0.5f + x1b * 0.5f};
    std::memcpy(values + s * PhaseTable::LANES, v, sizeof v);
  }
}
__attribute__((target("avx2"))) void fill_rows_avx2(const float* z, std::size_t z_first, std::size_t full,
                                                    float* values) {
  const __m256 one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps(), half = _mm256_set1_ps(0.5f);
  for (std::size_t s = 0; s < full; ++s) {
    const float* at = z + (256 + 8 * s - z_first);
    const __m256 x0 = _mm256_loadu_ps(at), x1 = _mm256_loadu_ps(at + 1);
    float* row = values + s * PhaseTable::LANES;
    _mm256_storeu_ps(row, _mm256_add_ps(_mm256_mul_ps(x0, one), _mm256_mul_ps(x1, zero)));
    _mm256_storeu_ps(row + 8, _mm256_add_ps(_mm256_mul_ps(x0, half), _mm256_mul_ps(x1, half)));
  }
}
// Eight floats from p in both halves of a register. (Zero-masked with every lane set: the
// unmasked broadcast trips GCC's uninitialised warning.)
__attribute__((target("avx512f"), always_inline)) inline __m512 twice(const float* p) {
  return _mm512_castpd_ps(_mm512_maskz_broadcast_f64x4(0xFF, _mm256_castps_pd(_mm256_loadu_ps(p))));
}
__attribute__((target("avx512f"))) void fill_rows_avx512(const float* z, std::size_t z_first, std::size_t full,
                                                         float* values) {
  // Lanes 0-7 weigh the two values 1 and 0, lanes 8-15 0.5 and 0.5.
  const __m512 w0 = _mm512_setr_ps(1, 1, 1, 1, 1, 1, 1, 1, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f);
  const __m512 w1 = _mm512_setr_ps(0, 0, 0, 0, 0, 0, 0, 0, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f);
  for (std::size_t s = 0; s < full; ++s) {
    const float* at = z + (256 + 8 * s - z_first);
    const __m512 v = _mm512_add_ps(_mm512_mul_ps(twice(at), w0), _mm512_mul_ps(twice(at + 1), w1));
    _mm512_storeu_ps(values + s * PhaseTable::LANES, v);
  }
}

void fill_values(const float* z, std::size_t z_first, std::size_t m, PhaseTable& t, dsp::SimdWidth width) {
  for (std::size_t p = 0; p < TIMING_PHASES; ++p) {
    const long long room = static_cast<long long>(m) - 513 - static_cast<long long>(p / 2);
    t.count[PhaseTable::lane(p)] = room > 0 ? static_cast<std::size_t>((room + 7) / 8) : 0;
  }
  const std::size_t full = t.full();
  const std::size_t rows = t.count[PhaseTable::lane(0)];  // full or full + 1
  // (Every value read is written below: no clearing but of the last row, which some phases
  // lack.)
  t.values.resize(rows * PhaseTable::LANES);
  std::fill(t.values.begin() + static_cast<std::ptrdiff_t>(full * PhaseTable::LANES), t.values.end(), 0.0f);
  (width == dsp::SimdWidth::Avx512 ? fill_rows_avx512
   : width == dsp::SimdWidth::Avx2 ? fill_rows_avx2
                                   : fill_rows_sse2)(z, z_first, full, t.values.data());
  // The last row, for the phases that have it.
  for (std::size_t p = 0; p < TIMING_PHASES; ++p) {
    const std::size_t l = PhaseTable::lane(p);
    if (t.count[l] <= full) continue;
    const std::size_t k = 256 + 8 * full + p / 2 - z_first;
    const float a = (p % 2) ? 0.5f : 0.0f;
    t.values[full * PhaseTable::LANES + l] = (1.0f - a) * z[k] + a * z[k + 1];
  }
}

// Removes `shift` from every value of the table, then slices them, lane by lane as
// `slice_phase` does, each fit summed in symbol order.
// Rows 0 .. full - 1: values shifted in place, dibits, and each lane's fit summed into
// sum[lane]. The SSE2 form, and the same with two registers and one register a row.
void slice_rows_sse2(float shift, float* values, std::uint8_t* dibit_rows, std::size_t full, float* sum) {
  V4 sums[4] = {};
  for (std::size_t s = 0; s < full; ++s) {
    float* row = values + s * PhaseTable::LANES;
    std::uint8_t* drow = dibit_rows + s * PhaseTable::LANES;
    __m128i dibits[4];
    for (std::size_t q = 0; q < 4; ++q) {
      V4 v;
      std::memcpy(&v, row + 4 * q, sizeof v);
      v -= shift;
      V4 level_hz;
      I4 dibit;
      slice4(v, level_hz, dibit);
      const V4 e = v - level_hz;
      sums[q] += e * e;
      std::memcpy(row + 4 * q, &v, sizeof v);
      dibits[q] = reinterpret_cast<__m128i>(dibit);
    }
    // The sixteen dibits (0 .. 3) packed to bytes in lane order.
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(dibits[0], dibits[1]), _mm_packs_epi32(dibits[2], dibits[3]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(drow), bytes);
  }
  for (std::size_t q = 0; q < 4; ++q) {
    for (std::size_t j = 0; j < 4; ++j) sum[4 * q + j] = sums[q][j];
  }
}

// slice4 for eight lanes.
__attribute__((target("avx2"), always_inline)) inline void slice8(__m256 v, __m256& level_hz, __m256i& dibit) {
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  __m256 best_d = _mm256_and_ps(_mm256_sub_ps(v, _mm256_set1_ps(LEVELS_HZ[0])), magnitude);
  level_hz = _mm256_set1_ps(LEVELS_HZ[0]);
  dibit = _mm256_set1_epi32(LEVEL_DIBITS[0]);
  for (std::size_t j = 1; j < 4; ++j) {
    const __m256 d = _mm256_and_ps(_mm256_sub_ps(v, _mm256_set1_ps(LEVELS_HZ[j])), magnitude);
    const __m256 closer = _mm256_cmp_ps(d, best_d, _CMP_LT_OQ);
    best_d = _mm256_blendv_ps(best_d, d, closer);
    level_hz = _mm256_blendv_ps(level_hz, _mm256_set1_ps(LEVELS_HZ[j]), closer);
    dibit = _mm256_blendv_epi8(dibit, _mm256_set1_epi32(LEVEL_DIBITS[j]), _mm256_castps_si256(closer));
  }
}
__attribute__((target("avx2"))) void slice_rows_avx2(float shift, float* values, std::uint8_t* dibit_rows,
                                                     std::size_t full, float* sum) {
  const __m256 by = _mm256_set1_ps(shift);
  __m256 sum0 = _mm256_setzero_ps(), sum1 = _mm256_setzero_ps();
  for (std::size_t s = 0; s < full; ++s) {
    float* row = values + s * PhaseTable::LANES;
    const __m256 v0 = _mm256_sub_ps(_mm256_loadu_ps(row), by);
    const __m256 v1 = _mm256_sub_ps(_mm256_loadu_ps(row + 8), by);
    __m256 l0, l1;
    __m256i d0, d1;
    slice8(v0, l0, d0);
    slice8(v1, l1, d1);
    const __m256 e0 = _mm256_sub_ps(v0, l0), e1 = _mm256_sub_ps(v1, l1);
    sum0 = _mm256_add_ps(sum0, _mm256_mul_ps(e0, e0));
    sum1 = _mm256_add_ps(sum1, _mm256_mul_ps(e1, e1));
    _mm256_storeu_ps(row, v0);
    _mm256_storeu_ps(row + 8, v1);
    const __m128i w0 = _mm_packs_epi32(_mm256_castsi256_si128(d0), _mm256_extracti128_si256(d0, 1));
    const __m128i w1 = _mm_packs_epi32(_mm256_castsi256_si128(d1), _mm256_extracti128_si256(d1, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dibit_rows + s * PhaseTable::LANES), _mm_packus_epi16(w0, w1));
  }
  _mm256_storeu_ps(sum, sum0);
  _mm256_storeu_ps(sum + 8, sum1);
}

// |v - level|, lane by lane.
__attribute__((target("avx512f"), always_inline)) inline __m512 distance(__m512 v, float level) {
  const __m512i magnitude = _mm512_set1_epi32(0x7FFFFFFF);
  return _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(_mm512_sub_ps(v, _mm512_set1_ps(level))), magnitude));
}
__attribute__((target("avx512f"))) void slice_rows_avx512(float shift, float* values, std::uint8_t* dibit_rows,
                                                          std::size_t full, float* sum) {
  const __m512 by = _mm512_set1_ps(shift);
  __m512 sums = _mm512_setzero_ps();
  for (std::size_t s = 0; s < full; ++s) {
    float* row = values + s * PhaseTable::LANES;
    const __m512 v = _mm512_sub_ps(_mm512_loadu_ps(row), by);
    __m512 best_d = distance(v, LEVELS_HZ[0]);
    __m512 level_hz = _mm512_set1_ps(LEVELS_HZ[0]);
    __m512i dibit = _mm512_set1_epi32(LEVEL_DIBITS[0]);
    for (std::size_t j = 1; j < 4; ++j) {
      const __m512 d = distance(v, LEVELS_HZ[j]);
      const __mmask16 closer = _mm512_cmp_ps_mask(d, best_d, _CMP_LT_OQ);
      best_d = _mm512_mask_mov_ps(best_d, closer, d);
      level_hz = _mm512_mask_mov_ps(level_hz, closer, _mm512_set1_ps(LEVELS_HZ[j]));
      dibit = _mm512_mask_mov_epi32(dibit, closer, _mm512_set1_epi32(LEVEL_DIBITS[j]));
    }
    const __m512 e = _mm512_sub_ps(v, level_hz);
    sums = _mm512_add_ps(sums, _mm512_mul_ps(e, e));
    _mm512_storeu_ps(row, v);
    _mm512_mask_cvtepi32_storeu_epi8(dibit_rows + s * PhaseTable::LANES, 0xFFFF, dibit);
  }
  _mm512_storeu_ps(sum, sums);
}

void slice_all(float shift, PhaseTable& t, dsp::SimdWidth width) {
  const std::size_t full = t.full();
  t.dibits.resize(t.values.size());
  std::fill(t.dibits.begin() + static_cast<std::ptrdiff_t>(full * PhaseTable::LANES), t.dibits.end(), 0);
  (width == dsp::SimdWidth::Avx512 ? slice_rows_avx512
   : width == dsp::SimdWidth::Avx2 ? slice_rows_avx2
                                   : slice_rows_sse2)(shift, t.values.data(), t.dibits.data(), full, t.sum.data());
  for (std::size_t p = 0; p < TIMING_PHASES; ++p) {
    const std::size_t l = PhaseTable::lane(p);
    if (t.count[l] <= full) continue;
    float& v = t.values[full * PhaseTable::LANES + l];
    v -= shift;
    const auto level = static_cast<std::size_t>(nearest_level(v));
    t.dibits[full * PhaseTable::LANES + l] = LEVEL_DIBITS[level];
    const float d = v - LEVELS_HZ[level];
    t.sum[l] += d * d;
  }
}

// ---- carrier offset ----------------------------------------------------------------
// A carrier offset adds the same frequency to every symbol value, so beyond half a level
// spacing the fixed levels no longer find the sync word. The level steps between
// consecutive symbols do not move with it: the sync word is found by its steps, and the
// offset is how far its symbol values lie from its levels.

constexpr std::array<std::size_t, 4> LEVEL_OF_DIBIT = [] {
  std::array<std::size_t, 4> out{};
  for (std::size_t l = 0; l < 4; ++l) out[LEVEL_DIBITS[l]] = l;
  return out;
}();
constexpr std::array<float, SYNC_SYMBOLS> SYNC_LEVELS_HZ = [] {
  std::array<float, SYNC_SYMBOLS> out{};
  for (std::size_t j = 0; j < SYNC_SYMBOLS; ++j) out[j] = LEVELS_HZ[LEVEL_OF_DIBIT[SYNC_DIBITS[j]]];
  return out;
}();
// Level steps from each sync symbol to the next (the sync word holds a step from the
// lowest level to the highest, so it is not found one level off).
constexpr std::array<std::int8_t, SYNC_SYMBOLS - 1> SYNC_STEPS = [] {
  std::array<std::int8_t, SYNC_SYMBOLS - 1> out{};
  for (std::size_t j = 0; j + 1 < SYNC_SYMBOLS; ++j) {
    out[j] = static_cast<std::int8_t>(static_cast<int>(LEVEL_OF_DIBIT[SYNC_DIBITS[j + 1]]) -
                                      static_cast<int>(LEVEL_OF_DIBIT[SYNC_DIBITS[j]]));
  }
  return out;
}();
constexpr float LEVEL_STEP_HZ = (LEVELS_HZ[3] - LEVELS_HZ[0]) / 3.0f;
// The offset search uses the eight timing phases on whole decimated samples.
constexpr std::size_t OFFSET_LANES = 8;

// The level steps between two rows of eight symbol values, one byte a lane: the
// difference in whole level steps, rounded to nearest, saturated to +-127 (NaN gives -128).
inline std::uint64_t step_codes(const float* from, const float* to) {
  const __m128 scale = _mm_set1_ps(1.0f / LEVEL_STEP_HZ);
  const __m128 d0 = _mm_sub_ps(_mm_loadu_ps(to), _mm_loadu_ps(from));
  const __m128 d1 = _mm_sub_ps(_mm_loadu_ps(to + 4), _mm_loadu_ps(from + 4));
  const __m128i words = _mm_packs_epi32(_mm_cvtps_epi32(_mm_mul_ps(d0, scale)), _mm_cvtps_epi32(_mm_mul_ps(d1, scale)));
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_packs_epi16(words, words)));
}

// Finds the sync words of a table of symbol values by their level steps and returns the
// mean distance of their values from the sync word's levels; none when no sync word is
// found. `values` holds `rows` rows of `stride` floats, the first eight of each the
// timing phases on whole decimated samples.
std::optional<float> sync_carrier_offset(const float* values, std::size_t stride, std::size_t rows) {
  constexpr std::size_t L = OFFSET_LANES;
  if (rows < SYNC_SYMBOLS) return std::nullopt;
  // steps[s], byte l: the level step from symbol s to s + 1 of lane l; one more that no
  // sync word ends with, so that two positions can be tested at once.
  static_assert(SYNC_STEPS.back() != -128);
  const std::size_t n = rows - 1;
  std::vector<std::uint64_t> steps(n + 1);
  for (std::size_t s = 0; s < n; ++s) steps[s] = step_codes(values + s * stride, values + (s + 1) * stride);
  steps[n] = 0x8080808080808080ull;

  // Positions s and s + 1 side by side: bit l of the mask for a sync word at s in lane l,
  // bit 8 + l for one at s + 1.
  constexpr std::size_t STEPS = SYNC_SYMBOLS - 1;
  __m128i want[STEPS];
  for (std::size_t j = 0; j < STEPS; ++j) want[j] = _mm_set1_epi8(SYNC_STEPS[j]);
  std::array<std::array<std::uint32_t, FRAME_SYMBOLS>, L> counters{};
  std::vector<std::pair<std::size_t, std::size_t>> hits;  // symbol, lane
  const std::size_t last = n + 1 - STEPS;  // positions 0 .. last - 1
  // Most positions fail within the first few steps: those are tested first.
  constexpr std::size_t FIRST = 3;
  for (std::size_t s = 0; s < last; s += 2) {
    __m128i same = _mm_set1_epi8(-1);
    for (std::size_t j = 0; j < FIRST; ++j) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(steps.data() + s + j));
      same = _mm_and_si128(same, _mm_cmpeq_epi8(x, want[j]));
    }
    if (_mm_movemask_epi8(same) == 0) continue;
    for (std::size_t j = FIRST; j < STEPS; ++j) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(steps.data() + s + j));
      same = _mm_and_si128(same, _mm_cmpeq_epi8(x, want[j]));
    }
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(same));
    while (mask != 0) {
      const auto bit = static_cast<std::size_t>(std::countr_zero(mask));
      const std::size_t at = s + bit / 8, l = bit % 8;
      ++counters[l][at % FRAME_SYMBOLS];
      hits.emplace_back(at, l);
      mask &= mask - 1;
    }
  }
  if (hits.empty()) return std::nullopt;

  // Each lane's grid: its offset with the most hits. Among the lanes with the most, the
  // one whose sync values spread least around their levels gives the estimate.
  std::array<std::size_t, L> grid{};
  std::uint32_t most = 0;
  for (std::size_t l = 0; l < L; ++l) {
    for (std::size_t i = 0; i < FRAME_SYMBOLS; ++i) {
      if (counters[l][i] > counters[l][grid[l]]) grid[l] = i;
    }
    most = std::max(most, counters[l][grid[l]]);
  }
  std::optional<float> best;
  double best_spread = 0.0;
  for (std::size_t l = 0; l < L; ++l) {
    if (counters[l][grid[l]] != most) continue;
    double sum = 0.0, sum_sq = 0.0;
    for (const auto& [s, lane] : hits) {
      if (lane != l || s % FRAME_SYMBOLS != grid[l]) continue;
      for (std::size_t j = 0; j < SYNC_SYMBOLS; ++j) {
        const double e = static_cast<double>(values[(s + j) * stride + l]) - SYNC_LEVELS_HZ[j];
        sum += e;
        sum_sq += e * e;
      }
    }
    const double count = static_cast<double>(most) * SYNC_SYMBOLS;
    const double mean = sum / count;
    const double spread = sum_sq / count - mean * mean;
    if (!best || spread < best_spread) {
      best = static_cast<float>(mean);
      best_spread = spread;
    }
  }
  return best;
}

// The sync histogram of every phase from the table, then the phase choice of the timing
// search; fills `r` with the chosen phase's values, offset and score.
std::size_t choose_phase(const PhaseTable& t, PhaseResult& r) {
  constexpr std::size_t L = PhaseTable::LANES;
  std::array<std::array<std::uint32_t, FRAME_SYMBOLS>, L> counters{};
  const std::size_t full = t.full();
  const std::uint8_t* d = t.dibits.data();
  // Positions every phase can test, sixteen lanes per compare.
  // Most positions fail within the first few symbols: those are tested first.
  constexpr std::size_t FIRST = 3;
  const auto any = [](U16 v) {
    std::uint64_t lo, hi;
    std::memcpy(&lo, &v, sizeof lo);
    std::memcpy(&hi, reinterpret_cast<const unsigned char*>(&v) + 8, sizeof hi);
    return (lo | hi) != 0;
  };
  for (std::size_t s = 0; s + SYNC_SYMBOLS <= full; ++s) {
    U16 hit = ~U16{};
    for (std::size_t j = 0; j < FIRST; ++j) {
      U16 row;
      std::memcpy(&row, d + (s + j) * L, sizeof row);
      hit &= (U16)(row == SYNC_DIBITS[j]);
    }
    if (!any(hit)) continue;
    for (std::size_t j = FIRST; j < SYNC_SYMBOLS; ++j) {
      U16 row;
      std::memcpy(&row, d + (s + j) * L, sizeof row);
      hit &= (U16)(row == SYNC_DIBITS[j]);
    }
    if (!any(hit)) continue;
    for (std::size_t l = 0; l < L; ++l) {
      if (hit[l]) ++counters[l][s % FRAME_SYMBOLS];
    }
  }
  // The positions that reach into the last row, for the phases that have it.
  for (std::size_t l = 0; l < L; ++l) {
    const std::size_t count = t.count[l];
    const std::size_t from = full >= SYNC_SYMBOLS ? full - SYNC_SYMBOLS + 1 : 0;
    for (std::size_t s = from; s + SYNC_SYMBOLS <= count; ++s) {
      bool same = true;
      for (std::size_t j = 0; j < SYNC_SYMBOLS && same; ++j) same = d[(s + j) * L + l] == SYNC_DIBITS[j];
      if (same) ++counters[l][s % FRAME_SYMBOLS];
    }
  }

  std::size_t best_phase = 0;
  std::size_t best_offset = 0;
  std::uint32_t best_score = 0;
  float best_fit = 0.0f;
  for (std::size_t p = 0; p < TIMING_PHASES; ++p) {
    const std::size_t l = PhaseTable::lane(p);
    std::size_t offset = 0;
    std::uint32_t score = 0;
    for (std::size_t i = 0; i < FRAME_SYMBOLS; ++i) {
      if (counters[l][i] > score) {
        score = counters[l][i];
        offset = i;
      }
    }
    const std::size_t count = t.count[l];
    const float fit = t.sum[l] / (count == 0 ? 1.0f : static_cast<float>(count));
    if (p == 0 || score > best_score || (score == best_score && fit < best_fit)) {
      best_phase = p;
      best_offset = offset;
      best_score = score;
      best_fit = fit;
    }
  }
  const std::size_t l = PhaseTable::lane(best_phase);
  r.values.resize(t.count[l]);
  for (std::size_t s = 0; s < r.values.size(); ++s) r.values[s] = t.values[s * L + l];
  r.offset = best_offset;
  r.score = best_score;
  r.fit = best_fit;
  return best_phase;
}

}  // namespace

int slice_level(float v) { return nearest_level(v); }

TimingChoice search_timing(std::span<const float> z, TimingPath path) {
  return search_timing(z, path, dsp::best_simd_width());
}

TimingChoice search_timing(std::span<const float> z, TimingPath path, dsp::SimdWidth width) {
  constexpr std::size_t Z_FIRST = 256;
  const std::size_t m = z.size() + 2 * Z_FIRST;
  // Carrier offset: found over the sync words, removed from every symbol value before the
  // timing search decides them. Within the dead band the values stay as they are.
  float shift = 0.0f;
  const auto remove = [&shift](std::optional<float> found) {
    if (found && std::fabs(*found) >= OFFSET_DEAD_BAND_HZ) shift = *found;
  };
  // Timing: the phase with the most sync hits at one offset, then the best fit; ties
  // keep the earlier phase.
  PhaseResult best;
  std::size_t best_phase = 0;
  if (path == TimingPath::AllPhases) {
    invariant(m < (std::size_t{1} << 22), "全位相の同時探索は 2^22 値まで");
    // Kept per thread: a window's tables take most of a megabyte, which would otherwise be
    // mapped, faulted in and cleared again on every pass.
    thread_local PhaseTable table;
    fill_values(z.data(), Z_FIRST, m, table, width);
    remove(sync_carrier_offset(table.values.data(), PhaseTable::LANES, table.full()));
    slice_all(shift, table, width);
    best_phase = choose_phase(table, best);
  } else {
    std::array<PhaseResult, TIMING_PHASES> phases;
    for (std::size_t p = 0; p < TIMING_PHASES; ++p) phase_values(z.data(), Z_FIRST, m, p, phases[p].values);
    std::size_t rows = phases[0].values.size();
    for (std::size_t l = 1; l < OFFSET_LANES; ++l) rows = std::min(rows, phases[2 * l].values.size());
    std::vector<float> whole(rows * OFFSET_LANES);  // the phases on whole samples side by side
    for (std::size_t s = 0; s < rows; ++s) {
      for (std::size_t l = 0; l < OFFSET_LANES; ++l) whole[s * OFFSET_LANES + l] = phases[2 * l].values[s];
    }
    remove(sync_carrier_offset(whole.data(), OFFSET_LANES, rows));
    for (PhaseResult& r : phases) slice_phase(shift, r);
    for (std::size_t p = 1; p < TIMING_PHASES; ++p) {
      const PhaseResult& r = phases[p];
      if (r.score > phases[best_phase].score || (r.score == phases[best_phase].score && r.fit < phases[best_phase].fit))
        best_phase = p;
    }
    best = std::move(phases[best_phase]);
  }
  return TimingChoice{best_phase, best.offset, best.score, best.fit, std::move(best.values), shift};
}

namespace {

// The decimator's and the receive filter's first outputs that a window computes.
constexpr std::size_t Y_FIRST = 128;
constexpr std::size_t Z_FIRST = 256;

struct WorkSizes {
  std::size_t half = 0;
  std::size_t m = 0;
  std::size_t z_count = 0;
  std::size_t f_count = 0;
  std::size_t y_count = 0;
  std::size_t total = 0;  // 0: the window is too short to demodulate
};

// Decimation by two: the two input phases, split into real and imaginary streams.
// The timing search reads the receive filter's output only at 256 <= k < m - 256, which
// needs the discriminator at 128 <= i < m - 128 and the decimator at 128 <= i < m - 127;
// nothing outside those ranges is computed (the filter's zero padding is never reached).
WorkSizes work_sizes(std::size_t n) {
  WorkSizes s;
  if (n < MIN_WINDOW) return s;
  s.half = (n + 1) / 2;
  const std::size_t outputs = s.half - DECIM_TAPS / 2;
  s.m = outputs - 1;  // discriminator values
  if (s.m <= 2 * Z_FIRST) return s;
  s.z_count = s.m - 2 * Z_FIRST;
  s.f_count = s.z_count + RX_TAPS - 1;  // discriminator from index 128
  s.y_count = s.f_count + 1;            // decimator from index 128
  s.total = 4 * s.half + 2 * s.y_count + 2 * s.f_count;
  return s;
}

}  // namespace

std::size_t demod_work_floats(std::size_t window) { return work_sizes(window).total; }

std::vector<FilterWidth> filter_widths() {
  std::vector<FilterWidth> widths{FilterWidth::Sse2};
  if (dsp::has_avx()) widths.push_back(FilterWidth::Avx);
  return widths;
}

const std::array<float, DECIM_TAPS>& decim_filter() {
  static const std::array<float, DECIM_TAPS> taps = [] {
    std::array<float, DECIM_TAPS> t{};
    float sum = 0.0f;
    for (std::size_t n = 0; n < DECIM_TAPS; ++n) {
      const float x = static_cast<float>(static_cast<int>(n) - 160) * 0.15625f;
      const float sinc = std::fabs(x) < 1e-9f ? 0.15625f : 0.15625f * std::sin(PI * x) / (PI * x);
      const float window = 0.54f - 0.46f * std::cos(2.0f * PI * static_cast<float>(n) / 320.0f);
      t[n] = window * sinc;
      sum += t[n];
    }
    for (float& v : t) v /= sum;
    return t;
  }();
  return taps;
}

const std::array<float, RX_TAPS>& rx_filter() {
  static const std::array<float, RX_TAPS> taps = [] {
    constexpr std::size_t GRID = 2048;
    const float delta = 2880.0f / 2047.0f;
    std::array<float, GRID> freq{};
    std::array<float, GRID> resp{};
    for (std::size_t j = 0; j < GRID; ++j) {
      const float f = static_cast<float>(j) * delta - 1440.0f;
      const float r = std::fabs(f) / 2400.0f;
      float rc = 0.0f;
      if (r <= 0.4f) {
        rc = 1.0f;
      } else if (r < 0.6f) {
        rc = std::sqrt((1.0f + std::cos(PI * (r - 0.4f) / 0.2f)) * 0.5f);
      }
      freq[j] = f;
      resp[j] = rc / (sinc_norm(f / 19200.0f) * sinc_norm(f / 2400.0f));
    }
    // The two grid ends lie on the band edge, where the response is zero.
    resp[0] = 0.0f;
    resp[GRID - 1] = 0.0f;
    std::array<float, RX_TAPS> t{};
    float sum = 0.0f;
    for (std::size_t i = 0; i < RX_TAPS; ++i) {
      const float ti = (static_cast<float>(i) - 128.0f) / 19200.0f;
      float acc = 0.0f;
      for (std::size_t j = 1; j + 1 < GRID; ++j) acc += resp[j] * std::cos(2.0f * PI * freq[j] * ti);
      t[i] = delta * acc;
      sum += t[i];
    }
    for (float& v : t) v /= sum;
    return t;
  }();
  return taps;
}

std::vector<RawFrame> demodulate(std::span<const Sample> window) {
  return demodulate(window, dsp::has_avx() ? FilterWidth::Avx : FilterWidth::Sse2);
}

std::vector<RawFrame> demodulate(std::span<const Sample> window, FilterWidth width, float* carrier_offset_hz) {
  DemodReuse none;
  return demodulate(window, 0, none, width, carrier_offset_hz);
}

std::vector<RawFrame> demodulate(std::span<const Sample> window, std::uint64_t window_at, DemodReuse& reuse,
                                 FilterWidth width, float* carrier_offset_hz) {
  const bool wide = width == FilterWidth::Avx;
  invariant(!wide || dsp::has_avx(), "この処理装置では AVX のフィルタを使えない");
  if (carrier_offset_hz) *carrier_offset_hz = 0.0f;
  const std::size_t n = window.size();
  const WorkSizes sizes = work_sizes(n);
  if (sizes.total == 0) return {};
  const std::size_t half = sizes.half;
  const std::size_t m = sizes.m;
  const std::size_t z_count = sizes.z_count;
  const std::size_t f_count = sizes.f_count;
  const std::size_t y_count = sizes.y_count;

  // Value k of z is taken at window sample 2·(256 + k). The first `kept` of them are the
  // previous window's, from its value `shift` on.
  const std::uint64_t z_at = window_at + 2 * Z_FIRST;
  std::size_t kept = 0;
  if (z_at >= reuse.first && (z_at - reuse.first) % 2 == 0 && (z_at - reuse.first) / 2 < reuse.z.size()) {
    const auto shift = static_cast<std::size_t>((z_at - reuse.first) / 2);
    kept = std::min(z_count, reuse.z.size() - shift);
    reuse.z.erase(reuse.z.begin(), reuse.z.begin() + static_cast<std::ptrdiff_t>(shift));
  }
  reuse.first = z_at;
  reuse.z.resize(kept);
  reuse.z.resize(z_count);

  // One block for every intermediate array; each is written in full before it is read, from
  // index `kept` of the decimator on (the index of the streams is the decimator's plus 128).
  if (reuse.work.size() < sizes.total) reuse.work.resize(sizes.total);
  float* even_re = reuse.work.data();
  float* even_im = even_re + half;
  float* odd_re = even_im + half;
  float* odd_im = odd_re + half;
  float* y_re = odd_im + half;
  float* y_im = y_re + y_count;
  float* f = y_im + y_count;
  float* f_im = f + f_count;  // the products' imaginary parts, before the discriminator
  float* z = reuse.z.data();

  (wide ? split_avx : split_plain)(window.data(), Y_FIRST + kept, n / 2, even_re, even_im, odd_re, odd_im);
  if (n & 1) {
    even_re[n >> 1] = window[n - 1].real();
    even_im[n >> 1] = window[n - 1].imag();
    odd_re[n >> 1] = 0.0f;
    odd_im[n >> 1] = 0.0f;
  }
  const auto& h = decim_filter();
  const auto decimate = wide ? (dsp::has_avx512() ? fir_decim2_avx512 : fir_decim2_avx) : fir_decim2_sse2;
  const std::size_t from = Y_FIRST + kept;
  decimate(even_re + from, odd_re + from, h.data(), h.size(), y_re + kept, y_count - kept);
  decimate(even_im + from, odd_im + from, h.data(), h.size(), y_im + kept, y_count - kept);

  // FM discriminator, in Hz: the phase step from one decimated sample to the next.
  (wide ? products_avx : products_plain)(y_re, y_im, kept, f_count, f, f_im);
  dsp::atan2_array(wide ? dsp::KernelKind::Avx : dsp::KernelKind::Sse2, f_im + kept, f + kept, f + kept, f_count - kept);
  (wide ? to_hz_avx : to_hz_plain)(f, kept, f_count);
  // The centred receive filter: output k takes the discriminator at k - 128 .. k + 128.
  const auto& g = rx_filter();
  (wide ? (dsp::has_avx512() ? fir_avx512 : fir_avx) : fir_sse2)(f + kept, g.data(), g.size(), z + kept, z_count - kept);

  TimingChoice best = search_timing(std::span<const float>(z, z_count),
                                    m < (std::size_t{1} << 22) ? TimingPath::AllPhases : TimingPath::PhaseByPhase);
  const std::size_t best_phase = best.phase;
  if (carrier_offset_hz) *carrier_offset_hz = best.carrier_offset_hz;
  if (best.score == 0) return {};

  std::vector<RawFrame> frames;
  const float u0 = 256.0f + 0.5f * static_cast<float>(best_phase);
  const std::size_t symbols = best.values.size();
  if (best.offset + FRAME_SYMBOLS <= symbols) frames.reserve((symbols - best.offset) / FRAME_SYMBOLS);
  std::uint64_t ordinal = 0;
  for (std::size_t q = best.offset; q + FRAME_SYMBOLS <= symbols; q += FRAME_SYMBOLS) {
    RawFrame& fr = frames.emplace_back();
    std::uint8_t sync_errors = 0;
    for (std::size_t s = 0; s < FRAME_SYMBOLS; ++s) {
      const float v = best.values[q + s];
      const std::uint8_t dibit = LEVEL_DIBITS[static_cast<std::size_t>(nearest_level(v))];
      std::array<float, 4> d{};
      for (std::size_t j = 0; j < 4; ++j) {
        const float e = v - LEVELS_HZ[j];
        d[j] = e * e;
      }
      fr.hard_bits[2 * s] = static_cast<std::uint8_t>(dibit >> 1);
      fr.hard_bits[2 * s + 1] = static_cast<std::uint8_t>(dibit & 1);
      fr.soft_bits[2 * s] = SoftBit{std::min(d[2], d[3]), std::min(d[0], d[1])};
      fr.soft_bits[2 * s + 1] = SoftBit{std::min(d[1], d[2]), std::min(d[0], d[3])};
      if (s < SYNC_SYMBOLS && dibit != SYNC_DIBITS[s]) ++sync_errors;
    }
    fr.sync_errors = sync_errors;
    fr.ordinal = ordinal++;
    const float w = (static_cast<float>(8 * q) + u0) * 2.0f;
    fr.sample_position = round_to_u64(w) + 161;
  }
  return frames;
}

}  // namespace zyr::t102
