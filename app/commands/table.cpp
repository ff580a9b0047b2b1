#include "app/commands/table.hpp"

#include "app/commands/subscribe.hpp"
#include "app/update/commands.hpp"

namespace zyr::app::commands {

shell::CommandTable command_table() {
  shell::CommandTable table;
  register_subscribe(table);
  update::register_update_settings_commands(table);
  update::register_update_commands(table);
  return table;
}

}  // namespace zyr::app::commands
