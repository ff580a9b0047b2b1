#pragma once
// The pipeline of one T102 (`t102-s`) channel: a decoding step every two seconds of input,
// and the conversion of the call tracker's results into call, unit-name events and voice.

#include <complex>
#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/time/clock.hpp"
#include "zyr-core/dsp/channelizer.hpp"
#include "zyr-core/t102/channel.hpp"
#include "zyr-core/t102/control.hpp"
#include "zyr-engine/recording/jsonl.hpp"
#include "zyr-engine/preset.hpp"
#include "zyr-engine/voice/decoder.hpp"

namespace zyr::engine {

struct T102Pipeline {
  Channel channel;
  std::string radio;
  // Samples, buffer start, frame guard, control assembler and call tracker.
  t102::ChannelState state;
  std::unique_ptr<dsp::Channelizer> channelizer;
  std::set<std::pair<std::uint16_t, std::string>> unit_names;  // announced on this channel
  std::uint64_t pending_input = 0;  // wideband samples since the last pass
  std::uint64_t pass_interval = 0;  // wideband samples between passes (2 s)

  static T102Pipeline create(const Channel& channel, std::string radio, float offset_hz, float input_rate,
                             double sample_rate, SharedVoiceDecoderFactory factory);

  ChannelBatch push(std::span<const std::complex<float>> block, time::Timestamp base);
  ChannelBatch flush(time::Timestamp base);

  // One decoding step over the buffer.
  void pass(time::Timestamp base, ChannelBatch& batch);

  void t102_track_call(std::vector<t102::CallItem> items, time::Timestamp base, double end_s, ChannelBatch& batch);
  EventRecord t102_event_record(std::string kind, double t_s, time::Timestamp base, double end_s,
                                std::string summary, json::Value detail) const;
  void unit_name_event(const t102::CallStart& info, double t_s, time::Timestamp base, double end_s,
                       ChannelBatch& batch);
};

// Wideband samples per pass: twice the input rate, rounded half away from zero, saturated
// (a negative or NaN rate gives 0).
std::uint64_t t102_pass_interval(double sample_rate);

std::string t102_event_summary(std::string_view kind, const json::Value& detail);
// "（平文）" for cipher mode 0, the key for a ciphered call, nothing when the mode is unknown.
std::string cipher_text(const json::Value& detail);
// "不明" for null or a missing member, a text as it is, anything else as JSON.
std::string value_text(const json::Value* value);
std::string caller_tag_text(const std::array<std::uint8_t, 4>& tag);

}  // namespace zyr::engine
