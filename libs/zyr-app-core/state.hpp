#pragma once
// The one shared application state (engine, presets, notification bus, voice component, paths)
// that the desktop commands and the web console hold, with config.json and the user preset store.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json/fwd.hpp"
#include "platform/runtime/broadcast.hpp"
#include "platform/runtime/budget.hpp"
#include "zyr-app-core/voice/voice.hpp"
#include "zyr-engine/config.hpp"
#include "zyr-engine/config/records.hpp"
#include "zyr-engine/engine.hpp"
#include "zyr-engine/events.hpp"
#include "zyr-engine/preset/preset.hpp"
#include "zyr-engine/preset/validate.hpp"
#include "zyr-engine/voice_tuning/voice_tuning.hpp"

namespace zyr::runtime {
class Runtime;
}

namespace zyr::app_core {

namespace tuning {
// The tuning-preview sessions; defined by the preview unit, which creates them on first use.
struct PreviewSessions;
}  // namespace tuning

namespace state {

inline constexpr std::string_view LOG_TARGET = "zyr_app_core::state";

// The application identifier: names the per-user folders.
inline constexpr std::string_view APP_IDENTIFIER = "jp.meridane.receiver";

// The voice component distributor built into the application, and its one download host.
inline constexpr std::string_view DISTRIBUTOR_BASE_URL = "https://components.meridane.jp";
inline constexpr std::string_view DISTRIBUTOR_DOWNLOAD_HOST = "downloads.meridane.jp";

inline constexpr std::size_t NOTIFICATION_CAPACITY = 64;

// Bytes that the front ends' whole-file reads may hold at once, over every window, browser and
// call: four of the largest pages of JSON Lines.
inline constexpr std::uint64_t READ_BUDGET_BYTES = std::uint64_t(64) << 20;

// ---- per-user data folder ---------------------------------------------------------------------

// $XDG_DATA_HOME/<identifier> when XDG_DATA_HOME is set to an absolute path, else
// $HOME/.local/share/<identifier> (HOME empty or unset: relative ".local/share/<identifier>").
std::filesystem::path user_data_dir(std::string_view identifier = APP_IDENTIFIER);

// Creates `dir` and its missing ancestors, each new folder readable by its owner only (0700).
// An existing folder is left as it is.
std::error_code create_private_dirs(const std::filesystem::path& dir);

// ---- notifications ----------------------------------------------------------------------------

struct ConfigChanged {
  bool operator==(const ConfigChanged&) const = default;
};
struct PresetsChanged {
  bool operator==(const PresetsChanged&) const = default;
};
struct VoiceComponentChanged {
  voice::VoiceComponentStatus status;
  bool operator==(const VoiceComponentChanged&) const = default;
};

// What tells every window and browser to reload what it shows.
struct AppEvent {
  std::variant<ConfigChanged, PresetsChanged, VoiceComponentChanged> value;
  // "config_changed", "presets_changed" or "voice_component_changed".
  std::string_view kind() const;
  bool operator==(const AppEvent&) const = default;
};

using NotificationSender = runtime::BroadcastSender<AppEvent>;
using NotificationReceiver = runtime::BroadcastReceiver<AppEvent>;

// ---- the engine behind its lock -------------------------------------------------------------

// The decode engine and the sending end of its event bus, under one mutex.
class SharedEngine {
 public:
  SharedEngine(std::unique_ptr<engine::Engine> engine, engine::EventSender bus);
  // Releases the engine (its radios, sink and sampler stop), then the bus closes.
  ~SharedEngine();
  SharedEngine(const SharedEngine&) = delete;
  SharedEngine& operator=(const SharedEngine&) = delete;

  class Guard {
   public:
    engine::Engine& operator*() const { return *owner_->engine_; }
    engine::Engine* operator->() const { return owner_->engine_.get(); }
    engine::Engine& engine() const { return *owner_->engine_; }
    // A new receiver of the engine event bus, starting with the next event sent.
    engine::EventReceiver subscribe() const { return owner_->bus_->subscribe(); }
    // The engine's voice-decoder slot.
    engine::VoiceDecoderSlot& voice_decoder_slot() const { return *owner_->engine_->shares().voice_decoder; }

   private:
    friend class SharedEngine;
    explicit Guard(SharedEngine& owner) : owner_(&owner), lock_(owner.mutex_) {}
    SharedEngine* owner_;
    std::unique_lock<std::mutex> lock_;
  };

  // Blocks until the engine lock is free.
  Guard lock() { return Guard(*this); }

 private:
  std::mutex mutex_;
  std::unique_ptr<engine::Engine> engine_;
  std::optional<engine::EventSender> bus_;
};

// ---- presets ------------------------------------------------------------------------------------

// The loaded presets, or the text of the last failure to load them.
using PresetSlot = std::expected<engine::PresetList, std::string>;

struct PresetsCell {
  std::mutex mutex;
  PresetSlot slot;
};

// The success of saving or importing: the id written and the list after the change.
struct SavedPreset {
  std::string id;
  std::vector<engine::Preset> presets;
  std::vector<engine::SkippedFile> skipped;
  bool operator==(const SavedPreset&) const = default;
};

struct ImportExists {
  std::string id;
  bool operator==(const ImportExists&) const = default;
};
struct ImportInvalid {
  std::string message;
  bool operator==(const ImportInvalid&) const = default;
};
// Why an import was refused; "code" "exists" or "invalid" for the front ends.
struct ImportRefusal {
  std::variant<ImportExists, ImportInvalid> value;
  std::string_view code() const;
  bool operator==(const ImportRefusal&) const = default;
};

struct ExportedPreset {
  std::string file_name;  // "{id}.toml"
  std::string text;
  bool operator==(const ExportedPreset&) const = default;
};

// A new user preset id from a label: "user-" and the label's ASCII letters (lower-cased) and
// digits, "user-preset" when none; "-2", "-3", ... appended until it is not among `taken`.
std::string next_user_preset_id(std::string_view label, const std::vector<std::string>& taken);

// The preset id an imported file name gives (last path component, extension dropped, only
// a-z 0-9 - _ kept; "user-preset" when nothing is left; "user-" before a standard id).
std::string import_preset_id(std::string_view file_name, const std::vector<engine::Preset>& presets);

// ---- config.json -----------------------------------------------------------------------------

// Most bytes config.json may hold; a longer file is set aside as corrupt.
inline constexpr std::uint64_t CONFIG_FILE_LIMIT = std::uint64_t(16) << 20;

// Reads the configuration: defaults when the file cannot be read (with a warning when it is
// not a regular file, so that a pipe or a device cannot stall the start), a corrupt or
// oversized file set aside as "config.json.bak" (with a warning), old ppm signs migrated,
// radio preset references repaired against `presets` when it holds a list. Never fails;
// writes nothing else.
engine::AppConfig load_app_config(const std::filesystem::path& path, const PresetSlot& presets);

// The file text of `config`: sorted keys, two-space indentation, "ppm_sign", no final newline.
std::expected<std::string, std::string> config_file_text(const engine::AppConfig& config);

// Creates the folder and replaces `path` through `write_atomic` (a temporary file of its own,
// flushed, renamed over it), so saves of two processes cannot mix. The first failure.
std::expected<void, engine::IoError> save_app_config(const std::filesystem::path& path,
                                                      const engine::AppConfig& config);

// ---- the writers of config.json -------------------------------------------------------------

// What one ordered save did.
enum class SaveOutcome {
  written,    // the file now holds the configuration
  skipped,    // a save with a later ticket was written already, and it holds this one's changes
  unchanged,  // there was nothing to write
};

// A save decided by an engine step or a store: its place in the order and the whole
// configuration config.json is to hold from then on; none when there is nothing to write.
struct PendingSave {
  std::uint64_t ticket = 0;
  std::optional<engine::AppConfig> config;
};

// Orders every writer of config.json (web console, desktop commands, patches). Each change
// takes a ticket at the moment it is decided (an apply or a patch under the engine lock, in the
// order the engine took them) together with the whole configuration the file is to hold from
// then on, built on the one of the ticket before. So the newest ticket always carries every
// earlier change, and a save whose ticket is older than the last one written is skipped without
// losing anything. While the last configuration decided is the engine's, a patch saves the
// engine's configuration; after a store that the engine does not run (save_config_cmd), a patch
// goes into the stored configuration instead, so the stored edits stay. Lock order: the engine
// lock before the order mutex; the write mutex is never taken under either.
class ConfigSaves {
 public:
  using Ticket = std::uint64_t;

  // Under the engine lock, right after the engine accepted `config`.
  PendingSave applied(const engine::AppConfig& config);
  // Under the engine lock, right after Engine::apply_patch: `engine_config` is the engine's
  // configuration now, `held` whether the engine holds radio `id`. Nothing to write before the
  // first apply or store since start: the engine then holds no radio, and its configuration would
  // wipe the stored ones.
  PendingSave patched(const engine::AppConfig& engine_config, std::string_view id, const engine::RadioPatch& patch,
                      bool held);
  // Writes the pending configuration with save_app_config, unless a later ticket was written. A
  // failed write leaves the order as it was.
  std::expected<SaveOutcome, engine::IoError> save(const PendingSave& pending, const std::filesystem::path& path);
  // A configuration stored without the engine: ordered after every change decided before it,
  // then written.
  std::expected<SaveOutcome, engine::IoError> store(const std::filesystem::path& path,
                                                    const engine::AppConfig& config);

  // Tests: called with each save's ticket before it waits for the file.
  void set_save_hook(std::function<void(Ticket)> hook);

 private:
  std::mutex order_mutex_;
  Ticket next_ = 1;                                // under order_mutex_
  std::optional<engine::AppConfig> intended_;      // under order_mutex_; none before the first apply or store
  bool follows_engine_ = false;                    // under order_mutex_: intended_ is the engine's
  std::function<void(Ticket)> save_hook_;          // under order_mutex_

  std::mutex write_mutex_;
  Ticket last_written_ = 0;  // under write_mutex_
};

// ---- configuration issues as they leave the back end -------------------------------------------

struct ConfigIssue {
  std::string message;
  // "code" and the kind's fields, sorted by key (the value type keeps its members so).
  json::Value detail;
};

// One issue per error, in order.
std::vector<ConfigIssue> config_errors_to_json(const engine::ConfigErrors& errors);
// The single "save" issue of a failed save_app_config.
std::vector<ConfigIssue> save_error_to_json(const engine::IoError& error);
std::vector<ConfigIssue> save_error_to_json(std::string_view error_text);

// One issue as the front ends receive it: the detail's members in key order, then "message".
void write_json(json::Writer& writer, const ConfigIssue& issue);
// The list as a JSON array, compact.
std::string issues_to_json(const std::vector<ConfigIssue>& issues);

// ---- the state -------------------------------------------------------------------------------------

// The voice decoder component service's state.
struct VoiceComponentState {
  mutable std::shared_mutex status_mutex;
  voice::VoiceComponentStatus status;  // checking at start
  std::mutex component_urls_mutex;
  std::optional<voice::ComponentUrls> component_urls;
  mutable std::mutex distributor_mutex;
  std::shared_ptr<voice::ComponentDistributor> distributor;  // none when it could not be set up
  voice::VoiceFetchPermit fetch_gate;
  mutable std::mutex verification_mutex;
  std::optional<voice::VoiceVerification> verification;  // none until the set-up hook stores it
};

struct PreviewsCell {
  std::mutex mutex;
  std::shared_ptr<tuning::PreviewSessions> sessions;  // none until the first preview
};

struct AppStateOptions {
  std::filesystem::path data_dir;
  std::filesystem::path standard_presets_dir;
  // Members left empty get the real ones: device inputs, decode loop, raw I/Q capture.
  engine::EngineHooks hooks;
  // The runtime the voice component distributor runs its downloads on; none: no distributor
  // (logged as a warning like any other set-up failure).
  runtime::Runtime* runtime = nullptr;
  std::string distributor_base_url = std::string(DISTRIBUTOR_BASE_URL);
  std::vector<std::string> distributor_hosts{std::string(DISTRIBUTOR_DOWNLOAD_HOST)};
  // The engine's clock; none: the system clock.
  std::shared_ptr<const time::Clock> clock;
  // Starts the "cpu-usage" sampler thread (tests may leave it off).
  bool stats_sampler = true;
  // The size of read_budget.
  std::uint64_t read_budget_bytes = READ_BUDGET_BYTES;
};

class AppState final : public voice::VoiceFetchState {
  struct Token {
    explicit Token() = default;
  };

 public:
  struct Parts;  // what create() builds before the fields are set

  // Builds the one state; never fails (preset and distributor failures are logged).
  static std::shared_ptr<AppState> create(AppStateOptions options);
  AppState(Token, AppStateOptions& options, Parts&& parts);
  ~AppState() override;

  // Fields in release order; set once here, only what their locks guard changes later.
  std::shared_ptr<SharedEngine> engine;
  const std::shared_ptr<const std::filesystem::path> config_path;
  const std::filesystem::path data_dir_path;
  const std::filesystem::path standard_presets_dir;
  const std::filesystem::path user_presets_dir;
  PresetsCell presets;
  // Every write of config_path goes through it.
  ConfigSaves config_saves;
  NotificationSender events;
  VoiceComponentState voice;
  std::shared_ptr<engine::voice_tuning::VoiceTuning> voice_tuning;
  PreviewsCell previews;
  // What the whole-file reads of the desktop commands and the remote calls hold at once: each
  // takes its share before it reads and keeps it until its answer is out (zyr-app-core/reads.hpp).
  const std::shared_ptr<runtime::Budget> read_budget;

  // Rescans both preset folders into `slot` (whose lock the caller holds); on success hands
  // the engine a new shared copy and returns the caller's copy, else the failure text.
  PresetSlot reload_presets(PresetSlot& slot);

  // Stores `config` in config.json through config_saves, without the engine.
  std::expected<SaveOutcome, engine::IoError> save_config_file(const engine::AppConfig& config);

  // Puts the notification on the bus; dropped when nobody listens. Never waits.
  void notify(AppEvent event);

  // Preset store. Each takes the presets lock for its whole run.
  std::expected<SavedPreset, std::vector<engine::PresetIssue>> save_preset(std::optional<std::string> id,
                                                                            const engine::PresetBody& body);
  std::expected<engine::PresetList, std::string> delete_preset(std::string_view id);
  std::expected<SavedPreset, ImportRefusal> import_preset(std::string_view file_name, std::string_view text,
                                                          bool overwrite);
  std::expected<std::vector<std::uint8_t>, std::string> preset_text(std::string_view id);
  std::expected<ExportedPreset, std::string> export_preset_text(std::string_view id);
  std::expected<void, std::string> check_preset(std::string_view id);

  // Stored by the set-up hook when the build has a release-signing key.
  void set_voice_verification(std::optional<voice::VoiceVerification> verification);

  // voice::VoiceFetchState
  voice::VoiceFetchPermit& voice_fetch_permit() override { return voice.fetch_gate; }
  std::optional<voice::VoiceVerification> voice_verification() const override;
  std::filesystem::path data_dir() const override { return data_dir_path; }
  std::shared_ptr<voice::ComponentDistributor> voice_distributor() const override;
  voice::VoiceComponentStatus voice_component_status() const override;
  // Stores the status and sends voice_component_changed, every time.
  void set_voice_component_status(voice::VoiceComponentStatus status) override;
  bool has_voice_decoder() const override;
  void set_voice_decoder(std::shared_ptr<engine::VoiceDecoderFactory> factory) override;

 private:
  std::expected<std::vector<std::uint8_t>, std::string> preset_text_locked(const PresetSlot& slot,
                                                                          std::string_view id) const;
};

}  // namespace state

using state::AppEvent;
using state::AppState;

}  // namespace zyr::app_core
