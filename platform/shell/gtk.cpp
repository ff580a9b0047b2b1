/*
 * Implements the GTK and WebKitGTK backend. It has a main loop that drains posted functions from
 * GLib idle sources, dialogs and a clipboard over GTK, and a custom URI scheme that serves the
 * program's assets. Each window hosts one web view: it injects the bridge script, forwards page
 * messages, load changes, drags and window events to the WindowSink, and ignores navigations that
 * allow_navigation rejects. GtkBackendImpl owns a single web context shared by its windows, plus a
 * label-to-GtkWindow map that dialogs use to find their parent and that windows leave when
 * destroyed. DragTracker pairs a drop with its data, whichever comes first.
 */
#include "platform/shell/gtk.hpp"

#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <thread>

#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/policy.hpp"

namespace zyr::shell {

namespace {

// Frees the GError and returns its message. A null error or message gives a fixed fallback text.
std::string take_error(GError* err) {
  if (!err) return "不明なエラー";
  std::string text = err->message ? err->message : "不明なエラー";
  g_error_free(err);
  return text;
}

// Creates each path component in turn with mode 0700, skipping the root. For /a/b it calls mkdir
// on /a, then on /a/b. The result of mkdir is not checked, so a component that already exists is
// passed over.
void create_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path so_far;
  for (const auto& part : dir) {
    so_far /= part;
    if (so_far.empty() || so_far == so_far.root_path()) continue;
    ::mkdir(so_far.c_str(), 0700);
  }
}

// ---- the main loop -------------------------------------------------------------------------

class GtkLoop final : public MainLoop {
 public:
  // The constructing thread counts as the main thread.
  GtkLoop() : owner_(std::this_thread::get_id()) {}

  bool post(std::move_only_function<void()> fn) override { return queue_->post(std::move(fn)); }
  bool on_main_thread() const override { return std::this_thread::get_id() == owner_; }
  void stop() { queue_->stop(); }

 private:
  // Receives the idle source's own shared_ptr copy. Returning G_SOURCE_REMOVE makes each scheduled
  // source drain once.
  static gboolean drain(gpointer data) {
    auto* q = static_cast<std::shared_ptr<PostQueue>*>(data);
    (*q)->drain();
    return G_SOURCE_REMOVE;
  }

  std::thread::id owner_;
  // queue_ is shared so that each idle source can hold a copy. Every call to schedule() adds one
  // idle source.
  std::shared_ptr<PostQueue> queue_ = std::make_shared<PostQueue>([this] { schedule(); });

  void schedule() {
    // The idle source holds its own reference, so a loop gone meanwhile is never touched.
    g_idle_add_full(G_PRIORITY_DEFAULT, &GtkLoop::drain, new std::shared_ptr<PostQueue>(queue_),
                    [](gpointer p) { delete static_cast<std::shared_ptr<PostQueue>*>(p); });
  }
};

// ---- dialogs ----------------------------------------------------------------------------------

class GtkBackendImpl;

// Info, and any value not listed, maps to an information dialog.
GtkMessageType message_type(MessageKind kind) {
  switch (kind) {
    case MessageKind::Warning:
      return GTK_MESSAGE_WARNING;
    case MessageKind::Error:
      return GTK_MESSAGE_ERROR;
    case MessageKind::Info:
      break;
  }
  return GTK_MESSAGE_INFO;
}

// A null file, or one without a local path, gives an empty string. The path is converted to its
// UTF-8 display form, and both GLib strings are freed.
std::string display_path(GFile* file) {
  if (!file) return {};
  char* path = g_file_get_path(file);
  if (!path) return {};
  char* shown = g_filename_display_name(path);
  std::string out = shown ? shown : "";
  g_free(shown);
  g_free(path);
  return out;
}

class GtkDialogs final : public Dialogs {
 public:
  // parent_ maps a window label to its GtkWindow, or to null when no such window exists.
  explicit GtkDialogs(std::function<GtkWindow*(std::string_view)> parent) : parent_(std::move(parent)) {}

  void pick_file(const FileDialogOptions& o, PathDone done) override {
    chooser(GTK_FILE_CHOOSER_ACTION_OPEN, o, std::move(done));
  }
  void pick_folder(const FileDialogOptions& o, PathDone done) override {
    chooser(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, o, std::move(done));
  }
  void save_file(const FileDialogOptions& o, PathDone done) override {
    chooser(GTK_FILE_CHOOSER_ACTION_SAVE, o, std::move(done));
  }

  void message(const MessageOptions& o, std::move_only_function<void()> done) override {
    // The text goes through "%s" so it is never read as a format string.
    GtkWidget* d = gtk_message_dialog_new(parent_(o.parent), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          message_type(o.kind), GTK_BUTTONS_OK, "%s", o.text.c_str());
    gtk_window_set_title(GTK_WINDOW(d), o.title.c_str());
    // done is owned by the signal connection. The response handler takes it with exchange, so it
    // runs once. The destroy-notify calls it only if it is still set, which covers a dialog
    // released without a response, and then frees it.
    auto* cb = new std::move_only_function<void()>(std::move(done));
    g_signal_connect_data(d, "response", G_CALLBACK(+[](GtkDialog* dialog, gint, gpointer data) {
                            auto* f = static_cast<std::move_only_function<void()>*>(data);
                            gtk_widget_destroy(GTK_WIDGET(dialog));
                            if (*f) std::exchange(*f, nullptr)();
                          }),
                          cb, [](gpointer data, GClosure*) {
                            auto* f = static_cast<std::move_only_function<void()>*>(data);
                            if (*f) (*f)();
                            delete f;
                          },
                          GConnectFlags(0));
    gtk_widget_show(d);
  }

  void ask(const AskOptions& o, std::move_only_function<void(bool)> done) override {
    GtkWidget* d = gtk_message_dialog_new(parent_(o.parent), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          message_type(o.kind), GTK_BUTTONS_NONE, "%s", o.text.c_str());
    gtk_window_set_title(GTK_WINDOW(d), o.title.c_str());
    gtk_dialog_add_button(GTK_DIALOG(d), o.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(d), o.ok_label.c_str(), GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
    auto* cb = new std::move_only_function<void(bool)>(std::move(done));
    g_signal_connect_data(d, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
                            auto* f = static_cast<std::move_only_function<void(bool)>*>(data);
                            gtk_widget_destroy(GTK_WIDGET(dialog));
                            // Only the OK button gives true. Cancel or closing the dialog gives
                            // false.
                            if (*f) std::exchange(*f, nullptr)(response == GTK_RESPONSE_OK);
                          }),
                          cb, [](gpointer data, GClosure*) {
                            auto* f = static_cast<std::move_only_function<void(bool)>*>(data);
                            // A dialog released without a response counts as a no.
                            if (*f) (*f)(false);
                            delete f;
                          },
                          GConnectFlags(0));
    gtk_widget_show(d);
  }

 private:
  void chooser(GtkFileChooserAction action, const FileDialogOptions& o, PathDone done) {
    // An empty title passes null so that GTK uses its own. The dialog has no parent window.
    GtkFileChooserNative* n =
        gtk_file_chooser_native_new(o.title.empty() ? nullptr : o.title.c_str(), nullptr, action, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(n);
    for (const auto& f : o.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      // Each extension becomes a glob, for example "png" becomes "*.png".
      for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
      gtk_file_chooser_add_filter(fc, filter);
    }
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
      if (!o.default_name.empty()) gtk_file_chooser_set_current_name(fc, o.default_name.c_str());
    }
    auto* cb = new PathDone(std::move(done));
    g_signal_connect_data(n, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                            auto* f = static_cast<PathDone*>(data);
                            std::optional<std::string> path;
                            // Only ACCEPT yields a path. An accepted file without a local path
                            // gives an empty string, which is reported as a cancel (nullopt).
                            if (response == GTK_RESPONSE_ACCEPT) {
                              GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
                              std::string p = display_path(file);
                              if (file) g_object_unref(file);
                              if (!p.empty()) path = std::move(p);
                            }
                            if (*f) std::exchange(*f, nullptr)(std::move(path));
                            // Drops the reference that gtk_file_chooser_native_new returned.
                            // Releasing the handler then runs the destroy-notify, which finds done
                            // already taken and only frees it.
                            g_object_unref(dialog);
                          }),
                          cb, [](gpointer data, GClosure*) {
                            auto* f = static_cast<PathDone*>(data);
                            if (*f) (*f)(std::nullopt);
                            delete f;
                          },
                          GConnectFlags(0));
    // Non-modal, so other windows stay usable while the chooser is open.
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(n), FALSE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(n));
  }

  std::function<GtkWindow*(std::string_view)> parent_;
};

class GtkClipboardImpl final : public Clipboard {
 public:
  std::expected<void, std::string> write_text(std::string_view text) override {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!cb) return std::unexpected(std::string("クリップボードがない"));
    gtk_clipboard_set_text(cb, text.data(), gint(text.size()));
    // Asks the clipboard manager to keep the text, so it stays available after the program exits.
    gtk_clipboard_store(cb);
    return {};
  }
};

// ---- the scheme -----------------------------------------------------------------------------

struct SchemeState {
  // Held through a shared_ptr, so the asset bytes handed to streams stay alive as long as this
  // state does.
  std::shared_ptr<const AssetTable> assets;
};

void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* st = static_cast<SchemeState*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  SchemeAnswer answer;
  // Only URIs from the app origin are resolved. Any other request keeps the default-constructed
  // answer.
  if (uri && is_app_origin(uri)) answer = resolve_asset(*st->assets, path ? path : "/");
  const std::uint8_t* bytes = answer.asset ? answer.asset->bytes.data() : nullptr;
  const gsize size = answer.asset ? answer.asset->bytes.size() : 0;
  // The stream points at the asset's bytes without copying them, and has no destroy function, so
  // the bytes must outlive it. A missing asset gives an empty body.
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes, gssize(size), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(size));
  // The reason text is "OK" only for status 200; every other status is sent as "Not Found".
  webkit_uri_scheme_response_set_status(response, guint(answer.status), answer.status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response,
                                              answer.asset ? answer.asset->content_type.c_str() : "text/plain");
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request holds its own references after finishing, so these can be dropped here.
  g_object_unref(response);
  g_object_unref(stream);
}

// ---- windows --------------------------------------------------------------------------------

class GtkShellWindow final : public NativeWindow {
 public:
  GtkShellWindow(GtkBackendImpl& backend, const WindowConfig& config, const std::string& script, WindowSink& sink,
                 WebKitWebContext* context);
  ~GtkShellWindow() override;

  // Builds the call window.__ZYR_IN__("page","batch"), with both arguments escaped as JSON
  // strings, so the page receives the batch as a string. The reserve adds an eighth for escapes
  // plus room for the wrapper. The result is not read, and a window whose view is gone drops the
  // batch.
  void deliver(const std::string& page, std::string batch) override {
    if (!view_) return;
    std::string js;
    js.reserve(batch.size() + batch.size() / 8 + 64);
    js += "window.__ZYR_IN__(";
    json::append_string(js, page);
    js += ',';
    json::append_string(js, batch);
    js += ')';
    webkit_web_view_evaluate_javascript(view_, js.data(), gssize(js.size()), nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  }
  void request_close() override {
    if (window_) gtk_window_close(GTK_WINDOW(window_));
  }
  void unminimize() override {
    if (window_) gtk_window_deiconify(GTK_WINDOW(window_));
  }
  void focus() override {
    if (window_) gtk_window_present(GTK_WINDOW(window_));
  }
  bool minimized() const override { return minimized_; }
  Size inner_size() const override {
    int w = 0, h = 0;
    // Reports 0 by 0 once the window is gone.
    if (window_) gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    return {w, h};
  }
  Size min_inner_size() const override { return min_; }

  GtkWindow* gtk_window() const { return window_ ? GTK_WINDOW(window_) : nullptr; }

 private:
  // Only string messages are forwarded. They go out with the view's current URI, or an empty one,
  // so the sink can check where they came from.
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    if (!self->view_) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    const char* uri = webkit_web_view_get_uri(self->view_);
    self->sink_.page_message(self->label_, uri ? uri : "", text ? text : "");
    g_free(text);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    // Requests to open a new window are always ignored.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
      // A navigation proceeds only if allow_navigation accepts its URI. Otherwise it is logged and
      // ignored. Returning TRUE marks the decision as handled; other decision types return FALSE
      // and keep WebKit's default.
      if (uri && allow_navigation(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        log::warn(kShellLogTarget, "ウィンドウ「{}」がプログラムの外へ移ろうとしたので止めた: {}", self->label_,
                  uri ? uri : "");
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    return FALSE;
  }

  // Returning null means no new web view is ever created.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    // STARTED reports load_started and COMMITTED reports gone; other load events are not
    // forwarded.
    if (event == WEBKIT_LOAD_STARTED) self->sink_.page_changed(self->label_, PageChange::load_started);
    if (event == WEBKIT_LOAD_COMMITTED) self->sink_.page_changed(self->label_, PageChange::gone);
  }

  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                        gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    // After the web process ends, the sink hears that the page is gone, and the view reloads it.
    log::error(kShellLogTarget, "ウィンドウ「{}」のページの処理が終わってしまった（{}）。読み直す", self->label_,
               reason == WEBKIT_WEB_PROCESS_CRASHED ? "異常終了" : "メモリ不足");
    self->sink_.page_changed(self->label_, PageChange::gone);
    webkit_web_view_reload(view);
  }

  // The web view handles the drag itself (the page's own drag events, its data requests);
  // these only watch it, so every handler lets it go on.
  void file_drag(std::optional<DragEvent> event) {
    // Nothing is sent when there is no event, or when a drop carries no paths.
    if (!event || (event->kind == DragKind::Drop && event->paths.empty())) return;
    sink_.file_drag(label_, std::move(*event));
  }
  // Converts logical coordinates to physical pixels. At scale factor 2, x = 100 becomes 200.
  int physical(gint v) const { return v * gtk_widget_get_scale_factor(GTK_WIDGET(view_)); }

  static gboolean on_drag_motion(GtkWidget*, GdkDragContext* drag, gint x, gint y, guint, gpointer user) {
    auto* self = static_cast<GtkShellWindow*>(user);
    self->file_drag(self->drags_.motion(drag, self->physical(x), self->physical(y)));
    return FALSE;
  }

  static void on_drag_leave(GtkWidget*, GdkDragContext* drag, guint, gpointer user) {
    auto* self = static_cast<GtkShellWindow*>(user);
    self->file_drag(self->drags_.leave(drag));
  }

  static gboolean on_drag_drop(GtkWidget*, GdkDragContext* drag, gint x, gint y, guint, gpointer user) {
    auto* self = static_cast<GtkShellWindow*>(user);
    self->file_drag(self->drags_.drop(drag, self->physical(x), self->physical(y)));
    return FALSE;
  }

  static void on_drag_data_received(GtkWidget*, GdkDragContext* drag, gint, gint, GtkSelectionData* data, guint, guint,
                                    gpointer user) {
    auto* self = static_cast<GtkShellWindow*>(user);
    // The URIs are joined with CRLF into a uri-list text, which dropped_paths then parses.
    gchar** uris = gtk_selection_data_get_uris(data);
    std::string list;
    if (uris) {
      for (gchar** u = uris; *u; ++u) {
        list += *u;
        list += "\r\n";
      }
      g_strfreev(uris);
    }
    self->file_drag(self->drags_.data(drag, dropped_paths(list)));
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    // Returning FALSE lets GTK go on to destroy the window, so CloseRequested is followed by
    // Destroyed from on_destroy.
    self->sink_.window_event(self->label_, WindowEvent{WindowEventKind::CloseRequested, {}});
    return FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data);

  static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    // Minimized exactly when the new state has the iconified bit set.
    self->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return FALSE;
  }

  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    self->sink_.window_event(self->label_, WindowEvent{WindowEventKind::Focused, {}});
    return FALSE;
  }
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    self->sink_.window_event(self->label_, WindowEvent{WindowEventKind::Unfocused, {}});
    return FALSE;
  }
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    const Size now{event->width, event->height};
    // Configure events also arrive for moves. Only a change in size is reported.
    if (now != self->last_size_) {
      self->last_size_ = now;
      self->sink_.window_event(self->label_, WindowEvent{WindowEventKind::Resized, now});
    }
    return FALSE;
  }

  GtkBackendImpl& backend_;
  std::string label_;
  WindowSink& sink_;
  // window_ holds a reference taken with ref_sink in the constructor. It is released in on_destroy
  // or in the destructor.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  Size min_;
  Size last_size_;
  bool minimized_ = false;
  DragTracker drags_;
};

// ---- the backend ------------------------------------------------------------------------------

class GtkBackendImpl final : public Backend {
 public:
  // The parent lookup reads windows_ only when a dialog opens. By then the map has been
  // constructed.
  explicit GtkBackendImpl(GtkOptions options)
      : options_(std::move(options)),
        dialogs_([this](std::string_view label) -> GtkWindow* {
          auto it = windows_.find(label);
          return it == windows_.end() ? nullptr : it->second;
        }) {
    if (!options_.assets) options_.assets = placeholder_assets();
    // Freed by the web context through the destroy function given at registration, not by this
    // class.
    scheme_ = new SchemeState{options_.assets};
    WebKitWebsiteDataManager* data = nullptr;
    // An empty data_dir gives an ephemeral data manager, so nothing is stored on disk.
    if (options_.data_dir.empty()) {
      data = webkit_website_data_manager_new_ephemeral();
    } else {
      // The directories are created with mode 0700 before WebKit is pointed at them.
      create_private_dirs(options_.data_dir);
      create_private_dirs(options_.data_dir / "cache");
      data = webkit_website_data_manager_new("base-data-directory", options_.data_dir.c_str(), "base-cache-directory",
                                             (options_.data_dir / "cache").c_str(), nullptr);
    }
    context_ = webkit_web_context_new_with_website_data_manager(data);
    // The context keeps its own reference to the data manager.
    g_object_unref(data);
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // The pages are Japanese whatever the process's locale (LANG=C would make them "en-US"
    // and leave their number and date formats, and the fonts chosen for them, to chance).
    const gchar* const languages[] = {"ja-JP", nullptr};
    webkit_web_context_set_preferred_languages(context_, languages);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    const std::string scheme(APP_SCHEME);
    // The app scheme is marked secure and CORS-enabled before serve_scheme is registered to answer
    // it.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(context_, scheme.c_str(), &serve_scheme, scheme_,
                                           [](gpointer p) { delete static_cast<SchemeState*>(p); });
  }

  ~GtkBackendImpl() override {
    // The post queue is stopped before the context it may serve is released.
    loop_.stop();
    if (context_) g_object_unref(context_);
  }

  MainLoop& loop() override { return loop_; }

  std::expected<std::unique_ptr<NativeWindow>, std::string> create_window(const WindowConfig& config,
                                                                         const std::string& bridge_script,
                                                                         WindowSink& sink) override {
    auto w = std::make_unique<GtkShellWindow>(*this, config, bridge_script, sink, context_);
    // A window without a GtkWindow is reported as a failure naming its label.
    if (!w->gtk_window()) return std::unexpected(fmt::format("ウィンドウ「{}」を作れなかった", config.label));
    // Registered so that dialogs can find their parent. A second window with the same label
    // replaces the first here.
    windows_[config.label] = w->gtk_window();
    return w;
  }

  Dialogs& dialogs() override { return dialogs_; }
  Clipboard& clipboard() override { return clipboard_; }

  std::expected<void, std::string> launch_uri(std::string_view uri) override {
    GError* err = nullptr;
    const std::string u(uri);
    // The GError is freed, and its message becomes the failure text.
    if (!g_app_info_launch_default_for_uri(u.c_str(), nullptr, &err)) return std::unexpected(take_error(err));
    return {};
  }

  void run() override {
    // If quit() came before run(), gtk_main is skipped and run returns at once. The flag is
    // cleared, and the queue is stopped once the loop is over.
    if (!quit_requested_) gtk_main();
    quit_requested_ = false;
    loop_.stop();
  }

  void quit() override {
    // Outside gtk_main there is nothing to quit yet, so the request is kept for the next run().
    if (gtk_main_level() > 0) {
      gtk_main_quit();
    } else {
      quit_requested_ = true;
    }
  }

  void forget_window(const std::string& label) { windows_.erase(label); }

 private:
  GtkOptions options_;
  GtkLoop loop_;
  GtkDialogs dialogs_;
  GtkClipboardImpl clipboard_;
  WebKitWebContext* context_ = nullptr;
  SchemeState* scheme_ = nullptr;
  std::map<std::string, GtkWindow*, std::less<>> windows_;
  bool quit_requested_ = false;
};

GtkShellWindow::GtkShellWindow(GtkBackendImpl& backend, const WindowConfig& config, const std::string& script,
                               WindowSink& sink, WebKitWebContext* context)
    : backend_(backend), label_(config.label), sink_(sink), min_(config.min_size) {
  // The bridge script runs at document start in the top frame only. Page messages arrive through
  // the handler named "zyr".
  content_ = webkit_user_content_manager_new();
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, user_script);
  webkit_user_script_unref(user_script);
  // The signal is connected before the handler is registered, so the first message already finds
  // it.
  g_signal_connect(content_, "script-message-received::zyr", G_CALLBACK(&GtkShellWindow::on_message), this);
  webkit_user_content_manager_register_script_message_handler(content_, "zyr");

  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
      "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE,
      "allow-modal-dialogs", FALSE, "enable-back-forward-navigation-gestures", FALSE, nullptr);
  const std::string csp(CONTENT_SECURITY_POLICY);
  // Every page in this view gets CONTENT_SECURITY_POLICY as its default policy.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content_,
                                       "settings", settings, "default-content-security-policy", csp.c_str(), nullptr));
  g_object_unref(settings);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShellWindow::on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&GtkShellWindow::on_create), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkShellWindow::on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkShellWindow::on_web_process_terminated), this);
  g_signal_connect(view_, "drag-motion", G_CALLBACK(&GtkShellWindow::on_drag_motion), this);
  g_signal_connect(view_, "drag-leave", G_CALLBACK(&GtkShellWindow::on_drag_leave), this);
  g_signal_connect(view_, "drag-drop", G_CALLBACK(&GtkShellWindow::on_drag_drop), this);
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(&GtkShellWindow::on_drag_data_received), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // Sinks the floating reference, so the wrapper owns one reference to the toplevel.
  g_object_ref_sink(window_);
  gtk_window_set_title(GTK_WINDOW(window_), config.title.c_str());
  // A default size is set only when both dimensions are positive.
  if (config.size.width > 0 && config.size.height > 0) {
    gtk_window_set_default_size(GTK_WINDOW(window_), config.size.width, config.size.height);
  }
  // The minimum is set on the view, one dimension at a time. A dimension of 0 or less passes -1,
  // which leaves it unset.
  if (config.min_size.width > 0 || config.min_size.height > 0) {
    gtk_widget_set_size_request(GTK_WIDGET(view_), config.min_size.width > 0 ? config.min_size.width : -1,
                                config.min_size.height > 0 ? config.min_size.height : -1);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkShellWindow::on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&GtkShellWindow::on_destroy), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkShellWindow::on_state), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(&GtkShellWindow::on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(&GtkShellWindow::on_focus_out), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(&GtkShellWindow::on_configure), this);
  gtk_widget_show_all(window_);
  // Loads the app URL built from config.page once the window is shown.
  webkit_web_view_load_uri(view_, app_url(config.page).c_str());
}

void GtkShellWindow::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  // A null window_ means the destroy was already handled.
  if (!self->window_) return;
  // Disconnecting every handler bound to this object stops later signals from reaching it. A null
  // view_ also makes deliver and on_message do nothing.
  g_signal_handlers_disconnect_by_data(self->window_, self);
  if (self->view_) g_signal_handlers_disconnect_by_data(self->view_, self);
  if (self->content_) g_signal_handlers_disconnect_by_data(self->content_, self);
  self->view_ = nullptr;
  self->backend_.forget_window(self->label_);
  GtkWidget* w = std::exchange(self->window_, nullptr);
  // The label and sink are copied into locals, so the final event reads nothing from self.
  const std::string label = self->label_;
  WindowSink& sink = self->sink_;
  g_object_unref(w);
  // The shell releases this wrapper later, on the main loop.
  sink.window_event(label, WindowEvent{WindowEventKind::Destroyed, {}});
}

GtkShellWindow::~GtkShellWindow() {
  if (window_) {
    // Handlers are disconnected first, so gtk_widget_destroy below does not reach on_destroy and
    // no Destroyed event is sent.
    g_signal_handlers_disconnect_by_data(window_, this);
    if (view_) g_signal_handlers_disconnect_by_data(view_, this);
    backend_.forget_window(label_);
    gtk_widget_destroy(window_);
    g_object_unref(window_);
  }
  // The content manager is released last, with its message handler disconnected first.
  if (content_) {
    g_signal_handlers_disconnect_by_data(content_, this);
    g_object_unref(content_);
  }
}

}  // namespace

bool gtk_available() {
  static std::once_flag once;
  static bool ok = false;
  // GTK is initialised once, even across threads. Every later call returns the first result.
  std::call_once(once, [] { ok = gtk_init_check(nullptr, nullptr); });
  return ok;
}

std::expected<std::unique_ptr<Backend>, std::string> make_gtk_backend(GtkOptions options) {
  // Without a display, no backend is built and a fixed error text is returned.
  if (!gtk_available()) return std::unexpected(std::string("ディスプレイにつながらない"));
  return std::make_unique<GtkBackendImpl>(std::move(options));
}

bool show_error_box(const std::string& title, const std::string& text) {
  if (!gtk_available()) return false;
  GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(d), title.c_str());
  // Blocks until the user answers. The pending events processed after destroy let the dialog go
  // away even when no main loop is running.
  gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
  while (gtk_events_pending()) gtk_main_iteration();
  return true;
}

std::optional<DragEvent> DragTracker::motion(const void* drag, int x, int y) {
  // A different drag, or one that left and came back, starts afresh as Enter and clears any saved
  // paths and drop point. Otherwise the event is Over.
  if (drag != drag_ || !inside_) {
    // A new drag, or the same one back again: the view asks for its data once more.
    drag_ = drag;
    inside_ = true;
    paths_.reset();
    dropped_at_.reset();
    return DragEvent{DragKind::Enter, x, y, {}};
  }
  return DragEvent{DragKind::Over, x, y, {}};
}

std::optional<DragEvent> DragTracker::leave(const void* drag) {
  // Leaving a drag that is unknown or already left sends nothing.
  if (drag != drag_ || !inside_) return std::nullopt;
  inside_ = false;
  return DragEvent{DragKind::Leave, 0, 0, {}};
}

// A drop from an unknown drag resets the paths. The point is kept until the data comes, or the
// event is sent now if the data came first.
std::optional<DragEvent> DragTracker::drop(const void* drag, int x, int y) {
  if (drag != drag_) {
    drag_ = drag;
    paths_.reset();
  }
  dropped_at_ = std::pair{x, y};
  return deliver();
}

std::optional<DragEvent> DragTracker::data(const void* drag, std::vector<std::string> paths) {
  // Data for a null or different drag is ignored.
  if (drag == nullptr || drag != drag_) return std::nullopt;
  paths_ = std::move(paths);
  return deliver();
}

std::optional<DragEvent> DragTracker::deliver() {
  // Both the drop point and the paths are needed. A drop at (10, 20) first gives nothing;
  // data(["/tmp/a"]) then gives Drop at (10, 20) with that path.
  if (!dropped_at_ || !paths_) return std::nullopt;
  DragEvent out{DragKind::Drop, dropped_at_->first, dropped_at_->second, std::move(*paths_)};
  // The drag is over: whatever the view asks for after it is no drop.
  drag_ = nullptr;
  inside_ = false;
  paths_.reset();
  dropped_at_.reset();
  return out;
}

std::vector<std::string> dropped_paths(std::string_view uri_list) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < uri_list.size()) {
    auto end = uri_list.find('\n', pos);
    if (end == std::string_view::npos) end = uri_list.size();
    std::string line(uri_list.substr(pos, end - pos));
    pos = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    if (line.rfind("file:", 0) != 0) continue;
    gchar* path = g_filename_from_uri(line.c_str(), nullptr, nullptr);
    if (!path) continue;
    gchar* shown = g_filename_display_name(path);
    out.emplace_back(shown ? shown : path);
    g_free(shown);
    g_free(path);
  }
  return out;
}

}  // namespace zyr::shell
