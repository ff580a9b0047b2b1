#include "app/commands/apply.hpp"

#include <fmt/format.h>

#include "app/commands/frame.hpp"
#include "platform/log/log.hpp"
#include "zyr-app-core/ops.hpp"
#include "zyr-app-core/with_engine.hpp"

namespace zyr::app::commands {

namespace asio = boost::asio;

std::string save_failed_text(std::string_view error) { return fmt::format("設定の保存に失敗: {}", error); }

std::expected<void, std::string> save_config_file(app_core::AppState& state, const engine::AppConfig& config) {
  auto saved = app_core::state::save_app_config(*state.config_path, config);
  if (saved) return {};
  log::error(app_core::ops::LOG_TARGET, "{}", save_failed_text(saved.error().message));
  return std::unexpected(saved.error().message);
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
  // The kept value is the one saved; the engine takes a copy of its own.
  auto step = [copy = *config](engine::Engine& e) mutable { return e.apply_config(std::move(copy)); };
  auto applied = co_await app_core::ops::with_engine(inv.app().runtime(), *state, std::move(step));
  if (!applied) {
    answer_engine_failure(inv, applied.error());
    co_return;
  }
  if (!*applied) {
    inv.reply().fail_json(app_core::state::issues_to_json(app_core::state::config_errors_to_json(applied->error())));
    co_return;
  }
  auto saved = save_config_file(*state, *config);
  // The engine runs the new configuration whether or not it could be stored.
  state->notify(app_core::AppEvent{app_core::state::ConfigChanged{}});
  if (!saved) {
    inv.reply().fail_json(app_core::state::issues_to_json(app_core::state::save_error_to_json(saved.error())));
    co_return;
  }
  inv.reply().ok_json("null");
}

#pragma GCC diagnostic pop

void register_apply_commands(shell::CommandTable& table) { table.add_async("apply_config", apply_config); }

}  // namespace zyr::app::commands
