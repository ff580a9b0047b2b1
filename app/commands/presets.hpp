#pragma once
// The preset commands: save_preset, delete_preset, pick_preset_file, import_preset (a file
// the user chose), import_preset_text (text the window holds) and export_preset (to a file the
// user chooses). They run on the command's own task: the preset store's work and the dialogs
// wait there, never on the blocking pool.

#include <boost/asio/awaitable.hpp>

#include "platform/shell/commands.hpp"

namespace zyr::app::commands {

// The file-type filter of both preset dialogs: "プリセット" for "toml".
shell::FileFilter preset_file_filter();

boost::asio::awaitable<void> save_preset(shell::Invocation inv);
boost::asio::awaitable<void> delete_preset(shell::Invocation inv);
boost::asio::awaitable<void> pick_preset_file(shell::Invocation inv);
boost::asio::awaitable<void> import_preset(shell::Invocation inv);
boost::asio::awaitable<void> import_preset_text(shell::Invocation inv);
boost::asio::awaitable<void> export_preset(shell::Invocation inv);

void register_preset_commands(shell::CommandTable& table);

}  // namespace zyr::app::commands
