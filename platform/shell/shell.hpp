#pragma once
// The desktop shell: windows that show the program's own pages, the page bridge, managed
// state, dialogs, clipboard, URL opener and process control, on one GUI main loop.
//
// How the rest of the program uses it:
// - Commands: the shell hands every `invoke` from a page to the invoke handler (usually a
//   CommandTable, commands.hpp) on the main thread, as an Invocation: the command name, the
//   JSON payload, a one-shot ReplyHandle, the calling window's label and an AppHandle. A
//   synchronous command answers there; an asynchronous one moves the Invocation into a task
//   on the runtime. An unknown name is answered "command {} not found".
// - Managed state: AppHandle::manage<T>(shared_ptr) once per type during set-up;
//   Invocation::state<T>(key) or AppHandle::state<T>() afterwards, from any thread.
// - To the pages: AppHandle::emit (every window), Channel::send (one call's channel),
//   ReplyHandle; all three from any thread, each delivered in order.
// - Windows, dialogs and the clipboard are main-thread objects: from a worker use
//   call_on_main / async_on_main, and the async_* dialog operations, which wait without
//   holding a thread.
// - Pages may only speak from the program's own origin and their window's top frame; they
//   reach the command table, window events, ask/message, relaunch and exit, and the URL opener
//   for web, mail and telephone links; nothing else. Payloads are never logged.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json/fwd.hpp"
#include "platform/runtime/pool.hpp"
#include "platform/shell/assets.hpp"
#include "platform/shell/bridge.hpp"
#include "platform/shell/state.hpp"

namespace zyr::shell {

// The log target of the shell's own messages.
inline constexpr std::string_view kShellLogTarget = "zyr_shell";

// ---- the shell's own texts -------------------------------------------------------------------

// "command {} not found"
std::string unknown_command_text(std::string_view command);
// "invalid args `{key}` for command `{command}`: command {command} missing required key {key}"
// (also for any key when the payload is not a JSON object).
std::string missing_key_text(std::string_view command, std::string_view key);
// "invalid args `{key}` for command `{command}`: expected a JSON object payload, found raw bytes"
std::string byte_payload_text(std::string_view command, std::string_view key);
// "シェルが止まっている": a main-thread call after the main loop ended.
inline constexpr std::string_view SHELL_STOPPED_TEXT = "シェルが止まっている";

// ---- windows -----------------------------------------------------------------------------------

struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct WindowConfig {
  std::string label;
  std::string title;
  std::string page = "index.html";  // of the program's own origin
  Size size;                        // inner size, logical pixels
  Size min_size;                    // none when zero
};

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Unfocused, Resized };
struct WindowEvent {
  WindowEventKind kind;
  Size size;  // Resized
};

// What the GUI toolkit's window does for the shell (main thread only).
class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  // Hands one batch (a JSON array text) to the page `page`.
  virtual void deliver(const std::string& page, std::string batch) = 0;
  // The same request as the user closing it; the window goes unless something refuses.
  virtual void request_close() = 0;
  virtual void unminimize() = 0;
  virtual void focus() = 0;
  virtual bool minimized() const = 0;
  virtual Size inner_size() const = 0;
  virtual Size min_inner_size() const = 0;
};

// What happened to the page a window shows.
enum class PageChange : std::uint8_t {
  // A navigation or reload began. The page stays until another document commits: a load that
  // turns into a download, or that the page stops (window.stop()), never replaces it.
  load_started,
  // Another document took the page's place (its load committed), or the page's process ended.
  gone,
};

// What a native window reports to the shell (main thread).
class WindowSink {
 public:
  virtual ~WindowSink() = default;
  // A message of the page; `uri` is the address the window shows now.
  virtual void page_message(const std::string& label, std::string_view uri, std::string_view text) = 0;
  virtual void page_changed(const std::string& label, PageChange change) = 0;
  // Destroyed comes last; the native window is released after it.
  virtual void window_event(const std::string& label, const WindowEvent& event) = 0;
  virtual void file_drag(const std::string& label, DragEvent event) = 0;
};

// ---- dialogs and clipboard --------------------------------------------------------------------

enum class MessageKind { Info, Warning, Error };

struct MessageOptions {
  std::string text;
  std::string title;  // the product name when empty
  MessageKind kind = MessageKind::Info;
  std::string parent;  // label of the window it belongs to; none when empty
};

struct AskOptions {
  std::string text;
  std::string title;
  MessageKind kind = MessageKind::Info;
  std::string ok_label = "OK";
  std::string cancel_label = "キャンセル";
  std::string parent;
};

struct FileFilter {
  std::string name;                     // "cu8 (IQ)"
  std::vector<std::string> extensions;  // "cu8"
};

struct FileDialogOptions {
  std::vector<FileFilter> filters;
  std::string title;         // the system's default when empty
  std::string default_name;  // save dialogs
};

// Native dialogs; main thread. Each calls its `done` once, on the main thread; a path is
// given as its display text, none when the user cancelled.
class Dialogs {
 public:
  using PathDone = std::move_only_function<void(std::optional<std::string>)>;
  virtual ~Dialogs() = default;
  virtual void pick_file(const FileDialogOptions& options, PathDone done) = 0;
  virtual void pick_folder(const FileDialogOptions& options, PathDone done) = 0;
  virtual void save_file(const FileDialogOptions& options, PathDone done) = 0;
  virtual void message(const MessageOptions& options, std::move_only_function<void()> done) = 0;
  virtual void ask(const AskOptions& options, std::move_only_function<void(bool)> done) = 0;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual std::expected<void, std::string> write_text(std::string_view text) = 0;  // main thread
};

// ---- the toolkit ----------------------------------------------------------------------------

class Backend {
 public:
  virtual ~Backend() = default;
  virtual MainLoop& loop() = 0;
  // Builds and shows a window whose pages get `bridge_script` before any script of theirs.
  virtual std::expected<std::unique_ptr<NativeWindow>, std::string> create_window(const WindowConfig& config,
                                                                                 const std::string& bridge_script,
                                                                                 WindowSink& sink) = 0;
  virtual Dialogs& dialogs() = 0;
  virtual Clipboard& clipboard() = 0;
  // Opens an address with the system's handler for it, without a shell (main thread).
  virtual std::expected<void, std::string> launch_uri(std::string_view uri) = 0;
  // Runs the main loop until quit().
  virtual void run() = 0;
  virtual void quit() = 0;
};

// ---- the application handle --------------------------------------------------------------------

struct ShellConfig {
  std::string product_name = "Meridane Receiver";
  std::string version;                            // the application version text
  json::Value plugins = json::Value::object();  // plug-in settings ("updater": {...})
  std::shared_ptr<const AssetTable> assets;       // served from zyr://app/
};

class Shell;
class WindowHandle;
class Invocation;

// The page's way into the program: true when the name was handled (answered, or moved into
// a task that will answer); false leaves it to the shell's not-found answer.
using InvokeHandler = std::function<bool(Invocation&)>;
using WindowEventHook = std::function<void(const WindowHandle&, const WindowEvent&)>;

// How run() ended.
struct RunResult {
  int exit_code = 0;
  bool relaunch = false;
};

namespace detail {

// Completes an Asio handler once, on its executor; a completion that is dropped unrun
// completes with `fallback`, so nothing waits forever on a stopped loop.
template <class Handler, class Executor, class Result>
class Once {
 public:
  Once(Handler h, const Executor& ex, Result fallback)
      : handler_(std::move(h)), work_(ex), fallback_(std::move(fallback)), armed_(true) {}
  Once(Once&& o) noexcept
      : handler_(std::move(o.handler_)), work_(std::move(o.work_)), fallback_(std::move(o.fallback_)),
        armed_(std::exchange(o.armed_, false)) {}
  Once& operator=(Once&&) = delete;
  ~Once() {
    if (armed_) complete(std::move(fallback_));
  }
  void complete(Result r) {
    if (!armed_) return;
    armed_ = false;
    auto ex = work_.get_executor();
    boost::asio::post(ex, [h = std::move(handler_), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
    work_.reset();
  }

 private:
  Handler handler_;
  boost::asio::executor_work_guard<Executor> work_;
  Result fallback_;
  bool armed_;
};

}  // namespace detail

class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<Shell> shell) : shell_(std::move(shell)) {}

  // Managed state.
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return states().template manage<T>(std::move(value));
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return states().template try_get<T>();
  }
  template <class T>
  std::expected<std::shared_ptr<T>, std::string> state(std::string_view command, std::string_view key) const {
    return states().template get<T>(command, key);
  }
  StateRegistry& states() const;

  // A window event to every open window (any thread). `payload_json` is one JSON text.
  void emit(std::string_view event, std::string_view payload_json) const;

  runtime::Runtime& runtime() const;
  const ShellConfig& config() const;

  // The main loop.
  bool on_main_thread() const;
  bool post_main(std::move_only_function<void()> fn) const;
  // Runs `f` on the main thread and gives its result: at once on the main thread, else it
  // blocks the caller until `f` has run (a short GUI call, never a dialog).
  template <class F>
  auto call_on_main(F f) const -> std::expected<std::invoke_result_t<F&>, std::string> {
    using R = std::invoke_result_t<F&>;
    using Out = std::expected<R, std::string>;
    if (on_main_thread()) {
      if constexpr (std::is_void_v<R>) {
        f();
        return Out{};
      } else {
        return Out(f());
      }
    }
    auto promise = std::make_shared<std::promise<Out>>();
    auto future = promise->get_future();
    if (!post_main([promise, f = std::move(f)]() mutable {
          if constexpr (std::is_void_v<R>) {
            f();
            promise->set_value(Out{});
          } else {
            promise->set_value(Out(f()));
          }
        })) {
      return std::unexpected(std::string(SHELL_STOPPED_TEXT));
    }
    try {
      return future.get();
    } catch (const std::future_error&) {
      return std::unexpected(std::string(SHELL_STOPPED_TEXT));
    }
  }
  // Runs `f` on the main thread and completes `token` with std::expected<R, std::string> on
  // the handler's executor (default: the runtime), without holding the caller's thread.
  template <class F, class Token>
  auto async_on_main(F f, Token&& token) const {
    using R = std::invoke_result_t<F&>;
    using Out = std::expected<std::conditional_t<std::is_void_v<R>, void, R>, std::string>;
    return boost::asio::async_initiate<Token, void(Out)>(
        [self = *this](auto handler, F fn) {
          auto ex = boost::asio::get_associated_executor(handler, self.runtime().executor());
          using Op = detail::Once<decltype(handler), decltype(ex), Out>;
          auto op = std::make_shared<Op>(std::move(handler), ex, Out(std::unexpect, std::string(SHELL_STOPPED_TEXT)));
          self.post_main([op, fn = std::move(fn)]() mutable {
            if constexpr (std::is_void_v<R>) {
              fn();
              op->complete(Out{});
            } else {
              op->complete(Out(fn()));
            }
          });
        },
        token, std::move(f));
  }

  // Windows (main thread).
  std::optional<WindowHandle> window(std::string_view label) const;
  std::vector<std::string> window_labels() const;
  // Builds and shows a window; fails when the label is taken or the toolkit refuses.
  std::expected<WindowHandle, std::string> build_window(const WindowConfig& config) const;

  // Dialogs from any thread, waiting without holding a thread: the file dialogs complete
  // `token` with std::optional<std::string> (none when cancelled), ask with bool (false also
  // when the main loop ended first).
  template <class Token>
  auto async_pick_file(FileDialogOptions options, Token&& token) const {
    return async_path(&Dialogs::pick_file, std::move(options), std::forward<Token>(token));
  }
  template <class Token>
  auto async_pick_folder(FileDialogOptions options, Token&& token) const {
    return async_path(&Dialogs::pick_folder, std::move(options), std::forward<Token>(token));
  }
  template <class Token>
  auto async_save_file(FileDialogOptions options, Token&& token) const {
    return async_path(&Dialogs::save_file, std::move(options), std::forward<Token>(token));
  }
  template <class Token>
  auto async_ask(AskOptions options, Token&& token) const {
    return boost::asio::async_initiate<Token, void(bool)>(
        [self = *this](auto handler, AskOptions o) {
          auto ex = boost::asio::get_associated_executor(handler, self.runtime().executor());
          using Op = detail::Once<decltype(handler), decltype(ex), bool>;
          auto op = std::make_shared<Op>(std::move(handler), ex, false);
          self.post_main([self, op, o = std::move(o)]() mutable {
            self.dialogs().ask(o, [op](bool yes) { op->complete(yes); });
          });
        },
        token, std::move(options));
  }
  Dialogs& dialogs() const;      // main thread
  Clipboard& clipboard() const;  // main thread

  // The URL opener: refuses addresses outside its scope (policy.hpp); any thread.
  std::expected<void, std::string> open_url(std::string_view url) const;

  // Ends the main loop; run() then reports the code (and whether to start the program again).
  void request_exit(int code) const;
  void request_relaunch() const;

  explicit operator bool() const { return bool(shell_); }
  Shell& shell() const { return *shell_; }

 private:
  template <class Token>
  auto async_path(void (Dialogs::*op)(const FileDialogOptions&, Dialogs::PathDone), FileDialogOptions options,
                  Token&& token) const {
    using Out = std::optional<std::string>;
    return boost::asio::async_initiate<Token, void(Out)>(
        [self = *this, op](auto handler, FileDialogOptions o) {
          auto ex = boost::asio::get_associated_executor(handler, self.runtime().executor());
          using Once = detail::Once<decltype(handler), decltype(ex), Out>;
          auto done = std::make_shared<Once>(std::move(handler), ex, std::nullopt);
          self.post_main([self, op, done, o = std::move(o)]() mutable {
            (self.dialogs().*op)(o, [done](Out path) { done->complete(std::move(path)); });
          });
        },
        token, std::move(options));
  }

  std::shared_ptr<Shell> shell_;
};

// One window, by label (main thread). Its operations fail with the shell's text when the
// window has gone meanwhile.
class WindowHandle {
 public:
  WindowHandle(AppHandle app, std::string label) : app_(std::move(app)), label_(std::move(label)) {}
  const std::string& label() const { return label_; }
  const AppHandle& app() const { return app_; }
  std::expected<void, std::string> request_close() const;
  std::expected<void, std::string> unminimize() const;
  std::expected<void, std::string> focus() const;
  std::expected<bool, std::string> minimized() const;
  std::expected<Size, std::string> inner_size() const;
  std::expected<Size, std::string> min_inner_size() const;

 private:
  AppHandle app_;
  std::string label_;
};

// ---- one call from a page ---------------------------------------------------------------------

using Payload = std::variant<json::Value, std::vector<std::uint8_t>>;

class Invocation {
 public:
  Invocation(AppHandle app, std::string command, Payload payload, ReplyHandle reply, std::string window_label,
             std::shared_ptr<WindowOutbox> outbox, std::uint64_t generation);
  Invocation(Invocation&&) noexcept = default;
  Invocation& operator=(Invocation&&) noexcept = default;

  const std::string& command() const { return command_; }
  const Payload& payload() const { return payload_; }
  ReplyHandle& reply() { return reply_; }
  const AppHandle& app() const { return app_; }
  // The access context: the calling window.
  const std::string& window_label() const { return window_label_; }

  // The payload member `key`: the missing-key text when it is absent (or the payload is no
  // object), the byte-payload text for a byte payload.
  std::expected<std::reference_wrapper<const json::Value>, std::string> arg(std::string_view key) const;
  // The member, or none when it is absent or null.
  const json::Value* optional_arg(std::string_view key) const;
  // The member read by `reader` (json::Read<T>(const Value&)); a refusal becomes the shell's
  // invalid-arguments text naming the key and the command.
  template <class F>
  auto decode(std::string_view key, F&& reader) const
      -> std::expected<typename std::invoke_result_t<F&, const json::Value&>::value_type, std::string> {
    auto v = arg(key);
    if (!v) return std::unexpected(std::move(v.error()));
    auto r = reader(v->get());
    if (!r) return std::unexpected(invalid_args(key, r.error()));
    return std::move(*r);
  }
  // The per-call channel the page passed under `key`.
  std::expected<Channel, std::string> channel(std::string_view key) const;
  // Managed state of type T for the parameter `key`.
  template <class T>
  std::expected<std::shared_ptr<T>, std::string> state(std::string_view key) const {
    return app_.state<T>(command_, key);
  }

  std::string invalid_args(std::string_view key, std::string_view reason) const;

 private:
  AppHandle app_;
  std::string command_;
  Payload payload_;
  ReplyHandle reply_;
  std::string window_label_;
  std::shared_ptr<WindowOutbox> outbox_;
  std::uint64_t generation_ = 0;
};

// ---- the shell ----------------------------------------------------------------------------

struct ShellOptions {
  ShellConfig config;
  runtime::Runtime* runtime = nullptr;  // required; outlives the shell's use
};

class Shell final : public WindowSink, public std::enable_shared_from_this<Shell> {
 public:
  static std::shared_ptr<Shell> create(ShellOptions options, std::unique_ptr<Backend> backend);
  ~Shell() override;

  AppHandle handle() { return AppHandle(shared_from_this()); }

  // Set before run().
  void set_invoke_handler(InvokeHandler handler);
  void set_window_event_hook(WindowEventHook hook);

  // Runs `setup` on the main thread, opens `windows`, then the main loop until the last window
  // is gone or exit is requested. Fails with the text of `setup`'s error or of a window that
  // could not be built, before the loop ever runs.
  std::expected<RunResult, std::string> run(
      const std::function<std::expected<void, std::string>(const AppHandle&)>& setup,
      const std::vector<WindowConfig>& windows);

  // WindowSink
  void page_message(const std::string& label, std::string_view uri, std::string_view text) override;
  void page_changed(const std::string& label, PageChange change) override;
  void window_event(const std::string& label, const WindowEvent& event) override;
  void file_drag(const std::string& label, DragEvent event) override;

  // Used through AppHandle and WindowHandle.
  StateRegistry& states() { return states_; }
  runtime::Runtime& runtime() { return *runtime_; }
  const ShellConfig& config() const { return config_; }
  Backend& backend() { return *backend_; }
  void emit(std::string_view event, std::string_view payload_json);
  std::expected<WindowHandle, std::string> build_window(const WindowConfig& config);
  NativeWindow* native(std::string_view label);
  std::vector<std::string> labels() const;
  std::shared_ptr<WindowOutbox> outbox(std::string_view label) const;
  void request_exit(int code, bool relaunch);
  std::expected<void, std::string> open_url(std::string_view url);

  // Calls refused by the origin and frame check, for tests and diagnostics.
  std::uint64_t refused_messages() const { return refused_.load(); }

 private:
  Shell(ShellOptions options, std::unique_ptr<Backend> backend);
  struct Entry {
    std::shared_ptr<WindowOutbox> outbox;
    std::unique_ptr<NativeWindow> native;
    std::string token;
  };
  void invoke(const std::string& label, const json::Value& message, std::uint64_t generation);
  void reply_null(const std::shared_ptr<WindowOutbox>& outbox, std::uint64_t gen, const json::Value& message);

  ShellConfig config_;
  runtime::Runtime* runtime_;
  std::unique_ptr<Backend> backend_;
  StateRegistry states_;
  InvokeHandler invoke_handler_;
  WindowEventHook window_hook_;

  mutable std::mutex windows_mu_;  // guards the map; native windows are used on the main thread only
  std::map<std::string, Entry, std::less<>> windows_;
  RunResult result_;
  bool exiting_ = false;
  std::atomic<std::uint64_t> refused_{0};
};

// The page script for a window labelled `label` whose calls must carry `token`.
std::string bridge_script(std::string_view label, std::string_view token);

}  // namespace zyr::shell
