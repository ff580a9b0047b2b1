#pragma once
// Render callbacks of an open output device: the mixer renders each device buffer as 32-bit
// floats into a scratch buffer, which is then converted to the device's sample format.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/audio/audio.hpp"
#include "zyr-audio-out/mixer.hpp"

namespace zyr::audio_out {

// What one stream's render callback owns.
struct RenderState {
  std::vector<float> scratch;  // grows with zeros for longer buffers, never shrinks
  std::shared_ptr<SharedMixer> mixer;
  std::uint32_t channels = 0;
  std::uint32_t sample_rate = 0;
};

// A render state with one second of zeroed frames in `scratch` (empty when the product is 0).
RenderState make_render_state(std::shared_ptr<SharedMixer> mixer, std::uint32_t channels,
                              std::uint32_t sample_rate);

// One float sample in a device format. Products in single precision, cut toward zero, limited to
// the format's range; NaN gives 0; the unsigned formats are the signed ones offset by half their
// range. The 24-bit format is limited to the 24 bits its container carries.
template <class T>
T convert_sample(float x);
template <>
std::int8_t convert_sample<std::int8_t>(float x);
template <>
std::int16_t convert_sample<std::int16_t>(float x);
template <>
platform::audio::I24 convert_sample<platform::audio::I24>(float x);
template <>
std::int32_t convert_sample<std::int32_t>(float x);
template <>
std::int64_t convert_sample<std::int64_t>(float x);
template <>
std::uint8_t convert_sample<std::uint8_t>(float x);
template <>
std::uint16_t convert_sample<std::uint16_t>(float x);
template <>
std::uint32_t convert_sample<std::uint32_t>(float x);
template <>
std::uint64_t convert_sample<std::uint64_t>(float x);
template <>
float convert_sample<float>(float x);
template <>
double convert_sample<double>(float x);

// Renders one device buffer of `out.size()` interleaved samples from the mixer.
template <class T>
void write_output(RenderState& state, std::span<T> out);

// The render callback for `format`, owning `state`; nothing for the formats without one
// (unsigned 24-bit, DSD).
std::optional<platform::audio::RenderCallback> make_render_callback(RenderState state,
                                                                    platform::audio::SampleFormat format);

}  // namespace zyr::audio_out
