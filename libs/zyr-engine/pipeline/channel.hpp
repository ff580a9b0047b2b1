#pragma once
// One monitored channel of a radio, T102 or T61: which channels can be monitored, building
// a channel's pipeline, and pushing wideband blocks through it or flushing it.

#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "platform/time/clock.hpp"
#include "zyr-engine/recording/jsonl.hpp"
#include "zyr-engine/pipeline/nexco.hpp"
#include "zyr-engine/pipeline/t102.hpp"
#include "zyr-engine/preset.hpp"
#include "zyr-engine/voice/decoder.hpp"

namespace zyr::engine {

struct ChannelPipeline {
  std::variant<T102Pipeline, NexcoPipeline> value;

  const Channel& channel() const;
  bool is_t102() const { return value.index() == 0; }

  // Feeds one wideband block; `base` is when the block was received.
  ChannelBatch push(std::span<const std::complex<float>> block, time::Timestamp base);
  // End of stream: drains the channelizer, runs a last pass and closes what is open.
  ChannelBatch flush(time::Timestamp base);
  // T102 channels take their call decoders from `factory` from now on; T61 ignore it.
  void set_voice_factory(const SharedVoiceDecoderFactory& factory);
};

// A channel can be monitored when it lies at least 10 kHz from the centre (away from the
// centre spike) and 75 kHz inside the band edges.
bool channel_in_window(std::uint64_t freq_hz, std::uint64_t center_hz, double sample_rate);

// The pipeline of `channel`, or none when it lies outside the window.
std::optional<ChannelPipeline> make_channel_pipeline(const Channel& channel, const std::string& radio,
                                                     std::uint64_t center_hz, double sample_rate,
                                                     const SharedVoiceDecoderFactory& factory);

// The body of a channel's worker for one block.
inline ChannelBatch channel_job(std::span<const std::complex<float>> block, time::Timestamp base,
                                ChannelPipeline& pipeline) {
  return pipeline.push(block, base);
}

}  // namespace zyr::engine
