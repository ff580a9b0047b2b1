/*
 * Builds the complete command table by letting each group register its names into one table.
 * Placeholders go in first, so a name that no group serves still answers. Each later group
 * replaces the names it serves.
 */
#include "app/commands/table.hpp"

#include "app/commands/apply.hpp"
#include "app/commands/calls.hpp"
#include "app/commands/dispatch.hpp"
#include "app/commands/files.hpp"
#include "app/commands/inline.hpp"
#include "app/commands/mix.hpp"
#include "app/commands/presets.hpp"
#include "app/commands/radio.hpp"
#include "app/commands/receivers.hpp"
#include "app/commands/state_commands.hpp"
#include "app/commands/subscribe.hpp"
#include "app/commands/tuning.hpp"
#include "app/commands/voice.hpp"
#include "app/commands/windows.hpp"
#include "app/diagnostics/commands.hpp"
#include "app/update/commands.hpp"
#include "app/web/commands.hpp"

namespace zyr::app::commands {

// Returned by value: each call builds a fresh, independent table.
shell::CommandTable command_table() {
  shell::CommandTable table;
  // Every name first answers "not yet"; each group then replaces the names it serves.
  register_placeholders(table);
  register_inline_commands(table);
  register_state_commands(table);
  register_mix_commands(table);
  register_tuning_commands(table);
  register_voice_commands(table);
  register_window_commands(table);
  register_call_commands(table);
  register_receiver_commands(table);
  register_preset_commands(table);
  register_apply_commands(table);
  register_radio_commands(table);
  register_files_commands(table);
  register_subscribe(table);
  update::register_update_settings_commands(table);
  update::register_update_commands(table);
  diagnostics::register_diagnostic_commands(table);
  web::register_web_commands(table);
  return table;
}

}  // namespace zyr::app::commands
