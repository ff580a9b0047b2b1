#pragma once
// The commands that work with the shell rather than the receiver: the two file dialogs and
// the second window, "settings".

#include <optional>

#include "platform/shell/commands.hpp"
#include "platform/shell/shell.hpp"

namespace zyr::app::commands {

inline constexpr std::string_view SETTINGS_LABEL = "settings";

// The settings window as open_settings builds it.
shell::WindowConfig settings_window_config();
// The settings window while it is open (main thread).
std::optional<shell::WindowHandle> settings_window(const shell::AppHandle& app);

// pick_cu8_file, pick_output_dir, open_settings and close_settings (tasks).
void register_window_commands(shell::CommandTable& table);

}  // namespace zyr::app::commands
