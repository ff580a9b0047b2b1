#include "zyr-core/dsp/channelizer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "platform/runtime/panic.hpp"
#include "platform/text/cast.hpp"

namespace zyr::dsp {
namespace {

// The float constants the filter designs use; changing them changes every output bit.
constexpr float kTwoPi = 6.2831855f;
constexpr float kPi = 3.1415927f;
// One full turn of the 64-bit phase accumulator, in radians per unit.
constexpr double kPhaseToRadians = 3.4061215800865545e-19;
// The phasor is recomputed from the accumulator every this many input samples.
constexpr std::uint32_t kAnchorEvery = 64;
constexpr std::int64_t kHalfTaps1 = 127;
constexpr double kStage1Cutoff = 7000.0;
constexpr double kStage2Cutoff = 17280.0;

constexpr std::string_view kOverflow = "チャネライザの係数計算が桁あふれした";
constexpr std::string_view kBadFactors = "チャネライザの変換比が正でない";
constexpr std::string_view kBadSlice = "チャネライザのバッファ範囲が不正";

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t euclid_mod(std::int64_t a, std::int64_t b) {
  const std::int64_t r = a % b;
  return r < 0 ? r + (b < 0 ? -b : b) : r;
}

std::uint64_t gcd(std::uint64_t a, std::uint64_t b) {
  while (b != 0) {
    const std::uint64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// Hamming-windowed sinc, all in 32-bit floats.
float windowed_sinc(float fc, float x, float k, float span) {
  const float sinc = std::fabs(x) < 1e-8f ? 2.0f * fc : std::sin(kTwoPi * fc * x) / (kPi * x);
  const float window = 0.54f - 0.46f * std::cos(kTwoPi * k / span);
  return window * sinc;
}

std::vector<float> pair_duplicate(std::span<const float> taps) {
  std::vector<float> out;
  out.reserve(taps.size() * 2);
  for (float t : taps) {
    out.push_back(t);
    out.push_back(t);
  }
  return out;
}

}  // namespace

ChannelizerFactors Channelizer::factors(float input_rate) {
  ChannelizerFactors f;
  const std::uint64_t q = text::saturating_cast<std::uint64_t>(static_cast<double>(input_rate) / 57600.0);
  const std::int64_t r = text::saturating_cast<std::int64_t>(static_cast<double>(std::round(input_rate)));
  std::uint64_t c = 1;
  for (;;) {
    std::uint64_t two_c = 0;
    if (__builtin_mul_overflow(c, std::uint64_t{2}, &two_c)) fatal(kOverflow);
    if (two_c > q) break;
    if (two_c > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) fatal(kOverflow);
    if (r % static_cast<std::int64_t>(two_c) != 0) break;
    c = two_c;
  }
  f.c = c;
  f.fs1 = static_cast<double>(input_rate) / static_cast<double>(c);
  const std::int64_t big_f = text::saturating_cast<std::int64_t>(std::round(f.fs1));
  const std::uint64_t abs_f =
      big_f < 0 ? std::uint64_t(0) - static_cast<std::uint64_t>(big_f) : static_cast<std::uint64_t>(big_f);
  std::int64_t g = static_cast<std::int64_t>(gcd(abs_f, std::uint64_t(kOutputRate)));
  if (g < 2) g = 1;
  f.l = kOutputRate / g;
  f.m = big_f / g;
  std::int64_t n = 0;
  if (__builtin_mul_overflow(std::int64_t{16} * f.l, f.m, &n)) fatal(kOverflow);
  f.n = n;
  return f;
}

Channelizer::Channelizer(float offset_hz, float input_rate)
    : Channelizer(offset_hz, input_rate, kernel::best()) {}

Channelizer::Channelizer(float offset_hz, float input_rate, KernelKind kernel) : kernel_(kernel) {
  const ChannelizerFactors f = factors(input_rate);
  // A non-positive ratio would never advance stage 2; the engine admits no such rate.
  if (f.l < 1 || f.m < 1) fatal(kBadFactors);
  c_ = f.c;
  l_ = f.l;
  m_ = f.m;
  n_ = f.n;

  // Stage 1: 255-tap low-pass at 7 kHz, unit gain at 0 Hz.
  const float fc = static_cast<float>(kStage1Cutoff) / input_rate;
  taps1_.resize(kStage1Taps);
  float sum = -0.0f;
  for (int i = 0; i < kStage1Taps; ++i) {
    taps1_[i] = windowed_sinc(fc, static_cast<float>(i - kHalfTaps1), static_cast<float>(i),
                              static_cast<float>(kStage1Taps - 1));
    sum += taps1_[i];
  }
  const float inv = 1.0f / sum;
  for (float& t : taps1_) t *= inv;
  pair_taps1_ = pair_duplicate(taps1_);

  // Stage 2 prototype: N+1 taps at the L-fold rate, cutoff 0.45 of the output rate, gain L.
  const float fc2 = static_cast<float>(kStage2Cutoff / (f.fs1 * static_cast<double>(l_)));
  const float nf = static_cast<float>(n_);
  const float half = nf * 0.5f;
  prototype_.resize(static_cast<std::size_t>(n_) + 1);
  float sum2 = -0.0f;
  for (std::int64_t k = 0; k <= n_; ++k) {
    const float kf = static_cast<float>(k);
    prototype_[k] = windowed_sinc(fc2, kf - half, kf, nf);
    sum2 += prototype_[k];
  }
  const float scale = static_cast<float>(l_) / sum2;
  for (float& t : prototype_) t *= scale;

  // Polyphase branches, reversed so that a branch lines up with oldest-first history.
  branches_.resize(static_cast<std::size_t>(l_));
  for (std::int64_t p = 0; p < l_; ++p) {
    std::vector<float>& br = branches_[p];
    br.reserve(static_cast<std::size_t>(2 * ((n_ - p) / l_ + 1)));
    std::int64_t last = p + ((n_ - p) / l_) * l_;
    for (std::int64_t idx = last; idx >= p; idx -= l_) {
      br.push_back(prototype_[idx]);
      br.push_back(prototype_[idx]);
    }
  }

  // NCO: a positive offset gives a negative step angle, bringing the channel to 0 Hz.
  const double s = -static_cast<double>(offset_hz) / static_cast<double>(input_rate);
  double frac = s - std::trunc(s);
  if (frac < 0.0) frac += 1.0;
  step_ = text::saturating_cast<std::uint64_t>(frac * 18446744073709551616.0);
  const double angle = static_cast<double>(static_cast<std::int64_t>(step_)) * kPhaseToRadians;
  step_cos_ = std::cos(angle);
  step_sin_ = std::sin(angle);
  position_ = n_;
}

void Channelizer::mix(std::span<const std::complex<float>> input) {
  const float* x = reinterpret_cast<const float*>(input.data());
  const std::size_t old = mixed_.size();
  mixed_.resize(old + 2 * input.size());
  float* y = mixed_.data() + old;
  std::size_t left = input.size();
  while (left > 0) {
    if (anchor_ == 0) {
      const double angle = static_cast<double>(static_cast<std::int64_t>(phase_)) * kPhaseToRadians;
      cur_cos_ = std::cos(angle);
      cur_sin_ = std::sin(angle);
    }
    const std::size_t run = std::min<std::size_t>(left, kAnchorEvery - anchor_);
    double c = cur_cos_;
    double s = cur_sin_;
    for (std::size_t i = 0; i < run; ++i) {
      const float pr = static_cast<float>(c);
      const float pi = static_cast<float>(s);
      const float xr = x[2 * i];
      const float xi = x[2 * i + 1];
      y[2 * i] = xr * pr - xi * pi;
      y[2 * i + 1] = pi * xr + xi * pr;
      const double nc = step_cos_ * c - step_sin_ * s;
      const double ns = step_sin_ * c + step_cos_ * s;
      c = nc;
      s = ns;
    }
    cur_cos_ = c;
    cur_sin_ = s;
    anchor_ = static_cast<std::uint32_t>((anchor_ + run) % kAnchorEvery);
    phase_ += step_ * static_cast<std::uint64_t>(run);
    x += 2 * run;
    y += 2 * run;
    left -= run;
  }
}

std::pair<float, float> Channelizer::decimate_at(std::int64_t start) const {
  const std::int64_t total = static_cast<std::int64_t>(input_total_);
  const std::int64_t base = static_cast<std::int64_t>(mixed_base_);
  if (start >= 0 && start + kStage1Taps <= total) {
    const std::int64_t off = start - base;
    invariant(off >= 0 && static_cast<std::size_t>(2 * (off + kStage1Taps)) <= mixed_.size(), kBadSlice);
    return kernel::dot_complex(kernel_, std::span<const float>(mixed_.data() + 2 * off, 2 * kStage1Taps),
                               pair_taps1_);
  }
  // Before the stream start and past its current end the input counts as zeros.
  std::array<float, 2 * kStage1Taps> window{};
  const std::int64_t from = std::max<std::int64_t>(start, 0);
  const std::int64_t to = std::min<std::int64_t>(start + kStage1Taps, total);
  for (std::int64_t idx = from; idx < to; ++idx) {
    const std::int64_t src = idx - base;
    invariant(src >= 0 && static_cast<std::size_t>(2 * src + 1) < mixed_.size(), kBadSlice);
    window[2 * (idx - start)] = mixed_[2 * src];
    window[2 * (idx - start) + 1] = mixed_[2 * src + 1];
  }
  return kernel::dot_complex(kernel_, window, pair_taps1_);
}

void Channelizer::resample(std::uint64_t fresh, std::vector<std::complex<float>>& out) {
  stage1_total_ += fresh;
  const std::int64_t total = static_cast<std::int64_t>(stage1_total_);
  const std::int64_t base = static_cast<std::int64_t>(history_base_);
  for (;;) {
    const std::int64_t j = floor_div(position_, l_);
    if (j >= total) break;
    const std::vector<float>& br = branches_[static_cast<std::size_t>(euclid_mod(position_, l_))];
    const std::int64_t taps = static_cast<std::int64_t>(br.size() / 2);
    const std::int64_t off = j - taps + 1 - base;
    invariant(off >= 0 && static_cast<std::size_t>(2 * (off + taps)) <= history_.size(), kBadSlice);
    const auto [re, im] =
        kernel::dot_complex(kernel_, std::span<const float>(history_.data() + 2 * off, 2 * taps), br);
    out.emplace_back(re, im);
    position_ += m_;
  }
  const std::int64_t new_base = std::max<std::int64_t>(0, floor_div(position_ - n_, l_));
  if (new_base > base) {
    const std::size_t drop = static_cast<std::size_t>(2 * (new_base - base));
    invariant(drop <= history_.size(), kBadSlice);
    history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(drop));
    history_base_ = static_cast<std::uint64_t>(new_base);
  }
}

std::vector<std::complex<float>> Channelizer::process(std::span<const std::complex<float>> input) {
  std::vector<std::complex<float>> out;
  if (input.empty()) return out;
  mix(input);
  input_total_ += input.size();

  const std::int64_t total = static_cast<std::int64_t>(input_total_);
  const std::int64_t c = static_cast<std::int64_t>(c_);
  std::uint64_t fresh = 0;
  while (c * static_cast<std::int64_t>(k_) + kHalfTaps1 <= total - 1) {
    const auto [re, im] = decimate_at(c * static_cast<std::int64_t>(k_) - kHalfTaps1);
    history_.push_back(re);
    history_.push_back(im);
    ++k_;
    ++fresh;
  }
  const std::int64_t new_base = std::max<std::int64_t>(0, c * static_cast<std::int64_t>(k_) - kHalfTaps1);
  if (new_base > static_cast<std::int64_t>(mixed_base_)) {
    const std::size_t drop =
        static_cast<std::size_t>(2 * (new_base - static_cast<std::int64_t>(mixed_base_)));
    invariant(drop <= mixed_.size(), kBadSlice);
    mixed_.erase(mixed_.begin(), mixed_.begin() + static_cast<std::ptrdiff_t>(drop));
    mixed_base_ = static_cast<std::uint64_t>(new_base);
  }

  out.reserve(
      static_cast<std::size_t>(fresh * static_cast<std::uint64_t>(l_) / static_cast<std::uint64_t>(m_)) + 1);
  resample(fresh, out);
  return out;
}

std::vector<std::complex<float>> Channelizer::flush() {
  std::vector<std::complex<float>> out;
  const std::uint64_t end = input_total_ / c_;
  const std::int64_t c = static_cast<std::int64_t>(c_);
  std::uint64_t fresh = 0;
  while (k_ < end) {
    const auto [re, im] = decimate_at(c * static_cast<std::int64_t>(k_) - kHalfTaps1);
    history_.push_back(re);
    history_.push_back(im);
    ++k_;
    ++fresh;
  }
  resample(fresh, out);
  return out;
}

}  // namespace zyr::dsp
