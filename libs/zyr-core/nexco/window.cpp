#include "zyr-core/nexco/window.hpp"

#include "platform/runtime/panic.hpp"

namespace zyr::nexco {

namespace {

std::array<std::uint8_t, WINDOW_BITS> build_scramble_window() {
  // 9-bit LFSR run over the 276 scrambled bits of a frame (96 before the RICH, 20 after
  // the sync word, 160 to the window's end); the 20 in the middle are not window bits.
  std::array<std::uint8_t, WINDOW_BITS> out{};
  unsigned reg = 481;
  std::size_t n = 0;
  for (std::size_t i = 0; i < 276; ++i) {
    const auto bit = std::uint8_t(reg & 1);
    if (i < 96 || i >= 116) out[n++] = bit;
    const unsigned fb = ((reg >> 4) ^ (reg >> 8)) & 1;
    reg = ((reg << 1) & 0x1FF) | fb;
  }
  return out;
}

}  // namespace

const std::array<std::uint8_t, WINDOW_BITS>& scramble_window() {
  static const std::array<std::uint8_t, WINDOW_BITS> table = build_scramble_window();
  return table;
}

void read_window(std::span<const std::uint8_t> bits, std::span<const float> soft, std::size_t sync_pos,
                 std::array<std::uint8_t, WINDOW_BITS>& window, std::array<float, WINDOW_BITS>& soft_window) {
  invariant(sync_pos >= WINDOW_BEFORE_SYNC && sync_pos + WINDOW_END_FROM_SYNC <= bits.size() &&
                soft.size() == bits.size(),
            "フレームの窓がビット列の外にある");
  const auto& scr = scramble_window();
  const std::size_t head = sync_pos - WINDOW_BEFORE_SYNC;
  const std::size_t tail = sync_pos + WINDOW_TAIL_FROM_SYNC;
  for (std::size_t k = 0; k < WINDOW_BITS; ++k) {
    const std::size_t at = k < WINDOW_HEAD ? head + k : tail + (k - WINDOW_HEAD);
    window[k] = std::uint8_t(bits[at] ^ scr[k]);
    soft_window[k] = scr[k] ? -soft[at] : soft[at];
  }
}

}  // namespace zyr::nexco
