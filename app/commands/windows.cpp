/*
 * Implements the four commands that work with the shell: two file dialogs and the settings window.
 * The dialog commands await the shell's picker on the command's task and reply with the optional
 * path. The window commands pass open_settings_on_main or close_settings_on_main to on_main, which
 * runs them on the main loop and turns their outcome into a unit reply or a failure text.
 * register_window_commands binds each coroutine to its command name.
 */
#include "app/commands/windows.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "app/commands/dispatch.hpp"
#include "platform/log/log.hpp"

namespace zyr::app::commands {

namespace asio = boost::asio;

// A fresh config is built on each call with the same label, which is how settings_window finds the
// window again by SETTINGS_LABEL once it is open.
shell::WindowConfig settings_window_config() {
  shell::WindowConfig c;
  c.label = std::string(SETTINGS_LABEL);
  c.title = "設定 — Meridane Receiver";
  c.page = "index.html";
  c.size = {1000, 820};
  c.min_size = {640, 420};
  return c;
}

// Empty when no window with that label exists.
std::optional<shell::WindowHandle> settings_window(const shell::AppHandle& app) { return app.window(SETTINGS_LABEL); }

namespace {

using Outcome = std::expected<void, std::string>;

// Brings an open settings window forward (a failed unminimize is of no account), or builds it.
Outcome open_settings_on_main(const shell::AppHandle& app) {
  // An open window is reused, so a second open never builds another window under the same label;
  // only the focus result decides the reply.
  if (auto window = settings_window(app)) {
    (void)window->unminimize();
    return window->focus();
  }
  // The build error is logged here and also passed on, so on_main answers the command with its
  // text.
  auto built = app.build_window(settings_window_config());
  if (!built) {
    log::error(LOG_TARGET, "設定のウィンドウを開けなかった: {}", built.error());
    return std::unexpected(std::move(built.error()));
  }
  log::info(LOG_TARGET, "設定のウィンドウを開いた");
  return {};
}

Outcome close_settings_on_main(const shell::AppHandle& app) {
  auto window = settings_window(app);
  // Closing with no window open counts as success, so the command may be sent twice without
  // failing.
  if (!window) return {};
  return window->request_close();
}

// g++ 12 takes Boost.Asio's frame recycling for a mismatched new/delete pair once enough of a
// coroutine is inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

boost::asio::awaitable<void> pick_cu8_file(shell::Invocation inv) {
  shell::FileDialogOptions options;
  options.filters.push_back(shell::FileFilter{"cu8 (IQ)", {"cu8"}});
  // The filter only narrows the dialog to .cu8 files; the optional path, empty or not, goes as it
  // is to reply_optional_string.
  auto path = co_await inv.app().async_pick_file(std::move(options), asio::use_awaitable);
  reply_optional_string(inv, path);
}

boost::asio::awaitable<void> pick_output_dir(shell::Invocation inv) {
  shell::FileDialogOptions options;
  auto path = co_await inv.app().async_pick_folder(std::move(options), asio::use_awaitable);
  reply_optional_string(inv, path);
}

// The window operations run on the main loop; the task only waits for them.
boost::asio::awaitable<void> on_main(shell::Invocation inv, Outcome (*op)(const shell::AppHandle&)) {
  const shell::AppHandle app = inv.app();
  // The handle is copied into the job so it stays valid while the main loop runs it after this
  // frame has suspended.
  auto job = [app, op] { return op(app); };
  auto done = co_await app.async_on_main(std::move(job), asio::use_awaitable);
  // The job itself not completing becomes a failure text; otherwise the window operation's own
  // Outcome goes to reply_unit.
  if (!done) co_return fail_text(inv, done.error());
  reply_unit(inv, *done);
}

// Both wrappers return on_main's awaitable rather than being coroutines, so the Invocation is
// moved straight into on_main's frame.
boost::asio::awaitable<void> open_settings(shell::Invocation inv) { return on_main(std::move(inv), open_settings_on_main); }
boost::asio::awaitable<void> close_settings(shell::Invocation inv) {
  return on_main(std::move(inv), close_settings_on_main);
}

#pragma GCC diagnostic pop

}  // namespace

void register_window_commands(shell::CommandTable& table) {
  table.add_async("pick_cu8_file", pick_cu8_file);
  table.add_async("pick_output_dir", pick_output_dir);
  table.add_async("open_settings", open_settings);
  table.add_async("close_settings", close_settings);
}

}  // namespace zyr::app::commands
