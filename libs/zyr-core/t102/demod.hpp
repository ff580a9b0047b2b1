#pragma once
// T102 4-level FSK demodulator: turns a window of 38400 Hz channel samples into the
// 80 ms frames found in it (hard bits, bit costs, position and sync-word match).

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/runtime/large_pages.hpp"
#include "zyr-core/dsp/simd_width.hpp"

namespace zyr::t102 {

using Sample = std::complex<float>;

inline constexpr std::size_t INPUT_RATE = 38400;
inline constexpr std::size_t DECIMATED_RATE = 19200;
inline constexpr std::size_t SAMPLES_PER_SYMBOL = 8;  // at the decimated rate
inline constexpr std::size_t MAX_WINDOW = 153600;
inline constexpr std::size_t MIN_WINDOW = 4738;
inline constexpr std::size_t FRAME_SYMBOLS = 192;
inline constexpr std::size_t FRAME_BITS = 384;
inline constexpr std::size_t SYNC_SYMBOLS = 10;
inline constexpr std::size_t TIMING_PHASES = 16;
inline constexpr std::size_t DECIM_TAPS = 321;
inline constexpr std::size_t RX_TAPS = 257;

// Deviation of each level index, in Hz; fixed, never estimated from the signal (only the
// carrier offset is).
inline constexpr std::array<float, 4> LEVELS_HZ = {-848.0f, -229.0f, 382.0f, 994.0f};
// Dibit carried by each level index (high bit set on the two negative levels, low bit
// on the two outer ones).
inline constexpr std::array<std::uint8_t, 4> LEVEL_DIBITS = {3, 2, 0, 1};
inline constexpr std::array<std::uint8_t, SYNC_SYMBOLS> SYNC_DIBITS = {3, 0, 3, 1, 3, 3, 1, 1, 2, 1};
// The carrier offset found over a window's sync words is removed from its symbol values
// before they are decided; a smaller one is left in, so that a signal on its channel
// frequency is decided on the fixed levels exactly.
inline constexpr float OFFSET_DEAD_BAND_HZ = 40.0f;

// How badly the received value fits a 0 (cost0) or a 1 (cost1); lower is likelier.
struct SoftBit {
  float cost0 = 0.0f;
  float cost1 = 0.0f;
};

// One cut frame.
struct RawFrame {
  std::array<std::uint8_t, FRAME_BITS> hard_bits{};  // per symbol: high bit, then low bit
  std::array<SoftBit, FRAME_BITS> soft_bits{};
  std::uint64_t sample_position = 0;  // input sample of the first symbol, from the window start
  std::uint64_t ordinal = 0;          // consecutive ordinals are consecutive 80 ms frames
  std::uint8_t sync_errors = 0;       // first 10 symbols that differ from the sync word
};

// Demodulates one window (at most the newest 4 s of a channel) and returns its frames in
// time order; empty when the window is shorter than MIN_WINDOW or holds no sync word.
// The levels are fixed; a carrier offset is found over the window's sync words and
// removed first.
std::vector<RawFrame> demodulate(std::span<const Sample> window);

// The filter loops come in a baseline (SSE2) and an AVX variant that give the same bits;
// `demodulate` runs the widest one this processor has.
enum class FilterWidth : std::uint8_t { Sse2 = 0, Avx = 1 };
// The variants this processor can run, narrowest first.
std::vector<FilterWidth> filter_widths();
// Demodulation with a chosen variant (it must be in `filter_widths()`); the carrier offset
// it removed (0 when none) goes to `carrier_offset_hz` when given.
std::vector<RawFrame> demodulate(std::span<const Sample> window, FilterWidth width,
                                 float* carrier_offset_hz = nullptr);

// What a demodulation leaves for the next one over an overlapping window of the same sample
// stream: its receive-filtered discriminator values, by stream position. Each of them depends
// only on the samples around its own position, so the next window takes those it shares (when
// it starts an even number of samples later) instead of computing them again: the frames are
// the very ones of a demodulation without it.
struct DemodReuse {
  std::uint64_t first = 0;  // stream index of the sample that z[0] is taken at
  std::vector<float> z;     // as `search_timing` takes them
  // The intermediate arrays, kept so that each window reuses their memory; a stream's owner
  // may reserve `demod_work_floats` of its longest window at once.
  runtime::LargeVector<float> work;
};
// The floats of `DemodReuse::work` that a window of `window` samples uses.
std::size_t demod_work_floats(std::size_t window);
// `demodulate` of a window whose first sample has stream index `window_at`, with the values
// the previous window of that stream left in `reuse` (empty at first); leaves this window's.
std::vector<RawFrame> demodulate(std::span<const Sample> window, std::uint64_t window_at, DemodReuse& reuse,
                                 FilterWidth width, float* carrier_offset_hz = nullptr);

// The shared filters, built on first use: the 3000 Hz decimation low-pass at 38400 Hz and
// the equalised root-raised-cosine receive filter at 19200 Hz.
const std::array<float, DECIM_TAPS>& decim_filter();
const std::array<float, RX_TAPS>& rx_filter();

// The level index nearest to v; exact ties keep the lower index.
int slice_level(float v);

// The timing search on its own. `z` holds the receive-filtered discriminator from value 256
// on, up to 256 values before the end (so the full count is z.size() + 512). AllPhases runs
// the sixteen phases side by side (for counts below 2^22, where every position is exact in a
// float); PhaseByPhase runs them one after the other. Both choose the same phase.
enum class TimingPath : std::uint8_t { AllPhases, PhaseByPhase };
struct TimingChoice {
  std::size_t phase = 0;     // 0..15: symbol s sits at value 256 + phase/2 + 8s
  std::size_t offset = 0;    // symbol of the best sync position, modulo the frame length
  std::uint32_t score = 0;   // sync words found at that position
  float fit = 0.0f;          // mean squared distance to the nearest level
  std::vector<float> values; // the chosen phase's symbol values, the carrier offset removed
  float carrier_offset_hz = 0.0f;  // the offset removed (0 within the dead band)
  bool operator==(const TimingChoice&) const = default;
};
TimingChoice search_timing(std::span<const float> z, TimingPath path);
// AllPhases with a chosen vector width (one of `dsp::simd_widths()`; the same choice from each).
TimingChoice search_timing(std::span<const float> z, TimingPath path, dsp::SimdWidth width);

}  // namespace zyr::t102
