#pragma once
// The desktop commands save_preset, delete_preset, pick_preset_file, import_preset, import_preset_text and export_preset.

#include "platform/shell/commands.hpp"

namespace zyr::app::commands {

// save_preset, delete_preset, pick_preset_file, import_preset, import_preset_text and export_preset; until they are built the table answers them "not yet".
void register_preset_commands(shell::CommandTable& table);

}  // namespace zyr::app::commands
