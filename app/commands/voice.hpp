#pragma once
// One group of the desktop commands.

#include "platform/shell/commands.hpp"

namespace zyr::app::commands {

// voice_component_status (main thread) and voice_component_fetch (task).
void register_voice_commands(shell::CommandTable& table);

}  // namespace zyr::app::commands
