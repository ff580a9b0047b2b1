#pragma once
// Test-side content for generated calls: EL-CELP codec frames that decode to a voiced,
// slowly changing sound rather than noise, and Shift_JIS text for T102 unit names.

#include <array>
#include <cstdint>
#include <expected>
#include <random>
#include <string>
#include <string_view>

namespace zyr::testing::scenario {

using CodecFrame = std::array<std::uint8_t, 137>;

// A talker's slowly varying parameters: frame class, pitch and spectral envelope drift from
// frame to frame, energy follows a syllable rhythm. The unprotected bits are random.
class Talker {
 public:
  explicit Talker(std::uint64_t seed);
  CodecFrame next_frame();

 private:
  std::mt19937_64 rng_;
  std::uint32_t frame_ = 0;
  int pitch_ = 0;
  std::array<std::uint8_t, 3> lsp_{};
};

// The text in Shift_JIS, or the converter's complaint.
std::expected<std::string, std::string> to_shift_jis(std::string_view utf8);

}  // namespace zyr::testing::scenario
