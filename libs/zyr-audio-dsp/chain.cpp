/*
 * Runs each 8000 Hz sample through the voice chain in a fixed order and, every 160 samples (20
 * ms), closes a block that measures levels and moves the automatic gain. apply_params designs the
 * filters and the compressor from a sanitized record. set_caller_gain resets the gain state for a
 * new call, and process pushes samples one at a time. The gain worked out at each block end is
 * reached by a linear ramp across the next block, so it moves in small per-sample steps rather
 * than jumping at block edges.
 */
#include "zyr-audio-dsp/chain.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "platform/text/cast.hpp"

namespace zyr::audio_dsp {
namespace {

// Lowest gain the control may set; the upper bound is max_boost_db_, but never below this, so a
// max boost of 0 still leaves a range of −12 … 0 dB.
constexpr float kMinGainDb = -12.0f;
constexpr float kStartGainDb = 12.0f;
constexpr float kBlockLen = static_cast<float>(VoiceChain::kBlock);
// About −1 dBFS (29204 / 32768): the limiter's ceiling.
constexpr float kCeiling = 0.8912353515625f;
// Per-block smoothing of the output level (100 ms), the slow creep towards the target (3 s)
// and the fall after an overshoot (one block).
constexpr float kLevelSmooth = 0.18126923f;
constexpr float kCreep = 0.0066444874f;
constexpr float kFall = 0.63212055f;
// Presence peak at 2500 Hz, Q = 1: sin(w0)/2 and −2·cos(w0).
constexpr double kPresenceAlpha = 0.46193976625564337;
constexpr double kPresenceB1 = 0.7653668647301795;

// Stores coefficients already divided by a0; Biquad::process uses them with z1 and z2 as its
// state.
void set_design(Biquad& f, double b0, double b1, double b2, double a1, double a2) {
  // A filter that was running keeps its state so that a changed corner does not click.
  if (!f.present) {
    f.z1 = 0.0;
    f.z2 = 0.0;
  }
  f.present = true;
  f.b0 = b0;
  f.b1 = b1;
  f.b2 = b2;
  f.a1 = a1;
  f.a2 = a2;
}

// A default Biquad is absent, so it passes samples through, and its state starts at zero if it is
// designed again.
void clear(Biquad& f) { f = Biquad{}; }

// Second-order Butterworth high-pass (Q = 1/√2) at the 8000 Hz rate; e.g. 200 Hz gives w0 =
// 2π·200/8000 ≈ 0.157.
void design_high_pass(Biquad& f, float hz) {
  const double w0 = 2.0 * std::numbers::pi * static_cast<double>(hz) / 8000.0;
  const double c = std::cos(w0);
  const double alpha = std::sin(w0) / std::numbers::sqrt2;
  const double a0 = 1.0 + alpha;
  set_design(f, (1.0 + c) * 0.5 / a0, -(1.0 + c) / a0, (1.0 + c) * 0.5 / a0, -2.0 * c / a0,
             (1.0 - alpha) / a0);
}

void design_low_pass(Biquad& f, float hz) {
  const double w0 = 2.0 * std::numbers::pi * static_cast<double>(hz) / 8000.0;
  const double c = std::cos(w0);
  const double alpha = std::sin(w0) / std::numbers::sqrt2;
  const double a0 = 1.0 + alpha;
  set_design(f, (1.0 - c) * 0.5 / a0, (1.0 - c) / a0, (1.0 - c) * 0.5 / a0, -2.0 * c / a0,
             (1.0 - alpha) / a0);
}

// Peaking boost at the fixed 2500 Hz centre with a = 10^(db/40); 4 dB gives a ≈ 1.259 and a peak
// gain of a² ≈ 1.585.
void design_presence(Biquad& f, float db) {
  const double a = std::pow(10.0, static_cast<double>(db) / 40.0);
  const double a0 = 1.0 + kPresenceAlpha / a;
  set_design(f, (1.0 + kPresenceAlpha * a) / a0, kPresenceB1 / a0, (1.0 - kPresenceAlpha * a) / a0,
             kPresenceB1 / a0, (1.0 - kPresenceAlpha / a) / a0);
}

// Mean square of one block in dB of full scale; the 1e-12 floor makes a silent block read −120 dB
// instead of −infinity.
float level_db(double sum) {
  return static_cast<float>(10.0 *
                            std::log10(std::fmax(sum / static_cast<double>(VoiceChain::kBlock), 1e-12)));
}

float db_to_linear(float db) { return std::pow(10.0f, db / 20.0f); }

}  // namespace

// Sanitizes again, so any record may be passed; force designs every stage once, whatever the
// default applied_ holds.
VoiceChain::VoiceChain(const Params& params) {
  apply_params(params.sanitized(), true);
  set_caller_gain(std::nullopt);
}

void VoiceChain::apply_params(const Params& params, bool force) {
  // Pushing the same record again changes nothing, so filter state and gain stay as they are.
  if (!force && params == applied_) return;
  const AgcSettings agc = params.effective_agc();
  agc_on_ = agc.on;
  target_dbfs_ = agc.target_dbfs;
  max_boost_db_ = agc.max_boost_db;
  gate_dbfs_ = agc.gate_dbfs;
  agc_ms_ = agc.ms;

  if (force || params.low_cut_hz != applied_.low_cut_hz) {
    if (params.low_cut_hz > 0.0f) {
      design_high_pass(high_pass_, params.low_cut_hz);
    } else {
      clear(high_pass_);
    }
  }
  if (force || params.high_cut_hz != applied_.high_cut_hz) {
    if (params.high_cut_hz < 4000.0f) {
      design_low_pass(low_pass_, params.high_cut_hz);
    } else {
      clear(low_pass_);
    }
  }
  if (force || params.presence_db != applied_.presence_db) {
    if (params.presence_db > 0.0f) {
      design_presence(presence_, params.presence_db);
    } else {
      clear(presence_);
    }
  }
  if (force || params.noise_reduction != applied_.noise_reduction)
    denoiser_.set_strength(params.noise_reduction);
  if (force || params.compression != applied_.compression) {
    // Maps 0 … 100 % to a slope of reduction per dB over threshold: 0 % gives 0 (off), 50 % gives
    // 1 − 1/2.5 = 0.6, and 100 % gives 0.75.
    comp_v_ = 1.0f - 1.0f / (params.compression * 3.0f / 100.0f + 1.0f);
    // Leftover reduction is dropped when compression goes off, so turning it back on starts from
    // none.
    if (comp_v_ == 0.0f) comp_reduction_db_ = 0.0f;
  }
  fixed_gain_ = db_to_linear(params.fixed_gain_db);
  applied_ = params;
  // The reported gain is the current control gain, or 0 dB while gain control is off; gain_db_
  // itself is kept.
  gain_level_db_ = agc_on_ ? gain_db_ : 0.0f;
}

void VoiceChain::set_caller_gain(std::optional<float> gain_db) {
  // A missing or non-finite gain falls back to 12 dB; e.g. none with max_boost 0 gives clamp(12,
  // −12, 0) = 0 dB.
  const float start = gain_db && std::isfinite(*gain_db) ? *gain_db : kStartGainDb;
  const float upper = std::fmax(max_boost_db_, kMinGainDb);
  const float g = std::fmin(std::fmax(start, kMinGainDb), upper);
  gain_db_ = g;
  ramp_start_ = db_to_linear(g);
  ramp_end_ = ramp_start_;
  // Clearing the block counters restarts the 20-ms grid and the fast start over the first 20
  // speech blocks.
  smoothed_valid_ = false;
  speech_blocks_ = 0;
  block_n_ = 0;
  sum_before_ = 0.0;
  sum_after_ = 0.0;
  sum_out_ = 0.0;
  gain_level_db_ = agc_on_ ? g : 0.0f;
}

std::vector<std::int16_t> VoiceChain::process(std::span<const std::int16_t> input) {
  std::vector<std::int16_t> out(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) out[i] = process_sample(input[i]);
  return out;
}

std::int16_t VoiceChain::process_sample(std::int16_t s) {
  float x = static_cast<float>(s) * (1.0f / 32768.0f);
  x = high_pass_.process(x);
  // The denoiser returns the sample from 256 calls earlier, so every stage after it works on
  // delayed audio.
  const float d = denoiser_.process_sample(x);

  float y = d;
  if (agc_on_) {
    // Sample n of a block gets ramp_start + (ramp_end − ramp_start)·(n+1)/160, so the last sample
    // reaches ramp_end exactly.
    const float g = ramp_start_ + (ramp_end_ - ramp_start_) * (static_cast<float>(block_n_ + 1) / kBlockLen);
    y = d * g;
  }
  // The sum before gain drives the gate and the wanted gain; the sum after gain feeds the smoothed
  // output level.
  sum_before_ += static_cast<double>(d * d);
  sum_after_ += static_cast<double>(y * y);

  // The level of the smoothed power plus 30 makes reduction start above −30 dBFS and grow by
  // comp_v_ dB per dB: at 0.6, a −20 dBFS envelope asks for 6 dB. The fixed 10·comp_v_ dB is added
  // back as makeup.
  if (comp_v_ != 0.0f) {
    comp_envelope_ = comp_envelope_ + (y * y - comp_envelope_) * comp_env_coef_;
    const float over = 10.0f * std::log10(std::fmax(comp_envelope_, 1e-12f)) + 30.0f;
    const float target = comp_v_ * std::fmax(0.0f, over);
    // Faster coefficient while the reduction grows, slower while it recovers.
    const float k = target > comp_reduction_db_ ? comp_attack_ : comp_release_;
    comp_reduction_db_ = comp_reduction_db_ + (target - comp_reduction_db_) * k;
    y = y * db_to_linear(10.0f * comp_v_ - comp_reduction_db_);
  }

  y = low_pass_.process(y);
  y = presence_.process(y);

  const float x0 = y * fixed_gain_;
  const float a = std::fabs(x0);
  // Gain that would put this sample at the ceiling, e.g. 0.891 for |x0| = 1.0. It drops at once;
  // rising, it eases towards 1 but never past what this sample allows.
  const float want = a > kCeiling ? kCeiling / a : 1.0f;
  if (limiter_gain_ > want) {
    limiter_gain_ = want;  // instant attack
  } else {
    limiter_gain_ = std::fmin(limiter_gain_ + (1.0f - limiter_gain_) * limiter_release_, want);
  }
  const float out = x0 * limiter_gain_;
  sum_out_ += static_cast<double>(out * out);

  // Rounds to the nearest integer and clamps to the int16 range before narrowing.
  const auto sample = std::clamp(text::round_cast<std::int32_t>(out * 32768.0f), -32768, 32767);
  // Block edges fall every 160 samples, whatever the size of the spans passed to process.
  if (++block_n_ == kBlock) end_block();
  return static_cast<std::int16_t>(sample);
}

void VoiceChain::end_block() {
  const float in_db = level_db(sum_before_);
  float reported = 0.0f;
  if (agc_on_) {
    const float p = level_db(sum_after_);
    smoothed_db_ = smoothed_valid_ ? smoothed_db_ + (p - smoothed_db_) * kLevelSmooth : p;
    smoothed_valid_ = true;
    const float upper = std::fmax(max_boost_db_, kMinGainDb);
    // Blocks at or below the gate leave the gain where it is, so pauses and background noise do
    // not raise it.
    if (in_db > gate_dbfs_) {
      if (speech_blocks_ < std::numeric_limits<std::uint32_t>::max()) ++speech_blocks_;
      // The wanted gain brings the input to the target: a −40 dBFS input with a −20 target wants
      // 20 dB, within −12 … upper.
      const float want = std::fmin(std::fmax(target_dbfs_ - in_db, kMinGainDb), upper);
      // Over the first 20 speech blocks (400 ms), each block moves a fraction 1 − e^(−20/ms) of
      // the way, ≈ 0.095 at 200 ms.
      if (speech_blocks_ <= 20) {
        gain_db_ = gain_db_ + (want - gain_db_) * (1.0f - std::exp(-20.0f / agc_ms_));
      } else if (smoothed_db_ > target_dbfs_ + 6.0f) {
        const float t = std::fmin(std::fmax(target_dbfs_ + 6.0f - in_db, kMinGainDb), upper);
        gain_db_ = gain_db_ + (std::fmin(t, gain_db_) - gain_db_) * kFall;
      } else {
        gain_db_ = gain_db_ + (want - gain_db_) * kCreep;
      }
    }
    gain_db_ = std::fmin(std::fmax(gain_db_, kMinGainDb), upper);
    // The new gain is the end of the next block's ramp, which starts where this one ended.
    ramp_start_ = ramp_end_;
    ramp_end_ = db_to_linear(gain_db_);
    reported = gain_db_;
  }
  input_db_ = in_db;
  gain_level_db_ = reported;
  output_db_ = level_db(sum_out_);
  block_n_ = 0;
  sum_before_ = 0.0;
  sum_after_ = 0.0;
  sum_out_ = 0.0;
}

}  // namespace zyr::audio_dsp
