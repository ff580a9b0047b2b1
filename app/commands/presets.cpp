#include "app/commands/presets.hpp"

namespace zyr::app::commands {

void register_preset_commands(shell::CommandTable& /*table*/) {}

}  // namespace zyr::app::commands
