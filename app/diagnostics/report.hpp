#pragma once
// The diagnostic report: one plain text with the version and update channel, the system, the
// receivers found, every radio's state, the stored configuration and the log, with connection
// hosts, the home folder and identifiers masked before it leaves the builder. It only reads.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/update/store.hpp"
#include "platform/shell/shell.hpp"
#include "platform/time/clock.hpp"
#include "zyr-app-core/reads.hpp"
#include "zyr-app-core/state.hpp"
#include "zyr-app-core/with_engine.hpp"
#include "zyr-engine/events.hpp"
#include "zyr-sdr/device/device.hpp"

namespace zyr::app::diagnostics {

inline constexpr std::string_view HOST_MASK = "（接続先のホスト）";
inline constexpr std::string_view NONE_TEXT = "（なし）";

// Where the report's inputs come from besides the shared state and the update state; the
// defaults of system_report_sources() are the process's own.
struct ReportSources {
  // The receivers this machine can open; run on the blocking pool. Empty: none are listed.
  std::function<sdr::DeviceList()> enumerate;
  // The folder the file log writes to.
  std::function<std::expected<std::filesystem::path, std::string>()> log_dir;
  // The current user's home folder as text; none when it is not known.
  std::function<std::optional<std::string>()> home;
  // The file whose PRETTY_NAME names the operating system.
  std::filesystem::path os_release = "/etc/os-release";
  // The local time of the header and of the proposed file name.
  std::shared_ptr<const time::Clock> clock = time::system_clock();
};

// The system's enumeration, the log folder of the built-in application identifier, $HOME.
ReportSources system_report_sources();

// ---- the steps --------------------------------------------------------------------------------

// The last `n` (≥ 1) lines of `text`; a final line feed opens no extra line and is kept.
std::string tail_lines(std::string_view text, std::size_t n);

// The files of `folder` whose names begin with "zyr-receiver" and end with ".log", oldest first
// by modification time (then name, then path), each decoded as UTF-8 with replacement
// characters and ended with a line feed; cut to the last `tail` lines when given. Empty when
// the folder is unknown or unreadable; an unreadable file is left out.
std::string collect_log_text(const std::expected<std::filesystem::path, std::string>& folder,
                             std::optional<std::size_t> tail);

struct MaskedSettings {
  std::string text;
  // Every non-empty string value of a "host" key, as written and as decoded, first met first.
  std::vector<std::string> hosts;
};
// Replaces the string value of every key named exactly "host" by HOST_MASK.
MaskedSettings mask_settings_hosts(std::string_view settings);

// The final passes: the home folder (its JSON-escaped form first) becomes "~", every host of at
// least two characters (longest first) becomes HOST_MASK, and every 8-4-4-4-12 hexadecimal
// identifier keeps its first eight digits followed by "-…".
std::string redact_report(std::string_view report, const std::optional<std::string>& home,
                          const std::vector<std::string>& hosts);

// "idle", "opening", "running", "reconnecting: {}", "error: {}".
std::string radio_state_text(const engine::RadioState& state);

// What the report is made of, before it is masked.
struct ReportParts {
  std::string created;  // "%Y-%m-%d %H:%M:%S %:z"
  std::string version;
  bool beta = false;
  std::string os;  // without the architecture
  std::string device_line;
  std::vector<engine::RadioStateItem> radios;
  std::string settings;  // after host masking
  std::string log;       // as collected
};
// The report text of `parts`, unmasked.
std::string assemble_report(const ReportParts& parts);

// What reading the log files of `folder` takes in: the sizes of those collect_log_text reads (a
// file that is no regular one counts nothing).
std::uint64_t log_text_bytes(const std::expected<std::filesystem::path, std::string>& folder);

// ---- the builder ------------------------------------------------------------------------------

// The finished report, and the share of the program's read budget that its reading took: the
// caller keeps it until the text has been handed over.
struct DiagnosticReport {
  std::string text;
  std::shared_ptr<app_core::reads::Share> share;
};

// The whole report: the log cut to the last `tail` lines when given. Its files are read once
// their bytes fit the read budget, in turn with the other whole-file reads. Fails only when the
// engine runner's job did not finish; every unreadable input is shown inside the report instead.
boost::asio::awaitable<std::expected<DiagnosticReport, app_core::ops::EngineTaskFailed>> build_diagnostic_report(
    std::optional<std::size_t> tail, shell::AppHandle app, std::shared_ptr<app_core::AppState> state,
    std::shared_ptr<update::UpdateStore> update_state, std::shared_ptr<const ReportSources> sources);

}  // namespace zyr::app::diagnostics
