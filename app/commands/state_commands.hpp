#pragma once
// One group of the desktop commands.

#include "platform/shell/commands.hpp"

namespace zyr::app::commands {

// soapy_status, save_config_cmd, storage_access and app_version (on the main thread).
void register_state_commands(shell::CommandTable& table);

}  // namespace zyr::app::commands
