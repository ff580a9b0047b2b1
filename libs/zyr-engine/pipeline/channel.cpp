// A monitored channel: which channels can be monitored, building a channel's pipeline, and
// feeding it wideband blocks.

#include "zyr-engine/pipeline/channel.hpp"

#include <cmath>

namespace zyr::engine {

// Every pipeline alternative exposes a `channel` member, so the visit returns a reference into the
// held pipeline; it stays valid only while `value` keeps that alternative.
const Channel& ChannelPipeline::channel() const {
  return std::visit([](const auto& p) -> const Channel& { return p.channel; }, value);
}

ChannelBatch ChannelPipeline::push(std::span<const std::complex<float>> block, time::Timestamp base) {
  return std::visit([&](auto& p) { return p.push(block, base); }, value);
}

ChannelBatch ChannelPipeline::flush(time::Timestamp base) {
  return std::visit([&](auto& p) { return p.flush(base); }, value);
}

void ChannelPipeline::set_voice_factory(const SharedVoiceDecoderFactory& factory) {
  // Only a T102 pipeline takes the factory; for a T61 pipeline the call does nothing.
  if (auto* t = std::get_if<T102Pipeline>(&value)) t->state.calls.set_factory(factory);
}

// The offset is measured on both sides of the centre, and the sample rate is clamped to 0
// (negative or NaN) or to the uint32 maximum, then truncated. Example: centre 100 MHz at 2.4 MS/s
// gives an upper bound of 1 200 000 − 75 000 = 1 125 000 Hz, so a channel at 100.5 MHz passes and
// one at 100.005 MHz fails. With a rate of 0 the bound is −75 000 Hz, so no channel passes.
bool channel_in_window(std::uint64_t freq_hz, std::uint64_t center_hz, double sample_rate) {
  const double offset = std::fabs(static_cast<double>(freq_hz) - static_cast<double>(center_hz));
  double r = sample_rate;
  if (!(r > 0.0)) r = 0.0;
  if (r > 4294967295.0) r = 4294967295.0;
  const auto rate = static_cast<std::uint32_t>(r);
  return offset >= 10000.0 && offset <= 0.5 * static_cast<double>(rate) - 75000.0;
}

std::optional<ChannelPipeline> make_channel_pipeline(const Channel& channel, const std::string& radio,
                                                     std::uint64_t center_hz, double sample_rate,
                                                     const SharedVoiceDecoderFactory& factory) {
  if (!channel_in_window(channel.freq_hz, center_hz, sample_rate)) return std::nullopt;
  // The offset is signed, so a channel below the centre is tuned with a negative offset.
  const auto offset_hz = static_cast<float>(static_cast<double>(channel.freq_hz) - static_cast<double>(center_hz));
  const auto input_rate = static_cast<float>(sample_rate);
  // Only the T61N standard gets the T61 pipeline; every other standard is built as T102, which
  // also receives the unrounded double rate and the voice factory.
  if (channel.standard == ChannelStandard::T61N) {
    return ChannelPipeline{NexcoPipeline::create(channel, radio, offset_hz, input_rate)};
  }
  return ChannelPipeline{T102Pipeline::create(channel, radio, offset_hz, input_rate, sample_rate, factory)};
}

}  // namespace zyr::engine
