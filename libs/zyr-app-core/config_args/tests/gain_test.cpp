// Gain settings and monitored channels as the front ends send them, in a configuration or in a
// radio patch: values, defaults, the order in which mismatches are found, every refusal text.

#include <gtest/gtest.h>

#include "support/args.hpp"

namespace zyr::app_core::config_args {
namespace {

using testing::call_outcome;
using testing::decoded;
using testing::expect_outcomes;
using PatchArgs = rpc_args::ApplyPatch;  // the arguments of apply_patch

using testing::t;
using testing::v;
// Gain tags differ from the device tags: there is no cu8 or rtl_tcp, and `none` is added. Their
// order here is the order every unknown-variant refusal lists them in.
const std::string kGainTags = "one of `rtl_sdr`, `hack_rf`, `airspy`, `soapy`, `spy_server`, `none`";

// Builds an RtlSdr gain with bias_t and direct sampling defaulting to false. This matches the many
// inputs below that spell both out as false.
GainConfig rtl(RtlGain g, bool bias_t = false, bool direct = false) {
  return GainConfig{GainConfig::RtlSdr{g, bias_t, direct}};
}

// The RtlGain mode may be its name or its index (0 is auto, 1 is manual_db). A `db` given
// alongside auto is ignored, and an integer db such as 30 becomes 30.0f. The gain may also be the
// nested array ["manual_db", -1.5].
TEST(GainArgs, Values) {
  struct Want {
    const char* json;
    GainConfig want;
  };
  // hack_rf accepts 255 as the u8 maximum and ignores `label`. Airspy's flat lna, mixer, vga,
  // lna_agc and mixer_agc members fill a nested stage struct, with bias_t kept beside it. Every
  // soapy member is optional: agc false, elements empty, bias_t false. spy_server takes up to the
  // u32 maximum 4294967295. `none` ignores any other member. In the array forms a missing trailing
  // soapy member takes its default.
  const Want cases[] = {
      {R"({"type": "rtl_sdr", "gain": {"mode": "auto"}, "bias_t": false, "direct_sampling": false})",
       rtl({RtlGain::Auto{}})},
      {R"({"type": "rtl_sdr", "gain": {"mode": "manual_db", "db": 29.7}, "bias_t": true, "direct_sampling": true})",
       rtl({RtlGain::ManualDb{29.7f}}, true, true)},
      {R"({"type": "rtl_sdr", "gain": {"mode": "manual_db", "db": 30}, "bias_t": false, "direct_sampling": false})",
       rtl({RtlGain::ManualDb{30.0f}})},
      {R"({"type": "rtl_sdr", "gain": {"mode": "auto", "db": 30}, "bias_t": false, "direct_sampling": false})",
       rtl({RtlGain::Auto{}})},
      {R"({"type": "rtl_sdr", "gain": {"mode": 1, "db": 20}, "bias_t": false, "direct_sampling": false})",
       rtl({RtlGain::ManualDb{20.0f}})},
      {R"({"type": "rtl_sdr", "gain": {"mode": 0}, "bias_t": false, "direct_sampling": false})",
       rtl({RtlGain::Auto{}})},
      {R"({"type": "rtl_sdr", "gain": ["manual_db", -1.5], "bias_t": false, "direct_sampling": false})",
       rtl({RtlGain::ManualDb{-1.5f}})},
      {R"({"type": "hack_rf", "amp": true, "lna_db": 40, "vga_db": 62, "bias_t": false, "label": {"x": [1]}})",
       GainConfig{GainConfig::HackRf{true, 40, 62, false}}},
      {R"({"type": "hack_rf", "amp": false, "lna_db": 255, "vga_db": 0, "bias_t": true})",
       GainConfig{GainConfig::HackRf{false, 255, 0, true}}},
      {R"({"type": "airspy", "lna": 10, "mixer": 5, "vga": 8, "lna_agc": false, "mixer_agc": true, "bias_t": true})",
       GainConfig{GainConfig::Airspy{{10, 5, 8, false, true}, true}}},
      {R"({"type": "soapy"})", GainConfig{GainConfig::Soapy{false, {}, false}}},
      {R"({"type": "soapy", "agc": true, "elements": {"VGA": 10.5, "LNA": 20}, "bias_t": true})",
       GainConfig{GainConfig::Soapy{true, {{"LNA", 20.0}, {"VGA", 10.5}}, true}}},
      {R"({"type": "spy_server", "gain": 4294967295})", GainConfig{GainConfig::SpyServer{4294967295u}}},
      {R"({"type": "none"})", GainConfig{GainConfig::None{}}},
      {R"({"type": "none", "gain": 5})", GainConfig{GainConfig::None{}}},
      // Array forms.
      {R"(["spy_server", 10])", GainConfig{GainConfig::SpyServer{10}}},
      {R"(["rtl_sdr", ["manual_db", 30], false, false])", rtl({RtlGain::ManualDb{30.0f}})},
      {R"(["soapy"])", GainConfig{GainConfig::Soapy{}}},
      {R"(["soapy", true])", GainConfig{GainConfig::Soapy{true, {}, false}}},
      {R"(["hack_rf", true, 8, 2, false])", GainConfig{GainConfig::HackRf{true, 8, 2, false}}},
      {R"(["none"])", GainConfig{GainConfig::None{}}},
  };
  // The input text rides along with any failure so the failing case is named.
  for (const auto& c : cases) EXPECT_EQ(decoded<GainConfig>(c.json), c.want) << c.json;
}

// The JSON 29.7 must land exactly on the float 29.7f. A ManualDb that kept the double 29.7 would
// compare unequal, because the float and the double hold different nearest values.
TEST(GainArgs, ManualDbIsHeldAtThirtyTwoBits) {
  const auto g = decoded<GainConfig>(
      R"({"type": "rtl_sdr", "gain": {"mode": "manual_db", "db": 29.7}, "bias_t": false, "direct_sampling": false})");
  // std::get throws if the decoded value is not RtlSdr holding ManualDb, which fails the test
  // instead of reading the wrong alternative.
  const auto& m = std::get<RtlGain::ManualDb>(std::get<GainConfig::RtlSdr>(g.value).gain.value);
  EXPECT_EQ(m.db, 29.7f);
}

TEST(GainArgs, Refusals) {
  // rtl_ok is a complete valid set of rtl_sdr members without the tag. It is reused at the end to
  // show the tag may come last in the text.
  const std::string rtl_ok = R"("gain": {"mode": "auto"}, "bias_t": false, "direct_sampling": false)";
  // `r` opens an rtl_sdr object and `rtl_tail` closes it with valid bias_t and direct_sampling.
  // Joined around a gain fragment, they make the gain member the only thing that can fail.
  const std::string r = R"({"type": "rtl_sdr", )";
  const std::string rtl_tail = R"(, "bias_t": false, "direct_sampling": false})";
  // `a` opens an airspy object; each case completes it with the stage and bias_t members under
  // test.
  const std::string a = R"({"type": "airspy", )";
  // Members are checked in key order, so for rtl_sdr a bad bias_t is reported before a bad gain,
  // and the tag comes before both. For airspy, bias_t is reported, whether wrong or absent, ahead
  // of any stage member. A mode index of 2 is out of range (`v` prefix), while -1, 1.0 and true
  // are the wrong kind (`t` prefix). A db of 1e39 overflows f32 and is refused rather than
  // becoming infinity. Airspy has no array form at all, whatever its length.
  const std::vector<testing::Case> cases = {
      // The whole value and the tag.
      {R"("rtl_sdr")", t + R"(string "rtl_sdr", expected internally tagged enum GainConfig)"},
      {"null", t + "null, expected internally tagged enum GainConfig"},
      {"{}", "missing field `type`"},
      {"[]", "missing field `type`"},
      {R"({"type": 0})", t + "integer `0`, expected variant identifier"},
      {R"([4, 10])", t + "integer `4`, expected variant identifier"},
      {R"({"type": "RTL_SDR"})", "unknown variant `RTL_SDR`, expected " + kGainTags},
      {R"({"type": "Rtl_Sdr", "bias_t": "x"})", "unknown variant `Rtl_Sdr`, expected " + kGainTags},
      {R"({"type": 1.5, "bias_t": "x"})", t + "floating point `1.5`, expected variant identifier"},
      // RTL-SDR.
      {R"({"type": "rtl_sdr", "gain": {"mode": "auto"}, "bias_t": false})", "missing field `direct_sampling`"},
      {R"({"type": "rtl_sdr", "bias_t": false, "direct_sampling": false})", "missing field `gain`"},
      {r + R"("gain": {"mode": "auto"}, "bias_t": false, "direct_sampling": 0})", t + "integer `0`, expected a boolean"},
      {r + R"("gain": {"mode": "auto"}, "bias_t": false, "direct_sampling": 2})", t + "integer `2`, expected a boolean"},
      {r + R"("gain": {"mode": "auto"}, "bias_t": false, "direct_sampling": "true"})",
       t + R"(string "true", expected a boolean)"},
      {r + R"("gain": null)" + rtl_tail, t + "null, expected internally tagged enum RtlGain"},
      {r + R"("gain": 30)" + rtl_tail, t + "integer `30`, expected internally tagged enum RtlGain"},
      {r + R"("gain": {"db": 30})" + rtl_tail, "missing field `mode`"},
      {r + R"("gain": [])" + rtl_tail, "missing field `mode`"},
      {r + R"("gain": {"mode": "manual_db"})" + rtl_tail, "missing field `db`"},
      {r + R"("gain": {"mode": "Auto"})" + rtl_tail, "unknown variant `Auto`, expected `auto` or `manual_db`"},
      {r + R"("gain": {"mode": 2})" + rtl_tail, v + "integer `2`, expected variant index 0 <= i < 2"},
      {r + R"("gain": {"mode": -1})" + rtl_tail, t + "integer `-1`, expected variant identifier"},
      {r + R"("gain": {"mode": 1.0, "db": 3})" + rtl_tail, t + "floating point `1.0`, expected variant identifier"},
      {r + R"("gain": {"mode": true})" + rtl_tail, t + "boolean `true`, expected variant identifier"},
      {r + R"("gain": {"mode": "manual_db", "db": "30"})" + rtl_tail, t + R"(string "30", expected f32)"},
      {r + R"("gain": {"mode": "manual_db", "db": null})" + rtl_tail, t + "null, expected f32"},
      {r + R"("gain": {"mode": "manual_db", "db": 1e39})" + rtl_tail, v + "floating point `1e+39`, expected f32"},
      {r + R"("gain": ["manual_db"])" + rtl_tail,
       "invalid length 0, expected struct variant RtlGain::ManualDb with 1 element"},
      {r + R"("gain": ["manual_db", 1, 2])" + rtl_tail, "invalid length 2, expected 1 element in sequence"},
      {r + R"("gain": ["auto", 1])" + rtl_tail, "invalid length 1, expected 0 elements in sequence"},
      // bias_t sorts before gain, so it is reported first; the tag comes before both.
      {R"({"type": "rtl_sdr", "bias_t": "x", "gain": {"mode": "nope"}, "direct_sampling": false})",
       t + R"(string "x", expected a boolean)"},
      {R"({"type": 7, "bias_t": "x", "gain": {"mode": "nope"}})", t + "integer `7`, expected variant identifier"},
      // HackRF.
      {R"({"type": "hack_rf", "amp": true, "lna_db": 256, "vga_db": 0, "bias_t": false})", v + "integer `256`, expected u8"},
      {R"({"type": "hack_rf", "amp": true, "lna_db": -1, "vga_db": 0, "bias_t": false})", v + "integer `-1`, expected u8"},
      {R"({"type": "hack_rf", "amp": true, "lna_db": 16.0, "vga_db": 0, "bias_t": false})",
       t + "floating point `16.0`, expected u8"},
      {R"({"type": "hack_rf", "amp": 1, "lna_db": 0, "vga_db": 0, "bias_t": false})", t + "integer `1`, expected a boolean"},
      {R"({"type": "hack_rf", "lna_db": 0, "vga_db": 0})", "missing field `amp`"},
      {R"({"type": "hack_rf", "amp": true, "lna_db": 0, "bias_t": false})", "missing field `vga_db`"},
      // Airspy: bias_t and its absence before every stage setting.
      {a + R"("lna": "x", "mixer": 5, "vga": 8, "lna_agc": false, "mixer_agc": false})", "missing field `bias_t`"},
      {a + R"("lna": "x", "bias_t": true})", t + R"(string "x", expected u8)"},
      {a + R"("bias_t": 1, "lna": "x"})", t + "integer `1`, expected a boolean"},
      {a + R"("bias_t": true, "stages": {"lna": 1, "mixer": 1, "vga": 1, "lna_agc": false, "mixer_agc": false}})",
       "missing field `lna`"},
      {a + R"("bias_t": true, "lna": 1, "mixer": 1, "vga": 1, "lna_agc": false})", "missing field `mixer_agc`"},
      {a + R"("bias_t": true, "lna": 1, "mixer": 256, "vga": 1, "lna_agc": false, "mixer_agc": false})",
       v + "integer `256`, expected u8"},
      {R"(["airspy", 1, 2, 3, false, false, true])", t + "sequence, expected struct variant GainConfig::Airspy"},
      {R"(["airspy"])", t + "sequence, expected struct variant GainConfig::Airspy"},
      // Soapy.
      {R"({"type": "soapy", "elements": {"LNA": "20"}})", t + R"(string "20", expected f64)"},
      {R"({"type": "soapy", "elements": null})", t + "null, expected a map"},
      {R"({"type": "soapy", "elements": [1]})", t + "sequence, expected a map"},
      {R"({"type": "soapy", "agc": null})", t + "null, expected a boolean"},
      {R"({"type": "soapy", "bias_t": "false"})", t + R"(string "false", expected a boolean)"},
      {R"(["soapy", false, {}, false, 1])", "invalid length 4, expected 3 elements in sequence"},
      // SpyServer.
      {R"({"type": "spy_server", "gain": 4294967296})", v + "integer `4294967296`, expected u32"},
      {R"({"type": "spy_server", "gain": 10.0})", t + "floating point `10.0`, expected u32"},
      {R"({"type": "spy_server", "gain": {"mode": "auto"}})", t + "map, expected u32"},
      {R"({"type": "spy_server"})", "missing field `gain`"},
      {R"(["spy_server"])", "invalid length 0, expected struct variant GainConfig::SpyServer with 1 element"},
      {R"(["spy_server", 10, 20])", "invalid length 2, expected 1 element in sequence"},
      // Array lengths of the others.
      {R"(["rtl_sdr", {"mode": "auto"}])", "invalid length 1, expected struct variant GainConfig::RtlSdr with 3 elements"},
      {R"(["hack_rf", true, 0])", "invalid length 2, expected struct variant GainConfig::HackRf with 4 elements"},
      {R"(["none", 1])", "invalid length 1, expected 0 elements in sequence"},
  };
  // Every case above runs through GainConfig::deserialize and must yield its exact text.
  expect_outcomes(GainConfig::deserialize, cases);
  // The tag placed after every other member still decodes: the tag is found wherever it sits in
  // the object, not only when written first.
  EXPECT_EQ(testing::outcome_of(GainConfig::deserialize, "{" + rtl_ok + R"(, "type": "rtl_sdr"})"), "ok");
}

// read_text_list keeps the list as given: duplicates, order and surrounding spaces are all
// preserved, and an empty list is accepted. One non-string element, null included, refuses the
// whole list.
TEST(MonitoredArgs, TextList) {
  // .value() throws on a refusal, so an unexpected refusal fails the test.
  EXPECT_EQ(read_text_list(testing::J("[]")).value(), std::vector<std::string>{});
  EXPECT_EQ(read_text_list(testing::J(R"(["ch1", "ch1", " ch2 "])")).value(),
            (std::vector<std::string>{"ch1", "ch1", " ch2 "}));
  expect_outcomes(read_text_list, {
      {R"("ch1")", t + R"(string "ch1", expected a sequence)"},
      {"null", t + "null, expected a sequence"},
      {R"({"ch1": true})", t + "map, expected a sequence"},
      {R"(["ch1", 2])", t + "integer `2`, expected a string"},
      {R"(["ch1", null])", t + "null, expected a string"},
  });
}

// apply_patch: left out or null changes nothing; a given value is read by the readers above and
// a refusal of either one refuses the whole patch.
TEST(PatchArgs, OptionalGainAndChannels) {
  // On a refusal the test records the failure with its message and returns a default PatchArgs, so
  // the remaining checks still run instead of touching an empty result.
  auto read = [](std::string_view body) {
    auto r = shapes::read_arguments<PatchArgs>(testing::J(body));
    EXPECT_TRUE(r.has_value()) << body << ": " << (r ? "" : r.error().message);
    return r ? std::move(*r) : PatchArgs{};
  };
  // With only radioId given, both optional members stay absent, meaning the patch changes neither.
  const auto alone = read(R"({"radioId": "r1"})");
  EXPECT_EQ(alone.radio_id, "r1");
  EXPECT_FALSE(alone.monitored.has_value());
  EXPECT_FALSE(alone.gain.has_value());

  // Here null counts as absent, unlike device and gain members, where a null value is refused.
  const auto nulls = read(R"({"radioId": "r1", "monitored": null, "gain": null})");
  EXPECT_FALSE(nulls.monitored.has_value());
  EXPECT_FALSE(nulls.gain.has_value());

  // An empty list is present and kept distinct from a left-out one.
  const auto empty = read(R"({"radioId": "r1", "monitored": []})");
  ASSERT_TRUE(empty.monitored.has_value());
  EXPECT_TRUE(empty.monitored->empty());

  // Duplicate channels pass through unchanged, and the gain is decoded by the same reader as in a
  // configuration.
  const auto both = read(R"({"radioId": "r1", "monitored": ["ch1", "ch1"], "gain": {"type": "spy_server", "gain": 3}})");
  EXPECT_EQ(both.monitored, (std::vector<std::string>{"ch1", "ch1"}));
  EXPECT_EQ(both.gain, (GainConfig{GainConfig::SpyServer{3}}));

  // The same fixed prefix as the device call refusal; the reader's message follows it unchanged.
  const std::string refused = "引数が合いません: ";
  EXPECT_EQ(call_outcome<PatchArgs>(R"({"radioId": "r1", "monitored": [1]})"),
            refused + t + "integer `1`, expected a string");
  EXPECT_EQ(call_outcome<PatchArgs>(R"({"radioId": "r1", "monitored": "ch1"})"),
            refused + t + R"(string "ch1", expected a sequence)");
  // A valid monitored list does not save the patch: the gain refusal alone refuses it.
  EXPECT_EQ(call_outcome<PatchArgs>(R"({"radioId": "r1", "monitored": ["ch1"], "gain": {}})"),
            refused + "missing field `type`");
  // The missing bias_t is reported even though lna is present, because airspy checks bias_t before
  // its stage members.
  EXPECT_EQ(call_outcome<PatchArgs>(R"({"radioId": "r1", "gain": {"type": "airspy", "lna": 1}})"),
            refused + "missing field `bias_t`");
}

}  // namespace
}  // namespace zyr::app_core::config_args
