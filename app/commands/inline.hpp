#pragma once
// The dispatcher's own small commands: the radios' states, the presets, the configuration,
// the two storage-access and priority answers, and pushing or clearing one mixer track.

#include "platform/shell/commands.hpp"

namespace zyr::app::commands {

// states, get_presets, load_config_cmd, request_storage_access, audio_priority,
// audio_output_push, audio_output_clear_track (all on the main thread).
void register_inline_commands(shell::CommandTable& table);

}  // namespace zyr::app::commands
