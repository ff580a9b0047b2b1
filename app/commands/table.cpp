#include "app/commands/table.hpp"

#include "app/commands/subscribe.hpp"

namespace zyr::app::commands {

shell::CommandTable command_table() {
  shell::CommandTable table;
  register_subscribe(table);
  return table;
}

}  // namespace zyr::app::commands
