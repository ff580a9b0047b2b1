/*
 * Collects 128-sample hops, and each full hop runs one 256-sample frame: window, forward
 * transform, update of a per-bin noise floor, a gain per bin, inverse transform and overlap-add.
 * Output leaves through a 128-sample queue that starts full of zeros. Together with the frame's
 * overlap, that gives the 256-sample delay.
 */
#include "zyr-audio-dsp/denoise.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zyr::audio_dsp {
namespace {

constexpr float kTwoPi = 6.2831855f;
constexpr float kInf = std::numeric_limits<float>::infinity();
// Frames quieter than this (digital silence) leave the noise estimate alone.
constexpr float kMinEnergy = 1e-8f;

}  // namespace

Denoiser::Denoiser()
    : spectrum_(kFrame),
      forward_(kFrame, fft::Direction::Forward),
      inverse_(kFrame, fft::Direction::Inverse) {
  // Periodic square-root Hann: analysis and synthesis windows multiply to a Hann window,
  // whose copies at half-frame spacing sum to one.
  for (std::size_t i = 0; i < kFrame; ++i) {
    window_[i] = std::sqrt((1.0f - std::cos(kTwoPi * static_cast<float>(i) / 256.0f)) * 0.5f);
  }
  running_min_.fill(kInf);
  for (auto& h : history_) h.fill(kInf);
}

void Denoiser::set_strength(float noise_reduction) {
  // Strength 0 gives β = 1 and a floor of 1, so run_frame leaves every bin as it is; 100 gives β =
  // 2 and a floor of −15 dB (≈ 0.178).
  const float t = std::clamp(noise_reduction / 100.0f, 0.0f, 1.0f);
  beta_ = 1.0f + t;
  floor_ = std::pow(10.0f, (t * -15.0f) / 20.0f);
}

float Denoiser::process_sample(float x) {
  // New samples fill the second half; the first half still holds the previous hop, so consecutive
  // frames overlap by half.
  analysis_[kHop + fill_] = x;
  ++fill_;
  float y = 0.0f;
  // The output sample is taken before a frame can run, so the queue is empty when run_frame
  // refills it.
  if (queue_len_ > 0) {
    y = queue_[queue_head_];
    queue_head_ = (queue_head_ + 1) % kHop;
    --queue_len_;
  }
  if (fill_ == kHop) run_frame();
  return y;
}

void Denoiser::run_frame() {
  for (std::size_t i = 0; i < kFrame; ++i) spectrum_[i] = {analysis_[i] * window_[i], 0.0f};
  forward_.execute(spectrum_);

  float energy = 0.0f;
  for (float a : analysis_) energy += a * a;

  if (energy >= kMinEnergy) {
    for (std::size_t k = 0; k < kBins; ++k) {
      const float re = spectrum_[k].real();
      const float im = spectrum_[k].imag();
      const float p = re * re + im * im;
      // Power per bin smoothed over frames; the first tracked frame seeds it directly.
      smoothed_[k] = tracking_started_ ? 0.8f * smoothed_[k] + 0.19999999f * p : p;
      // A NaN never replaces the minimum.
      if (smoothed_[k] < running_min_[k]) running_min_[k] = smoothed_[k];
    }
    tracking_started_ = true;
    // Every 16 tracked frames, this step's minimum joins the six-slot history and a new minimum
    // starts from the smoothed power. The estimate thus spans up to 112 frames of 16 ms, about 1.8
    // s.
    if (++frame_counter_ == kFramesPerStep) {
      history_[history_slot_] = running_min_;
      history_slot_ = (history_slot_ + 1) % kHistory;
      running_min_ = smoothed_;
      frame_counter_ = 0;
    }
  }

  for (std::size_t k = 0; k < kBins; ++k) {
    const float re = spectrum_[k].real();
    const float im = spectrum_[k].imag();
    const float p = re * re + im * im;
    float gain = 1.0f;
    if (!(p <= 0.0f) && floor_ < 1.0f) {
      float noise = running_min_[k];
      for (const auto& h : history_) {
        if (h[k] < noise || std::isnan(noise)) noise = h[k];
      }
      // The noise is the lowest of the current and stored minimums, times 1.5; before any finite
      // estimate exists, nothing is removed.
      const float s = std::isfinite(noise) ? 1.5f * noise : 0.0f;
      // E.g. β = 1.5 with noise at 0.2 of the bin's power gives √(1 − 0.45) ≈ 0.74, then limited
      // to floor … 1.
      const float g = std::sqrt(std::fmax(0.0f, 1.0f - (s * beta_) / p));
      gain = std::fmin(1.0f, std::fmax(floor_, g));
    }
    spectrum_[k] *= gain;
    // Bins 1 … 127 have mirrors at 256 − k that get the same gain, which keeps the spectrum
    // symmetric; bins 0 and 128 have none.
    if (k > 0 && k < kFrame / 2) spectrum_[kFrame - k] *= gain;
  }

  inverse_.execute(spectrum_);

  for (std::size_t i = 0; i < kFrame; ++i)
    overlap_[i] = overlap_[i] + (spectrum_[i].real() * (1.0f / 256.0f)) * window_[i];
  // The first hop is now complete and goes to the queue; the second half shifts down to wait for
  // the next frame's overlap.
  for (std::size_t i = 0; i < kHop; ++i) queue_[(queue_head_ + queue_len_ + i) % kHop] = overlap_[i];
  queue_len_ = kHop;
  std::copy(overlap_.begin() + kHop, overlap_.end(), overlap_.begin());
  std::fill(overlap_.begin() + kHop, overlap_.end(), 0.0f);
  std::copy(analysis_.begin() + kHop, analysis_.end(), analysis_.begin());
  fill_ = 0;
}

}  // namespace zyr::audio_dsp
