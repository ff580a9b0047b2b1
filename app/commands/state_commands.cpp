#include "app/commands/state_commands.hpp"

#include "app/commands/dispatch.hpp"
#include "zyr-app-core/config_args/reply.hpp"
#include "zyr-app-core/ops.hpp"
#include "zyr-app-core/shapes/reply.hpp"
#include "zyr-engine/config/records.hpp"

namespace zyr::app::commands {

namespace {

using app_core::AppState;

// The first use loads the library (inside this call); later calls report that outcome.
void soapy_status(shell::Invocation& inv) {
  reply_shape(inv, app_core::shapes::write_soapy_status(app_core::ops::soapy_status()));
}

// Checks and stores the configuration without touching the running radios.
void save_config_cmd(shell::Invocation& inv) {
  auto state = managed<AppState>(inv, "state");
  if (!state) return fail_text(inv, state.error());
  auto config = arg(inv, "config", read_record<engine::AppConfig>);
  if (!config) return fail_text(inv, config.error());
  reply_shape(inv, app_core::config_args::reply_config_result(app_core::ops::save_config(**state, std::move(*config))));
}

// File storage needs no permission on this platform.
void storage_access(shell::Invocation& inv) { reply_json(inv, R"({"needed":false,"granted":true})"); }

void app_version(shell::Invocation& inv) { reply_string(inv, inv.app().config().version); }

}  // namespace

void register_state_commands(shell::CommandTable& table) {
  table.add_sync("soapy_status", soapy_status);
  table.add_sync("save_config_cmd", save_config_cmd);
  table.add_sync("storage_access", storage_access);
  table.add_sync("app_version", app_version);
}

}  // namespace zyr::app::commands
