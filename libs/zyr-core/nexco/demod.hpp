#pragma once
// π/4-DQPSK demodulator of one T61 channel (38400 Hz, 8 samples a symbol): matched filter,
// timing and carrier recovery, symbol decisions, then the frame records of the buffer.

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/runtime/large_pages.hpp"
#include "zyr-core/dsp/simd_width.hpp"
#include "zyr-core/nexco/frame_sync.hpp"

namespace zyr::nexco {

using Cf = std::complex<float>;

// The defaults are the values the decode engine passes.
struct DemodParams {
  std::size_t cfo_block = 2000;   // symbols per carrier-offset block (0 counts as 1)
  std::size_t phase_window = 64;  // half-width of the coherent phase window (below 9 counts as 8)
  float rolloff = 0.35f;
  float timing_gain = 0.01f;
  bool cubic_interp = false;
  bool coherent = false;
};

inline constexpr std::size_t SAMPLES_PER_SYMBOL = 8;
inline constexpr std::size_t RRC_TAPS = 65;

// One hard bit (0 or 1) and one soft value (positive means 0) per bit, in order.
struct DemodBits {
  std::vector<std::uint8_t> bits;
  std::vector<float> soft;
};

// Symbols taken by the timing loop and the sample positions they were taken at.
struct SymbolTrack {
  std::vector<Cf> symbols;
  std::vector<float> positions;
};

struct SoftMetrics {
  std::vector<float> metrics;  // four per transition, one per candidate phase change
  double total = 0.0;
};

// Decodes the frames of one buffer, in order of sync position. Keeps no state.
std::vector<NexcoFrame> demodulate(std::span<const Cf> samples, const DemodParams& params);

// What a demodulation leaves for the next one over an overlapping window of the same sample
// stream: its matched-filter outputs, by stream position. An output at least 32 samples inside
// the window sees only samples, so the next window takes those it shares that are inside both
// instead of filtering again: the frames are the very ones of a demodulation without it.
struct DemodReuse {
  std::uint64_t first = 0;  // stream index of the window sample of filtered[0]
  float rolloff = 0.0f;     // of the filter that made them
  runtime::LargeVector<Cf> filtered;
  // The later stages' arrays, kept so that a window allocates (and the kernel maps) nothing
  // new; their contents do not carry over.
  SymbolTrack track;
  std::vector<float> phases;
  std::vector<float> quadrature;
  std::vector<float> metrics;
  DemodBits bits;
};
// `demodulate` of a window whose first sample has stream index `window_at`, with what the
// previous window of that stream left in `reuse` (empty at first); leaves this window's.
std::vector<NexcoFrame> demodulate(std::span<const Cf> samples, const DemodParams& params, std::uint64_t window_at,
                                   DemodReuse& reuse);

// The complex value at a fractional sample position (0 outside the buffer).
Cf interpolate(std::span<const Cf> samples, float position, bool cubic);

// Bits and soft values of `count` transitions from four metrics each.
DemodBits hard_bits(std::span<const float> metrics, std::size_t count);
void hard_bits(std::span<const float> metrics, std::size_t count, DemodBits& out);

// Transition metrics and their total for the coherent option under one hypothesis offset.
SoftMetrics soft_metrics(std::span<const Cf> symbols, std::span<const float> phases, float offset);

// The matched filter's loop comes in a baseline (SSE2) and an AVX variant that give the
// same bits; `matched_filter` runs the widest one this processor has.
enum class FilterWidth : std::uint8_t { Sse2 = 0, Avx = 1 };
// The variants this processor can run, narrowest first.
std::vector<FilterWidth> filter_widths();
// The matched filter with a chosen variant (it must be in `filter_widths()`).
std::vector<Cf> matched_filter(std::span<const Cf> samples, float rolloff, FilterWidth width);

// The stages of demodulate, in the order it runs them.
std::array<float, RRC_TAPS> rrc_taps(float rolloff);
std::vector<Cf> matched_filter(std::span<const Cf> samples, float rolloff);
float initial_timing(std::span<const Cf> filtered);  // position of the first symbol
SymbolTrack recover_symbols(std::span<const Cf> filtered, const DemodParams& params);
// The same into `track`, whose arrays are reused.
void recover_symbols(std::span<const Cf> filtered, const DemodParams& params, SymbolTrack& track);
std::vector<float> differential_phases(std::span<const Cf> symbols);
// The same into `phases`, with `quadrature` as its working array.
void differential_phases(std::span<const Cf> symbols, std::vector<float>& phases, std::vector<float>& quadrature);
void remove_carrier_offset(std::span<float> phases, std::size_t block);
std::vector<float> differential_metrics(std::span<const Cf> symbols, std::span<const float> phases);
void differential_metrics(std::span<const Cf> symbols, std::span<const float> phases, std::vector<float>& metrics);
std::vector<float> carrier_phases(std::span<const Cf> symbols, std::size_t phase_window);
std::vector<float> coherent_metrics(std::span<const Cf> symbols, std::size_t phase_window);
DemodBits demodulate_bits(std::span<const Cf> samples, const DemodParams& params);

// Phase arithmetic of the carrier-offset estimate: wrap into [−π, π), and the offset of a
// differential phase from its nearest candidate (the earlier candidate on a tie).
float wrap_phase(float v);
float phase_residual(float v);
// The same over arrays: out[k] = wrap_phase(in[k] − shift), resp. phase_residual(in[k] −
// shift); `out` as long as `in` (it may be `in` itself).
void wrap_phases(std::span<const float> in, float shift, std::span<float> out);
void phase_residuals(std::span<const float> in, float shift, std::span<float> out);
// With a chosen vector width (one of `dsp::simd_widths()`): the same bits from each.
void wrap_phases(std::span<const float> in, float shift, std::span<float> out, dsp::SimdWidth width);
void phase_residuals(std::span<const float> in, float shift, std::span<float> out, dsp::SimdWidth width);

}  // namespace zyr::nexco
