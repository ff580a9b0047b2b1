// The diagnostic report and its two commands: the whole report against a golden text (two log
// files, decoys, a configuration with hosts, escapes and the home folder, an identifier), the
// steps one by one (tail, log collection, host masking, the final passes), the clipboard's
// 300 lines, and the save dialog's name, cancel, replacement and failure.

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/commands/table.hpp"
#include "app/diagnostics/commands.hpp"
#include "app/diagnostics/report.hpp"
#include "app/startup.hpp"
#include "app/update/store.hpp"
#include "platform/log/file/file.hpp"
#include "platform/shell/fake.hpp"
#include "platform/time/local.hpp"
#include "testing/env/scoped_env.hpp"
#include "testing/fs/temp_dir.hpp"
#include "zyr-app-core/state.hpp"

namespace zyr::app::diagnostics {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Creates the parent folders first, so a file can be placed in a folder that does not exist yet.
// It writes in binary with truncation, so the bytes land unchanged (invalid UTF-8 included) and an
// existing file is replaced whole rather than overwritten at its start.
void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Reads the whole file in binary, so a report is compared byte for byte, line feeds and multibyte
// text included. A file that cannot be opened gives an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// 2025-03-01T05:05:09Z: 14:05:09 in Tokyo.
constexpr time::Timestamp kNow{1740805509, 250000000};

// Sets TZ through a ScopedEnv held for the scope's lifetime, so local-time formatting in a test
// follows a named zone and not the machine's own.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) { env_.set("TZ", zone); }

 private:
  zyr::testing::ScopedEnv env_;
};

// ---- the steps ----------------------------------------------------------------------------------

TEST(TailLines, KeepsTheLastLines) {
  // Each case gives a text, how many lines to keep, and the expected tail.
  struct Case {
    std::string text;
    std::size_t n;
    std::string want;
  };
  // Blank lines count as lines, as the "\n\n\n" case shows. A count above the number of lines
  // gives the text whole, and an empty text stays empty.
  const std::vector<Case> cases = {
      {"a\nb\nc\n", 2, "b\nc\n"},
      {"a\nb\nc", 2, "b\nc"},  // no final line feed: the last line still counts
      {"a\nb\nc\n", 3, "a\nb\nc\n"},
      {"a\nb\n", 5, "a\nb\n"},
      {"", 1, ""},
      {"\n\n\n", 1, "\n"},
      {"a\n\nb\n", 2, "\nb\n"},
  };
  // The text and the count go into the failure message, so a failed case can be told apart from
  // the others.
  for (const auto& c : cases) EXPECT_EQ(tail_lines(c.text, c.n), c.want) << c.text << " / " << c.n;
}

// collect_log_text orders files by modification time, so each file here is given an explicit age
// rather than the time of its writing.
class LogFolder : public ::testing::Test {
 protected:
  // A file whose modification time lies `age_s` seconds before now.
  void log(std::string_view name, std::string_view text, int age_s) {
    write_file(dir_ / std::string(name), text);
    // Writing sets the time to now, so the age is applied after the write. A larger age_s means an
    // older file.
    fs::last_write_time(dir_ / std::string(name), fs::file_time_type::clock::now() - std::chrono::seconds(age_s));
  }
  zyr::testing::TempDir dir_{"zyr-diag-logs"};
};

// Three names match and are joined from oldest to newest. The decoys differ only in case, in
// extension, or by a suffix after ".log", and all three are left out. A limit of 2 keeps the end,
// so the oldest file's line drops out, and a limit of 0 gives an empty text.
TEST_F(LogFolder, OldestFirstEveryMatchingFileEndedWithALineFeed) {
  log("zyr-receiver.log", "current\n", 0);
  log("zyr-receiver_2025-02-28_10-00-00.log", "older, no final line feed", 100);
  log("zyr-receiver_2025-02-27_10-00-00.log", "oldest\n", 200);
  log("ZYR-RECEIVER.log", "decoy: another case\n", 300);
  log("zyr-receiver-old.txt", "decoy: another extension\n", 300);
  log("zyr-receiver.log.1", "decoy: after the extension\n", 300);
  EXPECT_EQ(collect_log_text(dir_.path(), std::nullopt), "oldest\nolder, no final line feed\ncurrent\n");
  EXPECT_EQ(collect_log_text(dir_.path(), 2), "older, no final line feed\ncurrent\n");
  EXPECT_EQ(collect_log_text(dir_.path(), 0), "");
}

TEST_F(LogFolder, EqualTimesGoByNameAndUnreadableOrMissingGiveNothing) {
  // Both files get the same time, so only the name can decide their order: "a" comes before "b".
  const auto t = fs::file_time_type::clock::now() - std::chrono::seconds(10);
  write_file(dir_ / "zyr-receiver_b.log", "b\n");
  // Each invalid byte becomes one U+FFFD, and a missing final line feed is added. Two bad bytes
  // therefore give two replacement characters before "!\n".
  write_file(dir_ / "zyr-receiver_a.log", "a\xff\xfe!");  // invalid UTF-8
  fs::last_write_time(dir_ / "zyr-receiver_b.log", t);
  fs::last_write_time(dir_ / "zyr-receiver_a.log", t);
  // A folder that looks like a log file cannot be read and adds nothing.
  fs::create_directories(dir_ / "zyr-receiver_c.log");
  EXPECT_EQ(collect_log_text(dir_.path(), std::nullopt), "a\uFFFD\uFFFD!\nb\n");

  EXPECT_EQ(collect_log_text(dir_ / "missing", std::nullopt), "");
  // An error in place of the folder gives an empty text, just as a missing folder does.
  EXPECT_EQ(collect_log_text(std::unexpected(std::string("ホームフォルダが分からない")), std::nullopt), "");
}

// Each case gives the settings text, the expected masked text, and the hosts collected in order.
TEST(MaskSettingsHosts, MasksStringValuesOfHostKeysOnly) {
  struct Case {
    std::string text;
    std::string want;
    std::vector<std::string> hosts;
  };
  // The expected texts are built from HOST_MASK itself, so no case depends on what the mask reads.
  const std::string M(HOST_MASK);
  const std::vector<Case> cases = {
      {R"({"host":"192.168.1.2","port":1})", R"({"host":")" + M + R"(","port":1})", {"192.168.1.2"}},
      {"{\"host\" \t:\n \"a.example\"}", "{\"host\" \t:\n \"" + M + "\"}", {"a.example"}},
      {R"({"host":""})", R"({"host":")" + M + R"("})", {}},
      {R"({"hosts":["10.0.0.1"],"host":5,"n":{"host":null}})", R"({"hosts":["10.0.0.1"],"host":5,"n":{"host":null}})", {}},
      {R"({"host":"a\u0062c"})", R"({"host":")" + M + R"("})", {"a\\u0062c", "abc"}},
      {R"({"host":"q\"x","h":"host"})", R"({"host":")" + M + R"(","h":"host"})", {"q\\\"x", "q\"x"}},
      // A bad escape keeps the written form alone; a value cut by a line feed or the end ends there.
      {R"({"host":"a\qb"})", R"({"host":")" + M + R"("})", {"a\\qb"}},
      {"{\"host\":\"cut\nrest\"", "{\"host\":\"" + M + "\nrest\"", {"cut"}},
      {"{\"host\":\"open", "{\"host\":\"" + M, {"open"}},
      {R"({"host":"x","b":{"host":"x"}})", R"({"host":")" + M + R"(","b":{"host":")" + M + R"("}})", {"x"}},
      {R"("host")", R"("host")", {}},
  };
  for (const auto& c : cases) {
    const MaskedSettings got = mask_settings_hosts(c.text);
    EXPECT_EQ(got.text, c.want) << c.text;
    EXPECT_EQ(got.hosts, c.hosts) << c.text;
  }
}

TEST(RedactReport, HomeThenHostsLongestFirstThenIdentifiers) {
  const std::string M(HOST_MASK);
  struct Case {
    std::string text;
    std::optional<std::string> home;
    std::vector<std::string> hosts;
    std::string want;
  };
  // The home folder is replaced by "~" in both its JSON-escaped form (backslashes doubled) and its
  // plain form. A home or host of one character is skipped, so "/" and "q" stay. An identifier is
  // matched by the hyphenated 8-4-4-4-12 hex shape, in either case, and cut to its first group
  // plus "-…", keeping any text after it. A short group, a moved hyphen or a non-hex letter breaks
  // the match.
  const std::vector<Case> cases = {
      // The JSON-escaped home (backslashes doubled) and the plain one.
      {R"("dir": "/u/ta\\ro/out" and /u/ta\ro/logs)", "/u/ta\\ro", {}, R"("dir": "~/out" and ~/logs)"},
      {"/home/taro/x /home/taro", "/home/taro", {}, "~/x ~"},
      {"/a/b", "/", {}, "/a/b"},  // one character: skipped
      {"/a/b", std::nullopt, {}, "/a/b"},
      {"192.168.1.20:1 192.168.1.2:2", std::nullopt, {"192.168.1.2", "192.168.1.20"}, M + ":1 " + M + ":2"},
      {"q and qq", std::nullopt, {"q"}, "q and qq"},  // a one-character host is left alone
      {"abc.example a\\u0062c.example", std::nullopt, {"a\\u0062c.example", "abc.example"}, M + " " + M},
      {"id 3f2a9c1e-7b4d-4e8a-9c2f-5d6e7f8a9b0c.", std::nullopt, {}, "id 3f2a9c1e-….", },
      {"x3F2A9C1E-7B4D-4E8A-9C2F-5D6E7F8A9B0Cffff", std::nullopt, {}, "x3F2A9C1E-…ffff"},
      {"3f2a9c1e-7b4d-4e8a-9c2f-5d6e7f8a9b0", std::nullopt, {}, "3f2a9c1e-7b4d-4e8a-9c2f-5d6e7f8a9b0"},
      {"3f2a9c1e7-b4d-4e8a-9c2f-5d6e7f8a9b0c", std::nullopt, {}, "3f2a9c1e7-b4d-4e8a-9c2f-5d6e7f8a9b0c"},
      {"3f2a9c1g-7b4d-4e8a-9c2f-5d6e7f8a9b0c", std::nullopt, {}, "3f2a9c1g-7b4d-4e8a-9c2f-5d6e7f8a9b0c"},
      {"あ3f2a9c1e-7b4d-4e8a-9c2f-5d6e7f8a9b0c3f2a9c1e-7b4d-4e8a-9c2f-5d6e7f8a9b0c", std::nullopt, {},
       "あ3f2a9c1e-…3f2a9c1e-…"},
  };
  // Each case goes through the whole redaction, home, hosts and identifiers, in one call.
  for (const auto& c : cases) EXPECT_EQ(redact_report(c.text, c.home, c.hosts), c.want) << c.text;
}

// A radio prints as "id: state", with its reason after a second colon for reconnecting and error.
// The OS line gains " x86_64" after the given text. Without an update setting, beta reads "いいえ".
// The settings section is followed by blank lines before the log header.
TEST(ReportText, ReceiverLinesAndTheLogSection) {
  ReportParts p;
  p.created = "2025-03-01 14:05:09 +09:00";
  p.version = "1.4.2";
  p.os = "Debian";
  p.device_line = "デバイス: なし";
  p.radios = {{"a", engine::RadioState::idle()},
              {"b", engine::RadioState::opening()},
              {"c", engine::RadioState::running()},
              {"d", engine::RadioState::reconnecting("切れた")},
              {"e", engine::RadioState::error("開けない")}};
  p.settings = "{}\n";
  p.log = "\n\n";  // only line feeds: an empty section
  EXPECT_EQ(assemble_report(p),
            "Meridane Receiver 診断レポート\n作成: 2025-03-01 14:05:09 +09:00\n"
            "アプリ: 1.4.2（ベータを受け取る: いいえ）\nOS: Debian x86_64\n\n== デバイス ==\nデバイス: なし\n\n"
            "== 受信機 ==\na: idle\nb: opening\nc: running\nd: reconnecting: 切れた\ne: error: 開けない\n\n"
            "== 設定 ==\n{}\n\n\n== ログ ==\n\n");
}

TEST(OsRelease, PrettyNameThenTheKernel) {
  EXPECT_EQ(os_release_value("\"Debian GNU/Linux 12 (bookworm)\""), "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(os_release_value("'Fedora Linux 40'"), "Fedora Linux 40");
  EXPECT_EQ(os_release_value("Plain"), "Plain");
  EXPECT_EQ(os_release_value(R"("A \"quoted\" \\ name")"), R"(A "quoted" \ name)");

  zyr::testing::TempDir dir("zyr-diag-os");
  write_file(dir / "os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n");
  // PRETTY_NAME is taken from the file, and the kernel description starting with "Linux " is
  // appended.
  const std::string os = os_description_from(dir / "os-release");
  EXPECT_TRUE(os.starts_with("Debian GNU/Linux 12 (bookworm) Linux ")) << os;
  // Without the file the kernel alone describes the system.
  const std::string kernel = os_description_from(dir / "missing");
  EXPECT_TRUE(kernel.starts_with("Linux ")) << kernel;
  // This ties both results together: the file's name, a space, then the same kernel text the
  // missing-file case gives.
  EXPECT_EQ(os, "Debian GNU/Linux 12 (bookworm) " + kernel);
}

TEST(ReportFileName, LocalTimeOfTheSave) {
  ZoneScope zone("Asia/Tokyo");
  EXPECT_EQ(report_file_name(kNow), "zyr-report-20250301-140509.txt");
  // A second scope on top sets UTC while the first is still alive. The same instant then names the
  // file 050509 instead of 140509, so the name follows the local time.
  ZoneScope utc("UTC");
  EXPECT_EQ(report_file_name(kNow), "zyr-report-20250301-050509.txt");
}

// The process's own sources read the folder and the files the program's file log writes.
TEST(SystemSources, ReadTheFilesTheFileLogWrites) {
  zyr::testing::TempDir dir("zyr-diag-xdg");
  zyr::testing::ScopedEnv env;
  // Pointing XDG_STATE_HOME at a temporary folder makes the log folder land inside it, under the
  // application's id and "logs".
  env.set("XDG_STATE_HOME", dir.str());
  const ReportSources s = system_report_sources();
  const auto folder = s.log_dir();
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, dir / "jp.meridane.receiver" / "logs");

  log::LogFileOptions o;
  o.folder = *folder;
  // A limit of 16 bytes makes the second line overflow the current file, so exactly one rotated
  // file appears.
  o.max_bytes = 16;
  // The file log reads its time from this manual clock, not from the system clock.
  o.clock = std::make_shared<time::ManualClock>(kNow);
  {
    auto file = log::LogFile::open(o);
    ASSERT_TRUE(file) << file.error();
    (*file)->write_line("first line 1234\n");
    (*file)->write_line("second line\n");  // past the limit: the first file is set aside
    (*file)->flush();
  }
  ASSERT_EQ(log::rotated_log_files(*folder, "zyr-receiver").size(), 1u);
  // The rotated file is older by name; give it the older time too, as rotation does in practice.
  const auto rotated = log::rotated_log_files(*folder, "zyr-receiver")[0];
  fs::last_write_time(rotated, fs::file_time_type::clock::now() - std::chrono::seconds(60));
  EXPECT_EQ(collect_log_text(folder, std::nullopt), "first line 1234\nsecond line\n");

  // The environment is restored before the home folder is read, so home_folder() and s.home() both
  // see the real environment. The comparison holds for an unknown home too, since both are then
  // empty.
  env.restore();
  const auto home = home_folder();
  EXPECT_EQ(s.home(), home ? std::optional<std::string>(home->string()) : std::nullopt);
  EXPECT_EQ(s.os_release, fs::path("/etc/os-release"));
}

// ---- the commands ---------------------------------------------------------------------------------

shell::ShellConfig shell_config() {
  shell::ShellConfig c;
  c.version = "1.5.0-beta.1";
  return c;
}

// Builds a shell with the real command table plus the diagnostic commands. It swaps the report's
// sources (devices, log folder, home, os-release path, clock) for lambdas over fixture fields.
// Because the lambdas read those fields at call time, each test can set devices_ or home_ after
// construction and before its call.
class ReportCommands : public ::testing::Test {
 protected:
  // zone_ is declared first, so TZ is set before the folder, the harness and the state are built.
  ReportCommands() : zone_("Asia/Tokyo"), h_(2, shell_config()) {
    write_file(dir_ / "os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    fs::create_directories(dir_ / "presets");
    fs::create_directories(logs());
    // The diagnostic commands need this update state; the last test shows they fail without it.
    // Its file is missing unless a test writes it, and then beta reads "いいえ".
    h_.app.manage(std::make_shared<update::UpdateStore>(dir_ / "data" / "update.json"));
    app_core::state::AppStateOptions o;
    o.data_dir = dir_ / "data";
    o.standard_presets_dir = dir_ / "presets";
    o.stats_sampler = false;
    state_ = app_core::AppState::create(std::move(o));
    h_.app.manage(state_);

    ReportSources s;
    s.enumerate = [this] { return devices_; };
    s.log_dir = [this]() -> std::expected<fs::path, std::string> { return logs(); };
    s.home = [this] { return home_; };
    s.os_release = dir_ / "os-release";
    s.clock = clock_;
    shell::CommandTable table = commands::command_table();
    // The diagnostic names are added to the full command table, so one handler serves them and the
    // standard commands alike.
    register_diagnostic_commands(table, std::move(s));
    h_.shell->set_invoke_handler(table.handler());
    window_ = &h_.open("main");
  }

  struct Answer {
    bool ok = false;
    json value;
  };
  // Goes through the harness and its window as the page would. Each item is [?, ?, ok, value], and
  // the ok flag may arrive as 1 or as true.
  Answer call(const std::string& command, json args = json::object()) {
    auto item = h_.call(*window_, command, std::move(args));
    EXPECT_TRUE(item) << command << " gave no answer";
    if (!item) return {};
    return Answer{(*item)[2] == 1 || (*item)[2] == true, (*item)[3]};
  }

  fs::path logs() const { return dir_ / "state" / "logs"; }
  void log(std::string_view name, std::string_view text, int age_s) {
    write_file(logs() / std::string(name), text);
    fs::last_write_time(logs() / std::string(name), fs::file_time_type::clock::now() - std::chrono::seconds(age_s));
  }
  // The expected OS line is built with the same function, so the golden text does not depend on
  // the machine's kernel.
  std::string os_line() const { return "OS: " + os_description_from(dir_ / "os-release") + " x86_64"; }
  shell::fake::FakeDialogs& dialogs() { return h_.backend->fake_dialogs(); }
  shell::fake::FakeClipboard& clipboard() { return h_.backend->fake_clipboard(); }

  // The part of the report after "== ログ ==\n".
  static std::string log_section(const std::string& report) {
    const std::string head = "== ログ ==\n";
    const auto at = report.find(head);
    return at == std::string::npos ? std::string() : report.substr(at + head.size());
  }

  ZoneScope zone_;
  zyr::testing::TempDir dir_{"zyr-diag"};
  std::shared_ptr<time::ManualClock> clock_ = std::make_shared<time::ManualClock>(kNow);
  sdr::DeviceList devices_;
  std::optional<std::string> home_;
  shell::fake::Harness h_;
  std::shared_ptr<app_core::AppState> state_;
  shell::fake::FakeWindow* window_ = nullptr;
};

// A home folder with a backslash in it, so that its JSON-escaped form differs from the plain one.
constexpr std::string_view kHome = "/srv/users/yamada\\data";

// The settings put hosts at several depths, with spaces around one colon, one escaped host, an
// empty host and a numeric one. They also hold a "hosts" array that stays unmasked, a path under
// the home folder and an identifier.
constexpr std::string_view kConfig = R"({
  "output": {"dir": "/srv/users/yamada\\data/out"},
  "sink": {"host" : "192.168.1.20", "port": 35263},
  "radios": [
    {"id": "r1", "device": {"kind": "rtl_tcp", "host": "192.168.1.2", "port": 1234}},
    {"id": "r2", "device": {"kind": "spyserver", "host": "a\u0062c.example", "port": 5555}},
    {"id": "r3", "hosts": ["10.0.0.7", "192.168.1.2"], "host": "", "n": {"host": 5}}
  ],
  "note": "3f2a9c1e-7b4d-4e8a-9c2f-5d6e7f8a9b0c"
}
)";

TEST_F(ReportCommands, SavedReportMatchesTheGoldenText) {
  home_ = std::string(kHome);
  sdr::DeviceEntry dongle;
  dongle.serial = "00000001";
  dongle.label = "RTL-SDR 00000001";
  devices_.devices.push_back(dongle);
  devices_.errors.push_back("SoapySDR: 読み込めません");
  // The settings are written at the state's own configuration path, which is where the report
  // reads them.
  write_file(*state_->config_path, kConfig);
  write_file(dir_ / "data" / "update.json", R"({"beta":true})");
  log("zyr-receiver_2025-02-28_10-00-00.log",
      "[2025-02-28][10:00:00][INFO][zyr_app] ログ /srv/users/yamada\\data/state/logs\n"
      "[2025-02-28][10:00:01][INFO][zyr_sdr] 192.168.1.20:35263 と 192.168.1.2:1234 に接続",
      100);
  log("zyr-receiver.log",
      "[2025-03-01][14:00:00][WARN][zyr_sdr] abc.example が切れた（3F2A9C1E-7B4D-4E8A-9C2F-5D6E7F8A9B0Cxyz）\n\n", 0);
  log("ZYR-RECEIVER.log", "decoy 1\n", 0);
  log("zyr-receiver-old.txt", "decoy 2\n", 0);

  const fs::path target = dir_ / "out" / "report.txt";
  fs::create_directories(target.parent_path());
  // The dialog's answer is set before the call, so the save command gets this path back at once.
  dialogs().answer_path(target.string());
  const Answer a = call("diagnostic_report_save");
  ASSERT_TRUE(a.ok) << a.value;
  // A successful save answers with the path that was chosen.
  EXPECT_EQ(a.value, target.string());

  const std::string M(HOST_MASK);
  const std::string want =
      "Meridane Receiver 診断レポート\n"
      "作成: 2025-03-01 14:05:09 +09:00\n"
      "アプリ: 1.5.0-beta.1（ベータを受け取る: はい）\n" +
      os_line() +
      "\n"
      "\n"
      "== デバイス ==\n"
      "デバイス: RTL-SDR 00000001 / 列挙の失敗: SoapySDR: 読み込めません\n"
      "\n"
      "== 受信機 ==\n"
      "（なし）\n"
      "\n"
      "== 設定 ==\n"
      "{\n"
      "  \"output\": {\"dir\": \"~/out\"},\n"
      "  \"sink\": {\"host\" : \"" + M + "\", \"port\": 35263},\n"
      "  \"radios\": [\n"
      "    {\"id\": \"r1\", \"device\": {\"kind\": \"rtl_tcp\", \"host\": \"" + M + "\", \"port\": 1234}},\n"
      "    {\"id\": \"r2\", \"device\": {\"kind\": \"spyserver\", \"host\": \"" + M + "\", \"port\": 5555}},\n"
      "    {\"id\": \"r3\", \"hosts\": [\"10.0.0.7\", \"" + M + "\"], \"host\": \"" + M + "\", \"n\": {\"host\": 5}}\n"
      "  ],\n"
      "  \"note\": \"3f2a9c1e-…\"\n"
      "}\n"
      "\n"
      "\n"
      "== ログ ==\n"
      "[2025-02-28][10:00:00][INFO][zyr_app] ログ ~/state/logs\n"
      "[2025-02-28][10:00:01][INFO][zyr_sdr] " + M + ":35263 と " + M + ":1234 に接続\n"
      "[2025-03-01][14:00:00][WARN][zyr_sdr] " + M + " が切れた（3F2A9C1E-…xyz）\n";
  EXPECT_EQ(read_file(target), want);

  const auto requests = dialogs().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].kind, "save_file");
  // The default name comes from the fixture's clock at kNow, read in the Tokyo zone.
  EXPECT_EQ(requests[0].file.default_name, "zyr-report-20250301-140509.txt");
  EXPECT_EQ(requests[0].file.title, "");
  ASSERT_EQ(requests[0].file.filters.size(), 1u);
  EXPECT_EQ(requests[0].file.filters[0].name, "テキスト");
  EXPECT_EQ(requests[0].file.filters[0].extensions, std::vector<std::string>{"txt"});
  // Nothing beside the report.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(ReportCommands, CopyKeepsTheLastThreeHundredLinesAndSaveTheWholeLog) {
  std::string text;
  for (int i = 1; i <= 301; ++i) text += fmt::format("line {}\n", i);
  log("zyr-receiver.log", text, 0);

  // Members of the payload are ignored.
  const Answer copied = call("diagnostic_report_copy", {{"tail", 5}});
  ASSERT_TRUE(copied.ok) << copied.value;
  EXPECT_TRUE(copied.value.is_null());
  const auto texts = clipboard().texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(log_section(texts[0]), text.substr(text.find("line 2\n")));

  const fs::path target = dir_ / "whole.txt";
  dialogs().answer_path(target.string());
  ASSERT_TRUE(call("diagnostic_report_save").ok);
  EXPECT_EQ(log_section(read_file(target)), text);
}

// 120 lines are under the limit and stay whole. A missing configuration shows its reason in the
// settings section. A missing update.json reads as no beta, and an empty device list prints "なし".
TEST_F(ReportCommands, ShortLogWholeAndUnreadableInputsShownInTheReport) {
  std::string text;
  for (int i = 1; i <= 120; ++i) text += fmt::format("line {}\n", i);
  log("zyr-receiver.log", text, 0);
  // No config.json yet, no update.json, and the device listing fails.
  fs::remove(*state_->config_path);
  devices_.devices.clear();
  ASSERT_TRUE(call("diagnostic_report_copy").ok);
  const std::string report = clipboard().texts().at(0);
  EXPECT_EQ(log_section(report), text);
  EXPECT_NE(report.find("アプリ: 1.5.0-beta.1（ベータを受け取る: いいえ）\n"), std::string::npos) << report;
  EXPECT_NE(report.find("== 設定 ==\n（読めない: No such file or directory (os error 2)）\n\n== ログ ==\n"), std::string::npos)
      << report;
  EXPECT_NE(report.find("== デバイス ==\nデバイス: なし\n"), std::string::npos) << report;
}

// What a user may leave where the report reads: shown or left out, never waited on or read
// without end.
TEST_F(ReportCommands, PipesDevicesHugeFilesAndFoldersAreRefusedInsideTheReport) {
  const fs::path large = dir_ / "large";
  write_file(large, "{}");
  // A sparse file of 80 MiB, above the 16777216-byte limit named in the expected reason.
  fs::resize_file(large, std::uintmax_t(80) << 20);
  log("zyr-receiver.log", "the good log\n", 0);
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string reason;
  };
  const Case cases[] = {
      {"a named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "通常のファイルではない"},
      {"a link to a device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "通常のファイルではない"},
      {"a link to a large file", [&](const fs::path& p) { fs::create_symlink(large, p); },
       "大きすぎる（16777216 バイトを超えている）"},
      {"a folder", [](const fs::path& p) { fs::create_directories(p); }, "通常のファイルではない"},
  };
  for (const auto& c : cases) {
    const fs::path config = *state_->config_path;
    const fs::path odd_log = logs() / "zyr-receiver_2025-02-28_10-00-00.log";
    // The same odd entry is placed at the configuration path and at an older log name. The
    // settings section then shows the reason, and the log section holds only the good file's text.
    for (const auto& p : {config, odd_log}) {
      // Clears the previous case's entry, whether a pipe, a link or a folder, before making the
      // next one.
      fs::remove_all(p);
      fs::create_directories(p.parent_path());
      c.make(p);
    }
    const std::size_t copies = clipboard().texts().size();
    auto item = h_.call(*window_, "diagnostic_report_copy", json::object());
    // A report stuck on a pipe is let go, so that the test ends.
    for (const auto& p : {config, odd_log}) ::close(::open(p.c_str(), O_WRONLY | O_NONBLOCK));
    ASSERT_TRUE(item) << c.name;
    // Each case must add exactly one clipboard text, however its inputs were refused.
    ASSERT_EQ(clipboard().texts().size(), copies + 1) << c.name;
    const std::string report = clipboard().texts().back();
    EXPECT_NE(report.find("== 設定 ==\n（読めない: " + c.reason + "）\n\n== ログ ==\n"), std::string::npos)
        << c.name << "\n" << report.substr(0, 2000);
    EXPECT_EQ(log_section(report), "the good log\n") << c.name;
  }
}

// The test holds the budget's whole capacity, so the report's read has to queue. Only after the
// share is released does the copy complete. The final check confirms the report gave back
// everything it took.
TEST_F(ReportCommands, TheReportWaitsItsTurnForTheReadBudget) {
  log("zyr-receiver.log", "a line\n", 0);
  runtime::Budget& budget = *state_->read_budget;
  // The whole budget, as reads in progress would hold it.
  runtime::Budget::Share taken = budget.async_acquire(budget.capacity(), boost::asio::use_future).get();
  const std::uint64_t id = window_->invoke("diagnostic_report_copy", json::object());
  // One waiter and no clipboard text mean the report is parked on the budget and has not read past
  // it.
  EXPECT_TRUE(h_.run_until([&] { return budget.waiting() == 1; })) << budget.waiting();
  EXPECT_TRUE(clipboard().texts().empty());
  taken.release();
  ASSERT_TRUE(h_.await_reply(*window_, id));
  ASSERT_EQ(clipboard().texts().size(), 1u);
  EXPECT_EQ(log_section(clipboard().texts()[0]), "a line\n");
  EXPECT_TRUE(h_.run_until([&] { return budget.held() == 0; })) << budget.held();
}

// Without a log folder, the log section holds "（なし）".
TEST_F(ReportCommands, NoLogFilesGiveNone) {
  fs::remove_all(logs());
  ASSERT_TRUE(call("diagnostic_report_copy").ok);
  EXPECT_EQ(log_section(clipboard().texts().at(0)), "（なし）\n");
}

// The clipboard's own reason comes back as the failure value, after a fixed prefix.
TEST_F(ReportCommands, ClipboardRefusalIsTheFailureText) {
  clipboard().set_failure("他のプログラムが使っている");
  const Answer a = call("diagnostic_report_copy");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "クリップボードへ書き込めません: 他のプログラムが使っている");
}

// No path is given to the dialog, so it cancels. The "path" member of the payload is not used as
// the target: nothing is written, and the dialog is still asked once.
TEST_F(ReportCommands, CancelAnswersNullAndWritesNothing) {
  fs::create_directories(dir_ / "out");
  const Answer a = call("diagnostic_report_save", {{"path", (dir_ / "out" / "x.txt").string()}});
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_TRUE(a.value.is_null());
  EXPECT_TRUE(fs::is_empty(dir_ / "out"));
  EXPECT_EQ(dialogs().requests().size(), 1u);
}

// The old content of 100000 bytes is longer than the report. No run of eleven x's may remain, so
// no tail of it survives.
TEST_F(ReportCommands, SaveReplacesAnExistingFileWhole) {
  const fs::path target = dir_ / "report.txt";
  write_file(target, std::string(100000, 'x'));
  dialogs().answer_path(target.string());
  ASSERT_TRUE(call("diagnostic_report_save").ok);
  const std::string saved = read_file(target);
  EXPECT_TRUE(saved.starts_with("Meridane Receiver 診断レポート\n")) << saved.substr(0, 100);
  EXPECT_EQ(saved.find('x' + std::string(10, 'x')), std::string::npos);
}

// The chosen file is written in place: an existing file keeps its mode, a chosen link keeps
// pointing at its file, which gets the report, and a new file has a saved document's mode.
TEST_F(ReportCommands, SaveWritesIntoTheChosenFileKeepingItsModeAndLinks) {
  // umask can only be read by setting it, so the old mask is set back at once.
  const mode_t umask_now = ::umask(0);
  ::umask(umask_now);
  const fs::path folder = dir_ / "saved";
  struct Case {
    const char* name;
    std::function<fs::path()> make;  // the path to choose
    fs::path written;                // where the report must land
    mode_t mode;                     // its mode afterwards
    bool link;                       // the chosen path is still a link
  };
  // Each call returns a maker that writes a 5000-byte file and sets its mode. It captures name and
  // mode by value.
  const auto existing = [&](const char* name, mode_t mode) {
    return [&folder, name, mode] {
      write_file(folder / name, std::string(5000, 'x'));
      ::chmod((folder / name).c_str(), mode);
      return folder / name;
    };
  };
  const Case cases[] = {
      {"an existing file of mode 0644", existing("a.txt", 0644), folder / "a.txt", 0644, false},
      {"an existing file of mode 0640", existing("b.txt", 0640), folder / "b.txt", 0640, false},
      {"an existing file of mode 0666", existing("c.txt", 0666), folder / "c.txt", 0666, false},
      {"a link to a file",
       [&] {
         existing("target.txt", 0644)();
         fs::create_symlink("target.txt", folder / "link.txt");
         return folder / "link.txt";
       },
       folder / "target.txt", 0644, true},
      {"a link to a file not yet there",
       [&] {
         fs::create_symlink("later.txt", folder / "ahead.txt");
         return folder / "ahead.txt";
       },
       folder / "later.txt", mode_t(0666 & ~umask_now), true},
      {"a new file", [&] { return folder / "new.txt"; }, folder / "new.txt", mode_t(0666 & ~umask_now), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, so one case's links and files cannot decide the next.
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path chosen = c.make();
    dialogs().answer_path(chosen.string());
    const Answer a = call("diagnostic_report_save");
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value, chosen.string());
    const std::string saved = read_file(c.written);
    EXPECT_TRUE(saved.starts_with("Meridane Receiver 診断レポート\n")) << saved.substr(0, 100);
    EXPECT_EQ(saved.find(std::string(11, 'x')), std::string::npos);  // nothing of the old content
    struct stat st {};
    ASSERT_EQ(::stat(c.written.c_str(), &st), 0);
    // Only the permission bits are compared; the file type bits are masked off.
    EXPECT_EQ(st.st_mode & 07777, c.mode) << std::oct << (st.st_mode & 07777);
    EXPECT_EQ(fs::is_symlink(chosen), c.link);
  }
}

// A folder chosen as the target fails with its error text. The folder keeps its content, and no
// dot-prefixed temporary file is left in the parent folder.
TEST_F(ReportCommands, AFailedSaveNamesTheReasonAndLeavesWhatWasThere) {
  // A folder where the file should go, and a folder that does not exist.
  const fs::path folder = dir_ / "taken";
  write_file(folder / "kept.txt", "kept");
  dialogs().answer_path(folder.string());
  Answer a = call("diagnostic_report_save");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "診断レポートを保存できません: Is a directory (os error 21)");
  EXPECT_EQ(read_file(folder / "kept.txt"), "kept");
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << "left behind: " << e.path();
  }

  // A named pipe nobody reads is refused at once instead of holding the task.
  const fs::path pipe = dir_ / "pipe.txt";
  // Opening a pipe that has no reader fails at once with error 6, and the pipe stays as it was.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  dialogs().answer_path(pipe.string());
  a = call("diagnostic_report_save");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "診断レポートを保存できません: No such device or address (os error 6)");
  EXPECT_TRUE(fs::is_fifo(pipe));

  // The missing folder is not created on the way to the failure.
  dialogs().answer_path((dir_ / "missing" / "r.txt").string());
  a = call("diagnostic_report_save");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "診断レポートを保存できません: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

// A bare shell manages only the state, with no update state and default sources. The copy answers
// failed, with text that names "updateState", and nothing reaches the clipboard.
TEST_F(ReportCommands, WithoutTheUpdateStateNothingIsBuilt) {
  shell::fake::Harness bare;
  bare.app.manage(state_);
  shell::CommandTable table;
  register_diagnostic_commands(table);
  bare.shell->set_invoke_handler(table.handler());
  auto& w = bare.open("main");
  auto item = bare.call(w, "diagnostic_report_copy");
  ASSERT_TRUE(item);
  // Here the ok flag is compared against 0, the form this item carries for a failure.
  EXPECT_EQ((*item)[2], 0);
  EXPECT_NE((*item)[3].get<std::string>().find("updateState"), std::string::npos) << (*item)[3];
  EXPECT_TRUE(bare.backend->fake_clipboard().texts().empty());
}

}  // namespace
}  // namespace zyr::app::diagnostics
