/*
 * Starts and ends the desktop program. run checks the processor, builds the configuration and
 * window assets on a large-stack thread, opens the file log, creates the GTK backend and the
 * shell, and hands setup_app to the shell's run; setup_app creates the update store, updater,
 * shared state, web console, audio output and the task that forwards state notifications to the
 * windows. The configuration, folder and system-description helpers also serve the diagnostic
 * report. When the shell's loop returns, run stops the radios and the runtime within time limits,
 * flushes the log, may relaunch, and ends with _Exit so no static destructor runs.
 */
#include "app/startup.hpp"

#include <glib-unix.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/commands/subscribe.hpp"
#include "app/commands/table.hpp"
#include "app/commands/windows.hpp"
#include "app/update/store.hpp"
#include "app/web/console.hpp"
#include "platform/json/parse.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/file/file.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/heap.hpp"
#include "platform/runtime/thread.hpp"
#include "platform/shell/gtk.hpp"
#include "platform/shell/process.hpp"
#include "platform/updater/updater.hpp"
#include "zyr-app-core/events.hpp"
#include "zyr-audio-out/output_thread.hpp"
#include "zyr-audio-out/select.hpp"
#include "zyr-engine/cpu_usage.hpp"
#include "zyr-engine/voice/package.hpp"
#include "zyr-engine/voice/voice_component.hpp"
#include "zyr-web/ui.hpp"

namespace zyr::app {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using app_core::AppState;
using app_core::voice::VoiceComponentStatus;

// The built-in configuration as JSON text, read through built_in_configuration_text by both the
// start and the report.
extern const std::string_view kBuiltInConfiguration;

// ---- configuration ----------------------------------------------------------------------------

std::string_view built_in_configuration_text() { return kBuiltInConfiguration; }

// Required: string product_name and version, a non-empty string identifier, and a windows array
// whose first element is an object with string label, title and page. Missing or non-integer sizes
// become 0 rather than an error, and a missing or non-object plugins becomes an empty object.
std::expected<AppConfiguration, std::string> parse_configuration(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error().message());
  const json::Value& v = *parsed;
  auto text_of = [&](const json::Value& o, const char* key) -> std::expected<std::string, std::string> {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::unexpected(fmt::format("設定に {} がない", key));
    return it->get<std::string>();
  };
  auto int_of = [&](const json::Value& o, const char* key) -> int {
    auto it = o.find(key);
    return it != o.end() && it->is_number_integer() ? it->get<int>() : 0;
  };
  if (!v.is_object()) return std::unexpected(std::string("設定がオブジェクトではない"));
  AppConfiguration c;
  auto product = text_of(v, "product_name");
  auto version = text_of(v, "version");
  auto identifier = text_of(v, "identifier");
  if (!product) return std::unexpected(product.error());
  if (!version) return std::unexpected(version.error());
  // An empty identifier is refused because the data and log folders are named by it.
  if (!identifier || identifier->empty()) return std::unexpected(std::string("設定に identifier がない"));
  c.product_name = *product;
  c.version = *version;
  c.identifier = *identifier;
  auto plugins = v.find("plugins");
  c.plugins = plugins != v.end() && plugins->is_object() ? *plugins : json::Value::object();
  auto windows = v.find("windows");
  // Only the first window is read, as the main window; later entries are ignored.
  if (windows == v.end() || !windows->is_array() || windows->empty() || !(*windows)[0].is_object()) {
    return std::unexpected(std::string("設定にウィンドウがない"));
  }
  const json::Value& w = (*windows)[0];
  auto label = text_of(w, "label");
  auto title = text_of(w, "title");
  auto page = text_of(w, "page");
  if (!label || !title || !page) return std::unexpected(std::string("ウィンドウの設定が足りない"));
  c.main_window = shell::WindowConfig{*label, *title, *page, {int_of(w, "width"), int_of(w, "height")},
                                      {int_of(w, "min_width"), int_of(w, "min_height")}};
  return c;
}

// A missing, non-string or empty pubkey counts as no key: setup_app then skips loading the voice
// component and gives the updater an empty key.
std::optional<std::string> updater_public_key(const json::Value& plugins) {
  if (!plugins.is_object()) return std::nullopt;
  auto updater = plugins.find("updater");
  if (updater == plugins.end() || !updater->is_object()) return std::nullopt;
  auto key = updater->find("pubkey");
  if (key == updater->end() || !key->is_string() || key->get_ref<const std::string&>().empty()) return std::nullopt;
  return key->get<std::string>();
}

// Decided by the text after the last dot: "ui/app.min.js" gives "js" and so text/javascript; no
// dot or an unknown extension gives application/octet-stream.
std::string_view asset_content_type(std::string_view path) {
  const auto dot = path.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "js") return "text/javascript";
  if (ext == "css") return "text/css";
  return "application/octet-stream";
}

// The spans point into the embedded content without copying, so the table is valid only while that
// content lives.
std::shared_ptr<const shell::AssetTable> window_assets(const zyr::web::UiAssets& files) {
  std::vector<shell::Asset> rows;
  for (const auto& f : files.rows()) {
    rows.push_back(shell::Asset{
        f.path, std::span(reinterpret_cast<const std::uint8_t*>(f.content.data()), f.content.size()),
        std::string(asset_content_type(f.path))});
  }
  // An empty file set falls back to the shell's placeholder assets, so a window still has
  // something to show.
  if (rows.empty()) return shell::placeholder_assets();
  return std::make_shared<const shell::AssetTable>(std::move(rows));
}

std::expected<AppContext, std::string> build_context() {
  auto configuration = parse_configuration(built_in_configuration_text());
  if (!configuration) return std::unexpected(configuration.error());
  // The windows show the very bytes the web console serves (the table lives for the process).
  return AppContext{std::move(*configuration), window_assets(zyr::web::UiAssets::embedded())};
}

std::string processor_message(std::string_view missing) {
  return fmt::format("この CPU では、AVX2 向けの版は動きません（足りない拡張命令: {}）。AVX2 の無い CPU 向けの版を入れ直してください。",
                     missing);
}

void check_processor(const ProcessorCheck& check) {
  // An injected words function replaces the CPUID words read from this machine.
  const auto missing = engine::cpu_features(check.words ? check.words() : engine::read_cpuid_words());
  if (!missing) return;
  const std::string text = processor_message(*missing);
  const bool shown =
      check.error_box ? check.error_box("Meridane Receiver", text) : shell::show_error_box("Meridane Receiver", text);
  // When no dialog could be shown the message still reaches standard error before the exit with
  // code 1.
  if (!shown) std::fprintf(stderr, "%s\n", text.c_str());
  std::exit(1);
}

// ---- folders ----------------------------------------------------------------------------------

std::optional<fs::path> home_folder() {
  // Only an absolute HOME is taken; a relative or empty one falls through to the password entry,
  // which must be absolute too.
  if (const char* home = std::getenv("HOME"); home && *home == '/') return fs::path(home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir == '/') return fs::path(pw->pw_dir);
  return std::nullopt;
}

namespace {

std::expected<fs::path, std::string> xdg_folder(const char* variable, const char* fallback) {
  // The variable counts only when absolute; otherwise the fallback is joined to the home folder,
  // so HOME=/home/u with no XDG_DATA_HOME gives /home/u/.local/share.
  if (const char* v = std::getenv(variable); v && *v == '/') return fs::path(v);
  auto home = home_folder();
  if (!home) return std::unexpected(std::string("ホームフォルダが分からない"));
  return *home / fallback;
}

}  // namespace

std::expected<fs::path, std::string> data_folder(std::string_view identifier) {
  auto base = xdg_folder("XDG_DATA_HOME", ".local/share");
  if (!base) return std::unexpected(base.error());
  return *base / identifier;
}

// With XDG_STATE_HOME unset and HOME=/home/u, identifier x gives /home/u/.local/state/x/logs, the
// folder the file log and the report both use.
std::expected<fs::path, std::string> log_folder(std::string_view identifier) {
  auto base = xdg_folder("XDG_STATE_HOME", ".local/state");
  if (!base) return std::unexpected(base.error());
  return *base / identifier / "logs";
}

// Resources are looked for beside the running executable, found through the /proc/self/exe link,
// so this fails where /proc is not mounted.
std::expected<fs::path, std::string> resource_folder() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(fmt::format("実行ファイルの場所が分からない: {}", ec.message()));
  return exe.parent_path();
}

// Unquoted values come back as they are; a quoted one is read to its closing quote and anything
// after it is dropped. Inside single quotes a backslash stays as it is; inside double quotes it
// keeps the next character, so "A \"B\"" gives A "B".
std::string os_release_value(std::string_view raw) {
  if (raw.empty() || (raw.front() != '"' && raw.front() != '\'')) return std::string(raw);
  const char quote = raw.front();
  std::string out;
  for (std::size_t i = 1; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == quote) break;
    // Inside double quotes a backslash keeps the next character as it is ($, ", \, `).
    if (quote == '"' && c == '\\' && i + 1 < raw.size()) {
      out.push_back(raw[++i]);
      continue;
    }
    out.push_back(c);
  }
  return out;
}

// Each PRETTY_NAME line overwrites the last, so the final one counts; an unreadable file yields
// none. Pretty name P and kernel "Linux R" give "P Linux R"; with neither, the text is just
// "Linux".
std::string os_description_from(const fs::path& os_release) {
  std::string pretty;
  std::ifstream in(os_release);
  for (std::string line; std::getline(in, line);) {
    // rfind at position 0 is a prefix test; the 12 bytes skipped are the length of PRETTY_NAME=.
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    pretty = os_release_value(std::string_view(line).substr(12));
  }
  utsname u{};
  std::string kernel;
  if (::uname(&u) == 0) kernel = fmt::format("{} {}", u.sysname, u.release);
  if (pretty.empty()) return kernel.empty() ? std::string("Linux") : kernel;
  return kernel.empty() ? pretty : pretty + " " + kernel;
}

std::string os_description() { return os_description_from("/etc/os-release"); }

// ---- the window-event hook -------------------------------------------------------------------

void on_window_event(const shell::WindowHandle& window, const shell::WindowEvent& event) {
  // Only the main window's destruction matters: it asks the settings window to close too, so
  // settings never outlives the main window.
  if (window.label() != "main" || event.kind != shell::WindowEventKind::Destroyed) return;
  if (auto settings = commands::settings_window(window.app())) (void)settings->request_close();
}

// ---- the voice component at launch ------------------------------------------------------------

void load_voice_component_at_launch(const std::string& version, const std::string& public_key,
                                    const std::shared_ptr<AppState>& state) {
  constexpr std::string_view target = app_core::state::LOG_TARGET;
  const fs::path folder = engine::component_folder(state->data_dir(), version);
  // Verification and compilation form one step, so a failure in either gives one
  // VoiceComponentError.
  auto loaded = [&]() -> std::expected<std::shared_ptr<engine::VoiceComponent>, engine::VoiceComponentError> {
    auto bytes = engine::verify_component(folder, version, public_key);
    if (!bytes) return std::unexpected(bytes.error());
    return engine::VoiceComponent::compile(*bytes);
  }();
  VoiceComponentStatus status;
  if (loaded) {
    log::info(target, "追加ファイル {} を読み込んだ", version);
    // On success the compiled component becomes the decoder; on failure an installed decoder stays
    // in use, which the log line says.
    state->set_voice_decoder(std::make_shared<engine::ComponentFactory>(std::move(*loaded)));
    status = VoiceComponentStatus::Ready{version};
  } else {
    const engine::VoiceComponentError& error = loaded.error();
    const std::string_view next = state->has_voice_decoder() ? "今の部品を使い続ける" : "音声なしで動く";
    // A component not installed is logged as information and gives Missing; any other failure is a
    // warning and gives Failed with the error text.
    const bool absent = error.is<engine::VoiceComponentError::NotInstalled>();
    log::log(absent ? log::Level::Info : log::Level::Warn, target, "{}（{}）", error.text(), next);
    if (absent) {
      status = VoiceComponentStatus::Missing{};
    } else {
      status = VoiceComponentStatus::Failed{error.text()};
    }
  }
  // The version and key are recorded whatever the outcome, before the status is set.
  state->set_voice_verification(app_core::voice::VoiceVerification{version, public_key});
  state->set_voice_component_status(std::move(status));
}

// ---- the notification forwarder ---------------------------------------------------------------

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

asio::awaitable<void> forward_notifications(shell::AppHandle app, app_core::state::NotificationReceiver receiver) {
  // The receiver is drained without blocking and waited on only when empty, so a burst is
  // forwarded in one pass.
  for (;;) {
    auto next = receiver.try_recv();
    if (!next) {
      switch (next.error().kind) {
        case runtime::RecvError::Empty:
          co_await receiver.async_wait_ready(asio::use_awaitable);
          continue;
        // The receiver fell behind and notifications were dropped; the count is logged and
        // forwarding goes on with the next one.
        case runtime::RecvError::Lagged:
          log::warn(LOG_TARGET, LOST_NOTIFICATIONS, next.error().lagged);
          continue;
        default:
          co_return;  // the bus is gone with the shared state
      }
    }
    // Each notification is emitted with its kind as the event name and its desktop payload.
    app.emit(next->kind(), app_core::desktop_payload(*next));
  }
}

#pragma GCC diagnostic pop

void spawn_notification_forwarder(const shell::AppHandle& app, AppState& state) {
  auto receiver = state.events.subscribe();
  // The completion handler drops any exception, so a failing forwarder ends quietly.
  asio::co_spawn(app.runtime().executor(), forward_notifications(app, std::move(receiver)),
                 [](std::exception_ptr) {});
}

// ---- the set-up hook ----------------------------------------------------------------------------

std::expected<void, std::string> setup_app(const shell::AppHandle& app, const SetupEnv& env) {
  const AppConfiguration& config = env.configuration;
  // The system text can be injected through env; otherwise it is read from /etc/os-release and
  // uname.
  log::info(LOG_TARGET, "{} {} を起動した（{}{}）", config.product_name, config.version,
            (env.os ? env.os() : os_description()) + " x86_64", BUILD_FLAVOUR);

  auto data_dir = env.data_dir ? env.data_dir() : data_folder(config.identifier);
  if (!data_dir) return std::unexpected(data_dir.error());
  auto resource_dir = env.resource_dir ? env.resource_dir() : resource_folder();
  if (!resource_dir) return std::unexpected(resource_dir.error());

  app.manage(std::make_shared<update::UpdateStore>(*data_dir / "update.json"));
  // Installer folders left from an earlier update are removed at each start, each one logged.
  for (const std::string& folder : updater::remove_installer_folders(*data_dir)) {
    log::info(update::LOG_TARGET, "前回の更新のインストーラーを消した: {}", (*data_dir / folder).string());
  }

  // Before an installer takes the process: the radios stop (their files close whole) and the
  // log reaches the disk.
  auto shared_state = std::make_shared<std::weak_ptr<AppState>>();
  updater::UpdaterConfig updater_config;
  updater_config.pubkey = updater_public_key(config.plugins).value_or("");
  updater_config.installer_root = *data_dir;
  // The cleanup holds the state only weakly through shared_state, filled once the state exists, so
  // it neither keeps the state alive nor touches it after it is gone; all radios stop under the
  // engine lock.
  updater_config.cleanup = [shared_state, flush = env.flush_log] {
    if (auto s = shared_state->lock()) {
      auto guard = s->engine->lock();
      guard->stop_all();
    }
    if (flush) flush();
  };
  app.manage(std::make_shared<updater::UpdaterPlugin>(std::move(updater_config), config.version));

  app_core::state::AppStateOptions options;
  options.data_dir = *data_dir;
  options.standard_presets_dir = *resource_dir / "presets";
  options.runtime = &app.runtime();
  options.stats_sampler = env.stats_sampler;
  // Created after the updater, so a cleanup run before the next line stops no radios but still
  // flushes the log.
  std::shared_ptr<AppState> state = AppState::create(std::move(options));
  *shared_state = state;

  if (auto key = updater_public_key(config.plugins)) {
    // Loads on the blocking pool with copies of the version, key and state pointer; the result
    // handler ignores the outcome because the function records its own status.
    app.runtime().spawn_blocking([version = config.version, key = *key, state] {
      load_voice_component_at_launch(version, key, state);
    }, [](auto) {});
  } else {
    log::error(LOG_TARGET, NO_KEY_LOG);
    // Without a key no component is verified, and the status says why.
    state->set_voice_component_status(VoiceComponentStatus::Failed{std::string(NO_KEY_REASON)});
  }

  app.manage(std::make_shared<web::WebConsole>(*data_dir / "web.json", state, app.runtime()));
  app.manage(state);
  app.manage(std::make_shared<commands::EventSubscription>());

  // The thread reports a lost device in the log and to every window.
  auto audio_lost = audio_out::lost_output_notifier(
      [app](std::string_view event, const std::string& payload) { app.emit(event, payload); });
  // An audio configuration in env is used when present; otherwise the default start.
  app.manage(env.audio ? audio_out::start_audio_out(std::move(audio_lost), env.audio)
                        : audio_out::start_audio_out(std::move(audio_lost)));

  // The subscription is taken now, so the forwarder's receiver exists before the web console's
  // autostart is scheduled below.
  spawn_notification_forwarder(app, *state);

  asio::co_spawn(app.runtime().executor(), [app]() -> asio::awaitable<void> {
    // Starts the web console only when the state holds one; errors end in the ignoring completion
    // handler.
    if (auto web = app.try_state<web::WebConsole>()) co_await web->autostart();
  }, [](std::exception_ptr) {});
  return {};
}

// ---- the process ------------------------------------------------------------------------------

namespace {

// Logs the line without its trailing line feed, writes it whole to standard error, and exits with
// 101 without running destructors or exit handlers.
[[noreturn]] void fatal_start(std::string_view error) {
  const std::string line = fmt::format("アプリケーションシェルを起動できなかった: {}\n", error);
  log::error(LOG_TARGET, "{}", line.substr(0, line.size() - 1));
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(101);
}

// Runs `work` on a thread of its own and waits for it at most `limit`; true when it finished.
// Past the limit the thread is left running while the process ends. Without a thread the work
// runs here.
bool finish_within(const char* name, std::chrono::milliseconds limit, std::function<void()> work) {
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
  };
  // The flag is shared with the thread, so a thread that finishes after the limit still has
  // somewhere to write.
  auto done = std::make_shared<Done>();
  auto t = runtime::Thread::spawn(name, runtime::kDefaultStackSize, [work, done] {
    work();
    std::lock_guard lock(done->mu);
    done->finished = true;
    done->cv.notify_all();
  });
  // With no thread the work runs here with no time limit, and its finishing counts as true.
  if (!t) {
    work();
    return true;
  }
  std::unique_lock lock(done->mu);
  // The predicate covers spurious wakeups and work that finished before the wait began.
  const bool finished = done->cv.wait_for(lock, limit, [&] { return done->finished; });
  // Detached whether or not it finished; one still running ends with the process.
  t->detach();
  return finished;
}

// Stops the runtime, waiting at most a few seconds for the jobs that still run.
void stop_runtime(runtime::Runtime& rt) { (void)finish_within("zyr-shutdown", std::chrono::seconds(5), [&rt] { rt.shutdown(); }); }

// Ctrl-C and SIGTERM end the program the way closing the window does: the main loop ends and
// the end of run() stops the radios, so every file is closed whole and the exit code is 0. A
// second signal while that is under way ends the process at once.
void end_on_signals(const std::shared_ptr<shell::Shell>& shell) {
  struct Ending {
    std::weak_ptr<shell::Shell> shell;
    bool asked = false;
  };
  // Never freed, since the two signal sources keep its pointer for the life of the process.
  auto* ending = new Ending{shell};  // lives as long as the process
  const auto on_signal = +[](gpointer data) -> gboolean {
    auto* e = static_cast<Ending*>(data);
    // A second signal ends the process at once with code 130, skipping the orderly end.
    if (e->asked) std::_Exit(130);
    e->asked = true;
    log::info(LOG_TARGET, "終了の合図を受けたので終わる");
    // The weak pointer makes a signal after the shell is gone do nothing; G_SOURCE_CONTINUE keeps
    // the handler installed for that second signal.
    if (auto s = e->shell.lock()) s->request_exit(0, false);
    return G_SOURCE_CONTINUE;
  };
  // g_unix_signal_add runs the handler on the main loop rather than inside the signal, so logging
  // and asking the shell to exit are allowed there.
  g_unix_signal_add(SIGINT, on_signal, ending);
  g_unix_signal_add(SIGTERM, on_signal, ending);
}

}  // namespace

// True when the stop finished within the limit. Otherwise the warning tells an engine lock not
// taken in time, with no receiving list yet, from radios that would not stop, named by the ids
// that were live.
bool stop_radios_at_exit(const std::shared_ptr<AppState>& state, std::chrono::milliseconds limit) {
  // What was receiving when the stop took the engine; none while it waits for the engine.
  struct Seen {
    std::mutex mu;
    std::optional<std::vector<std::string>> receiving;
  };
  auto seen = std::make_shared<Seen>();
  const bool stopped = finish_within("zyr-stop-radios", limit, [state, seen] {
    auto guard = state->engine->lock();
    std::vector<std::string> receiving;
    // Only radios whose state is live are named in a later warning.
    for (const auto& item : guard->radio_states()) {
      if (item.state.is_live()) receiving.push_back(item.id);
    }
    {
      // Guarded by its own mutex because the caller reads it after the limit while this thread may
      // still write.
      std::lock_guard lock(seen->mu);
      seen->receiving = std::move(receiving);
    }
    guard->stop_all();
  });
  if (stopped) return true;
  std::lock_guard lock(seen->mu);
  if (!seen->receiving) {
    log::warn(LOG_TARGET, "終了するのにエンジンが {} ミリ秒で空かないので、無線機を止めずに終える", limit.count());
  } else {
    log::warn(LOG_TARGET, "終了するのに無線機が {} ミリ秒で止まらないので、待たずに終える（受信していた無線機: {}）",
              limit.count(), fmt::join(*seen->receiving, ", "));
  }
  return false;
}

void run() { run(ProcessorCheck{}); }

void run(const ProcessorCheck& check) {
  runtime::set_current_thread_name("main");
  // Before the first thread: the radios' threads come and go, and every arena they leave keeps
  // memory.
  runtime::limit_heap_arenas();

  // Before anything else, and with no instruction of the extensions it looks for.
  check_processor(check);

  // The context is built on a thread with a large stack, as the embedded files can be large.
  std::expected<AppContext, std::string> context = std::unexpected(std::string());
  {
    // 8 shifted left by 20 gives an 8 MiB stack; the thread is joined at once, so context is
    // written before it is read.
    auto builder = runtime::Thread::spawn("zyr-context", std::size_t(8) << 20, [&context] { context = build_context(); });
    if (!builder) fatal_start(fmt::format("起動の準備のスレッドを起こせない: {}", builder.error()));
    (void)builder->join();
  }
  // Written straight to standard error because the file log is not open yet; 101 matches
  // fatal_start's code.
  if (!context) {
    std::fprintf(stderr, "アプリケーションの設定を組み立てられなかった: %s\n", context.error().c_str());
    std::_Exit(101);
  }
  const AppConfiguration& config = context->configuration;

  // Levels below Info are not logged.
  log::set_max_level(log::Level::Info);
  auto logs = log_folder(config.identifier);
  if (!logs) fatal_start(logs.error());
  log::LogFileOptions lo;
  lo.folder = *logs;
  auto file = log::LogFile::open(lo);
  if (!file) fatal_start(file.error());
  auto sink = std::make_shared<log::LineSink>(*file, true);
  log::set_sinks({sink});

  runtime::Runtime rt;

  shell::GtkOptions go;
  go.assets = context->assets;
  go.product_name = config.product_name;
  // An unknown data folder leaves the web view's data folder unset rather than stopping the start.
  if (auto data = data_folder(config.identifier)) go.data_dir = *data / "webview";
  auto backend = shell::make_gtk_backend(go);
  if (!backend) fatal_start(backend.error());

  shell::ShellOptions so;
  so.config.product_name = config.product_name;
  so.config.version = config.version;
  so.config.plugins = config.plugins;
  so.config.assets = context->assets;
  so.runtime = &rt;
  auto shell = shell::Shell::create(std::move(so), std::move(*backend));
  shell->set_invoke_handler(commands::command_table().handler());
  shell->set_window_event_hook(on_window_event);
  // Installed once the shell exists so a signal can ask it to exit.
  end_on_signals(shell);

  SetupEnv env;
  env.configuration = config;
  // Given to the updater's cleanup through env, so the log reaches the disk before an installer
  // takes the process.
  env.flush_log = [sink] {
    sink->flush();
    std::fflush(stdout);
  };
  // Blocks until the shell's main loop ends; setup_app runs inside it, and the main window is
  // built from the configuration's first window.
  auto result = shell->run([&env](const shell::AppHandle& app) { return setup_app(app, env); }, {config.main_window});
  if (!result) fatal_start(result.error());

  // End of the process: radios stop so their files are closed whole, the runtime stops, the
  // log reaches the disk, and the process ends without running static destructors, which
  // threads still running could otherwise meet half torn down.
  if (auto state = shell->handle().try_state<AppState>()) (void)stop_radios_at_exit(state, std::chrono::seconds(5));
  stop_runtime(rt);
  // The relaunch is spawned only after the radios and runtime have stopped; a failed spawn is
  // logged and the exit code stays the shell's.
  if (result->relaunch) {
    if (auto r = shell::spawn_restart(); !r) log::error(LOG_TARGET, "もう一度起動できなかった: {}", r.error());
  }
  sink->flush();
  std::fflush(stdout);
  // The shell's exit code, 0 after a signal, is returned without running static destructors.
  std::_Exit(result->exit_code);
}

}  // namespace zyr::app
