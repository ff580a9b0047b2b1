// The output, TCP sink and display records, and the default output folder.

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/json/writer.hpp"
#include "support/config_json.hpp"

namespace zyr::engine {
namespace {

using testing::ConfigTest;
using testing::decoded;
using testing::Environment;
using testing::expect_outcomes;

using OutputDisplayTest = ConfigTest;

TEST_F(OutputDisplayTest, DefaultsAndForms) {
  // default_output_dir fills a whole OutputConfig, not just the folder.
  const OutputConfig def = default_output_dir();
  EXPECT_EQ(def.dir, "/home/tester/zyr-captures");
  EXPECT_TRUE(def.write_frames && def.write_events && def.write_audio);
  EXPECT_FALSE(def.iq_on_voice);
  EXPECT_EQ(def.day_boundary_hour, 3);
  // TcpSinkConfig's first three members are enabled, host and port, and the sink is disabled by
  // default.
  EXPECT_EQ(def.tcp, (TcpSinkConfig{false, "127.0.0.1", 35263, true, true}));
  EXPECT_EQ(decoded<OutputConfig>("{}"), def);
  EXPECT_EQ(decoded<OutputConfig>("[]"), def);

  OutputConfig enabled = def;
  enabled.tcp.enabled = true;
  // A tcp record with only enabled takes the rest of its members from the defaults.
  EXPECT_EQ(decoded<OutputConfig>(R"({"tcp": {"enabled": true}})"), enabled);

  OutputConfig pair = def;
  pair.dir = "/data/out";
  pair.write_frames = false;
  // The array form is positional, dir then write_frames, and the members left off keep their
  // defaults.
  EXPECT_EQ(decoded<OutputConfig>(R"(["/data/out", false])"), pair);
  EXPECT_EQ(decoded<OutputConfig>(R"({"dir": ""})").dir, "");
  // day_boundary_hour is checked only against u8, so 24 and 255 both decode.
  EXPECT_EQ(decoded<OutputConfig>(R"({"day_boundary_hour": 24})").day_boundary_hour, 24);
  EXPECT_EQ(decoded<OutputConfig>(R"({"day_boundary_hour": 255, "unknown": {"a": 1}})").day_boundary_hour, 255);
  EXPECT_EQ(decoded<TcpSinkConfig>(R"({"port": 0})").port, 0);
  // The four positional elements set enabled, host, port and the fourth member, and the fifth
  // keeps its default of true.
  EXPECT_EQ(decoded<TcpSinkConfig>(R"([true, "", 1, false])"), (TcpSinkConfig{true, "", 1, false, true}));

  EXPECT_EQ(decoded<DisplayConfig>("{}"), DisplayConfig{});
  EXPECT_EQ(decoded<DisplayConfig>(R"({"waterfall_db": [-100, -20]})").waterfall_db, std::pair(-100.0f, -20.0f));
  // The bounds are not reordered: a reversed pair is kept as given, and integers become floats.
  EXPECT_EQ(decoded<DisplayConfig>(R"({"waterfall_db": [-20, -100.5]})").waterfall_db, std::pair(-20.0f, -100.5f));
  // The single positional element is show_frames, and waterfall_db keeps its default.
  EXPECT_EQ(decoded<DisplayConfig>(R"([false])"), (DisplayConfig{false, {-90.0f, -30.0f}}));
}

TEST_F(OutputDisplayTest, Refusals) {
  const std::string t = "invalid type: ";
  const std::string v = "invalid value: ";
  // OutputConfig takes up to seven positional elements. dir must be a path string and cannot be
  // null.
  expect_outcomes<OutputConfig>({
      {R"(["a", true, true, true, 3, false, {}, 1])", "invalid length 8, expected fewer elements in array"},
      {R"(["a", true, true, true, 3, false, {}])", "ok"},
      {R"({"day_boundary_hour": 256})", v + "integer `256`, expected u8"},
      {R"({"day_boundary_hour": -1})", v + "integer `-1`, expected u8"},
      {R"({"day_boundary_hour": 3.0})", t + "floating point `3.0`, expected u8"},
      {R"({"dir": 5})", t + "integer `5`, expected path string"},
      {R"({"dir": null})", t + "null, expected path string"},
      {R"({"write_audio": "yes"})", t + R"(string "yes", expected a boolean)"},
      {R"({"tcp": null})", t + "null, expected struct TcpSinkConfig"},
      {R"({"tcp": {"port": 65536}})", v + "integer `65536`, expected u16"},
      {R"({"tcp": {"port": 1234.0}})", t + "floating point `1234.0`, expected u16"},
      {R"({"tcp": {"host": 1}})", t + "integer `1`, expected a string"},
      {R"({"tcp": [false, "h", 1, true, true, 0]})", "invalid length 6, expected fewer elements in array"},
      // "dir" sorts before "write_frames".
      {R"({"write_frames": 0, "dir": 0})", t + "integer `0`, expected path string"},
      {"true", t + "boolean `true`, expected struct OutputConfig"},
  });
  // waterfall_db must be exactly two f32 numbers: fewer report the tuple size, a third reports
  // extra elements. The largest finite f32 is accepted.
  expect_outcomes<DisplayConfig>({
      {R"("x")", t + R"(string "x", expected struct DisplayConfig)"},
      {R"({"show_frames": null})", t + "null, expected a boolean"},
      {R"({"show_frames": "true"})", t + R"(string "true", expected a boolean)"},
      {R"({"waterfall_db": [-100]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"waterfall_db": []})", "invalid length 0, expected a tuple of size 2"},
      {R"({"waterfall_db": [-100, -20, 0]})", "invalid length 3, expected fewer elements in array"},
      {R"({"waterfall_db": null})", t + "null, expected a tuple of size 2"},
      {R"({"waterfall_db": {"a": 1}})", t + "map, expected a tuple of size 2"},
      {R"({"waterfall_db": ["-90", -30]})", t + R"(string "-90", expected f32)"},
      {R"({"waterfall_db": [-90, null, 5]})", t + "null, expected f32"},
      {R"([true, [-1, -2], 3])", "invalid length 3, expected fewer elements in array"},
      // Beyond the 32-bit range: refused rather than held as infinity (see the note below).
      {R"({"waterfall_db": [1e39, -30]})", v + "floating point `1e+39`, expected f32"},
      {R"({"waterfall_db": [-90, -1e39]})", v + "floating point `-1e+39`, expected f32"},
      {R"({"waterfall_db": [-90, 3.4028235e38]})", "ok"},
  });
}

// A bound beyond the 32-bit range used to become infinite, be stored as null and make the
// whole saved configuration unreadable; it is now refused when read, so whatever decodes
// also saves and reloads.
TEST_F(OutputDisplayTest, EverythingThatDecodesSavesAndReloads) {
  // The first input uses the extreme finite f32 bounds. The second holds a magnitude below the f32
  // range together with a negative zero.
  for (const char* text : {R"({"waterfall_db": [-3.4028235e38, 3.4028235e38]})",
                           R"({"waterfall_db": [1e-50, -0.0]})"}) {
    const DisplayConfig d = decoded<DisplayConfig>(text);
    EXPECT_TRUE(std::isfinite(d.waterfall_db.first) && std::isfinite(d.waterfall_db.second));
    // Round-trips through the pretty text. The ASSERT stops the case if that text does not parse
    // back.
    const auto stored = json::parse(json::write_pretty(d.serialize()));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(DisplayConfig::deserialize(*stored).value(), d);
  }
}

TEST_F(OutputDisplayTest, StoredBoundsAreWidenedAndRepliesKeepTheNarrowDigits) {
  const DisplayConfig d{true, {-72.3f, -30.0f}};
  // The stored form widens -72.3f to -72.30000305175781, and whole numbers keep .0.
  EXPECT_EQ(json::write_compact(d.serialize()), R"({"show_frames":true,"waterfall_db":[-72.30000305175781,-30.0]})");
  json::Writer w;
  write_json(w, d);
  // The writer keeps the shortest digits of each float.
  EXPECT_EQ(w.text(), R"({"show_frames":true,"waterfall_db":[-72.3,-30.0]})");
  const auto back = DisplayConfig::deserialize(json::parse(json::write_compact(d.serialize())).value());
  EXPECT_EQ(back.value(), d);
}

// home and profile are the two environment values, where nullopt means unset. dir is the folder
// expected from them.
struct DirCase {
  std::optional<std::string> home, profile;
  const char* dir;
};

TEST(DefaultOutputDir, HomeComesFirst) {
  // home wins whenever it is set, even when empty, and a trailing slash is not doubled. profile is
  // used only when home is unset. With both unset the folder is "./zyr-captures", while an empty
  // value gives the bare relative "zyr-captures".
  const DirCase cases[] = {
      {"/home/u", "/profile", "/home/u/zyr-captures"},
      {"/home/u/", std::nullopt, "/home/u/zyr-captures"},
      {std::nullopt, "/profile/user", "/profile/user/zyr-captures"},
      {std::nullopt, std::nullopt, "./zyr-captures"},
      {"", "/profile", "zyr-captures"},
      {std::nullopt, "", "zyr-captures"},
      {"/", std::nullopt, "/zyr-captures"},
  };
  for (const auto& c : cases) {
    // The Environment is constructed anew in each iteration, so every case starts from its own two
    // values.
    Environment env(c.home, c.profile);
    EXPECT_EQ(default_output_dir().dir, c.dir);
    // Read anew each time: an absent "dir" follows the environment of the moment.
    EXPECT_EQ(decoded<AppConfig>("{}").output.dir, c.dir);
    // A given output record without dir also picks up the current folder.
    EXPECT_EQ(decoded<OutputConfig>(R"({"write_audio": false})").dir, c.dir);
  }
}

}  // namespace
}  // namespace zyr::engine
