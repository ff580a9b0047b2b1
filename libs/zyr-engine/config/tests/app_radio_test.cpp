// The configuration root and radio records: members, defaults, both forms and the order in
// which problems are reported.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/config_json.hpp"

namespace zyr::engine {
namespace {

using testing::Case;
using testing::ConfigTest;
using testing::decoded;
using testing::expect_outcomes;
using testing::J;

// A radio that decodes, to which the cases add or change members.
constexpr const char* kDevice = R"({"type": "rtl_sdr", "serial": "00000001"})";
constexpr const char* kGain =
    R"({"type": "rtl_sdr", "gain": {"mode": "auto"}, "bias_t": false, "direct_sampling": false})";

// Builds a complete radio object and puts extra members after the fixed ones, so a repeated key
// such as "id" overrides the earlier value. DecodedValues relies on this, since the last value
// wins.
std::string radio(std::string_view extra) {
  // The fixed part holds only the five required members: id, device, center_hz, sample_rate and
  // gain. Label, ppm, preset and monitored are left out so that their defaults get checked.
  std::string s = std::string(R"({"id": "r1", "device": )") + kDevice +
                  R"(, "center_hz": 399243750, "sample_rate": 2400000, "gain": )" + kGain;
  // An empty extra adds nothing, which makes radio("") the minimal valid record. A non-empty extra
  // is joined with a comma, so callers pass members without a leading comma.
  if (!extra.empty()) s += std::string(", ") + std::string(extra);
  return s + "}";
}

using AppConfigTest = ConfigTest;

// The default configuration has no radios. An empty object, an empty array and an object with only
// unknown members must therefore all decode to it exactly.
TEST_F(AppConfigTest, EmptyFormsDecodeToTheDefaultConfiguration) {
  const AppConfig want = AppConfig::default_config();
  EXPECT_TRUE(want.radios.empty());
  EXPECT_TRUE(want.display.show_frames);
  EXPECT_EQ(want.display.waterfall_db, std::pair(-90.0f, -30.0f));
  // The folder is derived from the environment (see DefaultOutputDir), so this value holds only
  // under the environment the ConfigTest fixture runs with.
  EXPECT_EQ(want.output.dir, "/home/tester/zyr-captures");
  EXPECT_EQ(decoded<AppConfig>("{}"), want);
  // The array form with no elements fills every member from its default, just as the empty object
  // does.
  EXPECT_EQ(decoded<AppConfig>("[]"), want);
  // Unknown members are skipped whatever their JSON type, nested nulls and arrays included.
  EXPECT_EQ(decoded<AppConfig>(R"({"ppm_sign": "librtlsdr", "other": [1, {"x": null}]})"), want);
}

TEST_F(AppConfigTest, Refusals) {
  // The array form takes at most three positional elements, and a fourth is reported with the
  // count it saw. In the last case, output's unknown "port" member is ignored, so the radio's
  // missing id is the only fault left to report.
  expect_outcomes<AppConfig>({
      {"[[], {}, {}]", "ok"},
      {"[[], {}, {}, 1]", "invalid length 4, expected fewer elements in array"},
      {R"("config")", R"(invalid type: string "config", expected struct AppConfig)"},
      {"null", "invalid type: null, expected struct AppConfig"},
      {R"({"radios": {}})", "invalid type: map, expected a sequence"},
      {R"({"radios": null})", "invalid type: null, expected a sequence"},
      {R"({"radios": [5]})", "invalid type: integer `5`, expected struct RadioConfig"},
      {R"({"display": null})", "invalid type: null, expected struct DisplayConfig"},
      {R"({"output": null})", "invalid type: null, expected struct OutputConfig"},
      // "display" sorts before "radios": its fault is reported first.
      {R"({"radios": [{}], "display": {"show_frames": 1}})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"radios": [{}], "output": {"port": 1}})", "missing field `id`"},
  });
}

// A record that is present takes its absent members from that record type's own defaults, not from
// the enclosing default configuration.
TEST_F(AppConfigTest, APresentRecordIsNotMergedWithTheDefaults) {
  const AppConfig c = decoded<AppConfig>(R"({"display": {"show_frames": false}, "output": {"dir": "/x"}})");
  EXPECT_FALSE(c.display.show_frames);
  EXPECT_EQ(c.display.waterfall_db, std::pair(-90.0f, -30.0f));
  EXPECT_EQ(c.output.dir, "/x");
  // The absent TCP sink compares equal to a value-initialised TcpSinkConfig.
  EXPECT_EQ(c.output.tcp, TcpSinkConfig{});
}

TEST(RadioConfig, Refusals) {
  const std::string t = "invalid type: ";
  const std::string v = "invalid value: ";
  const std::string full = radio("");
  // Removes one key from the full record, so each missing-field case differs from a valid radio in
  // only that member.
  const auto without = [&](std::string_view key) {
    auto j = J(full);
    j.erase(std::string(key));
    return j.dump();
  };
  // Each case pairs an input text with the expected outcome, where "ok" means it decodes. Numbers
  // must be integers of the right width: a whole float is refused, and 18446744073709551616 (one
  // past the u64 maximum) is read as floating point, so it gets a type error. The array form is
  // positional: seven elements decode, the trailing preset and monitored may be left off, and a
  // tenth is refused.
  const std::string cases[][2] = {
      {full, "ok"},
      {R"({"label": 5})", t + "integer `5`, expected a string"},
      {R"({"sample_rate": "2400000", "center_hz": "400000000"})",
       t + R"(string "400000000", expected u64)"},
      {"{}", "missing field `id`"},
      {R"({"id": "r1", "label": "x"})", "missing field `device`"},
      {without("center_hz"), "missing field `center_hz`"},
      {without("sample_rate"), "missing field `sample_rate`"},
      {without("gain"), "missing field `gain`"},
      {R"({"id": "r1", "device": "rtl_sdr"})",
       t + R"(string "rtl_sdr", expected internally tagged enum DeviceSelector)"},
      {radio(R"("center_hz": 400000000.0)"), t + "floating point `400000000.0`, expected u64"},
      {radio(R"("center_hz": -1)"), v + "integer `-1`, expected u64"},
      {radio(R"("center_hz": 18446744073709551615)"), "ok"},
      {radio(R"("center_hz": 18446744073709551616)"),
       t + "floating point `1.8446744073709552e+19`, expected u64"},
      {radio(R"("sample_rate": 4294967296)"), v + "integer `4294967296`, expected u32"},
      {radio(R"("sample_rate": 4294967295)"), "ok"},
      {radio(R"("sample_rate": 1)"), "ok"},
      {radio(R"("ppm": null)"), t + "null, expected f64"},
      {radio(R"("ppm": "1")"), t + R"(string "1", expected f64)"},
      {radio(R"("preset": 7)"), t + "integer `7`, expected a string"},
      {radio(R"("monitored": null)"), t + "null, expected a sequence"},
      {radio(R"("monitored": ["a", 1])"), t + "integer `1`, expected a string"},
      {radio(R"("monitored": "a")"), t + R"(string "a", expected a sequence)"},
      {radio(R"("label": null)"), t + "null, expected a string"},
      {radio(R"("ppm_sign": {"x": 1}, "Id": 3, "extra": null)"), "ok"},
      // A wrong present member is reported before a missing one; of two, the smaller key.
      {R"({"gain": 1, "label": 2})", t + "integer `1`, expected internally tagged enum GainConfig"},
      {R"({"center_hz": "x"})", t + R"(string "x", expected u64)"},
      {R"(["r1"])", "invalid length 2, expected struct RadioConfig with 9 elements"},
      {R"([])", "invalid length 0, expected struct RadioConfig with 9 elements"},
      {std::string(R"(["r1", "", )") + kDevice + R"(, 1, 2, 0.0])",
       "invalid length 6, expected struct RadioConfig with 9 elements"},
      {std::string(R"(["r1", "", )") + kDevice + R"(, 1, 2, 0.0, )" + kGain + "]", "ok"},
      {std::string(R"(["r1", "", )") + kDevice + R"(, 1, 2, 0.0, )" + kGain + R"(, null, [], 1])",
       "invalid length 10, expected fewer elements in array"},
      {R"(3)", t + "integer `3`, expected struct RadioConfig"},
  };
  // The input text is streamed into the failure message so that a failing case identifies itself.
  for (const auto& [text, want] : cases) EXPECT_EQ(testing::outcome<RadioConfig>(text), want) << text;
}

TEST(RadioConfig, DecodedValues) {
  // Pins the defaults of the optional members: empty label, ppm 0, no preset and no monitored
  // entries.
  RadioConfig r = decoded<RadioConfig>(radio(""));
  EXPECT_EQ(r.id, "r1");
  EXPECT_EQ(r.label, "");
  EXPECT_EQ(r.center_hz, 399243750u);
  EXPECT_EQ(r.sample_rate, 2400000u);
  EXPECT_EQ(r.ppm, 0.0);
  EXPECT_FALSE(r.preset.has_value());
  EXPECT_TRUE(r.monitored.empty());
  EXPECT_EQ(std::get<DeviceSelector::RtlSdr>(r.device.value).serial, "00000001");

  // An empty preset string counts as present, unlike an absent preset. Monitored keeps its order
  // and its duplicates.
  r = decoded<RadioConfig>(radio(R"("ppm": 5, "preset": "", "monitored": ["b", "a", "b"], "id": "r2")"));
  EXPECT_EQ(r.ppm, 5.0);
  EXPECT_EQ(r.preset, "");
  EXPECT_EQ(r.monitored, (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(r.id, "r2");  // the repeated key's last value
  // A null preset reads as absent, whereas a null label is refused in the Refusals cases.
  EXPECT_FALSE(decoded<RadioConfig>(radio(R"("preset": null)")).preset.has_value());

  // Positional order is id, label, device, center_hz, sample_rate, ppm, gain. An empty id is
  // accepted, and the omitted preset stays absent.
  r = decoded<RadioConfig>(std::string(R"(["", "L", )") + kDevice + R"(, 1, 2, -3, )" + kGain + "]");
  EXPECT_EQ(r.id, "");
  EXPECT_EQ(r.label, "L");
  EXPECT_EQ(r.ppm, -3.0);
  EXPECT_FALSE(r.preset.has_value());
}

TEST(RadioConfig, StoredListSortsMembersAndWritesEveryOne) {
  std::vector<RadioConfig> radios{decoded<RadioConfig>(radio("")),
                                  decoded<RadioConfig>(radio(R"("preset": "p", "ppm": -1.5)"))};
  // On success the result is a list of JSON objects, one per radio; on failure it carries an error
  // text.
  auto v = serialize_radio_configs(radios);
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->size(), 2u);
  std::string keys;
  // nlohmann's default object keeps its keys sorted, so this string shows both the order and that
  // every member is written, an absent preset as null.
  for (const auto& [k, _] : (*v)[0].items()) keys += k + " ";
  EXPECT_EQ(keys, "center_hz device gain id label monitored ppm preset sample_rate ");
  EXPECT_TRUE((*v)[0]["preset"].is_null());
  // ppm is written as a floating-point number even when it holds the default 0.
  EXPECT_TRUE((*v)[0]["ppm"].is_number_float());
  EXPECT_EQ((*v)[1]["preset"], "p");
  // The second stored record reads back equal to the value it was written from.
  EXPECT_EQ(RadioConfig::deserialize((*v)[1]).value(), radios[1]);
  // A replay path that is not UTF-8 cannot be written.
  radios[0].device.value = DeviceSelector::Cu8{"/rec/\xFF.cu8"};
  // One record that cannot be written makes the whole list fail rather than being skipped.
  EXPECT_EQ(serialize_radio_configs(radios).error(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace zyr::engine
