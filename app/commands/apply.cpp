#include "app/commands/apply.hpp"

namespace zyr::app::commands {

void register_apply_commands(shell::CommandTable& /*table*/) {}

}  // namespace zyr::app::commands
