#pragma once
// The desktop program from its entry to its end: the processor check, the application
// configuration and context, logging, the shell with its hooks, the set-up hook that builds
// the shared state and the audio output, the notification forwarder, and the end of the process.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/audio/audio.hpp"
#include "platform/json/fwd.hpp"
#include "platform/shell/shell.hpp"
#include "zyr-app-core/state.hpp"
#include "zyr-engine/cpu_usage.hpp"

namespace zyr::web {
class UiAssets;
}

namespace zyr::app {

inline constexpr std::string_view LOG_TARGET = "zyr_app";
inline constexpr std::string_view BUILD_FLAVOUR = "、AVX2 向けの版";
inline constexpr std::string_view NO_KEY_LOG = "updater の公開鍵が設定に無いので、追加ファイルを読まない";
inline constexpr std::string_view NO_KEY_REASON = "このビルドには署名を確かめる鍵が無いので、追加ファイルを使えません";
inline constexpr std::string_view LOST_NOTIFICATIONS = "通知を {} 件取りこぼした（画面の表示が古いままになることがある）";

// ---- the application configuration ------------------------------------------------------------

// What the build fixes: product, version, identifier, plug-in settings, the window at start.
struct AppConfiguration {
  std::string product_name;
  std::string version;     // major.minor.patch[-pre][+build]
  std::string identifier;  // names the per-user folders
  json::Value plugins;     // {"updater": {"endpoints": [...], "pubkey": "..."}}
  shell::WindowConfig main_window;
};

// Reads a configuration text (the form the build writes); the failure's text.
std::expected<AppConfiguration, std::string> parse_configuration(std::string_view text);
// The configuration built into this executable.
std::string_view built_in_configuration_text();

// The release-signing key: "pubkey" of the "updater" object, when that is a non-empty text.
std::optional<std::string> updater_public_key(const json::Value& plugins);

// The configuration and the front-end files, built once at start.
struct AppContext {
  AppConfiguration configuration;
  std::shared_ptr<const shell::AssetTable> assets;
};
std::expected<AppContext, std::string> build_context();

// The content type the windows get for a file, by its extension: the web console's types.
std::string_view asset_content_type(std::string_view path);
// The table of the program's scheme over the front end's files (the placeholder page when
// the table is empty).
std::shared_ptr<const shell::AssetTable> window_assets(const zyr::web::UiAssets& files);

// ---- the processor check ----------------------------------------------------------------------

// "この CPU では、AVX2 向けの版は動きません（足りない拡張命令: {}）。AVX2 の無い CPU 向けの版を入れ直してください。"
std::string processor_message(std::string_view missing);

// What the processor check reads and shows; members left empty get the real ones.
struct ProcessorCheck {
  // The processor's CPUID words (engine::read_cpuid_words).
  std::function<engine::CpuIdWords()> words;
  // The modal error box, titled; false when none could be shown (shell::show_error_box).
  std::function<bool(const std::string& title, const std::string& text)> error_box;
};

// When an extension is missing: the message in the error box (or on standard error when no box
// can be shown), then the end of the process with exit code 1. Otherwise returns at once.
void check_processor(const ProcessorCheck& check);

// ---- folders ----------------------------------------------------------------------------------

// The per-user data folder: $XDG_DATA_HOME/<identifier> (an absolute XDG_DATA_HOME), else
// ~/.local/share/<identifier>; an error when no home folder is known.
std::expected<std::filesystem::path, std::string> data_folder(std::string_view identifier);
// The log folder: $XDG_STATE_HOME/<identifier>/logs, else ~/.local/state/<identifier>/logs.
std::expected<std::filesystem::path, std::string> log_folder(std::string_view identifier);
// The folder of the executable.
std::expected<std::filesystem::path, std::string> resource_folder();
// The current user's home folder: $HOME when it is absolute, else the user database's entry;
// none when neither gives one.
std::optional<std::filesystem::path> home_folder();
// The operating system, as "Debian GNU/Linux 12 (bookworm) Linux 6.1.0-18-amd64": the
// PRETTY_NAME of /etc/os-release, then the kernel's name and release.
std::string os_description();
// The same from another os-release file (tests).
std::string os_description_from(const std::filesystem::path& os_release);
// The value of an os-release line's right-hand side: quotes removed, backslash escapes undone.
std::string os_release_value(std::string_view raw);

// ---- the window-event hook -----------------------------------------------------------------

// When "main" is destroyed, "settings" is asked to close.
void on_window_event(const shell::WindowHandle& window, const shell::WindowEvent& event);

// ---- the set-up hook ----------------------------------------------------------------------------

struct SetupEnv {
  AppConfiguration configuration;
  std::function<std::expected<std::filesystem::path, std::string>()> data_dir;
  std::function<std::expected<std::filesystem::path, std::string>()> resource_dir;
  std::function<std::string()> os = os_description;
  // The audio host of the "audio-out" thread.
  std::shared_ptr<platform::audio::AudioBackend> audio;
  // Starts the "cpu-usage" sampler (tests may leave it off).
  bool stats_sampler = true;
  // Brings the log to the disk; part of the clean-up before an installer takes the process.
  std::function<void()> flush_log;
};

// Logs the start line, resolves the folders, hands the managed state to the shell (update
// state, updater, web console, AppState, event subscription, audio output handle, in this order),
// starts the launch-time load of the voice component, the "audio-out" thread, the notification
// forwarder and the web console's start at launch. Fails only when a folder cannot be resolved.
std::expected<void, std::string> setup_app(const shell::AppHandle& app, const SetupEnv& env);

// Verifies and compiles the installed voice component of `version` (blocking), installs it as
// the engine's voice decoder, stores the verification settings and sets the status.
void load_voice_component_at_launch(const std::string& version, const std::string& public_key,
                                    const std::shared_ptr<app_core::AppState>& state);

// ---- the notification forwarder --------------------------------------------------------------

// Opens its receiver now and forwards every later notification to every window, as the
// window events "config_changed", "presets_changed" and "voice_component_changed".
void spawn_notification_forwarder(const shell::AppHandle& app, app_core::AppState& state);
boost::asio::awaitable<void> forward_notifications(shell::AppHandle app, app_core::state::NotificationReceiver receiver);

// ---- the process ------------------------------------------------------------------------------

// At the end of the process: every radio and the TCP sink stop, waited for at most `limit`
// (a stuck device read must not keep a process without windows alive). False when the limit
// passed; what was still receiving is then logged, and the stop goes on while the process ends.
bool stop_radios_at_exit(const std::shared_ptr<app_core::AppState>& state, std::chrono::milliseconds limit);

// The executable's entry: runs the program and ends the process (never returns).
[[noreturn]] void run();
// The same with the processor check's inputs given (tests).
[[noreturn]] void run(const ProcessorCheck& check);

}  // namespace zyr::app
