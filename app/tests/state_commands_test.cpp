// The commands of small state: radio states, presets, the configuration read and saved, the
// storage and version answers, and the update channel stored in update.json.

#include <fstream>
#include <sstream>

#include "app/tests/commands_support.hpp"
#include "support/fake_soapy_control.hpp"
#include "zyr-app-core/ops.hpp"

namespace zyr::app::commands::test {
namespace {

using nlohmann::json;

// Reads the file's bytes unchanged, so tests can compare stored text exactly, member order and
// spacing included.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
// Creates the parent folders first, so the configuration file can be written into a fresh
// temporary folder; the stream is a temporary, so it closes and flushes before the next statement
// reads the file.
void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Validation hook that reports no errors, so apply_config accepts configurations it would
// otherwise reject, such as a radio naming the preset "missing".
engine::ConfigErrors no_issues(const engine::AppConfig&, const std::vector<engine::Preset>&) { return {}; }

// The engine takes any configuration, so radios can be put into the states under test.
class States : public CommandsTest {
 protected:
  // The hooks are built in a lambda called at once; open_source always fails, so every radio that
  // reaches the device opener ends in the error state with that message.
  States() : CommandsTest({}, [] {
    engine::EngineHooks hooks;
    hooks.validate = no_issues;
    hooks.open_source = [](const engine::RadioConfig&) -> std::expected<std::unique_ptr<sdr::IqSource>, std::string> {
      return std::unexpected("デバイスが見つからない");
    };
    return hooks;
  }()) {}
};

// An RTL-SDR device, so starting the radio goes through the open_source hook rather than a file
// replay.
engine::RadioConfig radio(std::string id, std::optional<std::string> preset) {
  engine::RadioConfig r;
  r.id = std::move(id);
  r.device = engine::DeviceSelector{engine::DeviceSelector::RtlSdr{"00000001"}};
  r.center_hz = 351000000;
  r.sample_rate = 2048000;
  r.gain = engine::GainConfig{engine::GainConfig::None{}};
  r.preset = std::move(preset);
  return r;
}

// The answer is sorted by id bytes: "r1" is a prefix of "r10" and comes first, and "r10" precedes
// "r2" because '1' < '2'. r1 fails on its missing preset, r10 is idle after its stop, and r2 fails
// in the device opener.
TEST_F(States, IdleAndFailedRadiosInByteOrder) {
  EXPECT_EQ(call("states"), ok(json::array()));
  engine::AppConfig c = engine::AppConfig::default_config();
  c.radios = {radio("r2", "std"), radio("r10", "std"), radio("r1", "missing")};
  {
    auto engine = state_->engine->lock();
    ASSERT_TRUE(engine->apply_config(c));
    engine->stop_radio("r10");
  }
  EXPECT_EQ(call("states"),
            ok(json::parse(R"([{"radio_id":"r1","state":{"state":"error","message":"プリセットが見つからない"}},)"
                           R"({"radio_id":"r10","state":{"state":"idle"}},)"
                           R"({"radio_id":"r2","state":{"state":"error","message":"デバイスが見つからない"}}])")));
}

class StateCommands : public CommandsTest {};

// The answer text is compared whole, so member order and the channels' order are part of the
// contract.
TEST_F(StateCommands, PresetsAndTheirLoadFailure) {
  auto a = call("get_presets");
  ASSERT_TRUE(a.ok) << a;
  EXPECT_EQ(a.raw,
            R"({"presets":[{"id":"std","origin":"standard","label":"標準","center_hz":351000000,"channels":[)"
            R"({"id":"c1","name":"一","freq_hz":351012500,"standard":"t61-n","kind":"traffic","direction":"down","group":"g"},)"
            R"({"id":"c2","name":"二","freq_hz":351025000,"standard":"t102-s","kind":"voice","direction":"down","group":"g"}]}],)"
            R"("skipped":[]})");
  {
    // The preset slot is swapped under its own mutex for a load error; get_presets then answers
    // that error text as a failure.
    std::lock_guard lock(state_->presets.mutex);
    state_->presets.slot = std::unexpected(std::string("プリセットを読めません"));
  }
  EXPECT_EQ(call("get_presets"), failed("プリセットを読めません"));
}

// The stored file has "ppm_sign": 1, yet the answer omits it, and the checks on the empty answer
// show the default has no radios.
TEST_F(StateCommands, LoadConfigAnswersTheStoredFileWithoutThePpmSign) {
  // No file: the default configuration.
  auto fresh = call("load_config_cmd");
  ASSERT_TRUE(fresh.ok);
  EXPECT_EQ(fresh.value["radios"], json::array());
  EXPECT_FALSE(fresh.value.contains("ppm_sign"));

  write_text(config_file(), R"({
  "display": {"show_frames": false, "waterfall_db": [-110, -30.5]},
  "output": {"day_boundary_hour": 4, "dir": "/srv/zyr", "iq_on_voice": true,
             "tcp": {"enabled": true, "events": false, "frames": true, "host": "127.0.0.1", "port": 5555},
             "write_audio": false, "write_events": true, "write_frames": true},
  "ppm_sign": 1,
  "radios": [
    {"center_hz": 351000000, "device": {"args": {"z": "1", "a": "2"}, "driver": "lime", "serial": "S1", "type": "soapy"},
     "gain": {"agc": false, "bias_t": true, "elements": {"LNA": 10.5}, "type": "soapy"},
     "id": "r1", "label": "一号", "monitored": ["c1"], "ppm": 1.5, "preset": "std", "sample_rate": 2048000},
    {"center_hz": 351000000, "device": {"path": "/srv/a.cu8", "type": "cu8"}, "gain": {"type": "none"},
     "id": "r2", "label": "", "monitored": [], "ppm": 0, "preset": null, "sample_rate": 2048000}
  ]
})");
  // The answer re-serialises the file: device args come back sorted ("a" before "z"), integral
  // numbers in floating fields gain ".0" (0 to 0.0, -110 to -110.0), and members follow a fixed
  // order rather than the file's.
  auto a = call("load_config_cmd");
  ASSERT_TRUE(a.ok) << a;
  // Member order is part of the answer: compare the text.
  // (r2's missing preset is repaired to the one preset there is.)
  EXPECT_EQ(a.raw,
            R"({"radios":[{"id":"r1","label":"一号","device":{"type":"soapy","driver":"lime","serial":"S1","args":{"a":"2","z":"1"}},)"
            R"("center_hz":351000000,"sample_rate":2048000,"ppm":1.5,"gain":{"type":"soapy","agc":false,"elements":{"LNA":10.5},"bias_t":true},)"
            R"("preset":"std","monitored":["c1"]},)"
            R"({"id":"r2","label":"","device":{"type":"cu8","path":"/srv/a.cu8"},"center_hz":351000000,"sample_rate":2048000,"ppm":0.0,)"
            R"("gain":{"type":"none"},"preset":"std","monitored":[]}],)"
            R"("display":{"show_frames":false,"waterfall_db":[-110.0,-30.5]},)"
            R"("output":{"dir":"/srv/zyr","write_frames":true,"write_events":true,"write_audio":false,"day_boundary_hour":4,"iq_on_voice":true,)"
            R"("tcp":{"enabled":true,"host":"127.0.0.1","port":5555,"frames":true,"events":false}}})");
}

TEST_F(StateCommands, SaveConfigRefusesAnUnknownPresetAndChangesNothing) {
  write_text(config_file(), "{\"radios\": []}");
  // The subscription counts notifications, so each successful save can be checked as announced
  // exactly once.
  auto stream = app_core::ops::subscribe(*state_);
  json config = {{"radios", {{{"id", "r1"}, {"label", "一"}, {"device", {{"type", "rtl_sdr"}, {"serial", "1"}}},
                              {"center_hz", 351000000}, {"sample_rate", 2048000}, {"ppm", 0},
                              {"gain", {{"type", "none"}}}, {"preset", "nope"}, {"monitored", json::array()}}}},
                 {"display", {{"show_frames", true}, {"waterfall_db", {-100, -20}}}},
                 {"output", {{"dir", (dir_ / "out").string()}, {"write_frames", true}, {"write_events", true},
                             {"write_audio", true}, {"day_boundary_hour", 4}, {"iq_on_voice", false},
                             {"tcp", {{"enabled", false}, {"host", "127.0.0.1"}, {"port", 0}, {"frames", true}, {"events", true}}}}}};
  // An unknown preset gives a failed answer holding an array of issues; here exactly one, with
  // code "unknown_preset".
  auto a = call("save_config_cmd", {{"config", config}});
  ASSERT_FALSE(a.ok);
  ASSERT_TRUE(a.value.is_array()) << a;
  ASSERT_EQ(a.value.size(), 1u) << a;
  EXPECT_EQ(a.value[0]["code"], "unknown_preset") << a;
  // The refused save leaves the stored file byte for byte as it was and sends no notification.
  EXPECT_EQ(read_text(config_file()), "{\"radios\": []}");
  EXPECT_EQ(stream.notifications->pending(), 0u);

  // Known preset: stored, announced once; again: stored and announced again.
  config["radios"][0]["preset"] = "std";
  EXPECT_EQ(call("save_config_cmd", {{"config", config}}), ok(nullptr));
  EXPECT_NE(read_text(config_file()), "{\"radios\": []}");
  EXPECT_EQ(stream.notifications->pending(), 1u);
  // Saving an identical configuration again still writes and announces; nothing is deduplicated.
  EXPECT_EQ(call("save_config_cmd", {{"config", config}}), ok(nullptr));
  EXPECT_EQ(stream.notifications->pending(), 2u);

  // Without the argument, or not a configuration: the argument error, nothing written.
  const std::string stored = read_text(config_file());
  // A missing "config" argument fails with the shell's standard missing-key text.
  EXPECT_EQ(call("save_config_cmd"), failed(shell::missing_key_text("save_config_cmd", "config")));
  // "radios" as a number fails argument parsing; the message starts with the command and argument
  // names.
  auto bad = call("save_config_cmd", {{"config", {{"radios", 5}}}});
  ASSERT_FALSE(bad.ok);
  EXPECT_TRUE(bad.value.get<std::string>().starts_with("invalid args `config` for command `save_config_cmd`: ")) << bad;
  EXPECT_EQ(read_text(config_file()), stored);
  EXPECT_EQ(stream.notifications->pending(), 2u);

  // A folder where the file must go: the single "save" issue, no notification.
  fs::remove(config_file());
  // A non-empty folder now sits at the file's path, so the write fails.
  fs::create_directories(config_file() / "occupied");
  auto failed_save = call("save_config_cmd", {{"config", config}});
  ASSERT_FALSE(failed_save.ok);
  ASSERT_EQ(failed_save.value.size(), 1u) << failed_save;
  EXPECT_EQ(failed_save.value[0]["code"], "save");
  EXPECT_TRUE(failed_save.value[0]["message"].get<std::string>().starts_with("設定の保存に失敗: ")) << failed_save;
  // The save issue has exactly two members, code and message.
  EXPECT_EQ(failed_save.value[0].size(), 2u);
  EXPECT_EQ(stream.notifications->pending(), 2u);
}

// The SoapySDR status is the process's one load of the library (here the stand-in named by
// ZYR_SOAPY_LIB): the same answer every time, and no answer loads it again.
TEST_F(StateCommands, StorageAndSoapyAnswers) {
  // The answer is fixed: storage needs no permission, and the unknown argument "x" does not make
  // the command fail.
  EXPECT_EQ(call("storage_access", {{"x", 1}}), ok(json::parse(R"({"needed":false,"granted":true})")));
  namespace st = sdr::soapy::testing;
  // The library is loaded here once; the three soapy_status calls must reuse that load, which the
  // single getABIVersion call count confirms.
  ASSERT_TRUE(std::holds_alternative<sdr::soapy::SoapyLoaded>(st::fake_load()));
  const json loaded = {{"state", "loaded"}, {"lib_version", "0.8.1-fake"}, {"abi_version", "0.8"}, {"path", ZYR_FAKE_SOAPY_LIB}};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call("soapy_status"), ok(loaded));
  EXPECT_EQ(st::fake_state().count("getABIVersion"), 1u);
}

class Versions : public CommandsTest {
 protected:
  // The version carries a prerelease part ("-beta.2") and build metadata; the updater plugin with
  // endpoints makes the updater count as configured.
  static shell::ShellConfig prerelease() {
    shell::ShellConfig c;
    c.version = "1.3.0-beta.2+build.7";
    c.plugins = {{"updater", {{"endpoints", {"https://releases.example.jp/latest.json"}}, {"pubkey", "x"}}}};
    return c;
  }
  Versions() : CommandsTest(prerelease()) {}
};

TEST_F(Versions, VersionAndUpdateSettingsRoundTrip) {
  EXPECT_EQ(call("app_version"), ok("1.3.0-beta.2+build.7"));
  EXPECT_EQ(call("updater_configured"), ok(true));
  // beta starts false while current_prerelease is true, derived from the version's prerelease
  // part.
  EXPECT_EQ(call("update_settings"), ok(json::parse(R"({"beta":false,"current_prerelease":true,"configured":true})")));
  EXPECT_EQ(call("set_update_beta", {{"beta", true}}), ok(nullptr));
  EXPECT_EQ(call("update_settings"), ok(json::parse(R"({"beta":true,"current_prerelease":true,"configured":true})")));
  // The string "false" is not a boolean, so the command refuses it and the stored value stays
  // true.
  auto refused = call("set_update_beta", {{"beta", "false"}});
  EXPECT_FALSE(refused.ok);
  // The setting is stored as exactly {"beta":true} in data/update.json.
  EXPECT_EQ(read_text(dir_ / "data" / "update.json"), R"({"beta":true})");
}

// The default shell configuration declares no updater plugin, so the updater is not configured and
// the version is not a prerelease.
TEST_F(StateCommands, AReleaseBuildWithoutEndpoints) {
  EXPECT_EQ(call("update_settings"), ok(json::parse(R"({"beta":false,"current_prerelease":false,"configured":false})")));
  EXPECT_EQ(call("updater_configured"), ok(false));
}

}  // namespace
}  // namespace zyr::app::commands::test
