#pragma once
// The voice decoder seam: a factory shared by every channel that makes one decoder per
// call, and the decoder that turns that call's 20 ms voice words into 8000 Hz PCM.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/log/log.hpp"

namespace zyr::engine {

// Signed 16-bit mono samples at 8000 Hz.
using Pcm = std::vector<std::int16_t>;

// One call's decoder; used by one thread at a time and dropped with its call, which ends
// the decoder instance behind it. Failures are handled inside and give no samples.
class VoiceDecoder {
 public:
  virtual ~VoiceDecoder() = default;
  // `phase` is the word's place (0..15) in the 16-word cycle; absent cipher mode and key
  // number reach the component as -1.
  virtual Pcm decode_word(std::uint64_t word, std::uint8_t phase, std::optional<std::uint8_t> cipher_mode,
                          std::optional<std::uint8_t> key_number, std::uint32_t corrected_errors) = 0;
  // Concealment for `count` missing words (0 included).
  virtual Pcm decode_lost(std::size_t count) = 0;
};

// Shared by reference counting (the application state, the channels and every decoder
// made from it) and callable from several threads at once. Always returns a decoder.
class VoiceDecoderFactory {
 public:
  virtual ~VoiceDecoderFactory() = default;
  virtual std::unique_ptr<VoiceDecoder> new_decoder() = 0;
};

using SharedVoiceDecoderFactory = std::shared_ptr<VoiceDecoderFactory>;

inline constexpr std::string_view VOICE_COMPONENT_LOG_TARGET = "zyr_engine::voice_component";

// The decoder of a call that has no audio: every operation yields no samples.
class SilentVoiceDecoder final : public VoiceDecoder {
 public:
  Pcm decode_word(std::uint64_t, std::uint8_t, std::optional<std::uint8_t>, std::optional<std::uint8_t>,
                  std::uint32_t) override {
    return {};
  }
  Pcm decode_lost(std::size_t) override { return {}; }
};

// What a factory returns when it cannot make a decoder instance: logs the reason and
// gives the silent decoder.
inline std::unique_ptr<VoiceDecoder> no_audio_decoder(std::string_view reason) {
  zyr::log::warn(VOICE_COMPONENT_LOG_TARGET, "追加ファイルを使えない（この通話は音声なし）: {}", reason);
  return std::make_unique<SilentVoiceDecoder>();
}

}  // namespace zyr::engine
