#pragma once
// Test-side T61 transmitter: frames (payload window, RICH, sync word, scrambling) laid back
// to back, π/4-DQPSK at 4800 Bd, 8 samples a symbol at 38400 Hz, root-raised-cosine shaped.

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "testing/t61/coding.hpp"

namespace zyr::testing::t61 {

using Cf = std::complex<float>;

inline constexpr double SAMPLE_RATE = 38400.0;
inline constexpr std::size_t SPS = 8;
inline constexpr std::size_t FRAME_BITS = 384;
// Offset of the sync word's first bit from the frame's first bit.
inline constexpr std::size_t SYNC_OFFSET = 152;
inline constexpr std::array<std::uint8_t, 20> SYNC_WORD = {0, 0, 0, 1, 1, 1, 1, 0, 0, 1,
                                                           0, 1, 0, 1, 1, 0, 1, 1, 1, 1};

// One frame's content: the 256 payload-window bits as the receiver should return them
// (already channel-coded, before scrambling) and the RICH information bits.
struct TxFrame {
  Window window{};
  RichInfoBits rich{};
};

// The 384 air bits of one frame, from window bit 0 (sync word at SYNC_OFFSET). Bits the
// frame leaves open are random.
std::array<std::uint8_t, FRAME_BITS> frame_bits(const TxFrame& frame, std::mt19937_64& rng);

// Two frames carrying one control word, with the same RICH information.
std::array<TxFrame, 2> control_frames(std::uint8_t header, const std::array<std::uint8_t, 12>& payload,
                                      const RichInfoBits& rich, std::mt19937_64& rng);

struct TxOptions {
  std::size_t lead_bits = 64;  // random bits before the first frame (even)
  std::size_t tail_bits = 64;  // random bits after the last frame (even)
  double rolloff = 0.35;
  std::size_t span_symbols = 8;  // shaping filter half-length
  int start_phase = 0;           // phase of the reference symbol, in steps of π/4
};

struct Transmission {
  Bits bits;                          // every air bit, in order
  std::vector<std::size_t> sync_bit;  // index in `bits` of each frame's sync word
  std::vector<Cf> samples;            // 38400 Hz baseband
  std::size_t first_center = 0;       // sample at the centre of the reference symbol
  // Sample at the centre of the symbol that bit pair (bit, bit + 1) leads into.
  std::size_t sample_of_bit(std::size_t bit) const { return first_center + SPS * (bit / 2 + 1); }
};

// Modulates an even number of bits: a reference symbol, then one symbol per dibit
// (00 → +π/4, 01 → +3π/4, 11 → −3π/4, 10 → −π/4), shaped to unit symbol energy.
std::vector<Cf> modulate(std::span<const std::uint8_t> bits, const TxOptions& options,
                         std::size_t* first_center = nullptr);

// Lays the frames back to back between random lead and tail bits and modulates them.
// Frames may come from control words, from another payload encoder, or both.
Transmission transmit(std::span<const TxFrame> frames, std::mt19937_64& rng, const TxOptions& options = {});

// Channel impairments applied in this order: fractional delay, carrier offset and
// phase, noise.
struct Channel {
  double delay_samples = 0.0;
  double offset_hz = 0.0;
  double snr_db = std::numeric_limits<double>::infinity();  // over the whole 38400 Hz band
  double phase = 0.0;  // carrier phase at the first sample, radians
};
std::vector<Cf> impair(const std::vector<Cf>& samples, const Channel& channel, std::mt19937_64& rng);

}  // namespace zyr::testing::t61
