/*
 * Implements the display-less test shell. FakeLoop runs posted functions on the test thread.
 * FakeWindow plays a page: it receives batches and sends messages back through the shell's
 * WindowSink. FakeDialogs and FakeClipboard record requests and answer from a script. FakeBackend
 * ties these together and keeps live windows by label. Work a window defers (acknowledging,
 * closing) is posted to the loop and looks the window up by label when it runs, so a window
 * destroyed in between is skipped. Harness builds a runtime, a FakeBackend and a Shell over them,
 * and tears them down in a fixed order.
 */
#include "platform/shell/fake.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/json/parse.hpp"

namespace zyr::shell::fake {

// ---- FakeLoop ------------------------------------------------------------------------------

FakeLoop::FakeLoop() : queue_([this] { wake(); }), owner_(std::this_thread::get_id()) {}

// woken_ is set under mu_ before notifying, so a waiter that tests its predicate after the store
// cannot miss the wake.
void FakeLoop::wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

// Past the deadline it returns what done says then, so a condition that became true just at the
// timeout still counts. Otherwise it sleeps until woken, for at most 2 ms and never past the
// deadline. With a 10 ms timeout and nothing posted, it loops about five times.
bool FakeLoop::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // drain returns how many functions ran. done is checked after every nonempty pass, because any
    // of those functions may have made it true.
    while (queue_.drain() > 0) {
      if (done()) return true;
    }
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return done();
    // Conditions may also change on other threads: look again every few milliseconds.
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(2)),
                   [&] { return woken_; });
    // Cleared after every wait, whether it ended by a wake or by the 2 ms bound.
    woken_ = false;
  }
}

void FakeLoop::run() {
  for (;;) {
    queue_.drain();
    std::unique_lock lock(mu_);
    // quit_ is tested only after a drain, so work already queued when the wait ends still runs.
    // Resetting it lets run be entered again later.
    if (quit_) {
      quit_ = false;
      return;
    }
    cv_.wait(lock, [&] { return woken_ || quit_; });
    woken_ = false;
  }
}

void FakeLoop::quit() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  cv_.notify_all();
}

// ---- FakeWindow ------------------------------------------------------------------------------

FakeWindow::FakeWindow(FakeBackend& backend, WindowConfig config, std::string token, WindowSink& sink)
    : backend_(backend), config_(std::move(config)), token_(std::move(token)), sink_(sink) {
  // A later window with the same label replaces this entry in the map.
  backend_.windows_[config_.label] = this;
}

FakeWindow::~FakeWindow() {
  // The entry is erased only if it still points here, so a newer window under the same label stays
  // registered.
  auto it = backend_.windows_.find(config_.label);
  if (it != backend_.windows_.end() && it->second == this) backend_.windows_.erase(it);
}

void FakeWindow::deliver(const std::string& page, std::string batch) {
  // Batches addressed to another page, or arriving after destroy(), are dropped without being
  // counted.
  if (page != page_ || destroyed_) return;
  auto parsed = json::parse(batch);
  // Text that is not a JSON array is dropped, and batches_ does not change.
  if (!parsed || !parsed->is_array()) return;
  for (auto& item : *parsed) items_.push_back(std::move(item));
  // The same text is parsed again as ordered_json so that reply_text can show members in the order
  // they were sent. The array check above already passed.
  for (auto& item : nlohmann::ordered_json::parse(batch, nullptr, false)) ordered_items_.push_back(std::move(item));
  ++batches_;
  // One ack is owed per batch. For example, three unacknowledged batches later produce three "ack"
  // messages.
  ++unacked_;
  if (auto_ack_) {
    const std::string label = config_.label;
    FakeBackend* backend = &backend_;
    // The acknowledgement runs later on the loop, not inside deliver. It captures the backend and
    // the label rather than this, so a window that is gone by then is skipped.
    backend_.loop_.post([backend, label] {
      if (auto* w = backend->window(label)) w->acknowledge();
    });
  }
}

void FakeWindow::acknowledge() {
  while (unacked_ > 0) {
    --unacked_;
    post_message({{"k", "ack"}});
  }
}

void FakeWindow::request_close() {
  // Counted even when the close is refused.
  ++close_requests_;
  if (refuse_close_) return;
  const std::string label = config_.label;
  FakeBackend* backend = &backend_;
  // Closing is deferred to the loop and looked up by label, as acknowledging is.
  backend_.loop_.post([backend, label] {
    if (auto* w = backend->window(label)) w->destroy();
  });
}

void FakeWindow::load(std::string page) {
  // The sink hears that the old page is gone before page_ changes. Acks still owed for the old
  // page's batches are discarded.
  sink_.page_changed(config_.label, PageChange::gone);
  page_ = std::move(page);
  unacked_ = 0;
  post_message({{"k", "hello"}});
}

void FakeWindow::leave() { sink_.page_changed(config_.label, PageChange::load_started); }

void FakeWindow::post_message(nlohmann::json message, std::string_view uri) {
  // t and p are filled in only when absent, so a test can send a wrong token or page on purpose.
  if (!message.contains("t")) message["t"] = token_;
  if (!message.contains("p")) message["p"] = page_;
  post_raw(message.dump(), uri);
}

void FakeWindow::post_raw(std::string_view text, std::string_view uri) {
  sink_.page_message(config_.label, uri, text);
}

std::uint64_t FakeWindow::call(const std::string& kind, nlohmann::json fields) {
  // Ids start at 1 and share a counter with new_channel_id, so a call and a channel never share an
  // id.
  const std::uint64_t id = next_id_++;
  fields["k"] = kind;
  fields["id"] = id;
  post_message(std::move(fields));
  return id;
}

std::uint64_t FakeWindow::invoke(const std::string& command, nlohmann::json args) {
  return call("invoke", {{"cmd", command}, {"args", std::move(args)}});
}

void FakeWindow::release(std::uint64_t channel) { post_message({{"k", "release"}, {"channel", channel}}); }

void FakeWindow::destroy() {
  // Idempotent: a second destroy sends no events.
  if (destroyed_) return;
  destroyed_ = true;
  const std::string label = config_.label;
  sink_.window_event(label, WindowEvent{WindowEventKind::CloseRequested, {}});
  sink_.window_event(label, WindowEvent{WindowEventKind::Destroyed, {}});
}

std::optional<Item> FakeWindow::reply(std::uint64_t id) const {
  for (const auto& it : items_) {
    // Items of kind 0 and kind 1 both answer a call. The first match in arrival order is returned.
    if ((it[0] == 0 || it[0] == 1) && it[1] == id) return it;
  }
  return std::nullopt;
}

std::optional<std::string> FakeWindow::reply_text(std::uint64_t id) const {
  for (const auto& it : ordered_items_) {
    // Only kind 0 (a JSON value) counts here. Element 3 is dumped compactly, keeping member order.
    if (it[0] == 0 && it[1] == id) return it[3].dump();
  }
  return std::nullopt;
}

std::vector<Item> FakeWindow::channel_messages(std::uint64_t channel) const {
  std::vector<Item> out;
  for (const auto& it : items_) {
    if (it[0] == 2 && it[1] == channel) out.push_back(it[2]);
  }
  return out;
}

std::vector<Item> FakeWindow::events(const std::string& name) const {
  std::vector<Item> out;
  for (const auto& it : items_) {
    if (it[0] == 3 && it[1] == name) out.push_back(it[2]);
  }
  return out;
}

// ---- FakeDialogs ----------------------------------------------------------------------------

void FakeDialogs::path_dialog(std::string kind, const FileDialogOptions& options, PathDone done) {
  // Takes the next scripted answer under mu_, and nullopt (cancel) when none is left. A held
  // dialog keeps its answer in the closure, so answers follow request order, not finish order.
  std::optional<std::string> answer;
  {
    std::lock_guard lock(mu_);
    Request r;
    r.kind = std::move(kind);
    r.file = options;
    requests_.push_back(std::move(r));
    if (!paths_.empty()) {
      answer = std::move(paths_.front());
      paths_.pop_front();
    }
    if (hold_) {
      held_.push_back([done = std::move(done), answer]() mutable { done(answer); });
      return;
    }
  }
  // done runs outside the lock, so a callback that opens another dialog does not block on the
  // non-recursive mu_.
  done(std::move(answer));
}

void FakeDialogs::pick_file(const FileDialogOptions& options, PathDone done) {
  path_dialog("pick_file", options, std::move(done));
}
void FakeDialogs::pick_folder(const FileDialogOptions& options, PathDone done) {
  path_dialog("pick_folder", options, std::move(done));
}
void FakeDialogs::save_file(const FileDialogOptions& options, PathDone done) {
  path_dialog("save_file", options, std::move(done));
}

void FakeDialogs::message(const MessageOptions& options, std::move_only_function<void()> done) {
  {
    std::lock_guard lock(mu_);
    Request r;
    r.kind = "message";
    r.message = options;
    requests_.push_back(std::move(r));
    if (hold_) {
      held_.push_back(std::move(done));
      return;
    }
  }
  done();
}

void FakeDialogs::ask(const AskOptions& options, std::move_only_function<void(bool)> done) {
  // With no scripted answer, the question is answered false.
  bool yes = false;
  {
    std::lock_guard lock(mu_);
    Request r;
    r.kind = "ask";
    r.ask = options;
    requests_.push_back(std::move(r));
    if (!asks_.empty()) {
      yes = asks_.front();
      asks_.pop_front();
    }
    if (hold_) {
      held_.push_back([done = std::move(done), yes]() mutable { done(yes); });
      return;
    }
  }
  done(yes);
}

void FakeDialogs::finish_pending() {
  std::vector<std::move_only_function<void()>> held;
  {
    std::lock_guard lock(mu_);
    // The held callbacks are swapped out under the lock and run after it. A callback that opens a
    // new held dialog adds it to the fresh held_, not to the vector being run.
    held.swap(held_);
  }
  for (auto& h : held) h();
}

std::vector<FakeDialogs::Request> FakeDialogs::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// ---- FakeClipboard ----------------------------------------------------------------------------

std::expected<void, std::string> FakeClipboard::write_text(std::string_view text) {
  std::lock_guard lock(mu_);
  // While a failure is set, every write fails and nothing is recorded.
  if (failure_) return std::unexpected(*failure_);
  texts_.emplace_back(text);
  return {};
}

std::vector<std::string> FakeClipboard::texts() const {
  std::lock_guard lock(mu_);
  return texts_;
}

// ---- FakeBackend -----------------------------------------------------------------------------

std::expected<std::unique_ptr<NativeWindow>, std::string> FakeBackend::create_window(const WindowConfig& config,
                                                                                    const std::string& bridge_script,
                                                                                    WindowSink& sink) {
  // The scripted failure applies to one call only.
  if (fail_next_) {
    std::string text = std::move(*fail_next_);
    fail_next_.reset();
    return std::unexpected(std::move(text));
  }
  // The script ends with its call: ("label","token").
  std::string token;
  // Takes the text between the last '(' and the last ')', wraps it in brackets and parses it as a
  // JSON array. A script ending ("main","abc") gives token abc. Any other shape leaves the token
  // empty.
  const auto open = bridge_script.rfind('(');
  const auto close = bridge_script.rfind(')');
  if (open != std::string::npos && close != std::string::npos && close > open) {
    auto args = json::parse("[" + bridge_script.substr(open + 1, close - open - 1) + "]");
    if (args && args->is_array() && args->size() == 2 && (*args)[1].is_string()) token = (*args)[1].get<std::string>();
  }
  // Only windows that are actually built are recorded.
  built_.push_back(config);
  return std::make_unique<FakeWindow>(*this, config, std::move(token), sink);
}

std::expected<void, std::string> FakeBackend::launch_uri(std::string_view uri) {
  std::lock_guard lock(launched_mu_);
  launched_.emplace_back(uri);
  return {};
}

std::vector<std::string> FakeBackend::launched() const {
  std::lock_guard lock(launched_mu_);
  return launched_;
}

void FakeBackend::run() { loop_.run(); }

void FakeBackend::quit() {
  // Recorded so tests can check that the shell asked to quit.
  quit_called_ = true;
  loop_.quit();
}

FakeWindow* FakeBackend::window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

// ---- Harness ---------------------------------------------------------------------------------

Harness::Harness(std::size_t workers, ShellConfig config) {
  runtime::Runtime::Options ro;
  ro.worker_threads = workers;
  runtime = std::make_unique<runtime::Runtime>(ro);
  auto b = std::make_unique<FakeBackend>();
  backend = b.get();
  ShellOptions so;
  so.config = std::move(config);
  so.runtime = runtime.get();
  // The shell takes ownership of the backend; backend stays as a non-owning pointer to it.
  shell = Shell::create(std::move(so), std::move(b));
  app = shell->handle();
}

Harness::~Harness() {
  // The runtime is shut down first. Then the functions already posted to the loop run, and finally
  // the app handle and the shell are released.
  runtime->shutdown();
  backend->fake_loop().run_pending();
  app = AppHandle();
  shell.reset();
}

FakeWindow& Harness::open(const std::string& label, Size size, Size min) {
  WindowConfig c;
  c.label = label;
  c.title = label;
  c.size = size;
  c.min_size = min;
  auto built = shell->build_window(c);
  // A build failure becomes a runtime_error carrying the shell's message.
  if (!built) throw std::runtime_error(built.error());
  FakeWindow* w = backend->window(label);
  // The page is named from the label, for example "main-page-1".
  w->load(fmt::format("{}-page-1", label));
  return *w;
}

std::optional<Item> Harness::await_reply(FakeWindow& window, std::uint64_t id, std::chrono::milliseconds timeout) {
  // The result of run_until is ignored. The reply is looked up again, and a timeout leaves
  // nullopt.
  run_until([&] { return window.reply(id).has_value(); }, timeout);
  return window.reply(id);
}

std::optional<Item> Harness::call(FakeWindow& window, const std::string& command, nlohmann::json args) {
  return await_reply(window, window.invoke(command, std::move(args)));
}

}  // namespace zyr::shell::fake
