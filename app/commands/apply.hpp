#pragma once
// The desktop commands apply_config.

#include "platform/shell/commands.hpp"

namespace zyr::app::commands {

// apply_config; until they are built the table answers them "not yet".
void register_apply_commands(shell::CommandTable& table);

}  // namespace zyr::app::commands
