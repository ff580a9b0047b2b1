#pragma once
// apply_config: the whole configuration handed to the engine (validated there), then saved as
// config.json (in the order the engine took the configurations and patches) and announced
// with config_changed.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

#include "platform/shell/commands.hpp"
#include "zyr-app-core/state.hpp"
#include "zyr-engine/config/records.hpp"
#include "zyr-engine/engine.hpp"

namespace zyr::app::commands {

// "設定の保存に失敗: {}"
std::string save_failed_text(std::string_view error);

// The text of a failed save of config.json, logged at error level with the application core's
// target.
std::string log_save_failure(const engine::IoError& error);

// {config}: null; the issue list when the engine refuses (nothing saved or announced); a
// one-element list of code "save" when config.json could not be written (the engine runs it,
// config_changed has gone out).
boost::asio::awaitable<void> apply_config(shell::Invocation inv);

void register_apply_commands(shell::CommandTable& table);

}  // namespace zyr::app::commands
