#pragma once
// The two report commands: diagnostic_report_copy puts a report with the last 300 log lines on
// the clipboard, diagnostic_report_save writes one with the whole log to a file the user picks.

#include <memory>
#include <string>

#include "app/diagnostics/report.hpp"
#include "platform/shell/commands.hpp"
#include "platform/time/clock.hpp"

namespace zyr::app::diagnostics {

// How many log lines the clipboard's report keeps.
inline constexpr std::size_t kCopyTailLines = 300;

// "zyr-report-{%Y%m%d-%H%M%S local}.txt": the name the save dialog proposes.
std::string report_file_name(time::Timestamp t);

// "クリップボードへ書き込めません: {}"
std::string clipboard_failure_text(std::string_view why);
// "診断レポートを保存できません: {}"
std::string save_failure_text(std::string_view why);

void register_diagnostic_commands(shell::CommandTable& table, ReportSources sources = system_report_sources());

}  // namespace zyr::app::diagnostics
