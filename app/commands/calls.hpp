#pragma once
// One group of the desktop commands.

#include "platform/shell/commands.hpp"

namespace zyr::app::commands {

// list_calls (task).
void register_call_commands(shell::CommandTable& table);

}  // namespace zyr::app::commands
