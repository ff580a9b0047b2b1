#pragma once
// The native mixer's settings and queues as the window sets them, and the output device.

#include <map>
#include <string>

#include "platform/json/read.hpp"
#include "platform/shell/commands.hpp"
#include "zyr-audio-out/mixer.hpp"

namespace zyr::app::commands {

// "left", "both" or "right", or an object whose one member is that word with the value null.
json::Read<audio_out::Pan> read_pan(const json::Value& v);
// {"gain": any number, "pan": optional} (other members ignored), or [gain] / [gain, pan].
json::Read<audio_out::TrackMix> read_track_mix(const json::Value& v);
// An object of track names to mix settings.
json::Read<std::map<std::string, audio_out::TrackMix, std::less<>>> read_track_mixes(const json::Value& v);

// audio_output_gains and audio_output_clear (main thread), audio_outputs and
// audio_output_select (tasks).
void register_mix_commands(shell::CommandTable& table);

}  // namespace zyr::app::commands
