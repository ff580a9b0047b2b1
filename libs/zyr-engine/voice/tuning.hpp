#pragma once
// The shared voice-tuning state as every radio's recorder sees it: the voice parameters, the
// learned per-caller gains, the bypass switch and the end-of-call step that learns a gain.

#include <cstdint>
#include <optional>
#include <string_view>

#include "zyr-audio-dsp/params.hpp"

namespace zyr::engine {

class Recorder;

// Created when the application starts and shared by every radio; callable from any thread.
class VoiceTuning {
 public:
  virtual ~VoiceTuning() = default;

  // Grows by one whenever new parameters are set; read without the state's mutex.
  virtual std::uint64_t change_counter() const = 0;
  // While set, voice goes out unprocessed and no caller-gain work is done.
  virtual bool bypass() const = 0;
  // A copy of the voice parameters, taken under the state's mutex.
  virtual audio_dsp::Params params() const = 0;
  // The learned gain of `caller` in dB; none without a caller, with `auto` off, or when the
  // caller has no learned gain yet.
  virtual std::optional<float> caller_gain(std::optional<std::uint16_t> caller) const = 0;
  // Ends the voice call of `channel_id` on `recorder`: clears the channel's call state, sends
  // the chain's tail as one audio event and learns the caller's gain when there was speech.
  virtual void finish_call(Recorder& recorder, std::string_view channel_id) = 0;
};

namespace voice_tuning {

// The recorder's tuning state's finish_call; nothing without a tuning state.
void finish_call(Recorder& recorder, std::string_view channel_id);

}  // namespace voice_tuning

}  // namespace zyr::engine
