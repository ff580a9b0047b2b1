// The tuning file: what loading makes of every kind of content, the exact written text, the
// round trip, and saves that fail.

#include "zyr-engine/voice_tuning/voice_tuning.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <expected>
#include <fstream>
#include <functional>
#include <future>
#include <limits>

#include "platform/log/log.hpp"
#include "support/temp_dir.hpp"
#include "testing/fs/size_limit.hpp"

namespace zyr::engine::voice_tuning {
namespace {

using namespace tuning_test;
using audio_dsp::Speed;

class TuningFile : public ::testing::Test {
 protected:
  // The text is written before loading, so each case reads exactly that content.
  std::shared_ptr<VoiceTuning> load_text(std::string_view text) {
    write_text(file, text);
    return VoiceTuning::load(file);
  }
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (const auto& r : capture.sink().records())
      if (r.level == log::Level::Warn && r.target == LOG_TARGET) out.push_back(r.message);
    return out;
  }
  static Params params_of(VoiceTuning& t) { return t.lock().params(); }
  static CallerGains gains_of(VoiceTuning& t) { return t.lock().caller_gains(); }

  log::CaptureScope capture;
  TempDir dir;
  fs::path file = file_path(dir.path());
  // Every warning starts with this path text.
  std::string shown = file.string();
};

TEST_F(TuningFile, NoPathMeansDefaultsInMemoryOnly) {
  auto t = VoiceTuning::load(std::nullopt);
  EXPECT_FALSE(t->path());
  EXPECT_EQ(params_of(*t), Params{});
  EXPECT_TRUE(gains_of(*t).empty());
  EXPECT_EQ(t->change_counter(), 0u);
  EXPECT_FALSE(t->bypass());
  // Without a path, saving succeeds and writes nothing, so the state lives only in memory.
  EXPECT_TRUE(VoiceTuning::save(std::nullopt, Params{}, {{1, 2.0f}}));
  EXPECT_TRUE(names_in(dir.path()).empty());
  EXPECT_TRUE(warnings().empty());
}

TEST_F(TuningFile, MissingFileGivesDefaultsQuietly) {
  auto t = VoiceTuning::load(file);
  EXPECT_EQ(t->path(), file);
  EXPECT_EQ(params_of(*t), Params{});
  EXPECT_TRUE(gains_of(*t).empty());
  // A missing file is not worth a log record, and nothing is written back on load.
  EXPECT_TRUE(capture.sink().records().empty());
  EXPECT_TRUE(names_in(dir.path()).empty());  // nothing is written back
}

TEST_F(TuningFile, WhatIsNoTuningFileWarnsAndGivesDefaults) {
  const fs::path large = dir.path() / "large";
  {
    std::ofstream(large) << "{}";
  }
  // 5 MiB exceeds the 4194304-byte (4 MiB) limit named in the warning, and the size is checked
  // through the link.
  fs::resize_file(large, std::uintmax_t(5) << 20);
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string reason;
  };
  const Case cases[] = {
      {"a folder", [&] { fs::create_directory(file); }, "通常のファイルではない"},
      {"a named pipe", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "通常のファイルではない"},
      {"a link to a device", [&] { fs::create_symlink("/dev/zero", file); }, "通常のファイルではない"},
      {"a link to a large file", [&] { fs::create_symlink(large, file); }, "大きすぎる（4194304 バイトを超えている）"},
  };
  for (const auto& c : cases) {
    capture.sink().clear();
    // Each case starts from an empty path, since the previous case left a folder, pipe or link
    // there.
    fs::remove_all(file);
    c.make();
    // A load that waits for ever on the pipe fails here instead of holding the test.
    auto loading = std::async(std::launch::async, [&] { return VoiceTuning::load(file); });
    const bool done = loading.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // If the load is stuck opening the pipe for reading, opening and closing its write end
    // releases it; otherwise the future's destructor would wait on the load and hold the test.
    if (!done) ::close(::open(file.c_str(), O_WRONLY | O_NONBLOCK));
    ASSERT_TRUE(done) << c.name;
    auto t = loading.get();
    EXPECT_EQ(params_of(*t), Params{}) << c.name;
    EXPECT_TRUE(gains_of(*t).empty()) << c.name;
    // Each non-regular or oversized target gives one warning with the path and its reason, and
    // loading falls back to defaults.
    EXPECT_EQ(warnings(), std::vector<std::string>{shown + ": 読めないので初期値で始める: " + c.reason}) << c.name;
  }
}

// Content that is not a usable object: defaults everywhere, one warning of the right kind,
// and the file left exactly as it was.
TEST_F(TuningFile, CorruptOrWrongShapeGivesDefaults) {
  enum Kind { none, corrupt, shape };
  // 200 levels of nested arrays count as corrupt, like the other unreadable JSON below.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const struct Case {
    std::string text;
    Kind kind;
  } cases[] = {
      {"", corrupt},
      {"[1", corrupt},
      {"\xEF\xBB\xBF{}", corrupt},  // a byte-order mark is not JSON
      {"{} x", corrupt},
      {"{}{}", corrupt},
      {"{\"params\": " + deep + "}", corrupt},
      {"{\"params\": 1e400}", corrupt},
      {"{\"x\": \"\xFF\"}", corrupt},
      {"[]", shape},
      {"null", shape},
      {"3.5", shape},
      {"\"params\"", shape},
      {"{}", none},
      {" \t{ }\r\n", none},
  };
  // Valid JSON that is not an object is the shape case; an object with surrounding whitespace is
  // fine and gives no warning.
  for (const Case& c : cases) {
    capture.sink().clear();
    auto t = load_text(c.text);
    EXPECT_EQ(params_of(*t), Params{}) << c.text;
    EXPECT_TRUE(gains_of(*t).empty()) << c.text;
    const auto w = warnings();
    switch (c.kind) {
      case none:
        EXPECT_TRUE(w.empty()) << c.text;
        break;
      case corrupt: {
        ASSERT_EQ(w.size(), 1u) << c.text;
        const std::string head = shown + ": 壊れているので初期値で始める: ";
        EXPECT_EQ(w[0].substr(0, head.size()), head) << c.text;
        EXPECT_GT(w[0].size(), head.size()) << c.text;  // the reader's description follows
        break;
      }
      case shape:
        EXPECT_EQ(w, std::vector<std::string>{shown + ": 形が違うので初期値で始める"}) << c.text;
        break;
    }
    // Loading never rewrites the file, whatever it held.
    EXPECT_EQ(read_text(file), c.text);  // never repaired
  }
}

// The "params" member: by name or by position, defaults for what is missing, all defaults
// (with a warning) for anything faulty, and the clamping of every number.
TEST_F(TuningFile, ParamsAreReadWithTheirFallbacks) {
  using Edit = std::function<void(Params&)>;
  // `same` leaves the defaults untouched, for cases that read as defaults.
  const Edit same = [](Params&) {};
  const struct Case {
    std::string text;
    Edit expect;
    bool warns;
  } cases[] = {
      {R"({"params": {"auto": false}})", [](Params& p) { p.auto_ = false; }, false},
      {R"({"params": {}})", same, false},
      {R"({"caller_gains": {}})", same, false},
      {R"({"params": {"speed": "fast"}})", [](Params& p) { p.speed = Speed::Fast; }, false},
      {R"({"params": {"speed": {"slow": null}}})", [](Params& p) { p.speed = Speed::Slow; }, false},
      {R"({"params": {"speed": "Fast"}})", same, true},
      {R"({"params": {"speed": {"fast": 1}}})", same, true},
      {R"({"params": {"speed": {}}})", same, true},
      {R"({"params": {"speed": {"fast": null, "slow": null}}})", same, true},
      {R"({"params": {"speed": 2}})", same, true},
      {R"({"params": [false, false]})", [](Params& p) { p.auto_ = p.agc_enabled = false; }, false},
      {R"({"params": []})", same, false},
      {R"({"params": [true, true, -25, 12, "slow", -60, 3, 40, 300, 3000, 4.5, 10]})",
       [](Params& p) {
         // A 12-element array maps by position onto the members in the order the file writes them;
         // fewer elements leave the rest at defaults, and 13 is faulty.
         p = Params{true, true, -25, 12, Speed::Slow, -60, 3, 40, 300, 3000, 4.5f, 10};
       },
       false},
      {R"({"params": [true, true, -25, 12, "slow", -60, 3, 40, 300, 3000, 4.5, 10, 0]})", same, true},
      {R"({"params": [true, 1]})", same, true},
      {R"({"params": null})", same, true},
      {R"({"params": "auto"})", same, true},
      {R"({"params": {"auto": false, "target_dbfs": "loud"}})", same, true},  // all members default
      {R"({"params": {"auto": 0}})", same, true},
      {R"({"params": {"gate_dbfs": null}})", same, true},
      // Any number notation, then the clamping of the voice parameters.
      {R"({"params": {"gate_dbfs": -4.5e1, "presence_db": 3, "noise_reduction": 250E-1}})",
       [](Params& p) {
         p.gate_dbfs = -45;
         p.presence_db = 3;
         p.noise_reduction = 25;
       },
       false},
      {R"({"params": {"target_dbfs": -40, "high_cut_hz": 3850, "low_cut_hz": 60, "fixed_gain_db": 30,
                      "max_boost_db": 1e300, "compression": -1, "presence_db": 12}})",
       [](Params& p) {
         // Clamped: target -40 becomes -30, high cut 3850 becomes 3800, low cut 60 becomes 100,
         // fixed gain 30 becomes 24, compression -1 becomes 0 and presence 12 becomes 9.
         p.target_dbfs = -30;
         p.high_cut_hz = 3800;
         p.low_cut_hz = 100;
         p.fixed_gain_db = 24;
         p.max_boost_db = 24;  // beyond the 32-bit range: infinite, so the default
         p.compression = 0;
         p.presence_db = 9;
       },
       false},
      // Unknown members anywhere are ignored.
      {R"({"version": 2, "params": {"auto": false, "colour": "red"}, "extra": [1, {"a": null}]})",
       [](Params& p) { p.auto_ = false; }, false},
  };
  // The expected params are the defaults after applying the case's edit.
  for (const Case& c : cases) {
    capture.sink().clear();
    auto t = load_text(c.text);
    Params want;
    // A single faulty member makes every param default, not just that one.
    c.expect(want);
    EXPECT_EQ(params_of(*t), want) << c.text;
    const auto w = warnings();
    if (c.warns) {
      ASSERT_EQ(w.size(), 1u) << c.text;
      const std::string head = shown + ": 設定が読めないので初期値にする: ";
      EXPECT_EQ(w[0].substr(0, head.size()), head) << c.text;
      EXPECT_GT(w[0].size(), head.size()) << c.text;
    } else {
      EXPECT_TRUE(w.empty()) << c.text << " " << (w.empty() ? "" : w[0]);
    }
  }
}

TEST_F(TuningFile, UnreadableParamsKeepTheCallerGains) {
  // A faulty params member does not stop caller_gains from being read.
  auto t = load_text(R"({"params": {"auto": "no"}, "caller_gains": {"5": 3}})");
  EXPECT_EQ(params_of(*t), Params{});
  EXPECT_EQ(gains_of(*t), (CallerGains{{5, 3.0f}}));
  EXPECT_EQ(warnings(), std::vector<std::string>{shown + ": 設定が読めないので初期値にする: invalid type: string "
                                                           "\"no\", expected a boolean"});
}

// Members that do not name a caller or hold no number are skipped silently; values are
// clamped; of several names for one caller the one that sorts last as bytes wins.
TEST_F(TuningFile, CallerGainsTakeOnlyGoodMembers) {
  const struct Case {
    std::string gains;
    CallerGains want;
  } cases[] = {
      {R"({"12": 50, "x": 3, "13": "4", "70000": 1, "-2": 5})", {{12, 36.0f}}},
      {R"({"7": 1, "07": 2})", {{7, 1.0f}}},
      {R"({"+7": 4, "7": 1})", {{7, 1.0f}}},
      {R"({"+8": 4, "08": 2})", {{8, 2.0f}}},
      {R"({"+9": 4})", {{9, 4.0f}}},
      {R"({"65535": -20, "0": 1e300, "1": -1e300, "000000000000000000002": 0.25, "65536": 1})",
       {{0, 36.0f}, {1, -12.0f}, {2, 0.25f}, {65535, -12.0f}}},
      {R"({"": 1, " 5": 1, "5 ": 1, "++5": 1, "+": 2, "5.0": 1, "0x5": 1, "5e0": 1})", {}},
      {R"({"3": true, "4": null, "5": [1], "6": {}, "9": 2.25, "10": -7})", {{9, 2.25f}, {10, -7.0f}}},
      {R"({"1": 0.1})", {{1, 0.1f}}},
      {R"([1, 2])", {}},
      {R"(12)", {}},
      {R"(null)", {}},
  };
  for (const Case& c : cases) {
    capture.sink().clear();
    auto t = load_text(R"({"params": {"auto": false}, "caller_gains": )" + c.gains + "}");
    EXPECT_EQ(gains_of(*t), c.want) << c.gains;
    EXPECT_FALSE(params_of(*t).auto_) << c.gains;
    EXPECT_TRUE(warnings().empty()) << c.gains;
  }
}

// The writer uses two-space indentation, a fixed member order, a decimal point on every number and
// no final newline.
TEST_F(TuningFile, WrittenTextIsExact) {
  ASSERT_TRUE(VoiceTuning::save(file, Params{}, {{301, 6.5f}}));
  EXPECT_EQ(read_text(file),
            "{\n"
            "  \"params\": {\n"
            "    \"auto\": true,\n"
            "    \"agc_enabled\": true,\n"
            "    \"target_dbfs\": -20.0,\n"
            "    \"max_boost_db\": 24.0,\n"
            "    \"speed\": \"normal\",\n"
            "    \"gate_dbfs\": -55.0,\n"
            "    \"fixed_gain_db\": 0.0,\n"
            "    \"noise_reduction\": 0.0,\n"
            "    \"low_cut_hz\": 200.0,\n"
            "    \"high_cut_hz\": 4000.0,\n"
            "    \"presence_db\": 0.0,\n"
            "    \"compression\": 0.0\n"
            "  },\n"
            "  \"caller_gains\": {\n"
            "    \"301\": 6.5\n"
            "  }\n"
            "}");
  // Only the target name remains, so the temporary file used for writing was moved into place.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"voice_tuning.json"});  // no temporary left
}

TEST_F(TuningFile, WrittenNumbersAndCallerOrder) {
  Params p;
  p.auto_ = false;
  p.agc_enabled = false;
  p.speed = Speed::Fast;
  p.target_dbfs = -17.3f;
  p.noise_reduction = 100.0f / 3.0f;
  p.low_cut_hz = 0.0f;
  p.high_cut_hz = 2999.5f;
  p.presence_db = std::numeric_limits<float>::quiet_NaN();  // only reachable unsanitized
  // Callers are written in numeric order (7, 99, 100, 65535), not in insertion or string order.
  const std::string text = to_json(p, {{100, -12.0f}, {99, 0.1f}, {7, 36.0f}, {65535, -0.5f}});
  EXPECT_EQ(text,
            "{\n"
            "  \"params\": {\n"
            "    \"auto\": false,\n"
            "    \"agc_enabled\": false,\n"
            "    \"target_dbfs\": -17.3,\n"
            "    \"max_boost_db\": 24.0,\n"
            "    \"speed\": \"fast\",\n"
            "    \"gate_dbfs\": -55.0,\n"
            "    \"fixed_gain_db\": 0.0,\n"
            "    \"noise_reduction\": 33.333332,\n"
            "    \"low_cut_hz\": 0.0,\n"
            "    \"high_cut_hz\": 2999.5,\n"
            "    \"presence_db\": null,\n"
            "    \"compression\": 0.0\n"
            "  },\n"
            "  \"caller_gains\": {\n"
            "    \"7\": 36.0,\n"
            "    \"99\": 0.1,\n"
            "    \"100\": -12.0,\n"
            "    \"65535\": -0.5\n"
            "  }\n"
            "}");
}

TEST_F(TuningFile, EmptyGainsAreWrittenAsEmptyObjectAndReadBack) {
  ASSERT_TRUE(VoiceTuning::save(file, Params{}, {}));
  const std::string text = read_text(file);
  // Empty gains are written inline as {} right after the params object.
  EXPECT_NE(text.find("\n  },\n  \"caller_gains\": {}\n}"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '}');
  auto t = VoiceTuning::load(file);
  EXPECT_EQ(params_of(*t), Params{});
  EXPECT_TRUE(gains_of(*t).empty());
  EXPECT_TRUE(warnings().empty());
}

TEST_F(TuningFile, SavedStateLoadsBackUnchanged) {
  Params odd;
  odd.auto_ = false;
  odd.agc_enabled = false;
  odd.speed = Speed::Slow;
  odd.target_dbfs = -29.999998f;
  odd.max_boost_db = 0.0f;
  odd.gate_dbfs = -30.000002f;  // clamped on the way in, not by the writer
  odd.fixed_gain_db = 1e-7f;
  odd.noise_reduction = 99.99999f;
  odd.low_cut_hz = 100.0f;
  odd.high_cut_hz = 3800.0f;
  odd.presence_db = 8.9999f;
  odd.compression = 0.3f;
  CallerGains many;
  // Every 997th caller from 0, each with a gain from -12 up to -12 + 4800/100 = 36.
  for (std::uint32_t c = 0; c <= 65535; c += 997) many[std::uint16_t(c)] = -12.0f + float(c % 4801) / 100.0f;
  many[65535] = 35.999996f;
  const struct Case {
    Params params;
    CallerGains gains;
  } cases[] = {{Params{}, {}}, {odd.sanitized(), many}, {Params{}, {{0, -12.0f}}}};
  // Values close to the clamp limits come back bit for bit, so the writer keeps enough digits for
  // a round trip.
  for (const Case& c : cases) {
    ASSERT_TRUE(VoiceTuning::save(file, c.params, c.gains));
    auto t = VoiceTuning::load(file);
    EXPECT_EQ(params_of(*t), c.params);
    EXPECT_EQ(gains_of(*t), c.gains);
    EXPECT_EQ(t->params(), c.params);
  }
  EXPECT_TRUE(warnings().empty());
}

TEST_F(TuningFile, SaveCreatesMissingFolders) {
  // Both missing parent folders are created by the save.
  const fs::path nested = dir.path() / "a" / "b" / "voice_tuning.json";
  ASSERT_TRUE(VoiceTuning::save(nested, Params{}, {{1, 1.0f}}));
  EXPECT_EQ(gains_of(*VoiceTuning::load(nested)), (CallerGains{{1, 1.0f}}));
}

TEST_F(TuningFile, FailedSavesReportThePathAndLeaveNothingBehind) {
  // A folder where the file should be: the rename fails and the temporary file goes.
  fs::create_directory(file);
  // Moving the temporary file onto a directory fails, and the error is the path followed by the OS
  // message.
  auto r = VoiceTuning::save(file, Params{}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), shown + ": Is a directory (os error 21)");
  // The failed save removes its temporary file and leaves only the directory.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"voice_tuning.json"});
  EXPECT_TRUE(fs::is_directory(file));

  // A file where the folder should be.
  write_text(dir.path() / "plain", "x");
  const fs::path under_file = dir.path() / "plain" / "voice_tuning.json";
  // A regular file in the parent position makes the save fail before anything is written.
  r = VoiceTuning::save(under_file, Params{}, {});
  ASSERT_FALSE(r);
  // Only the path prefix is checked.
  EXPECT_EQ(r.error().substr(0, under_file.string().size() + 2), under_file.string() + ": ");
  EXPECT_EQ(read_text(dir.path() / "plain"), "x");
  EXPECT_TRUE(warnings().empty());  // saving itself logs nothing
}

using zyr::testing::FileSizeLimit;

TEST_F(TuningFile, FailedSaveLeavesThePreviousFile) {
  ASSERT_TRUE(VoiceTuning::save(file, Params{}, {{5, 5.0f}}));
  const std::string before = read_text(file);
  std::expected<void, std::string> r;
  {
    // The new text cannot be written in full.
    FileSizeLimit limit(16);
    // Inside the limit the new text cannot be written in full, so the save fails before replacing
    // the file.
    r = VoiceTuning::save(file, Params{}, {{5, 6.0f}});
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), shown + ": File too large (os error 27)");
  // The earlier file is intact and the temporary is gone, so a failed write never touches the
  // previous content.
  EXPECT_EQ(read_text(file), before);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"voice_tuning.json"});  // no temporary left
}

// How the application state changes the tuning: save under the lock, keep on success.
TEST_F(TuningFile, LockedStateServesTheApplicationOperations) {
  auto t = VoiceTuning::load(file);
  {
    // Holding the lock across the save and the update keeps other writers out in between.
    auto locked = t->lock();
    Params next;
    next.auto_ = false;
    next.fixed_gain_db = 99.0f;
    next = next.sanitized();
    // Saving first means a failed save leaves memory unchanged; the state is kept only on success.
    ASSERT_TRUE(VoiceTuning::save(locked.path(), next, locked.caller_gains()));
    locked.params() = next;
    locked.increase_params_version();
  }
  EXPECT_EQ(t->change_counter(), 1u);
  // The 99 dB fixed gain was sanitized to 24 before being saved and stored.
  EXPECT_EQ(t->params().fixed_gain_db, 24.0f);
  EXPECT_FALSE(VoiceTuning::load(file)->params().auto_);
}

}  // namespace
}  // namespace zyr::engine::voice_tuning
