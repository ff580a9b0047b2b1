/*
 * Turns the mixer's float output into a device's sample format. make_render_callback picks the
 * sample type for the format and wraps a RenderState in a callback. Each call renders into the
 * state's scratch buffer under the mixer lock, then converts sample by sample after releasing it.
 * Each stream owns its scratch buffer, while the mixer is shared.
 */
#include "zyr-audio-out/render.hpp"

#include <algorithm>
#include <utility>

#include "platform/text/cast.hpp"

namespace zyr::audio_out {

using platform::audio::I24;
using platform::audio::RenderCallback;
using platform::audio::RenderFn;
using platform::audio::SampleFormat;

RenderState make_render_state(std::shared_ptr<SharedMixer> mixer, std::uint32_t channels,
                              std::uint32_t sample_rate) {
  RenderState state;
  // One second of interleaved samples, e.g. 48000 * 2 = 96000 floats, so ordinary buffers fit
  // without growing inside the callback.
  state.scratch.assign(static_cast<std::size_t>(sample_rate) * channels, 0.0f);
  state.mixer = std::move(mixer);
  state.channels = channels;
  state.sample_rate = sample_rate;
  return state;
}

template <>
std::int8_t convert_sample<std::int8_t>(float x) {
  // E.g. 1.0 gives 128, which saturates to 127, and -1.0 gives -128.
  return text::saturating_cast<std::int8_t>(x * 128.0f);
}
template <>
std::int16_t convert_sample<std::int16_t>(float x) {
  return text::saturating_cast<std::int16_t>(x * 32768.0f);
}
template <>
I24 convert_sample<I24>(float x) {
  // Full scale 1.0 gives 2^23, one past the largest 24-bit value: a device reading the low three
  // bytes would play it as -2^23, so the value stays within 24 bits.
  const std::int32_t v = text::saturating_cast<std::int32_t>(x * 8388608.0f);
  return I24{std::clamp<std::int32_t>(v, -8388608, 8388607)};
}
template <>
std::int32_t convert_sample<std::int32_t>(float x) {
  return text::saturating_cast<std::int32_t>(x * 2147483648.0f);
}
template <>
std::int64_t convert_sample<std::int64_t>(float x) {
  return text::saturating_cast<std::int64_t>(x * 9223372036854775808.0f);
}
template <>
std::uint8_t convert_sample<std::uint8_t>(float x) {
  // Offset binary: flipping the sign bit adds 128, so -1.0 gives 0, 0.0 gives 128 and 1.0 gives
  // 255. The inner cast keeps the two's-complement bits.
  return static_cast<std::uint8_t>(static_cast<std::uint8_t>(convert_sample<std::int8_t>(x)) ^ 0x80u);
}
template <>
std::uint16_t convert_sample<std::uint16_t>(float x) {
  return static_cast<std::uint16_t>(static_cast<std::uint16_t>(convert_sample<std::int16_t>(x)) ^ 0x8000u);
}
template <>
std::uint32_t convert_sample<std::uint32_t>(float x) {
  return static_cast<std::uint32_t>(convert_sample<std::int32_t>(x)) ^ 0x80000000u;
}
template <>
std::uint64_t convert_sample<std::uint64_t>(float x) {
  return static_cast<std::uint64_t>(convert_sample<std::int64_t>(x)) ^ 0x8000000000000000ull;
}
template <>
float convert_sample<float>(float x) {
  return x;
}
template <>
double convert_sample<double>(float x) {
  return static_cast<double>(x);
}

template <class T>
void write_output(RenderState& state, std::span<T> out) {
  const std::size_t n = out.size();
  // Growing allocates, but only for a buffer longer than any before. mixed is exactly n long, so
  // render sees the device's buffer length.
  if (state.scratch.size() < n) state.scratch.resize(n, 0.0f);
  const std::span<float> mixed(state.scratch.data(), n);
  // The lock is held only while rendering; conversion happens after it is released.
  state.mixer->with([&](Mixer& m) { m.render(mixed, state.channels, state.sample_rate); });
  for (std::size_t i = 0; i < n; ++i) out[i] = convert_sample<T>(mixed[i]);
}

// write_output is defined only here; these instantiations let code that sees just the header's
// declaration link.
template void write_output<std::int8_t>(RenderState&, std::span<std::int8_t>);
template void write_output<std::int16_t>(RenderState&, std::span<std::int16_t>);
template void write_output<I24>(RenderState&, std::span<I24>);
template void write_output<std::int32_t>(RenderState&, std::span<std::int32_t>);
template void write_output<std::int64_t>(RenderState&, std::span<std::int64_t>);
template void write_output<std::uint8_t>(RenderState&, std::span<std::uint8_t>);
template void write_output<std::uint16_t>(RenderState&, std::span<std::uint16_t>);
template void write_output<std::uint32_t>(RenderState&, std::span<std::uint32_t>);
template void write_output<std::uint64_t>(RenderState&, std::span<std::uint64_t>);
template void write_output<float>(RenderState&, std::span<float>);
template void write_output<double>(RenderState&, std::span<double>);

namespace {

template <class T>
RenderCallback callback_for(RenderState state) {
  // The lambda is mutable because write_output can grow the scratch buffer. The state moves into
  // the callback, which owns it from then on.
  return RenderFn<T>([st = std::move(state)](std::span<T> out) mutable { write_output<T>(st, out); });
}

}  // namespace

std::optional<RenderCallback> make_render_callback(RenderState state, SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return callback_for<std::int8_t>(std::move(state));
    case SampleFormat::I16: return callback_for<std::int16_t>(std::move(state));
    case SampleFormat::I24: return callback_for<I24>(std::move(state));
    case SampleFormat::I32: return callback_for<std::int32_t>(std::move(state));
    case SampleFormat::I64: return callback_for<std::int64_t>(std::move(state));
    case SampleFormat::U8: return callback_for<std::uint8_t>(std::move(state));
    case SampleFormat::U16: return callback_for<std::uint16_t>(std::move(state));
    case SampleFormat::U32: return callback_for<std::uint32_t>(std::move(state));
    case SampleFormat::U64: return callback_for<std::uint64_t>(std::move(state));
    case SampleFormat::F32: return callback_for<float>(std::move(state));
    case SampleFormat::F64: return callback_for<double>(std::move(state));
    case SampleFormat::U24:
    case SampleFormat::DsdU8:
    case SampleFormat::DsdU16:
    case SampleFormat::DsdU32: return std::nullopt;
  }
  // Reached only for a value outside the listed enumerators.
  return std::nullopt;
}

}  // namespace zyr::audio_out
