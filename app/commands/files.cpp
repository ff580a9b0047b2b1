#include "app/commands/files.hpp"

namespace zyr::app::commands {

void register_files_commands(shell::CommandTable& /*table*/) {}

}  // namespace zyr::app::commands
