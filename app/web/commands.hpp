#pragma once
// The web console commands of the desktop window: web_console reports the status,
// set_web_console checks a change, stores it in "web.json" and starts, restarts or stops the
// server to match.

#include "platform/shell/commands.hpp"

namespace zyr::app::web {

// web_console and set_web_console (tasks on the runtime).
void register_web_commands(shell::CommandTable& table);

}  // namespace zyr::app::web
