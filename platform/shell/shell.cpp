/*
 * Connects pages in native windows to the program's command handlers. Shell keeps a map of windows
 * by label. Each entry holds an outbox that carries messages to the page, the native window, and a
 * random token that is given only to the bridge script placed in that page. page_message checks
 * each message's origin and token, then dispatches it by kind to commands, events, dialogs, exit
 * or the URL opener. AppHandle and WindowHandle forward to the Shell and look windows up by label
 * on every call. windows_mu_ guards the map; backend and native calls run with it released.
 */
#include "platform/shell/shell.hpp"

#include <fmt/format.h>

#include <random>

#include "platform/json/parse.hpp"
#include "platform/json/read.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/policy.hpp"

namespace zyr::shell {

namespace {

// A channel argument is an object whose only member is this key, holding an unsigned integer id.
constexpr std::string_view CHANNEL_KEY = "__zyrChannel__";

// Produces 32 hex digits from four 32-bit draws, each padded to eight digits; for example 0x1a2b
// becomes "00001a2b".
std::string random_token() {
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 4; ++i) out += fmt::format("{:08x}", std::uint32_t(rd()));
  return out;
}

// Points into o, so the result is valid only while o lives; a missing member and a non-string one
// both give null.
const std::string* string_member(const json::Value& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// Only JSON unsigned integers pass; a negative or fractional value counts as absent.
std::optional<std::uint64_t> u64_member(const json::Value& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// A missing or unrecognised kind falls back to Info.
MessageKind message_kind(const json::Value& o) {
  const std::string* k = string_member(o, "kind");
  if (k && *k == "warning") return MessageKind::Warning;
  if (k && *k == "error") return MessageKind::Error;
  return MessageKind::Info;
}

}  // namespace

std::string missing_state_text(std::string_view command, std::string_view key) {
  return fmt::format("state not managed for field `{}` on command `{}`; it must be registered before the command runs",
                     key, command);
}

std::string unknown_command_text(std::string_view command) { return fmt::format("command {} not found", command); }

std::string missing_key_text(std::string_view command, std::string_view key) {
  return json::command_argument_refusal(key, command, fmt::format("command {} missing required key {}", command, key));
}

std::string byte_payload_text(std::string_view command, std::string_view key) {
  return json::command_argument_refusal(key, command, "expected a JSON object payload, found raw bytes");
}

// ---- AppHandle -------------------------------------------------------------------------------

StateRegistry& AppHandle::states() const { return shell_->states(); }
void AppHandle::emit(std::string_view event, std::string_view payload_json) const { shell_->emit(event, payload_json); }
runtime::Runtime& AppHandle::runtime() const { return shell_->runtime(); }
const ShellConfig& AppHandle::config() const { return shell_->config(); }
bool AppHandle::on_main_thread() const { return shell_->backend().loop().on_main_thread(); }
bool AppHandle::post_main(std::move_only_function<void()> fn) const {
  return shell_->backend().loop().post(std::move(fn));
}

// Checks only that the label resolves now; the returned handle looks the window up again on each
// call.
std::optional<WindowHandle> AppHandle::window(std::string_view label) const {
  if (!shell_->native(label)) return std::nullopt;
  return WindowHandle(*this, std::string(label));
}

std::vector<std::string> AppHandle::window_labels() const { return shell_->labels(); }

std::expected<WindowHandle, std::string> AppHandle::build_window(const WindowConfig& config) const {
  return shell_->build_window(config);
}

Dialogs& AppHandle::dialogs() const { return shell_->backend().dialogs(); }
Clipboard& AppHandle::clipboard() const { return shell_->backend().clipboard(); }

std::expected<void, std::string> AppHandle::open_url(std::string_view url) const { return shell_->open_url(url); }

// Both go through Shell::request_exit, where only the first request takes effect.
void AppHandle::request_exit(int code) const { shell_->request_exit(code, false); }
void AppHandle::request_relaunch() const { shell_->request_exit(0, true); }

// ---- WindowHandle ------------------------------------------------------------------------------

namespace {

std::string window_gone_text(std::string_view label) { return fmt::format("ウィンドウ「{}」が見つからない", label); }

}  // namespace

// Each window method resolves the label afresh and fails with the window-gone text once a
// Destroyed event has removed the entry.
std::expected<void, std::string> WindowHandle::request_close() const {
  NativeWindow* w = app_.shell().native(label_);
  if (!w) return std::unexpected(window_gone_text(label_));
  w->request_close();
  return {};
}

std::expected<void, std::string> WindowHandle::unminimize() const {
  NativeWindow* w = app_.shell().native(label_);
  if (!w) return std::unexpected(window_gone_text(label_));
  w->unminimize();
  return {};
}

std::expected<void, std::string> WindowHandle::focus() const {
  NativeWindow* w = app_.shell().native(label_);
  if (!w) return std::unexpected(window_gone_text(label_));
  w->focus();
  return {};
}

std::expected<bool, std::string> WindowHandle::minimized() const {
  NativeWindow* w = app_.shell().native(label_);
  if (!w) return std::unexpected(window_gone_text(label_));
  return w->minimized();
}

std::expected<Size, std::string> WindowHandle::inner_size() const {
  NativeWindow* w = app_.shell().native(label_);
  if (!w) return std::unexpected(window_gone_text(label_));
  return w->inner_size();
}

std::expected<Size, std::string> WindowHandle::min_inner_size() const {
  NativeWindow* w = app_.shell().native(label_);
  if (!w) return std::unexpected(window_gone_text(label_));
  return w->min_inner_size();
}

// ---- Invocation ------------------------------------------------------------------------------

Invocation::Invocation(AppHandle app, std::string command, Payload payload, ReplyHandle reply,
                       std::string window_label, std::shared_ptr<WindowOutbox> outbox, std::uint64_t generation)
    : app_(std::move(app)),
      command_(std::move(command)),
      payload_(std::move(payload)),
      reply_(std::move(reply)),
      window_label_(std::move(window_label)),
      outbox_(std::move(outbox)),
      generation_(generation) {}

// A raw-byte payload gets the byte-payload refusal, while a non-object payload or an absent key
// gets the missing-key refusal; a key holding JSON null is returned, unlike in optional_arg.
std::expected<std::reference_wrapper<const json::Value>, std::string> Invocation::arg(std::string_view key) const {
  const auto* v = std::get_if<json::Value>(&payload_);
  if (!v) return std::unexpected(byte_payload_text(command_, key));
  if (!v->is_object()) return std::unexpected(missing_key_text(command_, key));
  auto it = v->find(key);
  if (it == v->end()) return std::unexpected(missing_key_text(command_, key));
  return std::cref(*it);
}

// Treats a null member like an absent one, and treats a byte or non-object payload as having no
// members.
const json::Value* Invocation::optional_arg(std::string_view key) const {
  const auto* v = std::get_if<json::Value>(&payload_);
  if (!v || !v->is_object()) return nullptr;
  auto it = v->find(key);
  if (it == v->end() || it->is_null()) return nullptr;
  return &*it;
}

std::string Invocation::invalid_args(std::string_view key, std::string_view reason) const {
  return json::command_argument_refusal(key, command_, reason);
}

std::expected<Channel, std::string> Invocation::channel(std::string_view key) const {
  auto v = arg(key);
  if (!v) return std::unexpected(std::move(v.error()));
  const json::Value& c = v->get();
  std::optional<std::uint64_t> id;
  if (c.is_object() && c.size() == 1) id = u64_member(c, CHANNEL_KEY);
  // For example {"__zyrChannel__": 7} opens channel 7 under this call's generation; an extra
  // member, an id that is not unsigned, or a missing outbox is refused as not a channel.
  if (!id || !outbox_) return std::unexpected(invalid_args(key, fmt::format("{}, expected a channel", json::describe(c))));
  outbox_->open_channel(generation_, *id);
  return Channel(outbox_, generation_, *id);
}

// ---- Shell -----------------------------------------------------------------------------------

Shell::Shell(ShellOptions options, std::unique_ptr<Backend> backend)
    : config_(std::move(options.config)), runtime_(options.runtime), backend_(std::move(backend)) {
  // The page's assets are never null after construction; the placeholder table is used when none
  // were configured.
  if (!config_.assets) config_.assets = placeholder_assets();
}

Shell::~Shell() = default;

// Only a shared_ptr ever owns the Shell, since request_exit and open_url call shared_from_this.
std::shared_ptr<Shell> Shell::create(ShellOptions options, std::unique_ptr<Backend> backend) {
  return std::shared_ptr<Shell>(new Shell(std::move(options), std::move(backend)));
}

void Shell::set_invoke_handler(InvokeHandler handler) { invoke_handler_ = std::move(handler); }
void Shell::set_window_event_hook(WindowEventHook hook) { window_hook_ = std::move(hook); }

// setup runs before any window exists. The first error from setup or from a window stops run
// before the loop starts, and windows already built stay open. If an exit request already took
// effect, the loop is skipped and result_ carries that request.
std::expected<RunResult, std::string> Shell::run(
    const std::function<std::expected<void, std::string>(const AppHandle&)>& setup,
    const std::vector<WindowConfig>& windows) {
  if (setup) {
    if (auto r = setup(handle()); !r) return std::unexpected(r.error());
  }
  for (const auto& w : windows) {
    if (auto r = build_window(w); !r) return std::unexpected(r.error());
  }
  if (!exiting_) backend_->run();
  return result_;
}

// Reads the pointer under the lock but returns it after the lock is released; an entry whose
// native is still null, a window being built, reads as absent.
NativeWindow* Shell::native(std::string_view label) {
  std::lock_guard lock(windows_mu_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.native.get();
}

std::vector<std::string> Shell::labels() const {
  std::lock_guard lock(windows_mu_);
  std::vector<std::string> out;
  for (const auto& [label, e] : windows_) {
    if (e.native) out.push_back(label);
  }
  return out;
}

std::shared_ptr<WindowOutbox> Shell::outbox(std::string_view label) const {
  std::lock_guard lock(windows_mu_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.outbox;
}

// The label is reserved with a null native before the window exists, so a second build with the
// same label is refused even while the first is under way. create_window is given the Shell itself
// and runs without the lock held.
std::expected<WindowHandle, std::string> Shell::build_window(const WindowConfig& config) {
  auto outbox = std::make_shared<WindowOutbox>(config.label, backend_->loop());
  const std::string token = random_token();
  {
    std::lock_guard lock(windows_mu_);
    if (windows_.count(config.label)) {
      return std::unexpected(fmt::format("ラベル「{}」のウィンドウはもう開いている", config.label));
    }
    windows_.emplace(config.label, Entry{outbox, nullptr, token});
  }
  auto native = backend_->create_window(config, bridge_script(config.label, token), *this);
  std::lock_guard lock(windows_mu_);
  auto it = windows_.find(config.label);
  if (!native) {
    // Drops the reservation only if no native was set on it in the meantime.
    if (it != windows_.end() && !it->second.native) windows_.erase(it);
    return std::unexpected(native.error());
  }
  NativeWindow* raw = native->get();
  // The outbox hands batches straight to the wrapper. In window_event the wrapper is deleted only
  // after this outbox's close().
  outbox->set_deliver([raw](const std::string& page, std::string batch) { raw->deliver(page, std::move(batch)); });
  it->second.native = std::move(*native);
  return WindowHandle(handle(), config.label);
}

// Copies the outboxes under the lock and queues outside it, so every entry present then gets the
// event, including one still being built.
void Shell::emit(std::string_view event, std::string_view payload_json) {
  std::vector<std::shared_ptr<WindowOutbox>> targets;
  {
    std::lock_guard lock(windows_mu_);
    for (const auto& [label, e] : windows_) targets.push_back(e.outbox);
  }
  for (const auto& o : targets) o->queue_event(event, payload_json);
}

// Only the first request counts: end checks exiting_ on the main thread, so later calls change
// nothing, even with another code. Off the main thread, end is posted to the loop.
void Shell::request_exit(int code, bool relaunch) {
  auto self = shared_from_this();
  auto end = [self, code, relaunch] {
    if (self->exiting_) return;
    self->exiting_ = true;
    self->result_ = RunResult{code, relaunch};
    self->backend_->quit();
  };
  if (backend_->loop().on_main_thread()) {
    end();
  } else {
    backend_->loop().post(std::move(end));
  }
}

// The opener's scheme rules are checked before anything reaches the system. Off the main thread,
// the launch runs there through call_on_main, and either its error or the call's own failure is
// returned.
std::expected<void, std::string> Shell::open_url(std::string_view url) {
  if (!opener_allows(url)) return std::unexpected(fmt::format("このアドレスは開けない: {}", url));
  if (backend_->loop().on_main_thread()) return backend_->launch_uri(url);
  auto r = handle().call_on_main([self = shared_from_this(), u = std::string(url)] { return self->backend_->launch_uri(u); });
  if (!r) return std::unexpected(r.error());
  return *r;
}

void Shell::reply_null(const std::shared_ptr<WindowOutbox>& outbox, std::uint64_t gen, const json::Value& message) {
  // Replies only when the message carries an unsigned id.
  if (auto id = u64_member(message, "id")) ReplyHandle(outbox, gen, *id).ok_json("null");
}

void Shell::page_message(const std::string& label, std::string_view uri, std::string_view text) {
  std::shared_ptr<WindowOutbox> outbox;
  std::string token;
  {
    std::lock_guard lock(windows_mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    outbox = it->second.outbox;
    token = it->second.token;
  }
  // The origin is checked before parsing, so a page from elsewhere reaches nothing even if it
  // holds the token; each refusal counts in refused_ and gets no reply.
  if (!is_app_origin(uri)) {
    ++refused_;
    log::warn(kShellLogTarget, "ウィンドウ「{}」でプログラムの外のページからの呼び出しを拒んだ", label);
    return;
  }
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) {
    ++refused_;
    return;
  }
  const json::Value& m = *parsed;
  const std::string* t = string_member(m, "t");
  const std::string* page = string_member(m, "p");
  const std::string* kind = string_member(m, "k");
  // Only the script the shell put into the top frame knows the token.
  if (!t || *t != token || !page || page->empty() || !kind) {
    ++refused_;
    log::warn(kShellLogTarget, "ウィンドウ「{}」で合言葉のない呼び出しを拒んだ", label);
    return;
  }
  // Every accepted message marks the page as speaking. The returned generation ties replies and
  // channels to this page load.
  const std::uint64_t gen = outbox->page_spoke(*page);
  const std::string& k = *kind;
  if (k == "ack") {
    outbox->acknowledged(*page);
  } else if (k == "invoke") {
    invoke(label, m, gen);
  } else if (k == "emit") {
    const std::string* event = string_member(m, "event");
    if (event) {
      auto p = m.find("payload");
      // The event goes to every window, the sender's included; a missing payload is sent as null.
      emit(*event, p == m.end() ? std::string("null") : json::write_compact(*p));
    }
    reply_null(outbox, gen, m);
  } else if (k == "ask" || k == "message") {
    auto id = u64_member(m, "id");
    if (!id) return;
    // Shared so that the dialog callback can answer after page_message has returned.
    auto reply = std::make_shared<ReplyHandle>(outbox, gen, *id);
    const std::string* msg = string_member(m, "message");
    const std::string* title = string_member(m, "title");
    // A missing or empty title becomes the product name.
    std::string t_text = title && !title->empty() ? *title : config_.product_name;
    if (k == "ask") {
      AskOptions o;
      o.text = msg ? *msg : std::string();
      o.title = std::move(t_text);
      o.kind = message_kind(m);
      o.parent = label;
      if (const std::string* ok = string_member(m, "ok"); ok && !ok->empty()) o.ok_label = *ok;
      if (const std::string* c = string_member(m, "cancel"); c && !c->empty()) o.cancel_label = *c;
      backend_->dialogs().ask(o, [reply](bool yes) { reply->ok_json(yes ? "true" : "false"); });
    } else {
      MessageOptions o;
      o.text = msg ? *msg : std::string();
      o.title = std::move(t_text);
      o.kind = message_kind(m);
      o.parent = label;
      backend_->dialogs().message(o, [reply] { reply->ok_json("null"); });
    }
  } else if (k == "relaunch") {
    reply_null(outbox, gen, m);
    request_exit(0, true);
  } else if (k == "exit") {
    int code = 0;
    if (auto it = m.find("code"); it != m.end() && it->is_number_integer()) {
      const auto c = it->get<std::int64_t>();
      // An integer outside int's range becomes 1, for example 4294967296 gives 1, while -1 stays
      // -1; a non-integer code leaves 0.
      code = c < -2147483648LL || c > 2147483647LL ? 1 : int(c);
    }
    reply_null(outbox, gen, m);
    request_exit(code, false);
  } else if (k == "open") {
    const std::string* url = string_member(m, "url");
    if (!url) return;
    // The page gets no reply; a refused or failed address is only logged.
    if (auto r = open_url(*url); !r) log::warn(kShellLogTarget, "{}", r.error());
  } else if (k == "release") {
    if (auto id = u64_member(m, "channel")) outbox->release_channel(*id);
  }
  // "hello" and anything unknown need nothing more.
}

// A message with no unsigned id, or one for a window already removed, is dropped. A missing cmd
// becomes the empty command, and missing args become an empty object.
void Shell::invoke(const std::string& label, const json::Value& message, std::uint64_t generation) {
  auto id = u64_member(message, "id");
  if (!id) return;
  auto outbox = this->outbox(label);
  if (!outbox) return;
  const std::string* cmd = string_member(message, "cmd");
  std::string command = cmd ? *cmd : std::string();
  auto a = message.find("args");
  json::Value args = a == message.end() ? json::Value::object() : *a;
  Invocation inv(handle(), command, Payload(std::move(args)), ReplyHandle(outbox, generation, *id), label, outbox,
                 generation);
  // With no handler, or a handler that returns false, the unknown-command reply is sent unless the
  // call was already answered. An exception counts as handled, so no reply is sent from here.
  bool handled = false;
  if (invoke_handler_) {
    try {
      handled = invoke_handler_(inv);
    } catch (const std::exception& e) {
      log::error(kShellLogTarget, "コマンド {} が例外で終わった: {}", command, e.what());
      handled = true;
    } catch (...) {
      log::error(kShellLogTarget, "コマンド {} が例外で終わった: {}", command, "不明な例外");
      handled = true;
    }
  }
  if (!handled && !inv.reply().answered()) inv.reply().fail_text(unknown_command_text(command));
}

void Shell::page_changed(const std::string& label, PageChange change) {
  // Only a page that is gone loses its calls and channels: until then it may speak again.
  if (change != PageChange::gone) return;
  if (auto o = outbox(label)) o->page_leaving();
}

void Shell::file_drag(const std::string& label, DragEvent event) {
  if (auto o = outbox(label)) o->queue_file_drag(event);
}

void Shell::window_event(const std::string& label, const WindowEvent& event) {
  if (event.kind == WindowEventKind::Destroyed) {
    // The entry is moved out and erased under the lock; the outbox close, the hook and the
    // deletion run after the lock is released.
    Entry gone;
    bool last = false;
    {
      std::lock_guard lock(windows_mu_);
      auto it = windows_.find(label);
      if (it == windows_.end()) return;
      gone = std::move(it->second);
      windows_.erase(it);
      last = windows_.empty();
    }
    gone.outbox->close();
    // The label no longer resolves by now, so the window methods of this handle already fail.
    if (window_hook_) window_hook_(WindowHandle(handle(), label), event);
    // The toolkit is still inside the window's own destruction: release the wrapper later.
    if (gone.native) {
      auto* raw = gone.native.release();
      // If the loop refuses the post, the wrapper is deleted at once.
      if (!backend_->loop().post([raw] { delete raw; })) delete raw;
    }
    // Quits when the last window is gone unless an exit is already under way; the map is checked
    // again under the lock, since a window may have been built meanwhile.
    if (last && !exiting_) {
      std::lock_guard lock(windows_mu_);
      if (windows_.empty()) {
        exiting_ = true;
        backend_->quit();
      }
    }
    return;
  }
  // Other events reach the hook only while the entry has its native window set.
  if (window_hook_ && native(label)) window_hook_(WindowHandle(handle(), label), event);
}

}  // namespace zyr::shell

namespace zyr::shell {

extern const std::string_view kBridgeScript;

std::string bridge_script(std::string_view label, std::string_view token) {
  std::string_view body = kBridgeScript;
  while (!body.empty() && (body.back() == '\n' || body.back() == ' ' || body.back() == ';')) body.remove_suffix(1);
  std::string s(body);
  s += '(';
  json::append_string(s, label);
  s += ',';
  json::append_string(s, token);
  s += ");\n";
  return s;
}

}  // namespace zyr::shell
