// config.json: defaults when it is missing, corrupt files set aside, the old ppm sign
// migrated on read only, radio preset references repaired, the exact saved text and every
// way a save can fail; then the issues as they leave the back end.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <random>
#include <thread>

#include "platform/json/parse.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"
#include "state_test_support.hpp"
#include "zyr-app-core/state.hpp"

namespace zyr::app_core::state::test {
namespace {

// Prefix that every set-aside warning is expected to start with; the tests check it as a prefix
// and then require more text after it, so each warning also carries a reason.
constexpr std::string_view kCorruptWarning = "config.json が壊れているので .bak に退避する: ";

// Builds one radio object with the members a radio needs. `extra` is spliced in just before the
// closing brace, so it must begin with a comma, as in `,"ppm":5`. The doubled braces are fmt
// escapes for literal braces.
std::string radio_json(std::string_view id, std::string_view extra) {
  return fmt::format(
      R"({{"id":"{}","device":{{"type":"cu8","path":"/r.cu8"}},"center_hz":351000000,"sample_rate":2048000,)"
      R"("gain":{{"type":"none"}}{}}})",
      id, extra);
}

// Each test reads and writes config.json under the temporary data folder that TempHome provides.
class ConfigFile : public TempHome {
 protected:
  fs::path path() const { return data_dir_ / "config.json"; }
  fs::path bak() const { return data_dir_ / "config.json.bak"; }
  // The slot holds an error instead of a preset list. As MonitoredChannelsFollowTheNamedPreset
  // shows, this leaves the radios exactly as decoded, with no preset repair.
  engine::AppConfig load() const { return load_app_config(path(), PresetSlot(std::unexpected("no presets"))); }
  // Passes a real preset list, so loading also chooses presets and trims monitored channels.
  engine::AppConfig load(const engine::PresetList& list) const { return load_app_config(path(), PresetSlot(list)); }
};

// Loading a missing file must neither fail nor create anything.
TEST_F(ConfigFile, MissingFileGivesDefaultsAndSaveCreatesFolderAndFile) {
  EXPECT_EQ(load(), engine::AppConfig::default_config());
  // A load never creates the data folder; only the save below does.
  EXPECT_FALSE(fs::exists(data_dir_));

  engine::AppConfig config = engine::AppConfig::default_config();
  config.output.day_boundary_hour = 5;
  ASSERT_TRUE(save_app_config(path(), config));
  EXPECT_TRUE(fs::is_regular_file(path()));
  // Neither a temporary name beside the folder nor one beside the file may be left behind after a
  // successful save.
  EXPECT_FALSE(fs::exists(data_dir_.string() + ".tmp"));
  EXPECT_FALSE(fs::exists(data_dir_ / "config.json.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(data_dir_.c_str(), &st), 0);
  // The folder the save creates is owner-only (0700).
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // whatever the umask
  // The value round-trips: what was saved loads back equal.
  EXPECT_EQ(load(), config);
}

// Each text below must be moved to .bak, and the defaults must be used instead.
TEST_F(ConfigFile, CorruptFilesAreSetAsideAndDefaultsUsed) {
  const std::vector<std::string> corrupt = {
      "",                          // empty
      "null",                      // not a configuration
      "\xEF\xBB\xBF{}",            // byte-order mark
      "{} x",                      // text after the value
      "{\"radios\": [",            // cut short
      "{\"radios\": 5}",           // wrong shape
      "{\"ppm_sign\":1,\"radios\":[{\"id\":\"r\"}]}",  // a radio without its required members
  };
  for (const auto& text : corrupt) {
    SCOPED_TRACE(text);
    // A backup is written first, so the check on .bak shows that the set-aside file replaces an
    // older backup.
    write_text(bak(), "older backup");
    write_text(path(), text);
    log::CaptureScope capture;
    EXPECT_EQ(load(), engine::AppConfig::default_config());
    // The corrupt file is moved rather than copied: nothing is left at config.json.
    EXPECT_FALSE(fs::exists(path()));
    EXPECT_EQ(read_text(bak()), text);
    const auto records = capture.sink().records();
    // One load of a corrupt file logs exactly one record: the warning and nothing else.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_EQ(records[0].target, "zyr_app_core::state");
    EXPECT_TRUE(records[0].message.starts_with(kCorruptWarning)) << records[0].message;
    EXPECT_GT(records[0].message.size(), kCorruptWarning.size());
  }
}

// The file has a ppm_sign member, so no migration runs and only the bad hour fails. The warning
// must contain the exact error text that OutputConfig::deserialize gives for the same output
// object.
TEST_F(ConfigFile, DecodeErrorTextFillsTheWarning) {
  write_text(path(), "{\"ppm_sign\":1,\"output\":{\"day_boundary_hour\":\"x\"}}");
  log::CaptureScope capture;
  load();
  const auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1u);
  auto expected = engine::OutputConfig::deserialize(json::parse("{\"day_boundary_hour\":\"x\"}").value());
  ASSERT_FALSE(expected);
  EXPECT_NE(records[0].message.find(expected.error()), std::string::npos) << records[0].message;
}

// When the move to .bak fails, the file stays where it is. Every later load therefore finds it
// again and warns again, which is why the loop runs twice with a fresh capture each time.
TEST_F(ConfigFile, FailedRenameKeepsTheFileAndWarnsAgain) {
  write_text(path(), "nonsense");
  fs::create_directories(bak() / "occupied");  // a non-empty folder cannot be replaced by a rename
  for (int i = 0; i < 2; ++i) {
    log::CaptureScope capture;
    EXPECT_EQ(load(), engine::AppConfig::default_config());
    EXPECT_EQ(capture.sink().count_containing(kCorruptWarning), 1u);
    EXPECT_EQ(read_text(path()), "nonsense");
  }
}

// A file with no ppm_sign member has each radio's ppm negated on read. For example, 12.5 becomes
// -12.5, 0 stays 0, and -3 becomes 3.
TEST_F(ConfigFile, OldPpmSignIsMigratedOnReadOnly) {
  const std::string old_file = fmt::format(R"({{"radios":[{},{},{}]}})", radio_json("a", R"(,"ppm":12.5)"),
                                           radio_json("b", R"(,"ppm":0)"), radio_json("c", R"(,"ppm":-3)"));
  write_text(path(), old_file);
  // Two loads give the same negated values, so the migration is not stored anywhere between loads.
  for (int i = 0; i < 2; ++i) {
    const auto c = load();
    ASSERT_EQ(c.radios.size(), 3u);
    EXPECT_EQ(c.radios[0].ppm, -12.5);
    EXPECT_EQ(c.radios[1].ppm, 0.0);
    EXPECT_EQ(c.radios[2].ppm, 3.0);
  }
  EXPECT_EQ(read_text(path()), old_file);  // never rewritten by a load

  const auto loaded = load();
  // A save writes the "librtlsdr" marker together with the already negated value. The next load
  // therefore sees a marker and does not negate a second time, so it equals `loaded`.
  ASSERT_TRUE(save_app_config(path(), loaded));
  const auto saved = json::parse(read_text(path())).value();
  EXPECT_EQ(saved.at("ppm_sign"), "librtlsdr");
  EXPECT_EQ(saved.at("radios").at(0).at("ppm"), -12.5);
  EXPECT_EQ(load(), loaded);
}

// Only the presence of the member matters. Even null or 0 counts as a marker, and 12.5 is kept as
// written.
TEST_F(ConfigFile, MarkerOfAnyValueStopsTheMigration) {
  for (const char* marker : {"null", "\"librtlsdr\"", "0"}) {
    write_text(path(), fmt::format(R"({{"ppm_sign":{},"radios":[{}]}})", marker, radio_json("a", R"(,"ppm":12.5)")));
    const auto c = load();
    ASSERT_EQ(c.radios.size(), 1u) << marker;
    EXPECT_EQ(c.radios[0].ppm, 12.5) << marker;
  }
}

// The decoder accepts an array root whose first element holds the radios. The migration does not
// touch it, so ppm 5 stays 5, and the file is not set aside.
TEST_F(ConfigFile, ArrayRootIsDecodedWithoutMigration) {
  write_text(path(), fmt::format(R"([[{}],{{}},{{}}])", radio_json("a", R"(,"ppm":5)")));
  const auto c = load();
  ASSERT_EQ(c.radios.size(), 1u);
  EXPECT_EQ(c.radios[0].ppm, 5.0);
  EXPECT_TRUE(fs::exists(path()));
}

// The saved text is pinned down exactly: two-space indent, object keys in sorted order, non-ASCII
// text written raw rather than escaped, and whole doubles written with ".0".
TEST_F(ConfigFile, SavedTextHasItsExactForm) {
  engine::AppConfig config = engine::AppConfig::default_config();
  config.output.dir = "/data/受信";
  engine::RadioConfig r;
  r.id = "r1";
  r.label = "東京";
  r.device = engine::DeviceSelector{engine::DeviceSelector::Cu8{"/x.cu8"}};
  r.center_hz = 351000000;
  r.sample_rate = 2048000;
  r.ppm = -1.5;
  // The manual gain is a float. 40.2f is written as its double value 40.20000076293945, which
  // still loads back to the same float, as the check on `load()` below confirms.
  r.gain = engine::GainConfig{engine::GainConfig::RtlSdr{engine::RtlGain{engine::RtlGain::ManualDb{40.2f}}}};
  r.preset = "demo";
  r.monitored = {"a"};
  config.radios = {r};
  ASSERT_TRUE(save_app_config(path(), config));
  // Fields not set above, such as display, TCP and day_boundary_hour 3, show the defaults in their
  // saved form.
  const std::string expected = R"({
  "display": {
    "show_frames": true,
    "waterfall_db": [
      -90.0,
      -30.0
    ]
  },
  "output": {
    "day_boundary_hour": 3,
    "dir": "/data/受信",
    "iq_on_voice": false,
    "tcp": {
      "enabled": false,
      "events": true,
      "frames": true,
      "host": "127.0.0.1",
      "port": 35263
    },
    "write_audio": true,
    "write_events": true,
    "write_frames": true
  },
  "ppm_sign": "librtlsdr",
  "radios": [
    {
      "center_hz": 351000000,
      "device": {
        "path": "/x.cu8",
        "type": "cu8"
      },
      "gain": {
        "bias_t": false,
        "direct_sampling": false,
        "gain": {
          "db": 40.20000076293945,
          "mode": "manual_db"
        },
        "type": "rtl_sdr"
      },
      "id": "r1",
      "label": "東京",
      "monitored": [
        "a"
      ],
      "ppm": -1.5,
      "preset": "demo",
      "sample_rate": 2048000
    }
  ]
})";
  EXPECT_EQ(read_text(path()), expected);
  EXPECT_EQ(load(), config);
}

// Each block makes one step of a save fail, or sets up a near miss, and checks what is left on
// disk.
TEST_F(ConfigFile, SaveFailuresLeaveTheFileAlone) {
  const auto config = engine::AppConfig::default_config();
  {  // the parent folder cannot be created: a file stands in its place
    // A regular file named "blocked" makes it impossible to create the "blocked/sub" folder.
    write_text(root_ / "blocked", "file");
    const auto r = save_app_config(root_ / "blocked" / "sub" / "config.json", config);
    ASSERT_FALSE(r);
    // A failed save reports a non-empty message.
    EXPECT_FALSE(r.error().message.empty());
  }
  ASSERT_TRUE(save_app_config(path(), config));
  const std::string before = read_text(path());
  engine::AppConfig changed = config;
  changed.output.day_boundary_hour = 7;
  {  // the save has a temporary file of its own: a fixed name in the way changes nothing
    // A non-empty folder sits at config.json.tmp, yet the save still succeeds. So the temporary
    // file it writes goes by some other name.
    fs::create_directories(data_dir_ / "config.json.tmp" / "x");
    ASSERT_TRUE(save_app_config(path(), changed));
    // The file holds exactly the text that config_file_text gives for the same configuration.
    EXPECT_EQ(read_text(path()), config_file_text(changed).value());
    fs::remove_all(data_dir_ / "config.json.tmp");
    ASSERT_TRUE(save_app_config(path(), config));
    // Saving the first configuration again gives byte-for-byte the earlier text, so saves are
    // deterministic.
    EXPECT_EQ(read_text(path()), before);
  }
  {  // the rename cannot replace the target: the folder stays and no temporary file is left
    fs::remove(path());
    // A non-empty folder at the target cannot be replaced by a rename, so this save fails at its
    // last step.
    fs::create_directories(path() / "x");
    EXPECT_FALSE(save_app_config(path(), changed));
    EXPECT_TRUE(fs::is_directory(path()));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(data_dir_)) names.push_back(e.path().filename().string());
    // After the failure the data folder holds only the blocking folder; the save's temporary file
    // has been removed.
    EXPECT_EQ(names, std::vector<std::string>{"config.json"});
  }
}

// Things that are not files where config.json should be: each ends at once with the defaults
// and a warning naming the path; a later save puts a real file in its place.
TEST_F(ConfigFile, PipesAndDevicesAreNotReadAndASaveReplacesThem) {
  // Each case makes something at config.json that is not a regular file.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(data_dir_);
    c.make(path());
    log::CaptureScope capture;
    // The load runs on another thread. A read that blocked, as opening a FIFO with no writer
    // would, then shows up as a timeout instead of hanging the whole test.
    auto loading = std::async(std::launch::async, [&] { return load(); });
    if (loading.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the load blocked";
      const int unblock = ::open(path().c_str(), O_WRONLY | O_NONBLOCK);  // gives a waiting reader its end
      if (unblock >= 0) ::close(unblock);
    }
    // get() returns once the load ends, which happens at once or after the unblocking open above.
    EXPECT_EQ(loading.get(), engine::AppConfig::default_config());
    EXPECT_EQ(capture.sink().count_containing(fmt::format("config.json を読めないので既定の設定を使う: {}: 通常のファイルではない",
                                                          path().string())),
              1u);
    // Unlike a corrupt file, such a path is not moved to .bak.
    EXPECT_FALSE(fs::exists(bak()));
    engine::AppConfig config = engine::AppConfig::default_config();
    config.output.day_boundary_hour = 6;
    ASSERT_TRUE(save_app_config(path(), config));
    // symlink_status looks at the path itself and not at what a link points to. This shows that
    // the save replaced the link instead of writing through it to /dev/zero.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path())));
    EXPECT_EQ(load(), config);
    // Clears the path so the next case starts from an empty folder.
    fs::remove(path());
  }
}

TEST_F(ConfigFile, AFileOverTheLimitIsSetAsideUnread) {
  // A text exactly CONFIG_FILE_LIMIT bytes long: "{}" followed by spaces. Trailing whitespace is
  // accepted, unlike the "{} x" case.
  std::string text(CONFIG_FILE_LIMIT, ' ');
  text.replace(0, 2, "{}");
  write_text(path(), text);  // exactly the limit: read as usual
  {
    log::CaptureScope capture;
    EXPECT_EQ(load(), engine::AppConfig::default_config());
    // At exactly the limit the file is read normally and nothing is logged.
    EXPECT_EQ(capture.sink().records().size(), 0u);
  }
  // One byte over the limit is enough to have the file set aside.
  text.push_back(' ');
  write_text(path(), text);
  log::CaptureScope capture;
  EXPECT_EQ(load(), engine::AppConfig::default_config());
  EXPECT_EQ(capture.sink().count_containing(
                fmt::format("{}大きすぎる（{} バイトを超えている）", kCorruptWarning, CONFIG_FILE_LIMIT)),
            1u);
  EXPECT_FALSE(fs::exists(path()));
  // The oversized file is moved whole, all CONFIG_FILE_LIMIT + 1 bytes of it.
  EXPECT_EQ(fs::file_size(bak()), CONFIG_FILE_LIMIT + 1);
}

// Two processes saving one file at once, killed at random moments: whatever is left at
// config.json is always a whole configuration, and saves that run to their end never fail.
TEST_F(ConfigFile, TwoProcessesSavingAtOnceNeverLeaveAnythingButAWholeFile) {
  // Two hundred radios make each saved file large, which widens the window in which a kill lands
  // partway through a write.
  engine::AppConfig big = engine::AppConfig::default_config();
  for (int i = 0; i < 200; ++i) {
    engine::RadioConfig r;
    r.id = fmt::format("r{}", i);
    r.label = fmt::format("無線機 {}", i);
    r.device = engine::DeviceSelector{engine::DeviceSelector::Cu8{fmt::format("/recordings/{}.cu8", i)}};
    r.gain = engine::GainConfig{engine::GainConfig::None{}};
    big.radios.push_back(r);
  }
  ASSERT_TRUE(save_app_config(path(), big));
  // Each child saves its own variant `rounds` times (0: until it is killed); 1 on a failed save.
  const auto saver = [&](int which, int rounds) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    engine::AppConfig mine = big;
    for (int n = 0; rounds == 0 || n < rounds; ++n) {
      // The hour encodes which child wrote it, so the two children's files differ. For example,
      // child 1 on round 13 writes 13.
      mine.output.day_boundary_hour = std::uint8_t(which * 10 + n % 10);
      if (!save_app_config(path(), mine)) ::_exit(1);
    }
    ::_exit(0);
  };
  // True only when config.json both parses as JSON and decodes as a full AppConfig.
  const auto whole = [&] {
    auto parsed = json::parse(read_text(path()));
    return parsed && engine::AppConfig::deserialize(*parsed).has_value();
  };

  {  // without kills both run to their end and every save succeeds
    // Both children save 100 times at the same time with no kills; each must exit with status 0.
    const pid_t a = saver(1, 100), b = saver(2, 100);
    int sa = 0, sb = 0;
    ASSERT_EQ(::waitpid(a, &sa, 0), a);
    ASSERT_EQ(::waitpid(b, &sb, 0), b);
    EXPECT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0);
    EXPECT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0);
    EXPECT_TRUE(whole());
  }
  // A fixed seed, so the kill delays repeat from run to run.
  std::mt19937 rng(30);
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    const pid_t a = saver(1, 0), b = saver(2, 0);
    // Child a is killed after 0 to 30 ms, and child b 0 to 3 ms after that, which catches them at
    // varied points in a save.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(rng)));
    ::kill(a, SIGKILL);
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng)));
    ::kill(b, SIGKILL);
    int status = 0;
    ::waitpid(a, &status, 0);
    // The children loop forever, so the only way they end other than by the kill is an exit caused
    // by a failed save.
    EXPECT_TRUE(WIFSIGNALED(status)) << "a save failed";
    ::waitpid(b, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << "a save failed";
    ASSERT_TRUE(whole()) << "config.json is not a whole configuration";
  }
  log::CaptureScope capture;
  // After all the kills, a final load gets every radio and logs nothing, so no file was found
  // corrupt.
  EXPECT_EQ(load().radios.size(), 200u);
  EXPECT_EQ(capture.sink().records().size(), 0u);
}

// ---- preset references --------------------------------------------------------------------

engine::Preset preset(std::string id, engine::PresetOrigin origin, std::uint64_t center, std::vector<std::string> channels) {
  // The label repeats the id. Every channel uses its name as both of its first two fields and sits
  // at 351000000 Hz.
  engine::Preset p;
  p.id = id;
  p.origin = origin;
  p.label = id;
  p.center_hz = center;
  for (auto& c : channels) p.channels.push_back(engine::Channel{c, c, 351000000, engine::Standard::T61N, engine::ChannelKind::Traffic, engine::Direction::Down, "", std::nullopt});
  return p;
}

// The ppm_sign member keeps migration out of these tests.
class PresetRepair : public ConfigFile {
 protected:
  void write_radios(const std::string& radios) { write_text(path(), fmt::format(R"({{"ppm_sign":1,"radios":[{}]}})", radios)); }
};

// Each case gives one radio with no preset at 351000000 Hz, plus the presets on offer, and names
// the preset expected to be chosen.
TEST_F(PresetRepair, RadiosWithoutPresetGetAStandardOne) {
  const auto S = engine::PresetOrigin::Standard;
  const auto U = engine::PresetOrigin::User;
  struct Case {
    const char* what;
    std::vector<engine::Preset> presets;
    std::string monitored;
    std::optional<std::string> expected;
  };
  // The rules shown by these cases: only standard presets are considered. A preset must hold every
  // monitored channel. A preset at the radio's centre frequency wins; otherwise the first
  // candidate in list order is chosen. With nothing monitored, only a centre match is chosen.
  const std::vector<Case> cases = {
      {"the one at the centre frequency wins",
       {preset("p1", S, 1, {"a", "b", "c"}), preset("p2", S, 351000000, {"b", "a"})}, R"(["a","b"])", "p2"},
      {"else the first candidate", {preset("p1", S, 1, {"a", "b"}), preset("p2", S, 2, {"a", "b"})}, R"(["a","b"])", "p1"},
      {"presets lacking a channel are no candidates", {preset("p1", S, 1, {"a"}), preset("p2", S, 2, {"a", "b"})},
       R"(["a","b"])", "p2"},
      {"nothing monitored and no centre match", {preset("p1", S, 1, {"a"})}, "[]", std::nullopt},
      {"nothing monitored but a centre match", {preset("p1", S, 1, {"a"}), preset("p2", S, 351000000, {})}, "[]", "p2"},
      {"user presets are never chosen", {preset("u1", U, 351000000, {"a", "b"})}, R"(["a","b"])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_radios(radio_json("r", fmt::format(R"(,"monitored":{})", c.monitored)));
    // The second member of PresetList is left empty here.
    const auto config = load(engine::PresetList{c.presets, {}});
    ASSERT_EQ(config.radios.size(), 1u);
    EXPECT_EQ(config.radios[0].preset, c.expected);
  }
}

// A found preset trims the monitored list to its channels and keeps their order from the file: c,
// b, a becomes c, a. A radio naming a missing preset keeps both its name and its list.
TEST_F(PresetRepair, MonitoredChannelsFollowTheNamedPreset) {
  const engine::PresetList list{{preset("p1", engine::PresetOrigin::User, 1, {"a", "c"})}, {}};
  write_radios(radio_json("r1", R"(,"preset":"p1","monitored":["c","b","a"])") + "," +
               radio_json("r2", R"(,"preset":"gone","monitored":["c","b"])"));
  const auto config = load(list);
  ASSERT_EQ(config.radios.size(), 2u);
  EXPECT_EQ(config.radios[0].monitored, (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(config.radios[1].monitored, (std::vector<std::string>{"c", "b"}));
  EXPECT_EQ(config.radios[1].preset, "gone");

  // A slot holding a load failure leaves the radios as decoded.
  write_radios(radio_json("r3", R"(,"monitored":["x"])"));
  // Loaded with the failing slot: no preset is chosen and monitored channel "x" is kept.
  const auto raw = load();
  EXPECT_EQ(raw.radios[0].preset, std::nullopt);
  EXPECT_EQ(raw.radios[0].monitored, (std::vector<std::string>{"x"}));
}

// ---- issues as the front ends receive them ---------------------------------------------------

std::string issue_text(const engine::ConfigError& e) { return issues_to_json(config_errors_to_json({e})); }

// Each issue object lists "code" and the detail members in sorted key order, with "message" always
// last. A NaN ppm becomes null in the detail but reads as NaN in the message.
TEST(ConfigIssues, ObjectsHoldSortedDetailThenMessage) {
  struct Case {
    engine::ConfigError error;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{engine::BadPpm{"r1", 1500.0}},
       R"j([{"code":"bad_ppm","ppm":1500.0,"radio":"r1","message":"無線機 r1: ppm 1500 は範囲外（|ppm| ≤ 1000)"}])j"},
      {{engine::BadPpm{"r1", std::numeric_limits<double>::quiet_NaN()}},
       R"j([{"code":"bad_ppm","ppm":null,"radio":"r1","message":"無線機 r1: ppm NaN は範囲外（|ppm| ≤ 1000)"}])j"},
      {{engine::ChannelConflict{"c1", "通話", 154500000, "A", "B"}},
       R"j([{"channel":"c1","code":"channel_conflict","freq_hz":154500000,"name":"通話","preset_a":"A","preset_b":"B",)j"
       R"j("message":"プリセット「A」と「B」で、波「通話」（154.500000 MHz）の内容が食い違っている（記録が混ざるので同時には使えない）"}])j"},
      {{engine::BadBoundaryHour{24}}, R"j([{"code":"bad_boundary_hour","hour":24,"message":"日付境界の時刻 24 は 0〜23 で指定する"}])j"},
      {{engine::BadSampleRate{"r", 2400000}},
       R"j([{"code":"bad_sample_rate","radio":"r","sample_rate":2400000,"message":"無線機 r: サンプルレート 2400000 は使えない（256k / 1.024M / 1.536M / 2.048M）"}])j"},
      {{engine::UnknownChannel{"r", "c"}},
       R"j([{"channel":"c","code":"unknown_channel","radio":"r","message":"無線機 r: チャンネル c はプリセットに無い"}])j"},
      {{engine::BadTcpSinkAddress{}},
       R"j([{"code":"bad_tcp_sink_address","message":"TCP の送り先が正しくない（ホストは空白を含まない文字列、ポートは 1〜65535）"}])j"},
      {{engine::DuplicateRadioId{"r"}}, R"j([{"code":"duplicate_radio_id","radio":"r","message":"無線機 ID r が重複している"}])j"},
      {{engine::BadOutputDir{}},
       R"j([{"code":"bad_output_dir","message":"出力先のフォルダのパスが正しくない（使えない文字を含まない絶対パス）"}])j"},
      {{engine::BadCu8Path{"r"}},
       R"j([{"code":"bad_cu8_path","radio":"r","message":"無線機 r: cu8 ファイルのパスが正しくない（使えない文字を含まない絶対パス）"}])j"},
  };
  // Each error is converted on its own through the same path a front end receives.
  for (const auto& c : cases) EXPECT_EQ(issue_text(c.error), c.expected);
}

// A save failure becomes a single issue whose detail holds only the code. The IoError's text goes
// into the message after a fixed prefix, and the error code itself appears nowhere.
TEST(ConfigIssues, SaveFailureIsOneIssueWithCodeOnly) {
  const auto issues = save_error_to_json(engine::IoError{std::make_error_code(std::errc::io_error), "disk gone"});
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].detail, json::parse(R"j({"code":"save"})j").value());
  EXPECT_EQ(issues[0].message, "設定の保存に失敗: disk gone");
  EXPECT_EQ(issues_to_json(issues), R"j([{"code":"save","message":"設定の保存に失敗: disk gone"}])j");
}

// The issues keep the order of the errors (b before a) rather than being sorted, and an empty list
// gives "[]".
TEST(ConfigIssues, ListKeepsTheOrderOfTheErrors) {
  const engine::ConfigErrors errors = {{engine::DuplicateRadioId{"b"}}, {engine::DuplicateRadioId{"a"}}};
  const auto issues = config_errors_to_json(errors);
  ASSERT_EQ(issues.size(), 2u);
  EXPECT_EQ(issues[0].detail.at("radio"), "b");
  EXPECT_EQ(issues[1].detail.at("radio"), "a");
  EXPECT_EQ(issues_to_json({}), "[]");
}

}  // namespace
}  // namespace zyr::app_core::state::test
