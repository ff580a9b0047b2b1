/*
 * Builds the diagnostic report and masks it before it is handed on. build_diagnostic_report lists
 * devices on the blocking pool, reads the radio states through the engine, waits for a read-budget
 * share sized by the log and configuration files, then collects the log, masks the host values of
 * the settings and assembles the text. redact_report then replaces the home folder and every host
 * that mask_settings_hosts gathered anywhere in the text, the log included, and shortens
 * identifiers. list_log_files serves both log_text_bytes and collect_log_text, so the budget
 * counts the same files that are later read.
 */
#include "app/diagnostics/report.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <system_error>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "app/startup.hpp"
#include "app/update/settings.hpp"
#include "platform/fs/regular.hpp"
#include "platform/json/parse.hpp"
#include "platform/json/utf8.hpp"
#include "platform/time/local.hpp"
#include "zyr-engine/engine.hpp"

namespace zyr::app::diagnostics {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Each function looks its value up when the report is built, not when the sources are made, so a
// changed HOME is seen by the next report.
ReportSources system_report_sources() {
  ReportSources s;
  s.enumerate = [] { return sdr::enumerate_devices(); };
  s.log_dir = []() -> std::expected<fs::path, std::string> {
    // The folder the file log of run() writes to, named by the built-in identifier.
    auto configuration = parse_configuration(built_in_configuration_text());
    // A built-in configuration that does not parse leaves the log folder unknown, which
    // collect_log_text turns into an empty log.
    if (!configuration) return std::unexpected(configuration.error());
    return log_folder(configuration->identifier);
  };
  s.home = []() -> std::optional<std::string> {
    auto home = home_folder();
    if (!home) return std::nullopt;
    return home->string();
  };
  return s;
}

// ---- the log ----------------------------------------------------------------------------------

std::string tail_lines(std::string_view text, std::size_t n) {
  // The scan stops short of a final line feed so it opens no extra line: for "a\nb\nc\n" and n =
  // 2, end is 5, the line feeds at 3 and 1 are found, and "b\nc\n" is returned.
  std::size_t end = text.size();
  if (end > 0 && text[end - 1] == '\n') --end;
  std::size_t found = 0;
  for (std::size_t i = end; i > 0; --i) {
    if (text[i - 1] != '\n') continue;
    if (++found == n) return std::string(text.substr(i));
  }
  // Fewer than n line feeds: the whole text. With n = 0 the count never matches either, so the
  // whole text is returned; collect_log_text handles zero before calling.
  return std::string(text);
}

namespace {

constexpr std::string_view kLogPrefix = "zyr-receiver";
constexpr std::string_view kLogSuffix = ".log";
// Far above what rotation lets one log file hold.
constexpr std::uint64_t kLogFileLimit = std::uint64_t(64) << 20;

// The name is kept after UTF-8 repair for matching and ordering; the path is what is read.
struct LogEntry {
  std::string name;
  fs::file_time_type modified;
  fs::path path;
};

std::vector<LogEntry> list_log_files(const fs::path& folder) {
  std::vector<LogEntry> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  // A failed step of the listing leaves the iterator at its end; an entry that cannot be
  // examined is skipped.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    // The time is read before the name is checked, so an entry whose time cannot be read is
    // skipped even when it is a log.
    const fs::file_time_type modified = it->last_write_time(entry_ec);
    if (entry_ec) continue;
    // Names are matched after UTF-8 repair, so a name with invalid bytes can still match by its
    // prefix and suffix.
    std::string name = json::to_valid_utf8(it->path().filename().string());
    if (!name.starts_with(kLogPrefix) || !name.ends_with(kLogSuffix)) continue;
    out.push_back(LogEntry{std::move(name), modified, it->path()});
  }
  // Oldest first; name and then native path break ties, so files with equal times always come in
  // the same order.
  std::sort(out.begin(), out.end(), [](const LogEntry& a, const LogEntry& b) {
    return std::tie(a.modified, a.name, a.path.native()) < std::tie(b.modified, b.name, b.path.native());
  });
  return out;
}

}  // namespace

std::string collect_log_text(const std::expected<fs::path, std::string>& folder, std::optional<std::size_t> tail) {
  // An unknown folder gives an empty log, which assemble_report shows as NONE_TEXT.
  if (!folder) return {};
  std::string text;
  // Every matching file, however many rotation has kept.
  for (const LogEntry& entry : list_log_files(*folder)) {
    // Only a regular file of a log's size: a pipe or a device named like a log adds nothing.
    auto bytes = zyr::fs::read_regular_file(entry.path, kLogFileLimit);
    // A file the read refuses is left out with no note in the report.
    if (!bytes) continue;
    text += json::to_valid_utf8(*bytes);
    // Each file ends with a line feed so the next file's first line does not join its last, and
    // tail_lines counts lines across file boundaries.
    if (!text.empty() && text.back() != '\n') text.push_back('\n');
  }
  if (!tail) return text;
  // Zero lines asked means no log, since tail_lines would return the whole text for zero.
  if (*tail == 0) return {};
  return tail_lines(text, *tail);
}

// Walks the same list as collect_log_text so the budget share matches what is read, each file
// counted at most kLogFileLimit bytes, the most the read accepts.
std::uint64_t log_text_bytes(const std::expected<fs::path, std::string>& folder) {
  if (!folder) return 0;
  std::uint64_t bytes = 0;
  for (const LogEntry& entry : list_log_files(*folder)) {
    std::error_code ec;
    const fs::file_status st = fs::status(entry.path, ec);
    // fs::status follows a symbolic link, so a link to a regular file counts by its target's size.
    if (ec || !fs::is_regular_file(st)) continue;
    const std::uintmax_t size = fs::file_size(entry.path, ec);
    if (!ec) bytes += std::min<std::uint64_t>(size, kLogFileLimit);
  }
  return bytes;
}

// ---- the settings -------------------------------------------------------------------------------

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Keeps first-met order and drops empty and repeated values, so each host is replaced once later.
void remember(std::vector<std::string>& hosts, std::string value) {
  if (value.empty() || std::find(hosts.begin(), hosts.end(), value) != hosts.end()) return;
  hosts.push_back(std::move(value));
}

// The raw value read as the inside of a JSON string; the raw value itself when it is not one.
std::string decode_json_string(std::string_view raw) {
  std::string quoted;
  quoted.reserve(raw.size() + 2);
  quoted.push_back('"');
  quoted += raw;
  quoted.push_back('"');
  auto value = json::parse(quoted);
  // A stray quote or a bad escape does not parse, and the raw text comes back unchanged.
  if (!value || !value->is_string()) return std::string(raw);
  return value->get<std::string>();
}

}  // namespace

// Works on the text rather than a parsed document, so a file that is not valid JSON is still
// masked and everything but the values is copied byte for byte.
MaskedSettings mask_settings_hosts(std::string_view settings) {
  constexpr std::string_view kKey = "\"host\"";
  MaskedSettings out;
  std::string_view rest = settings;
  for (;;) {
    // The key is matched with its quotes, so "hostname" is not taken; a quoted "host" counts only
    // when a colon and an opening quote follow it.
    const std::size_t at = rest.find(kKey);
    if (at == std::string_view::npos) {
      out.text += rest;
      return out;
    }
    // The key is copied out and dropped from rest first, so the next search starts after it and
    // the loop always advances.
    out.text += rest.substr(0, at + kKey.size());
    rest.remove_prefix(at + kKey.size());

    std::size_t i = 0;
    while (i < rest.size() && is_space(rest[i])) ++i;
    // No colon: the match was an ordinary string, and the search goes on from just after it.
    if (i >= rest.size() || rest[i] != ':') continue;  // the white space stays in the rest
    ++i;
    while (i < rest.size() && is_space(rest[i])) ++i;
    if (i >= rest.size() || rest[i] != '"') continue;  // the rest still begins after the key
    // Everything up to and including the opening quote is copied, so only the bytes between the
    // quotes are replaced.
    out.text += rest.substr(0, i + 1);
    rest.remove_prefix(i + 1);

    // The value ends before the first unescaped quote or line feed.
    std::size_t end = 0;
    bool escaped = false;
    // The byte after a backslash is stepped over, so an escaped quote stays inside the value;
    // stopping at a line feed keeps an unclosed value from swallowing the rest of the file.
    for (; end < rest.size(); ++end) {
      const char c = rest[end];
      if (escaped) {
        escaped = false;
        continue;
      }
      if (c == '\\') {
        escaped = true;
        continue;
      }
      if (c == '"' || c == '\n') break;
    }
    const std::string_view raw = rest.substr(0, end);
    // Both forms are gathered because redact_report later masks each of them wherever it occurs in
    // the report.
    remember(out.hosts, std::string(raw));
    remember(out.hosts, decode_json_string(raw));
    // The closing quote or line feed stays in rest and is copied on the next round.
    out.text += HOST_MASK;
    rest.remove_prefix(end);
  }
}

// ---- the masking passes -------------------------------------------------------------------------

namespace {

// Counts UTF-8 characters by skipping continuation bytes of the form 10xxxxxx: "é" is two bytes
// and counts as one.
std::size_t char_count(std::string_view s) {
  return std::size_t(std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Every occurrence of `from`, left to right without overlaps.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  // An empty pattern would match at every position without advancing, so the text is returned as
  // it is.
  if (from.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t at = text.find(from, pos);
    if (at == std::string_view::npos) break;
    out += text.substr(pos, at - pos);
    out += to;
    // Searching resumes after the match, so matches never overlap and the inserted text is never
    // searched again.
    pos = at + from.size();
  }
  out += text.substr(pos);
  return out;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Checks the 8-4-4-4-12 layout: hyphens at offsets 8, 13, 18 and 23, hexadecimal digits at the
// other 32 of the 36 offsets; bytes after the 36th are not looked at.
bool identifier_at(std::string_view s) {
  if (s.size() < 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

std::string shorten_identifiers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // Byte by byte is the same as character by character: no byte of a multi-byte character
    // is a hexadecimal digit.
    if (identifier_at(text.substr(i))) {
      // The first eight digits are kept and all 36 bytes are consumed, so the identifier becomes
      // eight digits, a hyphen and an ellipsis.
      out += text.substr(i, 8);
      out += "-…";
      i += 36;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

}  // namespace

// The home folder is replaced before the hosts, and identifiers are shortened last, on the text
// the other passes left. A home or host under two characters is ignored, since replacing a single
// character would rewrite text all through the report.
std::string redact_report(std::string_view report, const std::optional<std::string>& home,
                          const std::vector<std::string>& hosts) {
  std::string text(report);
  if (home && char_count(*home) >= 2) {
    // The escaped form first, so that paths inside the configuration's JSON strings are caught.
    const std::string escaped = replace_all(*home, "\\", "\\\\");
    // A home without backslashes has an identical escaped form, so this pass is skipped then.
    if (escaped != *home) text = replace_all(text, escaped, "~");
    text = replace_all(text, *home, "~");
  }
  std::vector<std::string> ordered;
  for (const auto& h : hosts) {
    if (char_count(h) >= 2) ordered.push_back(h);
  }
  // Longest first, so that a host holding a shorter one is masked whole.
  std::stable_sort(ordered.begin(), ordered.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  // The stable sort keeps hosts of equal length in the order they were first met.
  for (const auto& h : ordered) text = replace_all(text, h, HOST_MASK);
  return shorten_identifiers(text);
}

// ---- the text -----------------------------------------------------------------------------------

std::string radio_state_text(const engine::RadioState& state) {
  // The final branch handles every alternative not named above and shows its message after "error:
  // ".
  return std::visit(
      [](const auto& s) -> std::string {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, engine::RadioIdle>) {
          return "idle";
        } else if constexpr (std::is_same_v<S, engine::RadioOpening>) {
          return "opening";
        } else if constexpr (std::is_same_v<S, engine::RadioRunning>) {
          return "running";
        } else if constexpr (std::is_same_v<S, engine::RadioReconnecting>) {
          return fmt::format("reconnecting: {}", s.message);
        } else {
          return fmt::format("error: {}", s.message);
        }
      },
      state.value);
}

// Sections always come in the same order; an empty radio list or log shows NONE_TEXT, and the
// log's trailing line feeds are trimmed so the report ends with exactly one.
std::string assemble_report(const ReportParts& p) {
  std::string out;
  out += "Meridane Receiver 診断レポート\n";
  out += fmt::format("作成: {}\n", p.created);
  out += fmt::format("アプリ: {}（ベータを受け取る: {}）\n", p.version, p.beta ? "はい" : "いいえ");
  out += fmt::format("OS: {} x86_64\n", p.os);
  out += "\n== デバイス ==\n";
  out += p.device_line;
  out += "\n\n== 受信機 ==\n";
  if (p.radios.empty()) {
    out += NONE_TEXT;
    out += '\n';
  }
  for (const auto& r : p.radios) out += fmt::format("{}: {}\n", r.id, radio_state_text(r.state));
  out += "\n== 設定 ==\n";
  out += p.settings;
  out += "\n\n== ログ ==\n";
  if (p.log.empty()) {
    out += NONE_TEXT;
  } else {
    std::string_view log = p.log;
    while (!log.empty() && log.back() == '\n') log.remove_suffix(1);
    out += log;
  }
  out += '\n';
  return out;
}

// ---- the builder ----------------------------------------------------------------------------------

namespace {

std::string read_settings_text(const fs::path& path) {
  // As the start reads it: a regular file of at most the configuration's size.
  auto bytes = zyr::fs::read_regular_file(path, app_core::state::CONFIG_FILE_LIMIT);
  // A failed read is shown inside the report instead of failing it.
  if (!bytes) return fmt::format("（読めない: {}）", bytes.error().text());
  // Invalid UTF-8 is refused whole rather than repaired, so the section holds only the note.
  if (!json::is_valid_utf8(*bytes)) return "（読めない: stream did not contain valid UTF-8）";
  return std::move(*bytes);
}

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

asio::awaitable<std::expected<DiagnosticReport, app_core::ops::EngineTaskFailed>> build_diagnostic_report(
    std::optional<std::size_t> tail, shell::AppHandle app, std::shared_ptr<app_core::AppState> state,
    std::shared_ptr<update::UpdateStore> update_state, std::shared_ptr<const ReportSources> sources) {
  // A listing that did not finish shows as no devices.
  auto enumerate = [sources] { return sources->enumerate ? sources->enumerate() : sdr::DeviceList{}; };
  // A blocking job that did not finish gives an empty device list rather than failing the report.
  auto listed = co_await app.runtime().spawn_blocking(std::move(enumerate), asio::use_awaitable);
  const sdr::DeviceList devices = listed ? std::move(*listed) : sdr::DeviceList{};

  auto radio_list = [](engine::Engine& e) { return e.radio_states(); };
  // The one step that can fail the whole report: its error is passed on as it stands.
  auto radios = co_await app_core::ops::with_engine(app.runtime(), *state, std::move(radio_list));
  if (!radios) co_return std::unexpected(std::move(radios.error()));

  // The files are read here, on the command's task, with no lock held, once what they hold fits
  // the read budget.
  using LogDir = std::expected<fs::path, std::string>;
  // Without a log_dir function the folder is an error with empty text, so both log functions give
  // nothing.
  const LogDir log_dir = sources->log_dir ? sources->log_dir() : LogDir(std::unexpect, std::string());
  std::error_code size_ec;
  // A configuration whose size cannot be read counts zero; a larger one counts only up to
  // CONFIG_FILE_LIMIT, the most read_settings_text reads.
  const std::uintmax_t config_size = fs::file_size(*state->config_path, size_ec);
  const std::uint64_t bytes =
      log_text_bytes(log_dir) + (size_ec ? 0 : std::min<std::uint64_t>(config_size, app_core::state::CONFIG_FILE_LIMIT));
  DiagnosticReport report;
  // Waits until the budget holds the log and configuration bytes together; the share stays in the
  // report so the caller decides when it goes back.
  report.share = co_await app_core::reads::take_share(*state, bytes);
  ReportParts parts;
  parts.log = collect_log_text(log_dir, tail);
  // Hosts are masked before assembly, and the gathered values are kept to mask the same hosts
  // elsewhere in the report.
  MaskedSettings settings = mask_settings_hosts(read_settings_text(*state->config_path));
  parts.settings = std::move(settings.text);

  const std::shared_ptr<const time::Clock> clock = sources->clock ? sources->clock : time::system_clock();
  parts.created = time::format(clock->now(), time::Zone::Local, "%Y-%m-%d %H:%M:%S %:z");
  parts.version = app.config().version;
  // The beta flag is read from the update settings file each time a report is built.
  parts.beta = update::read_update_settings(update_state->settings_path).beta;
  parts.os = os_description_from(sources->os_release);
  parts.device_line = sdr::describe_device_list(devices);
  parts.radios = std::move(*radios);

  // Without a home function, redact_report skips the home pass.
  const std::optional<std::string> home = sources->home ? sources->home() : std::nullopt;
  report.text = redact_report(assemble_report(parts), home, settings.hosts);
  co_return report;
}

#pragma GCC diagnostic pop

}  // namespace zyr::app::diagnostics
