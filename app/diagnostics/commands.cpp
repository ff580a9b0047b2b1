#include "app/diagnostics/commands.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "app/commands/dispatch.hpp"
#include "app/commands/frame.hpp"
#include "app/update/store.hpp"
#include "platform/fs/atomic.hpp"
#include "platform/fs/error.hpp"
#include "platform/json/writer.hpp"
#include "platform/time/local.hpp"
#include "zyr-engine/engine.hpp"

namespace zyr::app::diagnostics {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using commands::fail_text;

std::string report_file_name(time::Timestamp t) {
  return fmt::format("zyr-report-{}.txt", time::format(t, time::Zone::Local, time::kCompactFormat));
}

std::string clipboard_failure_text(std::string_view why) { return fmt::format("クリップボードへ書き込めません: {}", why); }

std::string save_failure_text(std::string_view why) { return fmt::format("診断レポートを保存できません: {}", why); }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using Sources = std::shared_ptr<const ReportSources>;

// Creates the chosen file, or empties it and writes it anew when it exists: an existing file
// keeps its mode and owner, and a link the user chose still points where it did. A new file
// takes the usual mode of a saved document (0666 less the umask): the report is made to be
// handed on, with hosts, the home folder and identifiers masked. Opened without blocking, so
// that a named pipe with no reader is an error rather than a wait that holds the task.
std::expected<void, std::string> write_report(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  if (fd < 0) return std::unexpected(zyr::fs::os_error_text(errno));
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (auto written = zyr::fs::write_sync_close(fd, bytes); !written) return std::unexpected(written.error().message);
  return {};
}

// The shared state, then the update state, then the report; none after answering.
asio::awaitable<std::optional<DiagnosticReport>> report_for(shell::Invocation& inv, const Sources& sources,
                                                            std::optional<std::size_t> tail) {
  auto state = commands::app_state(inv);
  if (!state) co_return std::nullopt;
  auto update_state = commands::managed<update::UpdateStore>(inv, "updateState");
  if (!update_state) {
    fail_text(inv, update_state.error());
    co_return std::nullopt;
  }
  // Named before the co_await: g++ 12 destroys the temporaries of a co_await expression twice.
  auto building = build_diagnostic_report(tail, inv.app(), std::move(state), std::move(*update_state), sources);
  auto report = co_await std::move(building);
  if (!report) {
    commands::fail_engine_task(inv, report.error().cause);
    co_return std::nullopt;
  }
  co_return std::move(*report);
}

asio::awaitable<void> diagnostic_report_copy(Sources sources, shell::Invocation inv) {
  auto building = report_for(inv, sources, kCopyTailLines);
  auto report = co_await std::move(building);
  if (!report) co_return;
  // The report's share of the read budget goes back when this call ends, after the text.
  auto write = [app = inv.app(), text = std::move(report->text)] { return app.clipboard().write_text(text); };
  auto written = co_await inv.app().async_on_main(std::move(write), asio::use_awaitable);
  if (!written) {
    fail_text(inv, clipboard_failure_text(written.error()));
    co_return;
  }
  if (!*written) {
    fail_text(inv, clipboard_failure_text(written->error()));
    co_return;
  }
  commands::reply_null(inv);
}

asio::awaitable<void> diagnostic_report_save(Sources sources, shell::Invocation inv) {
  auto building = report_for(inv, sources, std::nullopt);
  auto report = co_await std::move(building);
  if (!report) co_return;
  // The user may take a while over the dialog: the other reads need not wait for that.
  report->share.reset();
  // Taken after the report was built, so the name is never earlier than its header.
  shell::FileDialogOptions options;
  options.filters = {shell::FileFilter{"テキスト", {"txt"}}};
  options.default_name = report_file_name(sources->clock ? sources->clock->now() : time::system_clock()->now());
  auto target = co_await inv.app().async_save_file(std::move(options), asio::use_awaitable);
  if (!target) {
    commands::reply_null(inv);
    co_return;
  }
  if (auto written = write_report(fs::path(*target), report->text); !written) {
    fail_text(inv, save_failure_text(written.error()));
    co_return;
  }
  // The writer shows a path that is not UTF-8 with replacement characters.
  std::string text;
  json::append_string(text, *target);
  commands::reply_json(inv, text);
}

}  // namespace

#pragma GCC diagnostic pop

void register_diagnostic_commands(shell::CommandTable& table, ReportSources sources) {
  auto shared = std::make_shared<const ReportSources>(std::move(sources));
  table.add_async("diagnostic_report_copy",
                  [shared](shell::Invocation inv) { return diagnostic_report_copy(shared, std::move(inv)); });
  table.add_async("diagnostic_report_save",
                  [shared](shell::Invocation inv) { return diagnostic_report_save(shared, std::move(inv)); });
}

}  // namespace zyr::app::diagnostics
