// The whole configuration of apply_config and save_config_cmd: defaults of every record, the
// positional forms, the order in which mismatches are found and every refusal text.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "support/args.hpp"

namespace zyr::app_core::config_args {
namespace {

using testing::call_outcome;
using ConfigArgs = rpc_args::Config;  // the arguments of apply_config and save_config_cmd
using testing::expect_outcomes;

using testing::t;
using testing::v;
// Prefix of every refusal message; the loop in Refusals prepends it to each case's expected text,
// so the cases list only what follows it.
const std::string refused = "引数が合いません: ";

// The default output folder comes from HOME: fix it for the test and put it back after.
class ConfigArgsTest : public ::testing::Test {
 protected:
  // Saves HOME only when it is set, so TearDown knows whether to restore the old value or unset
  // it; default_output's dir depends on HOME being /home/listener.
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) saved_ = h;
    ::setenv("HOME", "/home/listener", 1);
  }
  // Puts HOME back as it was, so later tests see the original environment.
  void TearDown() override {
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  // Reads the body as the arguments of apply_config. On refusal it records a non-fatal failure
  // showing the body and message, then returns a default AppConfig so the test goes on.
  static AppConfig config(std::string_view body) {
    auto r = shapes::read_arguments<ConfigArgs>(testing::J(body));
    EXPECT_TRUE(r.has_value()) << body << ": " << (r ? "" : r.error().message);
    return r ? std::move(r->config) : AppConfig{};
  }

  // The output record an empty config yields under the fixed HOME: every member at its default,
  // with dir under /home/listener.
  static OutputConfig default_output() {
    OutputConfig o;
    o.dir = "/home/listener/zyr-captures";
    return o;
  }

  std::optional<std::string> saved_;
};

// The smallest accepted radio: exactly the five members the Refusals cases show as required (id,
// device, center_hz, sample_rate, gain), ending in the closing brace that radio_with removes.
constexpr const char* kRadio =
    R"({"id": "r1", "device": {"type": "cu8", "path": "a.cu8"}, "center_hz": 399243750,
        "sample_rate": 2400000, "gain": {"type": "none"}})";

// A radio with `members` added to the minimal one.
std::string radio_with(std::string_view members) {
  // Drops the final brace and appends the extra members before closing again; a member already in
  // kRadio, such as center_hz, then appears twice, and the later copy is the one read.
  std::string r = kRadio;
  r.pop_back();
  return r + ", " + std::string(members) + "}";
}

// Wraps one radio, in object or array form, as the only entry of config.radios.
std::string in_config(std::string_view radio) {
  return R"({"config": {"radios": [)" + std::string(radio) + "]}}";
}

TEST_F(ConfigArgsTest, EmptyConfigTakesEveryDefault) {
  const AppConfig c = config(R"({"config": {}})");
  EXPECT_TRUE(c.radios.empty());
  EXPECT_EQ(c.display, (DisplayConfig{true, {-90.0f, -30.0f}}));
  EXPECT_EQ(c.output, default_output());
  EXPECT_EQ(c.output.tcp, (TcpSinkConfig{false, "127.0.0.1", 35263, true, true}));
}

TEST_F(ConfigArgsTest, RadioDefaults) {
  const AppConfig c = config(in_config(kRadio));
  ASSERT_EQ(c.radios.size(), 1u);
  const RadioConfig& r = c.radios[0];
  EXPECT_EQ(r.id, "r1");
  EXPECT_EQ(r.label, "");
  EXPECT_EQ(r.device, (DeviceSelector{DeviceSelector::Cu8{"a.cu8"}}));
  EXPECT_EQ(r.center_hz, 399243750u);
  EXPECT_EQ(r.sample_rate, 2400000u);
  EXPECT_EQ(r.ppm, 0.0);
  EXPECT_EQ(r.gain, (GainConfig{GainConfig::None{}}));
  EXPECT_FALSE(r.preset.has_value());
  EXPECT_TRUE(r.monitored.empty());

  // An explicit null preset reads as absent, unlike label, where null is refused.
  EXPECT_FALSE(config(in_config(radio_with(R"("preset": null)"))).radios[0].preset.has_value());
  EXPECT_EQ(config(in_config(radio_with(R"("preset": "p1")"))).radios[0].preset, "p1");
  // An integer ppm is accepted as a double: 3 reads as 3.0.
  EXPECT_EQ(config(in_config(radio_with(R"("ppm": 3)"))).radios[0].ppm, 3.0);
  EXPECT_EQ(config(in_config(radio_with(R"("ppm": -1.25)"))).radios[0].ppm, -1.25);
  // Monitored channels keep their order and their duplicates: [b, a, b] stays as given.
  EXPECT_EQ(config(in_config(radio_with(R"("monitored": ["b", "a", "b"])"))).radios[0].monitored,
            (std::vector<std::string>{"b", "a", "b"}));
  // The largest u64, 18446744073709551615, is accepted; one more is refused among the Refusals
  // cases as the floating point 1.8446744073709552e+19.
  EXPECT_EQ(config(in_config(radio_with(R"("center_hz": 18446744073709551615)"))).radios[0].center_hz,
            18446744073709551615u);
  // Ranges are not judged here.
  EXPECT_EQ(config(in_config(radio_with(R"("sample_rate": 1)"))).radios[0].sample_rate, 1u);
}

// The second radio uses the positional forms for device and gain. Radios stay in input order
// rather than being sorted by id, so "a" stays after "r1".
TEST_F(ConfigArgsTest, RadiosKeepTheirOrder) {
  const std::string second = R"({"id": "a", "device": ["rtl_sdr", "s"], "center_hz": 1, "sample_rate": 2,
                                "gain": ["spy_server", 4]})";
  const AppConfig c = config(R"({"config": {"radios": [)" + std::string(kRadio) + ", " + second + "]}}");
  ASSERT_EQ(c.radios.size(), 2u);
  EXPECT_EQ(c.radios[0].id, "r1");
  EXPECT_EQ(c.radios[1].id, "a");
  EXPECT_EQ(c.radios[1].gain, (GainConfig{GainConfig::SpyServer{4}}));
}

// Giving only tcp.enabled leaves every other output and sink member at its default, so nested
// records fill in missing members one by one.
TEST_F(ConfigArgsTest, OutputAndSinkDefaultsMemberByMember) {
  const AppConfig c = config(R"({"config": {"output": {"tcp": {"enabled": true}}}})");
  OutputConfig want = default_output();
  want.tcp.enabled = true;
  EXPECT_EQ(c.output, want);

  // Values are checked for type and width only: an empty dir and an hour of 200 (within u8) are
  // kept, and tcp.enabled stays false because it is absent.
  const AppConfig d = config(R"({"config": {"output": {"dir": "", "day_boundary_hour": 200, "iq_on_voice": true,
                                  "write_audio": false, "tcp": {"host": "h", "port": 0, "events": false}}}})");
  want = default_output();
  want.dir = "";
  want.day_boundary_hour = 200;
  want.iq_on_voice = true;
  want.write_audio = false;
  want.tcp = TcpSinkConfig{false, "h", 0, true, false};
  EXPECT_EQ(d.output, want);
}

// Integer decibel bounds are read as f32, and 0.1 compares equal to 0.1f because it is read at
// 32-bit width.
TEST_F(ConfigArgsTest, DisplayValues) {
  EXPECT_EQ(config(R"({"config": {"display": {"waterfall_db": [-100, -20]}}})").display,
            (DisplayConfig{true, {-100.0f, -20.0f}}));
  EXPECT_EQ(config(R"({"config": {"display": {"show_frames": false, "waterfall_db": [-99.5, 0.1]}}})").display,
            (DisplayConfig{false, {-99.5f, 0.1f}}));
  // A positional display with one element sets show_frames and keeps the default waterfall range
  // of −90 to −30.
  EXPECT_EQ(config(R"({"config": {"display": [false]}})").display, (DisplayConfig{false, {-90.0f, -30.0f}}));
}

TEST_F(ConfigArgsTest, PositionalForms) {
  // The configuration as an array: radios, display, output.
  const AppConfig c = config(R"({"config": [[], {"show_frames": false}, {"write_frames": false}]})");
  EXPECT_TRUE(c.radios.empty());
  EXPECT_FALSE(c.display.show_frames);
  OutputConfig want = default_output();
  want.write_frames = false;
  EXPECT_EQ(c.output, want);
  // An empty positional config takes every default, just like the empty object.
  EXPECT_EQ(config(R"({"config": []})").output, default_output());

  // A radio of seven values: no preset, no monitored channels.
  const std::string seven = R"(["r7", "L", {"type": "airspy", "serial": "x"}, 100, 200, 1.5, {"type": "soapy"}])";
  // Seven elements are accepted and can mix forms: the device and gain inside the array are tagged
  // objects, while preset and monitored are left at none and empty.
  const RadioConfig r = config(in_config(seven)).radios.at(0);
  EXPECT_EQ(r.id, "r7");
  EXPECT_EQ(r.label, "L");
  EXPECT_EQ(r.ppm, 1.5);
  EXPECT_EQ(r.gain, (GainConfig{GainConfig::Soapy{}}));
  EXPECT_FALSE(r.preset.has_value());
  EXPECT_TRUE(r.monitored.empty());

  // With nine elements, the eighth is the preset and the ninth the monitored list; the Refusals
  // cases show six and ten elements refused.
  const std::string nine = R"(["r9", "", ["cu8", "f"], 1, 2, 0, ["none"], "p", ["c"]])";
  const RadioConfig r9 = config(in_config(nine)).radios.at(0);
  EXPECT_EQ(r9.preset, "p");
  EXPECT_EQ(r9.monitored, std::vector<std::string>{"c"});
}

TEST_F(ConfigArgsTest, Refusals) {
  // Expected text for a positional radio with too few elements; it names nine elements even though
  // seven are accepted.
  const std::string rp = "struct RadioConfig with 9 elements";
  // A present but wrong device is reported before the missing id, and a string center_hz is
  // reported before the missing sample_rate. Keys are case-sensitive, so `Id` and `Config` count
  // as absent. The gain variants differ from the device variants: none instead of cu8 and rtl_tcp.
  const std::vector<testing::Case> cases = {
      // The records' kinds; null is never absent.
      {R"({"config": null})", t + "null, expected struct AppConfig"},
      {R"({"config": "x"})", t + R"(string "x", expected struct AppConfig)"},
      {R"({"config": {"radios": {}}})", t + "map, expected a sequence"},
      {R"({"config": {"radios": null}})", t + "null, expected a sequence"},
      {R"({"config": {"radios": [5]}})", t + "integer `5`, expected struct RadioConfig"},
      {R"({"config": {"display": null}})", t + "null, expected struct DisplayConfig"},
      {R"({"config": {"output": null}})", t + "null, expected struct OutputConfig"},
      {R"({"config": {"output": {"tcp": null}}})", t + "null, expected struct TcpSinkConfig"},
      {R"({"config": {"output": {"tcp": true}}})", t + "boolean `true`, expected struct TcpSinkConfig"},
      // Required radio members, in declared order; present members read first.
      {in_config("{}"), "missing field `id`"},
      {in_config(R"({"device": {"type": "none"}})"), "unknown variant `none`, expected one of `rtl_sdr`, `hack_rf`, "
                                                    "`airspy`, `cu8`, `soapy`, `rtl_tcp`, `spy_server`"},
      {in_config(R"({"label": "x", "center_hz": 1, "sample_rate": 1, "device": ["cu8", "f"]})"), "missing field `id`"},
      {in_config(R"({"id": "r", "center_hz": 1, "sample_rate": 1})"), "missing field `device`"},
      {in_config(R"({"id": "r", "device": ["cu8", "f"], "sample_rate": 1, "gain": ["none"]})"), "missing field `center_hz`"},
      {in_config(R"({"id": "r", "device": ["cu8", "f"], "center_hz": 1, "gain": ["none"]})"), "missing field `sample_rate`"},
      {in_config(R"({"id": "r", "device": ["cu8", "f"], "center_hz": 1, "sample_rate": 1})"), "missing field `gain`"},
      {in_config(R"({"id": "r", "device": ["cu8", "f"], "center_hz": "1", "gain": ["none"]})"),
       t + R"(string "1", expected u64)"},
      {in_config(R"({"Id": "r", "device": ["cu8", "f"], "center_hz": 1, "sample_rate": 1, "gain": ["none"]})"),
       "missing field `id`"},
      // Member kinds and widths.
      {in_config(radio_with(R"("label": null)")), t + "null, expected a string"},
      {in_config(radio_with(R"("id": 3)")), t + "integer `3`, expected a string"},
      {in_config(radio_with(R"("center_hz": 399243750.0)")), t + "floating point `399243750.0`, expected u64"},
      {in_config(radio_with(R"("center_hz": -1)")), v + "integer `-1`, expected u64"},
      {in_config(radio_with(R"("center_hz": 18446744073709551616)")),
       t + "floating point `1.8446744073709552e+19`, expected u64"},
      {in_config(radio_with(R"("sample_rate": 4294967296)")), v + "integer `4294967296`, expected u32"},
      {in_config(radio_with(R"("sample_rate": 2.4e6)")), t + "floating point `2400000.0`, expected u32"},
      {in_config(radio_with(R"("ppm": null)")), t + "null, expected f64"},
      {in_config(radio_with(R"("ppm": "1")")), t + R"(string "1", expected f64)"},
      {in_config(radio_with(R"("preset": 5)")), t + "integer `5`, expected a string"},
      {in_config(radio_with(R"("monitored": null)")), t + "null, expected a sequence"},
      {in_config(radio_with(R"("monitored": [1])")), t + "integer `1`, expected a string"},
      // Of two mismatches the one whose key sorts first: gain before label.
      {in_config(radio_with(R"("label": 1, "gain": {"type": "x"})")),
       "unknown variant `x`, expected one of `rtl_sdr`, `hack_rf`, `airspy`, `soapy`, `spy_server`, `none`"},
      {in_config(radio_with(R"("ppm": "x", "preset": 1)")), t + R"(string "x", expected f64)"},
      // Output and sink.
      {R"({"config": {"output": {"dir": 1}}})", t + "integer `1`, expected path string"},
      {R"({"config": {"output": {"day_boundary_hour": 256}}})", v + "integer `256`, expected u8"},
      {R"({"config": {"output": {"day_boundary_hour": 3.0}}})", t + "floating point `3.0`, expected u8"},
      {R"({"config": {"output": {"write_frames": "true"}}})", t + R"(string "true", expected a boolean)"},
      {R"({"config": {"output": {"tcp": {"port": 65536}}}})", v + "integer `65536`, expected u16"},
      {R"({"config": {"output": {"tcp": {"host": null}}}})", t + "null, expected a string"},
      {R"({"config": {"output": {"tcp": {"enabled": 1}}}})", t + "integer `1`, expected a boolean"},
      // Display.
      {R"({"config": {"display": {"show_frames": null}}})", t + "null, expected a boolean"},
      {R"({"config": {"display": {"waterfall_db": null}}})", t + "null, expected a tuple of size 2"},
      {R"({"config": {"display": {"waterfall_db": {}}}})", t + "map, expected a tuple of size 2"},
      {R"({"config": {"display": {"waterfall_db": []}}})", "invalid length 0, expected a tuple of size 2"},
      {R"({"config": {"display": {"waterfall_db": [-100]}}})", "invalid length 1, expected a tuple of size 2"},
      {R"({"config": {"display": {"waterfall_db": [-100, -20, 0]}}})", "invalid length 3, expected fewer elements in array"},
      {R"({"config": {"display": {"waterfall_db": [-100, "x"]}}})", t + R"(string "x", expected f32)"},
      {R"({"config": {"display": {"waterfall_db": [-1e39, 0]}}})", v + "floating point `-1e+39`, expected f32"},
      // Positional forms.
      {R"({"config": [[], {}, {}, 1]})", "invalid length 4, expected fewer elements in array"},
      {R"({"config": {"display": [true, [-1, 1], 3]}})", "invalid length 3, expected fewer elements in array"},
      {in_config(R"(["r"])"), "invalid length 2, expected " + rp},
      {in_config("[]"), "invalid length 0, expected " + rp},
      {in_config(R"(["r", "", ["cu8", "f"]])"), "invalid length 3, expected " + rp},
      {in_config(R"(["r", "", ["cu8", "f"], 1])"), "invalid length 4, expected " + rp},
      {in_config(R"(["r", "", ["cu8", "f"], 1, 2, 0])"), "invalid length 6, expected " + rp},
      {in_config(R"(["r", "", ["cu8", "f"], 1, 2, 0, ["none"], null, [], 1])"),
       "invalid length 10, expected fewer elements in array"},
      {in_config(R"(["r", null, ["cu8", "f"], 1, 2, 0, ["none"]])"), t + "null, expected a string"},
      // The argument record itself.
      {"{}", "missing field `config`"},
      {R"({"Config": {}})", "missing field `config`"},
  };
  // Each case must produce exactly the prefixed message; the body is printed on a mismatch.
  for (const auto& c : cases) EXPECT_EQ(call_outcome<ConfigArgs>(c.json), refused + c.want) << c.json;
}

// Unknown members are skipped at every level, including ppm_sign and members inside device, gain
// and the sink; a display or output holding only unknown members equals its defaults.
TEST_F(ConfigArgsTest, UnknownMembersAreIgnoredEverywhere) {
  const std::string body =
      R"({"extra": [1], "config": {"ppm_sign": -1, "x": null,
           "radios": [{"id": "r1", "device": {"type": "cu8", "path": "a", "z": 1}, "center_hz": 1, "sample_rate": 2,
                       "gain": {"type": "none", "q": {}}, "colour": "red"}],
           "display": {"theme": "dark"}, "output": {"format": 2, "tcp": {"tls": true}}}})";
  const AppConfig c = config(body);
  ASSERT_EQ(c.radios.size(), 1u);
  EXPECT_EQ(c.display, DisplayConfig{});
  EXPECT_EQ(c.output, default_output());
}

// The second show_frames wins even though the first, null, would be refused on its own, so the
// earlier value of a repeated key is not checked.
TEST_F(ConfigArgsTest, LaterOfRepeatedKeysIsRead) {
  const AppConfig c = config(R"({"config": {"display": {"show_frames": null, "show_frames": false}}})");
  EXPECT_FALSE(c.display.show_frames);
}

}  // namespace
}  // namespace zyr::app_core::config_args
