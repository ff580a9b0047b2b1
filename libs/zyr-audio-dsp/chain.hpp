#pragma once
// The per-channel speech processor: 16-bit PCM at 8000 Hz through high-pass, denoiser,
// automatic gain with gate, compressor, low-pass, presence, fixed gain and peak limiter.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zyr-audio-dsp/denoise.hpp"
#include "zyr-audio-dsp/params.hpp"

namespace zyr::audio_dsp {

// A second-order section; an absent one passes samples through and keeps no state.
struct Biquad {
  bool present = false;
  double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
  double z1 = 0.0, z2 = 0.0;

  float process(float x) {
    if (!present) return x;
    const double xd = x;
    const double y = b0 * xd + z1;
    z1 = b1 * xd - a1 * y + z2;
    z2 = b2 * xd - a2 * y;
    return static_cast<float>(y);
  }
};

class VoiceChain {
 public:
  static constexpr int kSampleRate = 8000;
  static constexpr std::uint32_t kBlock = 160;
  // Output lags input by this many samples (the denoiser's frame).
  static constexpr std::size_t kDelay = Denoiser::kFrame;

  // Applies the sanitized `params` in full, then starts as for a call without a learned gain.
  explicit VoiceChain(const Params& params);

  // `params` must be sanitized. Without `force`, a record equal to the applied one is ignored;
  // otherwise only the stages whose settings changed are redesigned.
  void apply_params(const Params& params, bool force);
  // Starting gain for a new call (a learned gain, or none for the default), clamped to the
  // gain-control range; resets the gain-control state, nothing else.
  void set_caller_gain(std::optional<float> gain_db);
  // One output sample per input sample, 256 samples later.
  std::vector<std::int16_t> process(std::span<const std::int16_t> input);

  // Levels of the last completed 20-ms block.
  float input_db() const { return input_db_; }
  float gain_db() const { return gain_level_db_; }
  float output_db() const { return output_db_; }
  float current_gain_db() const { return gain_db_; }
  std::uint32_t speech_blocks() const { return speech_blocks_; }
  const Params& applied_params() const { return applied_; }

  // Read-only views of the stages, for inspection.
  const Biquad& high_pass() const { return high_pass_; }
  const Biquad& low_pass() const { return low_pass_; }
  const Biquad& presence() const { return presence_; }
  const Denoiser& denoiser() const { return denoiser_; }
  float compression_amount() const { return comp_v_; }
  float gain_reduction_db() const { return comp_reduction_db_; }
  float limiter_gain() const { return limiter_gain_; }

 private:
  std::int16_t process_sample(std::int16_t s);
  void end_block();

  Biquad high_pass_;
  Biquad low_pass_;
  Biquad presence_;
  Denoiser denoiser_;
  Params applied_;

  bool agc_on_ = true;
  float target_dbfs_ = -20.0f;
  float max_boost_db_ = 24.0f;
  float gate_dbfs_ = -55.0f;
  float agc_ms_ = 200.0f;

  float gain_db_ = 12.0f;
  float ramp_start_ = 3.9810717f;
  float ramp_end_ = 3.9810717f;
  std::uint32_t speech_blocks_ = 0;
  float smoothed_db_ = 0.0f;
  bool smoothed_valid_ = false;

  float comp_v_ = 0.0f;
  float comp_envelope_ = 0.0f;
  float comp_reduction_db_ = 0.0f;
  float comp_env_coef_ = 0.024690092f;
  float comp_attack_ = 0.024690092f;
  float comp_release_ = 0.0012491941f;

  float limiter_gain_ = 1.0f;
  float limiter_release_ = 0.0012491941f;

  float fixed_gain_ = 1.0f;

  std::uint32_t block_n_ = 0;
  double sum_before_ = 0.0;
  double sum_after_ = 0.0;
  double sum_out_ = 0.0;

  float input_db_ = -120.0f;
  float gain_level_db_ = 12.0f;
  float output_db_ = -120.0f;
};

}  // namespace zyr::audio_dsp
