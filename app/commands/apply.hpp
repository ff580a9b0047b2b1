#pragma once
// apply_config: the whole configuration handed to the engine (validated there), then saved as
// config.json and announced with config_changed; and the save that follows an engine step,
// shared with apply_patch.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

#include "platform/shell/commands.hpp"
#include "zyr-app-core/state.hpp"
#include "zyr-engine/config/records.hpp"

namespace zyr::app::commands {

// "設定の保存に失敗: {}"
std::string save_failed_text(std::string_view error);

// Writes `config` to config.json; the file-system error's text otherwise (logged at error
// level with the application core's target).
std::expected<void, std::string> save_config_file(app_core::AppState& state, const engine::AppConfig& config);

// {config}: null; the issue list when the engine refuses (nothing saved or announced); a
// one-element list of code "save" when config.json could not be written (the engine runs it,
// config_changed has gone out).
boost::asio::awaitable<void> apply_config(shell::Invocation inv);

void register_apply_commands(shell::CommandTable& table);

}  // namespace zyr::app::commands
