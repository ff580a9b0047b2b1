#include "app/commands/receivers.hpp"

namespace zyr::app::commands {

void register_receiver_commands(shell::CommandTable& /*table*/) {}

}  // namespace zyr::app::commands
