#pragma once
// A shell without a display, for tests: a main loop the test thread drives, windows whose
// "page" the test plays (it says hello, invokes, acknowledges and records what it receives),
// scripted dialogs and a recording clipboard and URL launcher.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shell/shell.hpp"

namespace zyr::shell::fake {

class FakeLoop final : public MainLoop {
 public:
  FakeLoop();
  bool post(std::move_only_function<void()> fn) override { return queue_.post(std::move(fn)); }
  bool on_main_thread() const override { return std::this_thread::get_id() == owner_; }
  // The thread that counts as the main thread (the one that made the loop, by default).
  void set_owner(std::thread::id owner) { owner_ = owner; }

  // Runs what is queued now; the number run.
  std::size_t run_pending() { return queue_.drain(); }
  // Runs queued functions (waiting for new ones) until `done` holds or `timeout` passes;
  // `done` is looked at after every function and every 2 ms.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Runs until quit(); what Backend::run does.
  void run();
  void quit();
  void stop() { queue_.stop(); }

 private:
  void wake();
  PostQueue queue_;
  std::thread::id owner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
  bool quit_ = false;
};

class FakeBackend;

// One item the page received: [0,id,ok,value], [1,id,"base64"], [2,channel,message],
// [3,"event",payload] or [4,[paths]].
using Item = nlohmann::json;

class FakeWindow final : public NativeWindow {
 public:
  FakeWindow(FakeBackend& backend, WindowConfig config, std::string token, WindowSink& sink);
  ~FakeWindow() override;

  // NativeWindow
  void deliver(const std::string& page, std::string batch) override;
  void request_close() override;
  void unminimize() override { minimized_ = false; ++unminimized_; }
  void focus() override { ++focused_; }
  bool minimized() const override { return minimized_; }
  Size inner_size() const override { return config_.size; }
  Size min_inner_size() const override { return config_.min_size; }

  // The page: a new page load under the name `page` commits (the page before it is gone), and
  // the new page says hello.
  void load(std::string page = "page-1");
  // A navigation or reload starts; the page stays until a load() commits.
  void leave();
  // Sends a call; its id.
  std::uint64_t invoke(const std::string& command, nlohmann::json args = nlohmann::json::object());
  std::uint64_t call(const std::string& kind, nlohmann::json fields);
  // A channel id the page may put into invoke arguments as {"__zyrChannel__": id}.
  std::uint64_t new_channel_id() { return next_id_++; }
  static nlohmann::json channel_arg(std::uint64_t id) { return {{"__zyrChannel__", id}}; }
  void release(std::uint64_t channel);
  // A raw message as if from a page at `uri` (default: the program's page).
  void post_raw(std::string_view text, std::string_view uri = "zyr://app/index.html");
  // A message with the right token but the fields given (t and p are added when missing).
  void post_message(nlohmann::json message, std::string_view uri = "zyr://app/index.html");
  // The user or the toolkit closes the window: CloseRequested, then Destroyed.
  void destroy();
  void set_minimized(bool m) { minimized_ = m; }

  // Whether the page acknowledges batches at once (default true); off, batches pile up in the
  // shell until acknowledge() is called.
  void set_auto_ack(bool on) { auto_ack_ = on; }
  void acknowledge();

  const std::vector<Item>& items() const { return items_; }
  std::size_t batches() const { return batches_; }
  // The answer to call `id`, when it came.
  std::optional<Item> reply(std::uint64_t id) const;
  // The value of a JSON answer to call `id` as the page read it, members in the order sent.
  std::optional<std::string> reply_text(std::uint64_t id) const;
  std::vector<Item> channel_messages(std::uint64_t channel) const;
  std::vector<Item> events(const std::string& name) const;
  void clear() {
    items_.clear();
    ordered_items_.clear();
  }

  const WindowConfig& config() const { return config_; }
  const std::string& token() const { return token_; }
  const std::string& page() const { return page_; }
  int focused() const { return focused_; }
  int unminimized() const { return unminimized_; }
  int close_requests() const { return close_requests_; }
  bool destroyed() const { return destroyed_; }
  // Whether closing refuses (the window stays).
  void set_refuse_close(bool refuse) { refuse_close_ = refuse; }

 private:
  FakeBackend& backend_;
  WindowConfig config_;
  std::string token_;
  WindowSink& sink_;
  std::string page_;
  std::uint64_t next_id_ = 1;
  std::vector<Item> items_;
  std::vector<nlohmann::ordered_json> ordered_items_;  // the same, in the order of their members
  std::size_t batches_ = 0;
  std::size_t unacked_ = 0;
  bool auto_ack_ = true;
  bool minimized_ = false;
  int focused_ = 0;
  int unminimized_ = 0;
  int close_requests_ = 0;
  bool refuse_close_ = false;
  bool destroyed_ = false;
};

// Dialogs that answer from a script the test fills; each request is recorded.
class FakeDialogs final : public Dialogs {
 public:
  struct Request {
    std::string kind;  // "pick_file", "pick_folder", "save_file", "message", "ask"
    FileDialogOptions file;
    MessageOptions message;
    AskOptions ask;
  };
  // Answers, taken in order by the next dialogs; none left: cancel (or false).
  void answer_path(std::optional<std::string> path) { paths_.push_back(std::move(path)); }
  void answer_ask(bool yes) { asks_.push_back(yes); }
  // When on, dialogs wait unanswered until finish_pending() (to see that nothing blocks).
  void set_hold(bool hold) { hold_ = hold; }
  void finish_pending();

  void pick_file(const FileDialogOptions& options, PathDone done) override;
  void pick_folder(const FileDialogOptions& options, PathDone done) override;
  void save_file(const FileDialogOptions& options, PathDone done) override;
  void message(const MessageOptions& options, std::move_only_function<void()> done) override;
  void ask(const AskOptions& options, std::move_only_function<void(bool)> done) override;

  std::vector<Request> requests() const;

 private:
  void path_dialog(std::string kind, const FileDialogOptions& options, PathDone done);
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  std::deque<std::optional<std::string>> paths_;
  std::deque<bool> asks_;
  bool hold_ = false;
  std::vector<std::move_only_function<void()>> held_;
};

class FakeClipboard final : public Clipboard {
 public:
  std::expected<void, std::string> write_text(std::string_view text) override;
  std::vector<std::string> texts() const;
  void set_failure(std::optional<std::string> failure) { failure_ = std::move(failure); }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> texts_;
  std::optional<std::string> failure_;
};

class FakeBackend final : public Backend {
 public:
  FakeLoop& fake_loop() { return loop_; }
  MainLoop& loop() override { return loop_; }
  std::expected<std::unique_ptr<NativeWindow>, std::string> create_window(const WindowConfig& config,
                                                                         const std::string& bridge_script,
                                                                         WindowSink& sink) override;
  Dialogs& dialogs() override { return dialogs_; }
  Clipboard& clipboard() override { return clipboard_; }
  std::expected<void, std::string> launch_uri(std::string_view uri) override;
  void run() override;
  void quit() override;

  FakeDialogs& fake_dialogs() { return dialogs_; }
  FakeClipboard& fake_clipboard() { return clipboard_; }
  // The window labelled `label` while it exists.
  FakeWindow* window(std::string_view label);
  std::vector<std::string> launched() const;
  std::vector<WindowConfig> built() const { return built_; }
  // The next create_window fails with this text.
  void fail_next_window(std::string text) { fail_next_ = std::move(text); }
  bool quit_called() const { return quit_called_; }

 private:
  friend class FakeWindow;
  FakeLoop loop_;
  FakeDialogs dialogs_;
  FakeClipboard clipboard_;
  std::map<std::string, FakeWindow*, std::less<>> windows_;
  std::vector<WindowConfig> built_;
  mutable std::mutex launched_mu_;
  std::vector<std::string> launched_;
  std::optional<std::string> fail_next_;
  bool quit_called_ = false;
};

// A shell over a FakeBackend with a runtime of its own, for tests of commands and bridges.
struct Harness {
  explicit Harness(std::size_t workers = 2, ShellConfig config = {});
  ~Harness();
  // Builds window `label` and loads its page.
  FakeWindow& open(const std::string& label = "main", Size size = {800, 600}, Size min = {});
  // Runs the loop until the answer to call `id` of `window` came.
  std::optional<Item> await_reply(FakeWindow& window, std::uint64_t id,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Invokes and waits for the answer.
  std::optional<Item> call(FakeWindow& window, const std::string& command,
                           nlohmann::json args = nlohmann::json::object());
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return backend->fake_loop().run_until(done, timeout);
  }

  std::unique_ptr<runtime::Runtime> runtime;
  FakeBackend* backend;  // owned by the shell
  std::shared_ptr<Shell> shell;
  AppHandle app;
};

}  // namespace zyr::shell::fake
