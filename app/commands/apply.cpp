#include "app/commands/apply.hpp"

#include <fmt/format.h>

#include "app/commands/frame.hpp"
#include "platform/log/log.hpp"
#include "zyr-app-core/ops.hpp"
#include "zyr-app-core/with_engine.hpp"

namespace zyr::app::commands {

namespace asio = boost::asio;

std::string save_failed_text(std::string_view error) { return fmt::format("設定の保存に失敗: {}", error); }

std::string log_save_failure(const engine::IoError& error) {
  log::error(app_core::ops::LOG_TARGET, "{}", save_failed_text(error.message));
  return error.message;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

asio::awaitable<void> apply_config(shell::Invocation inv) {
  auto state = app_state(inv);
  if (!state) co_return;
  auto config = inv.decode("config", engine::AppConfig::deserialize);
  if (!config) {
    inv.reply().fail_text(config.error());
    co_return;
  }
  // The engine takes a copy; what config.json is to hold is decided in the same hold of the
  // engine lock, so overlapping applies and patches are saved in the order the engine took them
  // and config.json never ends older than what the engine runs.
  auto step = [state, copy = *config](engine::Engine& e) mutable {
    return app_core::ops::apply_step(*state, e, std::move(copy));
  };
  auto applied = co_await app_core::ops::with_engine(inv.app().runtime(), *state, std::move(step));
  if (!applied) {
    fail_engine_task(inv, applied.error().cause);
    co_return;
  }
  if (!*applied) {
    inv.reply().fail_json(app_core::state::issues_to_json(app_core::state::config_errors_to_json(applied->error())));
    co_return;
  }
  // Skipped means a later configuration is stored already: that counts as saved.
  auto saved = state->config_saves.save(**applied, *state->config_path);
  // The engine runs the new configuration whether or not it could be stored.
  state->notify(app_core::AppEvent{app_core::state::ConfigChanged{}});
  if (!saved) {
    const std::string error = log_save_failure(saved.error());
    inv.reply().fail_json(app_core::state::issues_to_json(app_core::state::save_error_to_json(error)));
    co_return;
  }
  inv.reply().ok_json("null");
}

#pragma GCC diagnostic pop

void register_apply_commands(shell::CommandTable& table) { table.add_async("apply_config", apply_config); }

}  // namespace zyr::app::commands
