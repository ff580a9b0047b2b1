// Self-update: the channel choice "update.json" (exact bytes, lenient reading), the beta
// manifest beside the stable one, the mode argument, the settings commands, and the check and
// the install against a loopback HTTPS release host whose authority the test makes. Keys and
// signatures are made here; the real hand-over to an installer runs in a child process.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <sstream>
#include <thread>

#include "app/update/check.hpp"
#include "app/update/commands.hpp"
#include "app/update/install.hpp"
#include "app/update/settings.hpp"
#include "app/update/store.hpp"
#include "app/web/settings.hpp"
#include "platform/json/parse.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/pool.hpp"
#include "platform/shell/fake.hpp"
#include "testing/fs/size_limit.hpp"
#include "testing/fs/temp_dir.hpp"
#include "testing/https/server.hpp"
#include "testing/minisign/signer.hpp"

namespace zyr::app::update {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using shell::fake::FakeWindow;
using shell::fake::Harness;

// Tests self-update from end to end: reading and atomically writing the beta choice file, deriving
// the beta manifest address, deciding whether updates are configured, decoding the mode argument,
// choosing between stable and beta candidates, and the update commands over a shell harness with
// no display. The file helpers read and write in binary, so byte-exact comparisons hold. App
// registers the settings and update command tables on a Harness, manages an UpdateStore and an
// updater plugin, and opens one window; outcome cuts its full answer down to the [ok, value] pair
// built by ok and failed. UpdateFlow adds an HTTPS test server with its own CA file, a signing key
// whose public half goes into both the plugin list and the updater config, and a log capture. A
// check fills the store's slot for its mode, and an install takes its candidate from that slot, so
// each install test runs a check first.
std::string read_text(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
void write_text(const stdfs::path& p, std::string_view text) {
  // Missing parent folders are created first, so a test can place the file under a data folder
  // that does not exist yet.
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
// Wraps file_error_text so tests compare the exact message, such as "File too large (os error
// 27)".
std::string error_text(const std::error_code& e) { return file_error_text(e); }

// ---- update.json ------------------------------------------------------------------------------

TEST(UpdateSettingsFile, ReadsLenientlyAndNeverLogs) {
  testing::TempDir dir("zyr-update-settings");
  // Log records are captured so the end of the test can prove that reading, even a broken file or
  // a folder, logs nothing.
  log::CaptureScope capture;
  const stdfs::path path = dir / "update.json";
  EXPECT_FALSE(read_update_settings(path).beta);  // no file

  struct Case {
    std::string text;
    bool beta;
  };
  // Only a UTF-8 document that is exactly one object with a single boolean beta member set to true
  // reads as true. These all read as false: a repeated beta, even with agreeing values; trailing
  // content; a byte-order mark; invalid UTF-8; a non-boolean value; any other top-level value.
  // Surrounding whitespace and other members, nested ones included, are allowed.
  const Case cases[] = {
      {R"({"beta":true})", true},
      {R"({"beta":false})", false},
      {" {\"beta\" : true}\n\t ", true},
      {R"({"beta":true,"channel":"x","more":[1,{"beta":5}]})", true},  // other members, nested ones too
      {R"({"other":1})", false},
      {R"({"beta":"true"})", false},
      {R"({"beta":1})", false},
      {R"({"beta":null})", false},
      {R"({"beta":true,"beta":true})", false},
      {R"({"beta":false,"beta":true})", false},
      {R"({"beta":true} {})", false},
      {R"({"beta":true)", false},
      {"true", false},
      {R"("beta")", false},
      {"null", false},
      {"[true]", false},
      {"", false},
      {"\xEF\xBB\xBF{\"beta\":true}", false},         // byte-order mark
      {"{\"beta\":true,\"x\":\"\xFF\"}", false},       // not UTF-8
  };
  for (const auto& c : cases) {
    write_text(path, c.text);
    EXPECT_EQ(read_update_settings(path).beta, c.beta) << c.text;
  }
  stdfs::remove(path);
  // A directory at the path cannot be read as a file, and that also reads as false.
  stdfs::create_directories(path);  // a folder in its place
  EXPECT_FALSE(read_update_settings(path).beta);
  EXPECT_TRUE(capture.sink().records().empty());
}

TEST(UpdateSettingsFile, WritesTheCompactObjectThroughATemporaryFile) {
  testing::TempDir dir("zyr-update-settings");
  const stdfs::path path = dir / "a" / "b" / "update.json";  // the folders are made
  ASSERT_TRUE(write_update_settings(path, true));
  EXPECT_EQ(read_text(path), R"({"beta":true})");
  // 13 bytes is exactly the length of {"beta":true}, so no whitespace or newline follows the
  // object.
  EXPECT_EQ(stdfs::file_size(path), 13u);
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir / "a" / "b"), {}), 1);  // no temporary file is left
  EXPECT_TRUE(read_update_settings(path).beta);
  ASSERT_TRUE(write_update_settings(path, false));
  EXPECT_EQ(read_text(path), R"({"beta":false})");
  EXPECT_EQ(stdfs::file_size(path), 14u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file is read/write for its owner only, and the folder created for it is owner-only, 0700.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A write that cannot be done: the step fails and the file stays as it was.
  {
    // A 4-byte file-size limit makes the write fail with error 27, because the 13-byte object
    // cannot fit.
    testing::FileSizeLimit limit(4);
    auto failed = write_update_settings(path, true);
    ASSERT_FALSE(failed);
    EXPECT_EQ(error_text(failed.error()), "File too large (os error 27)");
  }
  // The old content survives and no temporary file remains, which shows the new bytes go to a
  // separate file and replace the old one only on success.
  EXPECT_EQ(read_text(path), R"({"beta":false})");
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir / "a" / "b"), {}), 1);
}

// The window's choice and an install's write may overlap, and the program may be killed at any
// moment: whenever it is looked at, the settings file is one whole settings object.
TEST(SettingsFiles, TwoWritersKilledAtRandomMomentsAlwaysLeaveAWholeFile) {
  web::WebSettings on;
  on.enabled = true;
  // The exact texts the web writer produces for its two choices are the only whole states a reader
  // may see in web.json.
  const std::string web_on = web::write_web_settings(on), web_off = web::write_web_settings(web::WebSettings{});
  // Describes one file kind: its name, a writer that takes the path and a choice, and every text
  // that counts as a whole file.
  struct Writer {
    std::string file;
    std::function<void(const stdfs::path&, bool)> write;
    std::vector<std::string> wholes;
  };
  const Writer writers[] = {
      {"update.json", [](const stdfs::path& p, bool v) { (void)write_update_settings(p, v); },
       {R"({"beta":true})", R"({"beta":false})"}},
      {"web.json",
       [&](const stdfs::path& p, bool v) { (void)web::WebSettings::save(p, v ? on : web::WebSettings{}); },
       {web_on, web_off}},
  };
  // The seed is fixed, so the kill moments are the same on every run.
  std::mt19937 moments(52);
  for (const auto& w : writers) {
    testing::TempDir dir("zyr-settings-kill");
    const stdfs::path path = dir / w.file;
    // One write happens beforehand, so the first look already finds a whole file.
    w.write(path, false);
    std::vector<std::string> broken;
    // Any text that matches none of the wholes is recorded as broken, including an empty one.
    const auto look = [&] {
      const std::string text = read_text(path);
      if (std::find(w.wholes.begin(), w.wholes.end(), text) == w.wholes.end()) broken.push_back(text);
    };
    // Runs up to 40 rounds and stops at the first broken observation.
    for (int round = 0; round < 40 && broken.empty(); ++round) {
      // Forking lets the writer process be killed mid-write with SIGKILL, which it cannot catch or
      // delay.
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      // The child never returns: its two threads write opposite choices to the same path until the
      // child is killed.
      if (child == 0) {
        // Two writers of the one process, one choice each, for ever.
        std::thread other([&] {
          for (;;) w.write(path, true);
        });
        for (;;) w.write(path, false);
      }
      // The parent looks repeatedly for a seeded span of 1000 to 30999 microseconds, then kills
      // the child at that moment.
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(moments() % 30000 + 1000);
      while (std::chrono::steady_clock::now() < until) look();
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      // One last look after the child is reaped sees whatever state the kill left behind.
      look();
    }
    EXPECT_TRUE(broken.empty()) << w.file << ": " << broken.size() << " times not whole, first: \"" << broken.front() << "\"";
  }
}

TEST(ManifestUrl, BetaBesideAStableLatestJson) {
  // Only an address whose last path segment is exactly latest.json gets that segment replaced by
  // beta.json, and the port, query and fragment are kept. A different case, an extra suffix, a
  // trailing slash, no path, or no address at all gives nothing.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://releases.example.jp/latest.json", "https://releases.example.jp/beta.json"},
      {"https://releases.example.jp:8443/latest.json?arch=x64#top", "https://releases.example.jp:8443/beta.json?arch=x64#top"},
      {"https://releases.example.jp/zyr/stable/latest.json", "https://releases.example.jp/zyr/stable/beta.json"},
      {"http://127.0.0.1/latest.json", "http://127.0.0.1/beta.json"},
      {"https://releases.example.jp/latest.json/", std::nullopt},
      {"https://releases.example.jp/", std::nullopt},
      {"https://releases.example.jp", std::nullopt},
      {"https://releases.example.jp/stable.json", std::nullopt},
      {"https://releases.example.jp/Latest.json", std::nullopt},
      {"https://releases.example.jp/latest.json.sig", std::nullopt},
      {"mailto:latest.json", std::nullopt},
      {"latest.json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [address, beta] : cases) EXPECT_EQ(manifest_url(address), beta) << address;
}

TEST(UpdaterConfigured, OnlyANonEmptyEndpointList) {
  // Configured means the updater member has an endpoints array with at least one element. The
  // element's kind is not examined.
  const std::pair<const char*, bool> cases[] = {
      {R"({})", false},
      {R"({"updater":null})", false},
      {R"({"updater":[]})", false},
      {R"({"updater":{"pubkey":"x"}})", false},
      {R"({"updater":{"endpoints":"https://a/latest.json"}})", false},
      {R"({"updater":{"endpoints":[]}})", false},
      {R"({"updater":{"endpoints":[5]}})", true},  // elements are not examined
      {R"({"updater":{"endpoints":["https://a/latest.json"]}})", true},
  };
  for (const auto& [plugins, configured] : cases) {
    EXPECT_EQ(updater_endpoints_configured(json::parse(plugins)), configured) << plugins;
  }
  // Updates are offered only with the key that checks them.
  const std::pair<const char*, bool> possible[] = {
      {R"({"updater":{"endpoints":["https://a/latest.json"],"pubkey":"UldTa2V5"}})", true},
      {R"({"updater":{"endpoints":["https://a/latest.json"]}})", false},
      {R"({"updater":{"endpoints":["https://a/latest.json"],"pubkey":""}})", false},
      {R"({"updater":{"endpoints":["https://a/latest.json"],"pubkey":null}})", false},
      {R"({"updater":{"endpoints":[],"pubkey":"UldTa2V5"}})", false},
  };
  for (const auto& [plugins, yes] : possible) EXPECT_EQ(updates_possible(json::parse(plugins)), yes) << plugins;
  // first_endpoint yields the first element only when it is an address. A number or a bare file
  // name gives nothing.
  EXPECT_EQ(first_endpoint(json::parse(R"({"updater":{"endpoints":[5]}})")), std::nullopt);
  EXPECT_EQ(first_endpoint(json::parse(R"({"updater":{"endpoints":["latest.json"]}})")), std::nullopt);
  EXPECT_EQ(first_endpoint(json::parse(R"({"updater":{"endpoints":["https://a/latest.json","x"]}})")),
            "https://a/latest.json");
}

TEST(UpdateModeArgument, AStringOrAnObjectWithOneNullMember) {
  // A bare string or a one-member object with a null value names the mode. An unknown string fails
  // with the quoted variant text, and "!" marks inputs that must fail with any text.
  const std::pair<const char*, std::string> cases[] = {
      {R"("normal")", "normal"},
      {R"("stable")", "stable"},
      {R"({"stable":null})", "stable"},
      {R"({"normal":null})", "normal"},
      {R"("beta")", "unknown variant `beta`, expected `normal` or `stable`"},
      {R"(null)", "!"},
      {R"(1)", "!"},
      {R"({"stable":1})", "!"},
      {R"({"normal":null,"stable":null})", "!"},
  };
  for (const auto& [text, expected] : cases) {
    auto r = read_update_mode(json::parse(text));
    if (expected == "!") {
      EXPECT_FALSE(r) << text;
    } else if (r) {
      EXPECT_EQ(*r == UpdateMode::Stable ? "stable" : "normal", expected) << text;
    } else {
      EXPECT_EQ(r.error(), expected) << text;
    }
  }
}

// The choice between the two manifests when their versions differ only in build metadata.
TEST(UpdateChoice, BuildMetadataDecidesLastAndEqualVersionsTakeStable) {
  const auto candidate = [](const char* version, const char* notes) {
    UpdateCandidate c;
    c.version = version;
    c.notes = notes;
    return c;
  };
  struct Case {
    const char* stable;
    const char* beta;
    const char* chosen;  // "stable" or "beta"
  };
  // Build metadata decides only when the rest of the version is equal. Numeric identifiers compare
  // by value, so 9 is below 10. Per these cases, 01 and a both win over 1, build.1 wins over
  // build, any metadata wins over none, and fully equal versions choose stable.
  const Case cases[] = {
      {"1.5.0+1", "1.5.0+2", "beta"},
      {"1.5.0+2", "1.5.0+1", "stable"},
      {"1.5.0", "1.5.0+1", "beta"},
      {"1.5.0+1", "1.5.0", "stable"},
      {"1.5.0+9", "1.5.0+10", "beta"},
      {"1.5.0+10", "1.5.0+9", "stable"},
      {"1.5.0+1", "1.5.0+01", "beta"},
      {"1.5.0+1", "1.5.0+a", "beta"},
      {"1.5.0+build", "1.5.0+build.1", "beta"},
      {"1.5.0-beta.3+1", "1.5.0-beta.3+2", "beta"},
      {"1.5.0+7", "1.5.0+7", "stable"},
      {"1.5.0+exp.sha.5114f85", "1.5.0+exp.sha.5114f85", "stable"},
      {"1.5.0", "1.5.0", "stable"},
  };
  for (const auto& c : cases) {
    // choose takes stable first and beta second. The notes field is set to mark which of the two
    // came back.
    const auto chosen = choose(candidate(c.stable, "stable"), candidate(c.beta, "beta"));
    ASSERT_TRUE(chosen) << c.stable << " / " << c.beta;
    EXPECT_EQ(chosen->notes, c.chosen) << c.stable << " / " << c.beta;
  }
}

TEST(UpdateInfo, MembersInOrder) {
  UpdateCandidate c;
  c.version = "1.5.0-beta.3";
  c.notes = "「改善」";
  // prerelease follows from the version: a hyphen suffix makes a pre-release, and build metadata
  // alone does not. A missing note is sent as an empty string.
  EXPECT_EQ(update_info_json(c), R"({"version":"1.5.0-beta.3","notes":"「改善」","prerelease":true})");
  c.version = "1.5.0+7";
  c.notes.reset();
  EXPECT_EQ(update_info_json(c), R"({"version":"1.5.0+7","notes":"","prerelease":false})");
  EXPECT_EQ(started_json(132072), R"({"event":"started","total":132072})");
  // A total the server did not give is sent as null rather than left out.
  EXPECT_EQ(started_json(std::nullopt), R"({"event":"started","total":null})");
  EXPECT_EQ(progress_json(65536), R"({"event":"progress","chunk":65536})");
}

// ---- the commands over a shell without a display --------------------------------------------

// The update commands, their managed state and one window, for one running version.
struct App {
  // The running version and plugin configuration go to the harness; update_settings derives
  // current_prerelease and configured from them.
  App(const std::string& version, json plugins, updater::UpdaterConfig config, const stdfs::path& settings)
      : h(2, shell::ShellConfig{"Meridane Receiver", version, std::move(plugins), nullptr}) {
    shell::CommandTable table;
    register_update_settings_commands(table);
    register_update_commands(table);
    // The commands are registered first and state is managed after. The bare harness in
    // SettingsChannelChoiceAndConfiguration shows the failure when nothing is managed.
    h.shell->set_invoke_handler(table.handler());
    // The store takes the settings path given, and several App instances in one test share that
    // path and so the saved choice.
    store = std::make_shared<UpdateStore>(settings);
    h.app.manage(store);
    h.app.manage(std::make_shared<updater::UpdaterPlugin>(std::move(config), version));
    w = &h.open();
  }
  // [0, id, ok, value]
  json call(const std::string& command, json args = json::object()) {
    auto r = h.call(*w, command, std::move(args));
    // A missing answer fails the test but returns a placeholder with ok 0, so later comparisons
    // fail instead of crashing.
    EXPECT_TRUE(r) << command << " gave no answer";
    return r.value_or(json::array({0, 0, 0, "(no answer)"}));
  }
  json check(const char* mode) { return call("update_check", {{"mode", mode}}); }

  Harness h;
  std::shared_ptr<UpdateStore> store;
  FakeWindow* w = nullptr;
};

// ok and failed build the [ok, value] pair that outcome takes from elements 2 and 3 of a full
// answer.
json ok(json value) { return json::array({1, std::move(value)}); }
json failed(std::string text) { return json::array({0, std::move(text)}); }
json outcome(const json& item) { return json::array({item[2], item[3]}); }

TEST(UpdateCommands, SettingsChannelChoiceAndConfiguration) {
  testing::TempDir dir("zyr-update-commands");
  const stdfs::path settings = dir / "data" / "update.json";
  const json configured = {{"updater", {{"endpoints", {"https://releases.example.jp/latest.json"}}, {"pubkey", "UldTa2V5"}}}};
  {
    // An endpoint without the key that checks its releases: nothing to offer.
    App keyless("1.5.0-beta.2", {{"updater", {{"endpoints", {"https://releases.example.jp/latest.json"}}}}}, {}, settings);
    EXPECT_EQ(outcome(keyless.call("updater_configured")), ok(false));
    EXPECT_EQ(outcome(keyless.call("update_settings")),
              ok({{"beta", false}, {"current_prerelease", true}, {"configured", false}}));
  }
  {
    App app("1.5.0-beta.2", configured, {}, settings);
    EXPECT_EQ(outcome(app.call("update_settings")),
              ok({{"beta", false}, {"current_prerelease", true}, {"configured", true}}));
    EXPECT_EQ(outcome(app.call("set_update_beta", {{"beta", true}})), ok(nullptr));
    // set_update_beta writes the same compact text as write_update_settings.
    EXPECT_EQ(read_text(settings), R"({"beta":true})");
    EXPECT_EQ(std::distance(stdfs::directory_iterator(dir / "data"), {}), 1);  // no temporary file is left
    EXPECT_EQ(outcome(app.call("update_settings")),
              ok({{"beta", true}, {"current_prerelease", true}, {"configured", true}}));
    EXPECT_EQ(outcome(app.call("updater_configured")), ok(true));
    // A string where a boolean is needed is refused at argument decoding, and the file keeps true.
    EXPECT_EQ(outcome(app.call("set_update_beta", {{"beta", "true"}})),
              failed("invalid args `beta` for command `set_update_beta`: invalid type: string \"true\", expected a boolean"));
    EXPECT_EQ(read_text(settings), R"({"beta":true})");

    {
      testing::FileSizeLimit limit(4);
      // With writes failing, the command answers with its save-error text and the file still holds
      // true.
      EXPECT_EQ(outcome(app.call("set_update_beta", {{"beta", false}})),
                failed("更新の設定を保存できません: File too large (os error 27)"));
    }
    EXPECT_EQ(read_text(settings), R"({"beta":true})");
  }
  {
    // This App has no updater plugins but still reads beta true, saved by the previous App through
    // the shared path.
    App app("1.4.0+7", json::object(), {}, settings);
    EXPECT_EQ(outcome(app.call("update_settings")),
              ok({{"beta", true}, {"current_prerelease", false}, {"configured", false}}));
    EXPECT_EQ(outcome(app.call("updater_configured")), ok(false));
    EXPECT_EQ(outcome(app.check("normal")), ok(nullptr));  // no endpoint: nothing to look at
    // An unknown mode and a missing mode are both refused with the mode argument's invalid-args
    // text.
    EXPECT_EQ(outcome(app.check("beta")),
              failed("invalid args `mode` for command `update_check`: unknown variant `beta`, expected `normal` or `stable`"));
    EXPECT_EQ(outcome(app.call("update_check")),
              failed("invalid args `mode` for command `update_check`: command update_check missing required key mode"));
  }
  {
    Harness bare;
    shell::CommandTable table;
    register_update_settings_commands(table);
    register_update_commands(table);
    bare.shell->set_invoke_handler(table.handler());
    FakeWindow& w = bare.open();
    // Without managed state, every update command fails with the not-managed text naming
    // updateState, even when given arguments it would accept.
    for (const char* command : {"update_settings", "set_update_beta", "update_check", "update_install"}) {
      auto r = bare.call(w, command, {{"mode", "normal"}, {"beta", true}});
      ASSERT_TRUE(r);
      EXPECT_EQ(outcome(*r), failed(std::string("state not managed for field `updateState` on command `") + command +
                                    "`; it must be registered before the command runs"));
    }
  }
}

// ---- check and install against a release host -----------------------------------------------

class UpdateFlow : public ::testing::Test {
 protected:
  // Every flow test needs the server, so a failed start stops the test with the server's reason.
  void SetUp() override { ASSERT_TRUE(server_.ok()) << server_.failure(); }

  // The updater trusts the server's CA file, checks signatures with the test key, puts installer
  // folders under the data folder, and counts cleanup calls instead of doing any cleanup.
  updater::UpdaterConfig config() {
    updater::UpdaterConfig c;
    c.pubkey = key_.public_key();
    c.installer_root = dir_ / "data";
    c.ca_file = server_.ca_file();
    c.cleanup = [this] { ++cleanups_; };
    return c;
  }
  json plugins() { return {{"updater", {{"endpoints", {server_.url("/latest.json")}}, {"pubkey", key_.public_key()}}}}; }
  std::unique_ptr<App> app(const std::string& version) {
    return std::make_unique<App>(version, plugins(), config(), settings_);
  }

  // A manifest of `version` listing the installer at `installer` under each target name given.
  std::string manifest(const std::string& version, std::initializer_list<const char*> targets,
                       std::optional<std::string> notes = std::nullopt, const std::string& installer = "/installer") {
    json m = {{"version", version}, {"pub_date", "2026-01-01T00:00:00Z"}};
    if (notes) m["notes"] = *notes;
    m["platforms"] = json::object();
    for (const char* t : targets) {
      // Each target gets its own installer address, the path plus a hyphen and the target name,
      // and a signature over the target name itself. These manifests serve checks, not installs.
      m["platforms"][t] = {{"url", server_.url(installer + "-" + t)}, {"signature", key_.sign(std::string(t))}};
    }
    return m.dump();
  }
  // Serves the body at path and a 1.5.0 manifest that points at it for the avx2 target.
  // signed_bytes lets the signature cover different bytes than those served, and length=false
  // sends the body without a length.
  void serve_installer(const std::string& path, const std::string& bytes, bool length = true,
                       std::optional<std::string> signed_bytes = std::nullopt) {
    server_.serve(path, 200, bytes, length);
    server_.serve("/latest.json", 200,
                  json{{"version", "1.5.0"},
                       {"platforms",
                        {{"linux-x86_64-avx2", {{"url", server_.url(path)}, {"signature", key_.sign(signed_bytes.value_or(bytes))}}}}}}
                      .dump());
  }
  // Lists the entries under the data folder whose names start with "update-". An error such as a
  // missing folder ends the listing early, so it can give an empty list.
  std::vector<stdfs::path> private_folders() {
    std::vector<stdfs::path> out;
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(dir_ / "data", ec)) {
      if (e.path().filename().string().rfind("update-", 0) == 0) out.push_back(e.path());
    }
    return out;
  }

  testing::TempDir dir_{"zyr-update-flow"};
  // dir_ is declared before this member and so is initialized first, which makes dir_ ready when
  // this path is built from it.
  stdfs::path settings_ = dir_ / "data" / "update.json";
  testing::HttpsServer server_;
  testing::MinisignSigner key_;
  log::CaptureScope capture_;
  int cleanups_ = 0;
};

TEST_F(UpdateFlow, TheVersionScenariosGiveTheirReplies) {
  struct Case {
    const char* name;
    const char* running;
    bool beta;
    const char* mode;
    std::string stable;  // the stable manifest ("" : answered 500)
    std::string beta_manifest;  // "" : answered 404
    json reply;
  };
  // In stable mode only the stable manifest is read. A running pre-release is offered the stable
  // release even when it is older, while a release build gets null there even when a newer stable
  // release exists. Notes in a reply are the chosen manifest's notes, or "" when it has none.
  const Case cases[] = {
      {"a newer stable release", "1.4.0", false, "normal", manifest("1.5.0", {"linux-x86_64-avx2"}, "修正"), "",
       ok({{"version", "1.5.0"}, {"notes", "修正"}, {"prerelease", false}})},
      {"only the beta side newer", "1.5.0-beta.2", true, "normal", manifest("1.4.0", {"linux-x86_64-avx2"}),
       manifest("1.5.0-beta.3", {"linux-x86_64-avx2"}, "β"),
       ok({{"version", "1.5.0-beta.3"}, {"notes", "β"}, {"prerelease", true}})},
      {"a release above its pre-releases", "1.5.0-beta.2", true, "normal", manifest("1.5.0", {"linux-x86_64-avx2"}),
       manifest("1.5.0-beta.3", {"linux-x86_64-avx2"}), ok({{"version", "1.5.0"}, {"notes", ""}, {"prerelease", false}})},
      {"equal versions take stable", "1.4.0", true, "normal", manifest("1.5.0", {"linux-x86_64-avx2"}, "s"),
       manifest("1.5.0", {"linux-x86_64-avx2"}, "b"), ok({{"version", "1.5.0"}, {"notes", "s"}, {"prerelease", false}})},
      {"nothing newer", "1.5.0", true, "normal", manifest("1.5.0", {"linux-x86_64-avx2"}),
       manifest("1.5.0-beta.3", {"linux-x86_64-avx2"}), ok(nullptr)},
      {"build metadata counts last", "1.4.0", false, "normal", manifest("1.4.0+2", {"linux-x86_64-avx2"}), "",
       ok({{"version", "1.4.0+2"}, {"notes", ""}, {"prerelease", false}})},
      {"the same build is not newer", "1.4.0+2", false, "normal", manifest("1.4.0+2", {"linux-x86_64-avx2"}), "",
       ok(nullptr)},
      {"the beta side newer by its build metadata", "1.4.0", true, "normal",
       manifest("1.5.0+9", {"linux-x86_64-avx2"}, "s"), manifest("1.5.0+10", {"linux-x86_64-avx2"}, "b"),
       ok({{"version", "1.5.0+10"}, {"notes", "b"}, {"prerelease", false}})},
      {"equal versions with build metadata take stable", "1.4.0", true, "normal",
       manifest("1.5.0+7", {"linux-x86_64-avx2"}, "s"), manifest("1.5.0+7", {"linux-x86_64-avx2"}, "b"),
       ok({{"version", "1.5.0+7"}, {"notes", "s"}, {"prerelease", false}})},
      {"stable from a release build", "1.4.0", true, "stable", manifest("1.5.0", {"linux-x86_64-avx2"}), "",
       ok(nullptr)},
      {"back to an older stable release", "1.5.0-beta.2", true, "stable", manifest("1.4.0", {"linux-x86_64-avx2"}),
       manifest("1.5.0-beta.3", {"linux-x86_64-avx2"}), ok({{"version", "1.4.0"}, {"notes", ""}, {"prerelease", false}})},
      {"the stable side fails", "1.4.0", true, "normal", "", manifest("1.5.0-beta.3", {"linux-x86_64-avx2"}),
       failed("Could not fetch a valid release JSON from the remote")},
      {"stable mode fails", "1.5.0-beta.2", false, "stable", "", "",
       failed("Could not fetch a valid release JSON from the remote")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the data folder clears the settings file left by the previous case, so beta is on
    // only where a case writes it.
    stdfs::remove_all(dir_ / "data");
    if (c.beta) write_text(settings_, R"({"beta":true})");
    if (c.stable.empty()) {
      // A 500 on latest.json and a 404 on beta.json make each side fail in its own way.
      server_.serve("/latest.json", 500, "");
    } else {
      server_.serve("/latest.json", 200, c.stable);
    }
    if (c.beta_manifest.empty()) {
      server_.serve("/beta.json", 404, "");
    } else {
      server_.serve("/beta.json", 200, c.beta_manifest);
    }
    // The count is taken before this case's App exists, so only this case's beta requests are
    // counted.
    const std::size_t beta_requests = server_.requests("/beta.json");
    auto a = app(c.running);
    EXPECT_EQ(outcome(a->check(c.mode)), c.reply);
    // The beta manifest is read only in mode "normal" with the subscription on.
    const bool beta_read = c.beta && std::string(c.mode) == "normal";
    EXPECT_EQ(server_.requests("/beta.json") - beta_requests, beta_read ? 1u : 0u);
    // The slot of the mode holds the candidate a success found.
    const auto slot = a->store->slot(std::string(c.mode) == "stable" ? UpdateMode::Stable : UpdateMode::Normal).copy();
    // reply[1] is an object exactly when a candidate was offered, and only then may the slot hold
    // one.
    EXPECT_EQ(slot.has_value(), c.reply[1].is_object());
    if (slot) {
      EXPECT_EQ(slot->version, c.reply[1]["version"]);
    }
  }
  EXPECT_EQ(capture_.sink().count_containing("案内を linux-x86_64-avx2 の名前では読めない"), 2u);  // the two failing stable checks retried
}

TEST_F(UpdateFlow, FailuresOfOneSideAndTheFallbackName) {
  write_text(settings_, R"({"beta":true})");
  server_.serve("/latest.json", 200, manifest("1.5.0", {"linux-x86_64-avx2"}, "s"));
  // A 404 for the beta manifest does not fail the check: the stable candidate is offered and one
  // Info line is logged.
  server_.serve("/beta.json", 404, "");
  auto a = app("1.4.0");
  EXPECT_EQ(outcome(a->check("normal")), ok({{"version", "1.5.0"}, {"notes", "s"}, {"prerelease", false}}));
  EXPECT_EQ(capture_.sink().count_at(log::Level::Info,
                                      "ベータの案内を取得できない（候補なしとして扱う）: Could not fetch a valid release JSON from the remote",
                                      "zyr_app::update"),
            1u);

  // Only the plain build's entry: one retry line, and the default entry's candidate.
  capture_.sink().clear();
  write_text(settings_, R"({"beta":false})");
  // This manifest lists only the plain x86_64 entry, so the avx2 lookup fails and the check
  // retries with the plain name.
  server_.serve("/latest.json", 200, manifest("1.6.0", {"linux-x86_64"}));
  EXPECT_EQ(outcome(a->check("normal")), ok({{"version", "1.6.0"}, {"notes", ""}, {"prerelease", false}}));
  EXPECT_EQ(capture_.sink().count_at(log::Level::Info,
                                      "案内を linux-x86_64-avx2 の名前では読めないので、無印の版で確かめ直す: the platform "
                                      "`linux-x86_64-avx2` was not found in the response `platforms` object",
                                      "zyr_app::update"),
            1u);
  // The retry line is the only record logged, so the fallback logs no error.
  EXPECT_EQ(capture_.sink().records().size(), 1u);
  // The stored candidate downloads from the plain entry's installer address.
  EXPECT_EQ(a->store->pending_normal.copy()->download_url, server_.url("/installer-linux-x86_64"));

  // A check that finds nothing empties its slot; a failed one leaves it.
  server_.serve("/latest.json", 500, "");
  EXPECT_EQ(outcome(a->check("normal")), failed("Could not fetch a valid release JSON from the remote"));
  EXPECT_TRUE(a->store->pending_normal.copy());
  server_.serve("/latest.json", 200, manifest("1.4.0", {"linux-x86_64-avx2"}));
  EXPECT_EQ(outcome(a->check("normal")), ok(nullptr));
  EXPECT_FALSE(a->store->pending_normal.copy());
  const auto ch = a->w->new_channel_id();
  // With the normal slot emptied, an install in normal mode has no candidate to take.
  EXPECT_EQ(outcome(a->call("update_install", {{"mode", "normal"}, {"onEvent", FakeWindow::channel_arg(ch)}})),
            failed(std::string(NO_CANDIDATE_TEXT)));
}

TEST_F(UpdateFlow, AnEndpointThatIsNoAddressAnswersNullAndKeepsTheSlots) {
  server_.serve("/latest.json", 200, manifest("1.5.0", {"linux-x86_64-avx2"}));
  auto a = app("1.4.0");
  ASSERT_EQ(outcome(a->check("normal")), ok({{"version", "1.5.0"}, {"notes", ""}, {"prerelease", false}}));
  // This second App shares the settings path, but its only endpoint is not an address. Its store
  // is seeded with the first App's candidate.
  App broken("1.4.0", {{"updater", {{"endpoints", {"not an address"}}}}}, config(), settings_);
  broken.store->pending_normal.store(a->store->pending_normal.copy());
  // The answer is null, latest.json was still requested only once (by the first App), and the
  // seeded slot is kept.
  EXPECT_EQ(outcome(broken.check("normal")), ok(nullptr));
  EXPECT_TRUE(broken.store->pending_normal.copy());
  EXPECT_EQ(server_.requests("/latest.json"), 1u);
}

TEST_F(UpdateFlow, TheInstallReportsProgressAndFailsWhenTheInstallerCannotStart) {
  // 65536 + 65536 + 1000 gives 132072 bytes, which the started total and the three progress chunks
  // below mirror.
  std::string bytes(65536 + 65536 + 1000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char('a' + i % 23);  // signed, but no program
  serve_installer("/big", bytes);
  auto a = app("1.4.0");
  const auto ch = a->w->new_channel_id();
  const json install = {{"mode", "normal"}, {"onEvent", FakeWindow::channel_arg(ch)}};
  // Before any check, neither mode has a candidate.
  EXPECT_EQ(outcome(a->call("update_install", install)), failed(std::string(NO_CANDIDATE_TEXT)));
  EXPECT_EQ(outcome(a->call("update_install", {{"mode", "stable"}, {"onEvent", FakeWindow::channel_arg(ch)}})),
            failed(std::string(NO_CANDIDATE_TEXT)));
  ASSERT_TRUE(outcome(a->check("normal"))[1].is_object());
  // A stable-mode check finds nothing: the normal candidate stays for its own mode.
  EXPECT_EQ(outcome(a->check("stable")), ok(nullptr));

  const std::string start_failure = "更新のインストーラーを起動できません: Exec format error (os error 8)";
  EXPECT_EQ(outcome(a->call("update_install", install)), failed(start_failure));
  // Download events run in full, from started with the total, one progress per chunk, through
  // finished, even though the start then fails.
  EXPECT_EQ(a->w->channel_messages(ch),
            (std::vector<json>{{{"event", "started"}, {"total", 132072}},
                               {{"event", "progress"}, {"chunk", 65536}},
                               {{"event", "progress"}, {"chunk", 65536}},
                               {{"event", "progress"}, {"chunk", 1000}},
                               {{"event", "finished"}}}));
  EXPECT_EQ(capture_.sink().count_at(log::Level::Info, "更新を入れる: 1.4.0 → 1.5.0", "zyr_app::update"), 1u);
  EXPECT_EQ(capture_.sink().count_at(log::Level::Error, "更新のインストールに失敗: " + start_failure, "zyr_app::update"), 1u);
  EXPECT_EQ(server_.requests("/big"), 1u);
  // The cleanup hook ran once even though the installer could not start.
  EXPECT_EQ(cleanups_, 1);
  EXPECT_TRUE(private_folders().empty());
  EXPECT_FALSE(stdfs::exists(settings_));  // mode "normal" never writes update.json

  // The candidate is still there: the install can be repeated without a check.
  EXPECT_EQ(outcome(a->call("update_install", install)), failed(start_failure));
  // The repeated install downloads the installer again.
  EXPECT_EQ(server_.requests("/big"), 2u);

  // A body without a length: the total is null.
  serve_installer("/unsized", bytes, false);
  ASSERT_TRUE(outcome(a->check("normal"))[1].is_object());
  const auto ch2 = a->w->new_channel_id();
  EXPECT_EQ(outcome(a->call("update_install", {{"mode", "normal"}, {"onEvent", FakeWindow::channel_arg(ch2)}})),
            failed(start_failure));
  auto messages = a->w->channel_messages(ch2);
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[0], (json{{"event", "started"}, {"total", nullptr}}));

  // An onEvent that is not in channel form is refused, with ok 0.
  EXPECT_EQ(outcome(a->call("update_install", {{"mode", "normal"}, {"onEvent", "x"}}))[0], 0);
}

TEST_F(UpdateFlow, ATamperedInstallerIsRefusedAndNothingStarts) {
  // The served script differs from the signed one only in its exit code, so signature verification
  // fails.
  serve_installer("/tampered", "#!/bin/sh\nexit 0\n", true, std::string("#!/bin/sh\nexit 1\n"));
  auto a = app("1.4.0");
  ASSERT_TRUE(outcome(a->check("normal"))[1].is_object());
  const auto ch = a->w->new_channel_id();
  EXPECT_EQ(outcome(a->call("update_install", {{"mode", "normal"}, {"onEvent", FakeWindow::channel_arg(ch)}})),
            failed("The signature verification failed"));
  auto messages = a->w->channel_messages(ch);
  ASSERT_FALSE(messages.empty());
  // Even a refused download ends its event stream with finished.
  EXPECT_EQ(messages.back(), (json{{"event", "finished"}}));
  EXPECT_EQ(capture_.sink().count_at(log::Level::Error, "更新のインストールに失敗: The signature verification failed",
                                      "zyr_app::update"),
            1u);
  // The cleanup hook never ran and no update- folder is left.
  EXPECT_EQ(cleanups_, 0);
  EXPECT_TRUE(private_folders().empty());
}

TEST_F(UpdateFlow, AStableInstallThatCannotStartSubscribesToBetasAgain) {
  serve_installer("/plain", "signed, but no program");
  write_text(settings_, R"({"beta":true})");
  // A running pre-release with the beta subscription on: a stable install from here involves the
  // beta setting.
  auto a = app("1.5.0-beta.2");
  server_.serve("/latest.json", 200,
                json{{"version", "1.4.0"},
                     {"platforms",
                      {{"linux-x86_64-avx2", {{"url", server_.url("/plain")}, {"signature", key_.sign(std::string("signed, but no program"))}}}}}}
                    .dump());
  // The stable check offers the older 1.4.0 from the stable manifest.
  ASSERT_EQ(outcome(a->check("stable"))[1]["version"], "1.4.0");
  const auto ch = a->w->new_channel_id();
  const json install = {{"mode", "stable"}, {"onEvent", FakeWindow::channel_arg(ch)}};
  EXPECT_EQ(outcome(a->call("update_install", install)),
            failed("更新のインストーラーを起動できません: Exec format error (os error 8)"));
  // After the failed start the file reads beta true again.
  EXPECT_EQ(read_text(settings_), R"({"beta":true})");

  // Clearing the subscription fails: nothing is started.
  {
    testing::FileSizeLimit limit(4);
    // With writes failing, turning the subscription off fails and the install stops with the
    // save-error text before starting anything.
    EXPECT_EQ(outcome(a->call("update_install", install)), failed("更新の設定を保存できません: File too large (os error 27)"));
  }
  EXPECT_EQ(capture_.sink().count_at(log::Level::Error,
                                      "更新のインストールに失敗: 更新の設定を保存できません: File too large (os error 27)",
                                      "zyr_app::update"),
            1u);
  // The count stays at 1 from the first install, so this second install did not reach the cleanup
  // hook.
  EXPECT_EQ(cleanups_, 1);
  EXPECT_EQ(read_text(settings_), R"({"beta":true})");
}

TEST_F(UpdateFlow, AnInstallThatEndsAbnormallyIsLoggedAndSubscribesToBetasAgain) {
  serve_installer("/plain", "signed, but no program");
  write_text(settings_, R"({"beta":true})");
  updater::UpdaterConfig c = config();
  // A cleanup that throws turns the install into an abnormal end.
  c.cleanup = [] { throw std::runtime_error("片付けに失敗した"); };
  App a("1.5.0-beta.2", plugins(), c, settings_);
  server_.serve("/latest.json", 200,
                json{{"version", "1.4.0"},
                     {"platforms",
                      {{"linux-x86_64-avx2", {{"url", server_.url("/plain")}, {"signature", key_.sign(std::string("signed, but no program"))}}}}}}
                    .dump());
  ASSERT_EQ(outcome(a.check("stable"))[1]["version"], "1.4.0");
  const auto ch = a.w->new_channel_id();
  // The expected text is what a JoinError of kind Panicked, carrying the thrown message, gives
  // from describe().
  const std::string ended = runtime::JoinError{runtime::JoinError::Panicked, "片付けに失敗した"}.describe();
  EXPECT_EQ(outcome(a.call("update_install", {{"mode", "stable"}, {"onEvent", FakeWindow::channel_arg(ch)}})), failed(ended));
  EXPECT_EQ(capture_.sink().count_at(log::Level::Error, "更新のインストールに失敗: " + ended, "zyr_app::update"), 1u);
  // After the abnormal end the beta subscription reads true again.
  EXPECT_EQ(read_text(settings_), R"({"beta":true})");
}

TEST_F(UpdateFlow, AStartedInstallerEndsTheProcessWithZeroAndTheBetaSubscriptionOff) {
  // The child runs this test again from its start in a fresh process (other tests may have
  // left threads in this one); what it leaves for the parent goes to the parent's folder.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::setenv("ZYR_UPDATE_TEST_FOLDER", dir_.str().c_str(), 0);
  // The overwrite flag 0 keeps the parent's value in the re-run child, so both processes use the
  // parent's folder for the marker and settings.
  const stdfs::path shared = std::getenv("ZYR_UPDATE_TEST_FOLDER");
  const stdfs::path marker = shared / "installed";
  const stdfs::path settings = shared / "data" / "update.json";
  // The script writes the marker under a temporary name and renames it, so the parent never reads
  // a half-written marker.
  const std::string script = "#!/bin/sh\necho started > '" + marker.string() + ".tmp' && mv '" + marker.string() +
                             ".tmp' '" + marker.string() + "'\n";
  server_.serve("/installer", 200, script);
  server_.serve("/latest.json", 200,
                json{{"version", "1.4.0"},
                     {"platforms", {{"linux-x86_64-avx2", {{"url", server_.url("/installer")}, {"signature", key_.sign(script)}}}}}}
                    .dump());
  write_text(settings, R"({"beta":true})");

  // The child checks in stable mode, then installs. The test passes only if the process exits with
  // code 0; code 3 marks a wrong check and code 4 an install that returned.
  EXPECT_EXIT(
      {
        updater::UpdaterConfig c = config();
        c.installer_root = shared / "data";
        c.cleanup = [this] {  // the child's own server and folder go with it
          server_.stop();
          std::error_code ec;
          stdfs::remove_all(server_.folder(), ec);
          stdfs::remove_all(dir_.path(), ec);
        };
        App a("1.5.0-beta.2", plugins(), c, settings);
        if (outcome(a.check("stable"))[1]["version"] != "1.4.0") std::_Exit(3);
        const auto ch = a.w->new_channel_id();
        a.call("update_install", {{"mode", "stable"}, {"onEvent", FakeWindow::channel_arg(ch)}});
        std::_Exit(4);  // the install returned
      },
      ::testing::ExitedWithCode(0), "");
  ::unsetenv("ZYR_UPDATE_TEST_FOLDER");

  // Polls up to 1000 times, 10 ms apart, for the installer's marker to appear.
  for (int i = 0; i < 1000 && !stdfs::exists(marker); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(read_text(marker), "started\n");
  // The settings file now reads beta false, showing the stable install turned the subscription off
  // for good.
  EXPECT_EQ(read_text(settings), R"({"beta":false})");
}

}  // namespace
}  // namespace zyr::app::update
