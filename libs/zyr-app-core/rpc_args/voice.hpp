#pragma once
// Voice settings at the front-end boundary: the voice-chain parameters read and written, one
// tuning-preview step and its answer, and the voice decoder component's status object.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/fwd.hpp"
#include "zyr-app-core/shapes/read.hpp"
#include "zyr-app-core/shapes/reply.hpp"
#include "zyr-app-core/tuning.hpp"
#include "zyr-app-core/voice/voice.hpp"
#include "zyr-audio-dsp/params.hpp"

namespace zyr::app_core::rpc_args {

using shapes::Read;
using shapes::Value;

inline constexpr std::array<std::string_view, 3> kSpeedTags{"slow", "normal", "fast"};

// "slow", "normal" or "fast", as a string or a one-member object {"fast": null}.
Read<audio_dsp::Speed> read_speed(const Value& v);
// Every key may be left out and then takes the chain's default (never the stored value); the
// array form may stop after any position. Numbers become 32-bit floats, unchecked.
Read<audio_dsp::Params> read_params(const Value& v);

using tuning::PreviewRequest;
using tuning::PreviewResult;

// One preview piece: an object, or the array session, reset, caller, pcm, bypass, last
// (caller null for none).
Read<PreviewRequest> read_preview_request(const Value& v);

// The twelve parameters as one object, keys in declared order, floats at 32-bit width.
void write_params(json::Writer& w, const audio_dsp::Params& params);
// The member `speed`.
void write_agc_speed(json::Writer& w, audio_dsp::Speed speed);
// {"pcm":[...],"inputDb":...,"gainDb":...,"outputDb":...}
void write_preview_result(json::Writer& w, const PreviewResult& result);
// {"state":...} with `version` for ready and `reason` for failed.
void write_voice_component_status(json::Writer& w, const voice::VoiceComponentStatus& status);

// ---- replies -------------------------------------------------------------------------------

// get_voice_tuning: 200 with the parameters in use. (set_voice_tuning answers `reply_unit`.)
shapes::Reply write_voice_tuning(const audio_dsp::Params& params);
// tuning_preview: 200 with the answer; its samples are released with it.
shapes::Reply reply_tuning_preview(PreviewResult result);
// voice_component_status: always 200.
shapes::Reply reply_voice_component_status(const voice::VoiceComponentStatus& status);
// voice_component_fetch: 200 with the status the fetch ended with, or 422 with its text.
shapes::Reply reply_voice_component_fetch(std::expected<voice::VoiceComponentStatus, std::string> outcome);

}  // namespace zyr::app_core::rpc_args
