/*
 * Carries out the back-end requests shared by both front ends, mostly as short holds of one lock
 * around a read or a hand-off: the engine lock for subscriptions and radio states, and the presets
 * mutex for the preset slot and for configuration reads. save_config checks against a copy of the
 * presets taken under that mutex, then writes and announces outside it. apply_step and patch_step
 * are handed the engine by their caller and let config_saves decide what to save from the engine's
 * resulting configuration.
 */
#include "zyr-app-core/ops.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "zyr-engine/validate.hpp"

namespace zyr::app_core::ops {

namespace fs = std::filesystem;

ClientEvents subscribe(AppState& state) {
  // The guard lives until the return, so both receivers are created within one engine hold.
  auto guard = state.engine->lock();
  engine::EventReceiver engine_events = guard.subscribe();
  state::NotificationReceiver notifications = state.events.subscribe();
  return ClientEvents(std::move(engine_events), std::move(notifications));
}

engine::AppConfig config_snapshot(AppState& state) {
  // Held for the whole read, so a preset rescan cannot change the list the repair checks against.
  std::lock_guard lock(state.presets.mutex);
  return state::load_app_config(*state.config_path, state.presets.slot);
}

state::PresetSlot get_presets(AppState& state) {
  std::lock_guard lock(state.presets.mutex);
  return state.presets.slot;
}

std::expected<void, std::vector<state::ConfigIssue>> save_config(AppState& state, engine::AppConfig config) {
  // Stays empty when the slot holds no list, so validation then runs against no presets.
  std::vector<engine::Preset> presets;
  {
    std::lock_guard lock(state.presets.mutex);
    // Only the copy is taken under the mutex; validating and writing happen after it is released.
    if (state.presets.slot) presets = state.presets.slot->presets;
  }
  if (auto issues = engine::validate_config(config, presets); !issues.empty()) {
    return std::unexpected(state::config_errors_to_json(issues));
  }
  // Reached only when validation found no issues, so an invalid configuration is never written.
  if (auto saved = state.save_config_file(config); !saved) {
    return std::unexpected(state::save_error_to_json(saved.error()));
  }
  // Announced only after a successful write, so listeners never hear of a save that failed.
  state.notify(AppEvent{state::ConfigChanged{}});
  return {};
}

std::expected<state::PendingSave, engine::ConfigErrors> apply_step(AppState& state, engine::Engine& engine,
                                                                    engine::AppConfig config) {
  auto accepted = engine.apply_config(std::move(config));
  if (!accepted) return std::unexpected(std::move(accepted.error()));
  // Reads engine.config() rather than the argument, which was moved into apply_config; what is
  // saved is what the engine now holds.
  return state.config_saves.applied(engine.config());
}

state::PendingSave patch_step(AppState& state, engine::Engine& engine, std::string_view id,
                              const engine::RadioPatch& patch) {
  // Read before apply_patch so that it reflects the engine as it was before this change.
  const bool held = engine.entry(id) != nullptr;
  engine.apply_patch(id, patch);
  return state.config_saves.patched(engine.config(), id, patch, held);
}

std::vector<engine::RadioStateItem> states(state::SharedEngine& engine) {
  auto guard = engine.lock();
  return guard->radio_states();
}

bool probe_output_dir(std::string_view dir) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // A clock before the epoch gives a negative count, clamped to 0; with pid 4242 that names
  // ".zyr-check-4242-0".
  const std::uint64_t stamp = ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
  const fs::path probe = fs::path(dir) / fmt::format(".zyr-check-{}-{}", static_cast<long long>(::getpid()), stamp);

  std::error_code ec;
  // create_directory reports an existing folder as "not created" without an error: that is a
  // failure here too, since the folder found is not ours to remove.
  if (!fs::create_directory(probe, ec) || ec) return false;
  // Creation alone decides the result; a failed removal is only logged.
  fs::remove(probe, ec);
  if (ec) log::warn(LOG_TARGET, "確認用のフォルダを消せません（{}）: {}", probe.string(), ec.message());
  return true;
}

// The error is ignored, so every failure reads the same.
std::string unreadable_file_error(const std::error_code&) { return std::string(UNREADABLE_FILE); }

SoapyStatus soapy_status() { return sdr::soapy::soapy_load_status(sdr::soapy::load_soapy_library()); }

}  // namespace zyr::app_core::ops
