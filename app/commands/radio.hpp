#pragma once
// The desktop commands apply_patch, restart_radio, stop_all, set_iq_recording and cu8_control.

#include "platform/shell/commands.hpp"

namespace zyr::app::commands {

// apply_patch, restart_radio, stop_all, set_iq_recording and cu8_control; until they are built the table answers them "not yet".
void register_radio_commands(shell::CommandTable& table);

}  // namespace zyr::app::commands
