#pragma once
// One group of the desktop commands.

#include "platform/shell/commands.hpp"

namespace zyr::app::commands {

// get_voice_tuning and tuning_preview (main thread), set_voice_tuning and clear_caller_gains (tasks).
void register_tuning_commands(shell::CommandTable& table);

}  // namespace zyr::app::commands
