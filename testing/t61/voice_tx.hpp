#pragma once
// Test-side EL-CELP voice channel coder: a 137-bit codec frame becomes the 256 coded bits
// of a traffic frame pair (parity, tail-biting convolutional code, interleaving, uncoded bits).

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace zyr::testing::t61 {

using VoiceCodecFrame = std::array<std::uint8_t, 137>;
// 256 bits in pair order: even positions go to the earlier frame's window, odd ones to
// the later frame's.
using VoicePairBits = std::array<std::uint8_t, 256>;
using PayloadWindow = std::array<std::uint8_t, 256>;

// The three parity bits u113..u115 that protect u110..u112.
std::array<std::uint8_t, 3> voice_parity(std::span<const std::uint8_t, 137> codec);

// Codes one codec frame: bits 0..112 are protected, 113..136 are sent uncoded.
VoicePairBits encode_voice_pair(std::span<const std::uint8_t, 137> codec);

// Lays consecutive speech frames onto consecutive payload windows: window f carries the
// even positions of speech frame f and the odd positions of speech frame f - 1, so N
// frames need N + 1 windows. Positions that no frame uses are 0.
std::vector<PayloadWindow> voice_windows(std::span<const VoicePairBits> pairs);

// One soft value per bit: +amplitude for 0, -amplitude for 1.
std::array<float, 256> voice_soft(const VoicePairBits& bits, float amplitude = 1.0f);

}  // namespace zyr::testing::t61
