#pragma once
// The scrambled 256-bit payload window of a T61 frame: the scrambling sequence and the
// extraction of the descrambled hard bits and soft values around a sync position.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zyr::nexco {

// Window bits before the sync word (s − 152 .. s − 57) and after it (s + 40 .. s + 199).
inline constexpr std::size_t WINDOW_HEAD = 96;
inline constexpr std::size_t WINDOW_BITS = 256;
inline constexpr std::size_t WINDOW_BEFORE_SYNC = 152;
inline constexpr std::size_t WINDOW_TAIL_FROM_SYNC = 40;
inline constexpr std::size_t WINDOW_END_FROM_SYNC = 200;

// The 256 scrambling bits of the window (the 20 scrambled bits outside it skipped).
const std::array<std::uint8_t, WINDOW_BITS>& scramble_window();

// Fills the descrambled window of the frame whose sync word starts at bit `sync_pos`.
// The caller guarantees sync_pos ≥ 152 and sync_pos + 200 ≤ the stream length.
void read_window(std::span<const std::uint8_t> bits, std::span<const float> soft, std::size_t sync_pos,
                 std::array<std::uint8_t, WINDOW_BITS>& window, std::array<float, WINDOW_BITS>& soft_window);

}  // namespace zyr::nexco
