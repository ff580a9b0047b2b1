/*
 * Serves the update commands that read or change settings synchronously and registers both groups
 * of update commands in the shell's command table. update_settings and set_update_beta read the
 * settings path from the UpdateStore state; the configured flag and the running version come from
 * the application configuration.
 */
#include "app/update/commands.hpp"

#include "app/update/check.hpp"
#include "app/update/install.hpp"
#include "app/update/settings.hpp"
#include "app/update/store.hpp"
#include "platform/updater/version.hpp"

namespace zyr::app::update {

void update_settings(shell::Invocation& inv) {
  auto store = inv.state<UpdateStore>("updateState");
  if (!store) {
    inv.reply().fail_text(store.error());
    return;
  }
  // The settings are read from disk on each call, so a value written by set_update_beta shows up
  // at once.
  const bool beta = read_update_settings((*store)->settings_path).beta;
  const auto running = updater::parse_version(inv.app().config().version);
  // A running version that fails to parse counts as not a pre-release.
  const bool prerelease = running && running->prerelease();
  const bool configured = updates_possible(inv.app().config().plugins);
  std::string out = R"({"beta":)";
  out += beta ? "true" : "false";
  out += R"(,"current_prerelease":)";
  out += prerelease ? "true" : "false";
  out += R"(,"configured":)";
  out += configured ? "true}" : "false}";
  inv.reply().ok_json(out);
}

void set_update_beta(shell::Invocation& inv) {
  auto store = inv.state<UpdateStore>("updateState");
  if (!store) {
    inv.reply().fail_text(store.error());
    return;
  }
  auto beta = inv.decode("beta", json::read_bool);
  if (!beta) {
    inv.reply().fail_text(beta.error());
    return;
  }
  if (auto written = write_update_settings((*store)->settings_path, *beta); !written) {
    // A failed write is answered with the save-failure text wrapping the file error's text; a
    // failed decode of beta writes nothing.
    inv.reply().fail_text(save_failure_text(file_error_text(written.error())));
    return;
  }
  inv.reply().ok_json("null");
}

void updater_configured(shell::Invocation& inv) {
  inv.reply().ok_json(updates_possible(inv.app().config().plugins) ? "true" : "false");
}

void register_update_commands(shell::CommandTable& table) {
  // Registered with add_async, so the check and the install run as tasks instead of inline
  // handlers.
  table.add_async("update_check", update_check);
  table.add_async("update_install", update_install);
}

void register_update_settings_commands(shell::CommandTable& table) {
  table.add_sync("update_settings", update_settings);
  table.add_sync("set_update_beta", set_update_beta);
  table.add_sync("updater_configured", updater_configured);
}

}  // namespace zyr::app::update
