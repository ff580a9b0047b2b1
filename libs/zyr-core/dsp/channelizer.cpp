#include "zyr-core/dsp/channelizer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "platform/runtime/panic.hpp"
#include "platform/text/cast.hpp"
#include "platform/text/number.hpp"
#include "zyr-core/dsp/lanes.hpp"
#include "zyr-core/dsp/polyphase.hpp"
#include "zyr-core/dsp/scratch.hpp"

namespace zyr::dsp {
namespace {

// The float constants the filter designs use; changing them changes every output bit.
constexpr float kTwoPi = 6.2831855f;
constexpr float kPi = 3.1415927f;
constexpr std::int64_t kHalfTaps1 = 127;
// Input samples mixed and run through stage 1 at a time, so that stage 1 reads the mixed
// samples while they are still in cache.
constexpr std::size_t kSlice = 16384;
constexpr double kStage1Cutoff = 7000.0;
constexpr double kStage2Cutoff = 17280.0;

constexpr std::string_view kOverflow = "チャネライザの係数計算が桁あふれした";
constexpr std::string_view kBadSlice = "チャネライザのバッファ範囲が不正";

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

std::expected<ChannelizerFactors, std::string> Channelizer::factors(float input_rate) {
  // A non-positive ratio would never advance stage 2, an infinite one never ends.
  if (!(input_rate > 0.0f) || !std::isfinite(input_rate)) {
    return std::unexpected(fmt::format("チャネライザは入力レート {} では設計できない", text::display(input_rate)));
  }
  ChannelizerFactors f;
  const std::uint64_t q = text::saturating_cast<std::uint64_t>(static_cast<double>(input_rate) / 57600.0);
  const std::int64_t r = text::saturating_cast<std::int64_t>(static_cast<double>(std::round(input_rate)));
  std::uint64_t c = 1;
  for (;;) {
    std::uint64_t two_c = 0;
    if (__builtin_mul_overflow(c, std::uint64_t{2}, &two_c)) return std::unexpected(std::string(kOverflow));
    if (two_c > q) break;
    if (two_c > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(std::string(kOverflow));
    }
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
  if (f.l < 1 || f.m < 1) {
    return std::unexpected(fmt::format("チャネライザの変換比が正でない（L = {}, M = {}）", f.l, f.m));
  }
  std::int64_t n = 0;
  if (__builtin_mul_overflow(std::int64_t{16} * f.l, f.m, &n)) return std::unexpected(std::string(kOverflow));
  f.n = n;
  return f;
}

std::expected<ChannelizerFactors, std::string> Channelizer::design(float input_rate) {
  auto f = factors(input_rate);
  if (f && f->n > kMaxPrototypeOrder) {
    return std::unexpected(fmt::format("チャネライザのフィルタが大きすぎる（入力レート {} で {} タップ、上限 {}）",
                                       text::display(input_rate), f->n + 1, kMaxPrototypeOrder + 1));
  }
  return f;
}

Channelizer::Channelizer(float offset_hz, float input_rate)
    : Channelizer(offset_hz, input_rate, kernel::best()) {}

Channelizer::Channelizer(float offset_hz, float input_rate, KernelKind kernel) : kernel_(kernel) {
  const auto designed = design(input_rate);
  if (!designed) throw Panic(designed.error());
  const ChannelizerFactors& f = *designed;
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
  const std::vector<float> pairs1 = pair_duplicate(taps1_);
  pair_taps1_.assign(pairs1.begin(), pairs1.end());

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
    auto& br = branches_[p];
    br.reserve(static_cast<std::size_t>(2 * ((n_ - p) / l_ + 1)));
    std::int64_t last = p + ((n_ - p) / l_) * l_;
    for (std::int64_t idx = last; idx >= p; idx -= l_) {
      br.push_back(prototype_[idx]);
      br.push_back(prototype_[idx]);
    }
  }

  nco_ = Nco::for_offset(offset_hz, input_rate);
  position_ = n_;
}

void Channelizer::mix(std::span<const std::complex<float>> input) {
  const std::size_t old = mixed_.size();
  mixed_.resize(old + 2 * input.size());
  const float* x = reinterpret_cast<const float*>(input.data());
  float* y = mixed_.data() + old;
  // Both forms give the same bits. The wide one goes with the AVX kernel, which is only
  // offered where the processor has AVX; the others keep the whole channelizer portable.
  if (kernel_ == KernelKind::Avx) {
    nco_.mix_avx(x, y, input.size());
  } else {
    nco_.mix(x, y, input.size());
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

template <class Out>
void Channelizer::resample(std::uint64_t fresh, Out& out) {
  stage1_total_ += fresh;
  const std::int64_t total = static_cast<std::int64_t>(stage1_total_);
  const std::int64_t base = static_cast<std::int64_t>(history_base_);
  // Channel sample i lies at position_ + i·M, so it is computable while floor(position / L)
  // is below the stage-1 total: count = ceil((L·total − position) / M).
  const std::int64_t room = l_ * total - position_;
  const std::int64_t count = room > 0 ? (room + m_ - 1) / m_ : 0;
  if (count > 0) {
    const std::size_t first = out.size();
    out.resize(first + static_cast<std::size_t>(count));
    std::int64_t done = 0;
    if (kernel_ == KernelKind::Avx) {
      // Most samples with the lanes far apart; the rest, and short calls, as below.
      branch_views_.assign(branches_.begin(), branches_.end());
      const polyphase::Plan plan{l_, m_, branch_views_};
      const std::int64_t pos = position_ - base * l_;
      const std::int64_t earliest = floor_div(pos, l_) - static_cast<std::int64_t>(branches_[0].size() / 2) + 1;
      const std::int64_t end = floor_div(pos + (count - 1) * m_, l_) + 1;
      invariant(earliest >= 0 && static_cast<std::size_t>(2 * end) <= history_.size(), kBadSlice);
      float* dst = reinterpret_cast<float*>(out.data() + first);
      const std::size_t n = static_cast<std::size_t>(count);
      done = static_cast<std::int64_t>(has_avx512() ? polyphase::run_avx512(plan, history_.data(), pos, dst, n)
                                                    : polyphase::run_avx(plan, history_.data(), pos, dst, n));
    }
    // Samples L apart share a branch, their windows M stage-1 samples apart: each branch's
    // samples go through one strided pass over its taps, each with the bits of its own dot
    // product.
    const std::int64_t rest = count - done;
    const std::int64_t classes = std::min(l_, rest);
    for (std::int64_t r = 0; r < classes; ++r) {
      const std::int64_t pos = position_ + (done + r) * m_;
      const auto& br = branches_[static_cast<std::size_t>(euclid_mod(pos, l_))];
      const std::int64_t taps = static_cast<std::int64_t>(br.size() / 2);
      const std::int64_t off = floor_div(pos, l_) - taps + 1 - base;
      const std::size_t n = static_cast<std::size_t>((rest - r + l_ - 1) / l_);
      const std::size_t stride = 2 * static_cast<std::size_t>(m_);
      const std::size_t need = (n - 1) * stride + 2 * static_cast<std::size_t>(taps);
      invariant(off >= 0 && static_cast<std::size_t>(2 * off) + need <= history_.size(), kBadSlice);
      // Straight into the channel samples, L apart.
      const std::size_t at = first + static_cast<std::size_t>(done + r);
      const std::span<float> dst(reinterpret_cast<float*>(out.data() + at), 2 * (out.size() - at));
      kernel::dot_complex_strided(kernel_, std::span<const float>(history_.data() + 2 * off, need), stride, br, dst, n,
                                  2 * static_cast<std::size_t>(l_));
    }
    position_ += count * m_;
  }
  const std::int64_t new_base = std::max<std::int64_t>(0, floor_div(position_ - n_, l_));
  if (new_base > base) {
    const std::size_t drop = static_cast<std::size_t>(2 * (new_base - base));
    invariant(drop <= history_.size(), kBadSlice);
    history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(drop));
    history_base_ = static_cast<std::uint64_t>(new_base);
  }
}

// Mixes a slice of input and computes the stage-1 outputs it completes; returns their number.
std::uint64_t Channelizer::mix_and_decimate(std::span<const std::complex<float>> input) {
  mix(input);
  input_total_ += input.size();

  const std::int64_t total = static_cast<std::int64_t>(input_total_);
  const std::int64_t c = static_cast<std::int64_t>(c_);
  std::uint64_t fresh = 0;
  // The first outputs reach back before the stream start and take the zero-padded path.
  while (c * static_cast<std::int64_t>(k_) - kHalfTaps1 < 0 && c * static_cast<std::int64_t>(k_) + kHalfTaps1 <= total - 1) {
    const auto [re, im] = decimate_at(c * static_cast<std::int64_t>(k_) - kHalfTaps1);
    history_.push_back(re);
    history_.push_back(im);
    ++k_;
    ++fresh;
  }
  // The rest lie wholly in the mixed buffer, C samples apart: one strided pass over the taps.
  const std::int64_t last_start = total - kStage1Taps;  // start + 255 ≤ total
  const std::int64_t first_start = c * static_cast<std::int64_t>(k_) - kHalfTaps1;
  if (first_start >= 0 && first_start <= last_start) {
    const auto count = static_cast<std::size_t>((last_start - first_start) / c + 1);
    const std::int64_t off = first_start - static_cast<std::int64_t>(mixed_base_);
    const std::size_t stride = 2 * static_cast<std::size_t>(c);
    const std::size_t need = (count - 1) * stride + 2 * kStage1Taps;
    invariant(off >= 0 && static_cast<std::size_t>(2 * off) + need <= mixed_.size(), kBadSlice);
    // Straight onto the end of the history (left uninitialised by the resize).
    const std::size_t old = history_.size();
    history_.resize(old + 2 * count);
    kernel::dot_complex_strided(kernel_, std::span<const float>(mixed_.data() + 2 * off, need), stride, pair_taps1_,
                                std::span<float>(history_.data() + old, 2 * count), count, 2);
    k_ += count;
    fresh += count;
  }
  const std::int64_t new_base = std::max<std::int64_t>(0, c * static_cast<std::int64_t>(k_) - kHalfTaps1);
  if (new_base > static_cast<std::int64_t>(mixed_base_)) {
    const std::size_t drop =
        static_cast<std::size_t>(2 * (new_base - static_cast<std::int64_t>(mixed_base_)));
    invariant(drop <= mixed_.size(), kBadSlice);
    mixed_.erase(mixed_.begin(), mixed_.begin() + static_cast<std::ptrdiff_t>(drop));
    mixed_base_ = static_cast<std::uint64_t>(new_base);
  }
  return fresh;
}

std::vector<std::complex<float>> Channelizer::process(std::span<const std::complex<float>> input) {
  std::vector<std::complex<float>> out;
  process_to(input, out);
  return out;
}

void Channelizer::process_into(std::span<const std::complex<float>> input,
                               runtime::LargeVector<std::complex<float>>& out) {
  process_to(input, out);
}

template <class Out>
void Channelizer::process_to(std::span<const std::complex<float>> input, Out& out) {
  if (input.empty()) return;
  // Slicing changes no bit: every stage gives the same output however its input is cut.
  std::uint64_t fresh = 0;
  for (std::size_t at = 0; at < input.size(); at += kSlice) {
    fresh += mix_and_decimate(input.subspan(at, std::min(kSlice, input.size() - at)));
  }
  const std::size_t need =
      out.size() + static_cast<std::size_t>(fresh * static_cast<std::uint64_t>(l_) / static_cast<std::uint64_t>(m_)) + 1;
  // Grown geometrically, so that a buffer appended to block after block settles.
  if (out.capacity() < need) out.reserve(std::max(need, 2 * out.capacity()));
  resample(fresh, out);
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
