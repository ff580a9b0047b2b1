#pragma once
// The update commands of the desktop window: the settings and channel choice, whether the
// build can update at all, the check and the install.

#include "platform/shell/commands.hpp"

namespace zyr::app::update {

// {beta, current_prerelease, configured}.
void update_settings(shell::Invocation& invocation);
// {beta}: stores the channel choice; null, or "更新の設定を保存できません: {}".
void set_update_beta(shell::Invocation& invocation);
// Whether the build names an update endpoint.
void updater_configured(shell::Invocation& invocation);

// update_check and update_install (tasks on the runtime).
void register_update_commands(shell::CommandTable& table);
// update_settings, set_update_beta and updater_configured (on the main thread).
void register_update_settings_commands(shell::CommandTable& table);

}  // namespace zyr::app::update
