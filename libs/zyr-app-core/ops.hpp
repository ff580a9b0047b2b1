#pragma once
// The back-end side of the requests both front ends offer: the event subscription, reading and
// saving the configuration, the presets, the radios' states, the output-folder probe, SoapySDR.

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "zyr-app-core/events.hpp"
#include "zyr-app-core/state.hpp"
#include "zyr-engine/config/records.hpp"
#include "zyr-engine/engine.hpp"
#include "zyr-sdr/soapy/ffi.hpp"

namespace zyr::app_core::ops {

inline constexpr std::string_view LOG_TARGET = "zyr_app_core::ops";
inline constexpr std::string_view UNREADABLE_FILE = "ファイルを読めません";

// The SoapySDR library's availability: "not_found", "loaded" (with its version texts and
// path) or "error" (with the loader's message).
using SoapyStatus = sdr::soapy::SoapyLoadStatus;

// A new subscription to both buses, made under the engine lock: it sees only what is sent
// from now on.
ClientEvents subscribe(AppState& state);

// The configuration as `config.json` holds it now, read afresh under the presets lock.
engine::AppConfig config_snapshot(AppState& state);

// A copy of the presets slot: the list, or the text of the last failure to load it.
state::PresetSlot get_presets(AppState& state);

// Checks `config` against the presets, saves it and announces config_changed. The issues
// otherwise (one of kind save when writing failed); then nothing is written or announced.
// The running radios are not touched.
std::expected<void, std::vector<state::ConfigIssue>> save_config(AppState& state, engine::AppConfig config);

// The engine steps of apply_config and apply_patch, run under the engine lock: the engine takes
// the change and config_saves decides, in the same hold, what config.json is to hold after it.
// The engine's issues when it refuses the configuration (then nothing is to be saved).
std::expected<state::PendingSave, engine::ConfigErrors> apply_step(AppState& state, engine::Engine& engine,
                                                                    engine::AppConfig config);
state::PendingSave patch_step(AppState& state, engine::Engine& engine, std::string_view id,
                              const engine::RadioPatch& patch);

// One entry per radio the engine holds, ordered by id as bytes.
std::vector<engine::RadioStateItem> states(state::SharedEngine& engine);

// True when a probe folder ".zyr-check-{pid}-{nanoseconds}" could be created inside `dir`
// (whether or not it could be removed again; a failed removal is logged).
bool probe_output_dir(std::string_view dir);

// "ファイルを読めません"; the error itself is not shown.
std::string unreadable_file_error(const std::error_code& error);

// The outcome of the one process-wide load of the library, loading it on the first call.
SoapyStatus soapy_status();

}  // namespace zyr::app_core::ops
