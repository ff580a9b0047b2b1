#include "zyr-core/t102/demod.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

namespace zyr::t102 {
namespace {

constexpr float PI = std::numbers::pi_v<float>;

// Four floats in one SSE2 register (baseline x86-64); the filters below run four (or
// sixteen) outputs side by side, each output summing its taps in tap order, so the
// vector and scalar paths give the same bits.
typedef float V4 __attribute__((vector_size(16)));

inline V4 load4(const float* p) {
  V4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store4(float* p, V4 v) { std::memcpy(p, &v, sizeof v); }

// out[i] = sum over k of taps[k] * src(k)[i], where tap k reads even[i + k/2] for even k
// and odd[i + k/2] for odd k (the two phases of a stream decimated by two).
void fir_decim2(const float* even, const float* odd, const float* taps, std::size_t ntaps, float* out,
                std::size_t count) {
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    V4 a0{}, a1{}, a2{}, a3{};
    for (std::size_t k = 0; k < ntaps; ++k) {
      const float* s = ((k & 1) ? odd : even) + (k >> 1) + i;
      const V4 t = V4{} + taps[k];
      a0 += t * load4(s);
      a1 += t * load4(s + 4);
      a2 += t * load4(s + 8);
      a3 += t * load4(s + 12);
    }
    store4(out + i, a0);
    store4(out + i + 4, a1);
    store4(out + i + 8, a2);
    store4(out + i + 12, a3);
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
void fir(const float* in, const float* taps, std::size_t ntaps, float* out, std::size_t count) {
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    V4 a0{}, a1{}, a2{}, a3{};
    for (std::size_t k = 0; k < ntaps; ++k) {
      const float* s = in + i + k;
      const V4 t = V4{} + taps[k];
      a0 += t * load4(s);
      a1 += t * load4(s + 4);
      a2 += t * load4(s + 8);
      a3 += t * load4(s + 12);
    }
    store4(out + i, a0);
    store4(out + i + 4, a1);
    store4(out + i + 8, a2);
    store4(out + i + 12, a3);
  }
  for (; i < count; ++i) {
    float acc = 0.0f;
    for (std::size_t k = 0; k < ntaps; ++k) acc += taps[k] * in[i + k];
    out[i] = acc;
  }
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

struct PhaseResult {
  std::vector<float> values;
  std::vector<std::uint8_t> dibits;
  std::size_t offset = 0;
  std::uint32_t score = 0;
  float fit = 0.0f;
};

void sample_phase(const std::vector<float>& z, std::size_t phase, PhaseResult& r) {
  const std::size_t m = z.size();
  const float u0 = 256.0f + 0.5f * static_cast<float>(phase);
  r.values.clear();
  r.dibits.clear();
  const long long limit = static_cast<long long>(m) - 256;
  for (std::size_t s = 0;; ++s) {
    const float u = u0 + 8.0f * static_cast<float>(s);
    const long long k = static_cast<long long>(u);  // u > 0: trunc and floor agree
    if (!(k + 1 < limit)) break;
    const float a = u - static_cast<float>(k);
    const float v = (1.0f - a) * z[static_cast<std::size_t>(k)] + a * z[static_cast<std::size_t>(k) + 1];
    r.values.push_back(v);
    r.dibits.push_back(LEVEL_DIBITS[static_cast<std::size_t>(slice_level(v))]);
  }

  std::array<std::uint32_t, FRAME_SYMBOLS> counters{};
  const std::size_t count = r.dibits.size();
  if (count >= SYNC_SYMBOLS) {
    for (std::size_t s = 0; s + SYNC_SYMBOLS <= count; ++s) {
      if (std::equal(SYNC_DIBITS.begin(), SYNC_DIBITS.end(), r.dibits.begin() + static_cast<std::ptrdiff_t>(s))) {
        ++counters[s % FRAME_SYMBOLS];
      }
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

  float sum = 0.0f;
  for (const float v : r.values) {
    const float d = v - LEVELS_HZ[static_cast<std::size_t>(slice_level(v))];
    sum += d * d;
  }
  r.fit = sum / (count == 0 ? 1.0f : static_cast<float>(count));
}

}  // namespace

int slice_level(float v) {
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
  const std::size_t n = window.size();
  if (n < MIN_WINDOW) return {};

  // Decimation by two: the two input phases, split into real and imaginary streams.
  const std::size_t half = (n + 1) / 2;
  const std::size_t outputs = half - DECIM_TAPS / 2;
  std::vector<float> even_re(half), even_im(half), odd_re(half, 0.0f), odd_im(half, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    if (i & 1) {
      odd_re[i >> 1] = window[i].real();
      odd_im[i >> 1] = window[i].imag();
    } else {
      even_re[i >> 1] = window[i].real();
      even_im[i >> 1] = window[i].imag();
    }
  }
  const auto& h = decim_filter();
  std::vector<float> y_re(outputs), y_im(outputs);
  fir_decim2(even_re.data(), odd_re.data(), h.data(), h.size(), y_re.data(), outputs);
  fir_decim2(even_im.data(), odd_im.data(), h.data(), h.size(), y_im.data(), outputs);

  // FM discriminator, in Hz, padded on both sides for the centred receive filter.
  const std::size_t m = outputs - 1;
  constexpr std::size_t PAD = RX_TAPS / 2;
  std::vector<float> f(m + 2 * PAD, 0.0f);
  for (std::size_t i = 0; i < m; ++i) {
    const float a = y_re[i + 1], b = y_im[i + 1], c = y_re[i], d = y_im[i];
    const float re = a * c + b * d;
    const float im = b * c - a * d;
    f[PAD + i] = std::atan2(im, re) * 19200.0f / (2.0f * PI);
  }
  const auto& g = rx_filter();
  std::vector<float> z(m);
  fir(f.data(), g.data(), g.size(), z.data(), m);

  // Timing: the phase with the most sync hits at one offset, then the best fit; ties
  // keep the earlier phase.
  PhaseResult best, trial;
  std::size_t best_phase = 0;
  sample_phase(z, 0, best);
  for (std::size_t p = 1; p < TIMING_PHASES; ++p) {
    sample_phase(z, p, trial);
    if (trial.score > best.score || (trial.score == best.score && trial.fit < best.fit)) {
      std::swap(best, trial);
      best_phase = p;
    }
  }
  if (best.score == 0) return {};

  std::vector<RawFrame> frames;
  const float u0 = 256.0f + 0.5f * static_cast<float>(best_phase);
  const std::size_t symbols = best.values.size();
  std::uint64_t ordinal = 0;
  for (std::size_t q = best.offset; q + FRAME_SYMBOLS <= symbols; q += FRAME_SYMBOLS) {
    RawFrame& fr = frames.emplace_back();
    std::uint8_t sync_errors = 0;
    for (std::size_t s = 0; s < FRAME_SYMBOLS; ++s) {
      const float v = best.values[q + s];
      const std::uint8_t dibit = LEVEL_DIBITS[static_cast<std::size_t>(slice_level(v))];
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
