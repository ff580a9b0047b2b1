#include "app/commands/radio.hpp"

namespace zyr::app::commands {

void register_radio_commands(shell::CommandTable& /*table*/) {}

}  // namespace zyr::app::commands
