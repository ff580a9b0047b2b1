#pragma once
// The desktop commands list_devices, rtl_gains and soapy_caps.

#include "platform/shell/commands.hpp"

namespace zyr::app::commands {

// list_devices, rtl_gains and soapy_caps; until they are built the table answers them "not yet".
void register_receiver_commands(shell::CommandTable& table);

}  // namespace zyr::app::commands
