#pragma once
// The desktop command table the shell dispatches to: every command a window may invoke.

#include "platform/shell/commands.hpp"

namespace zyr::app::commands {

shell::CommandTable command_table();

}  // namespace zyr::app::commands
