#pragma once
// Test-side T102 transmitter: builds on-air frames (sync, LICH, SACCH/FACCH coding, voice
// blocks, scrambling) and 2400 Bd 4FSK at 38400 Hz. Independent of the receiver.

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace zyr::testing::t102 {

using Cf = std::complex<float>;
using Bits = std::vector<std::uint8_t>;  // one bit per byte, transmission order
using FrameBits = std::array<std::uint8_t, 384>;

inline constexpr double SAMPLE_RATE = 38400.0;
inline constexpr double SYMBOL_RATE = 2400.0;
inline constexpr std::size_t SAMPLES_PER_SYMBOL = 16;
inline constexpr std::size_t FRAME_SYMBOLS = 192;
inline constexpr std::size_t FRAME_SAMPLES = FRAME_SYMBOLS * SAMPLES_PER_SYMBOL;  // 80 ms

// Frequency deviation (Hz) sent for each dibit value 0..3.
inline constexpr std::array<double, 4> DIBIT_DEVIATION_HZ = {382.0, 994.0, -229.0, -848.0};
inline constexpr std::array<std::uint8_t, 10> SYNC_DIBITS = {3, 0, 3, 1, 3, 3, 1, 1, 2, 1};

inline constexpr std::uint8_t LICH_CONTROL = 0x83;
inline constexpr std::uint8_t LICH_VOICE = 0xAE;

// ---- channel coding -------------------------------------------------------------------

// The scrambling sequence over the high bits of symbols 10..191.
std::array<std::uint8_t, 182> scrambler_bits();

// CRC bits (most significant first) of SACCH (width 6) or FACCH (width 12) information.
Bits crc6(const Bits& info);
Bits crc12(const Bits& info);

// Rate 1/2, K = 5 (G1 = 1 + D^3 + D^4, G2 = 1 + D + D^2 + D^4); the input must already
// carry its four zero tail bits.
Bits conv_encode(const Bits& in);

// 60 interleaved SACCH bits for frame positions 36..95, from the 26 information bits.
Bits sacch_bits(std::uint32_t info26);
// 144 interleaved FACCH bits for one block, from its 10 payload bytes.
Bits facch_bits(const std::array<std::uint8_t, 10>& payload);
// The same from information and CRC bits given as they are (32 or 92 bits), so that a
// block with a wrong CRC can be sent.
Bits sacch_coded(const Bits& info_and_crc);
Bits facch_coded(const Bits& info_and_crc);

// Golay (23,12) with generator 0xC75, information in the high 12 bits; the extended
// (24,12) word appends even overall parity.
std::uint32_t golay23(std::uint16_t info12);
std::uint32_t golay24(std::uint16_t info12);
std::uint32_t voice_mask(std::uint16_t u0);

// Packs the four voice fields (12, 12, 11 and 14 bits) as the receiver reports them.
std::uint64_t voice_word(std::uint16_t u0, std::uint16_t u1, std::uint16_t u2, std::uint16_t u3);
// A voice word with random field contents.
std::uint64_t random_voice_word(std::mt19937_64& rng);
// The 72 on-air bits of one voice block carrying `word`.
std::array<std::uint8_t, 72> voice_block_bits(std::uint64_t word);
// Where block bit i goes: codeword (0..3) and bit number.
struct VoiceSlot {
  std::uint8_t codeword;
  std::uint8_t bit;
};
const std::array<VoiceSlot, 72>& voice_slots();

// ---- frames ---------------------------------------------------------------------------

struct Frame {
  std::uint8_t lich = LICH_CONTROL;
  std::uint8_t lich_low = 0;  // the low bits of the LICH symbols (not read by receivers)
  std::uint32_t sacch_info = 0;  // 26 bits: segment s (2), user (6), data (18)
  std::array<std::array<std::uint8_t, 10>, 2> facch{};
  std::array<std::uint64_t, 4> voice{};
  // Frames other than control or voice carry these 288 payload bits as they are.
  std::array<std::uint8_t, 288> raw_payload{};
};

std::uint32_t sacch_info(std::uint8_t s, std::uint8_t user, std::uint32_t data18);

// The 384 on-air bits of a frame (sync word, LICH, SACCH, payload, scrambled).
FrameBits frame_bits(const Frame& frame);

// A frame of the given kind with random contents.
Frame random_frame(std::uint8_t lich, std::mt19937_64& rng);

// ---- modulation -----------------------------------------------------------------------

struct ModOptions {
  std::size_t lead_symbols = 40;   // random symbols before the first frame
  std::size_t tail_symbols = 40;   // and after the last one
  std::uint64_t fill_seed = 1;
  double amplitude = 1.0;
  double phase0 = 0.0;
};

struct Transmission {
  std::vector<Cf> samples;
  // Sample time (38400 Hz units, 0 = first sample) at which each frame's first symbol
  // is centred.
  std::vector<double> frame_times;
};

// 4FSK: each dibit held for one symbol, smoothed by a root-raised-cosine (roll-off 0.2)
// filter, then phase-accumulated at 38400 Hz.
std::vector<Cf> modulate_dibits(std::span<const std::uint8_t> dibits, const ModOptions& opts,
                                double* first_symbol_time = nullptr);

// Back-to-back frames with random fill before and after.
Transmission transmit(std::span<const FrameBits> frames, const ModOptions& opts = {});

// An unmodulated carrier at `offset_hz` for `samples` samples.
std::vector<Cf> carrier(std::size_t samples, double offset_hz);

}  // namespace zyr::testing::t102
