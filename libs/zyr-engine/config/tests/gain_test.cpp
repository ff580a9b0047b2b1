// The gain settings and the RTL-SDR gain mode: tag first, the Airspy order of reports, the
// variant index of the mode, the array forms and the written forms.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/json/writer.hpp"
#include "support/config_json.hpp"

namespace zyr::engine {
namespace {

using testing::decoded;
using testing::expect_outcomes;

// "invalid type" marks the wrong JSON kind. "invalid value" marks a number of an accepted kind
// that is outside the target range.
const std::string t = "invalid type: ";
const std::string v = "invalid value: ";

// mode accepts the tags "auto" and "manual_db" or their indexes 0 and 1. An index of 2 is out of
// range as a value, but a negative, floating, boolean or null mode is refused as a type. auto
// ignores db even when it is not a number. manual_db needs db as an f32, and 1e39 is beyond the
// f32 range, so it is refused. The array form is tag then db, and the tag may also be an index, as
// in [1, 20].
TEST(RtlGain, Refusals) {
  expect_outcomes<RtlGain>({
      {R"({"mode": "auto"})", "ok"},
      {R"({"mode": "auto", "db": "anything"})", "ok"},
      {R"({"db": 30})", "missing field `mode`"},
      {R"({"mode": "manual_db"})", "missing field `db`"},
      {R"({"mode": "Auto"})", "unknown variant `Auto`, expected `auto` or `manual_db`"},
      {R"({"mode": "manual", "db": "x"})", "unknown variant `manual`, expected `auto` or `manual_db`"},
      {R"({"mode": 2})", v + "integer `2`, expected variant index 0 <= i < 2"},
      {R"({"mode": -1})", t + "integer `-1`, expected variant identifier"},
      {R"({"mode": null})", t + "null, expected variant identifier"},
      {R"({"mode": 1.0, "db": 3})", t + "floating point `1.0`, expected variant identifier"},
      {R"({"mode": true})", t + "boolean `true`, expected variant identifier"},
      {R"({"mode": "manual_db", "db": "30"})", t + R"(string "30", expected f32)"},
      {R"({"mode": "manual_db", "db": null})", t + "null, expected f32"},
      {R"({"mode": "manual_db", "db": 1e39})", v + "floating point `1e+39`, expected f32"},
      {R"("auto")", t + R"(string "auto", expected internally tagged enum RtlGain)"},
      {"null", t + "null, expected internally tagged enum RtlGain"},
      {"[]", "missing field `mode`"},
      {R"(["auto"])", "ok"},
      {R"(["manual_db", 29.7])", "ok"},
      {R"(["manual_db"])", "invalid length 0, expected struct variant RtlGain::ManualDb with 1 element"},
      {R"(["auto", 1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["manual_db", 1, 2])", "invalid length 2, expected 1 element in sequence"},
      {R"([1, 20])", "ok"},
  });
}

TEST(RtlGain, Values) {
  // A whole number is accepted for db and converted to float.
  EXPECT_EQ(decoded<RtlGain>(R"({"mode": "manual_db", "db": 40})"), (RtlGain{RtlGain::ManualDb{40.0f}}));
  EXPECT_EQ(decoded<RtlGain>(R"({"mode": "manual_db", "db": 40.2})"), (RtlGain{RtlGain::ManualDb{40.2f}}));
  // Index 1 selects manual_db.
  EXPECT_EQ(decoded<RtlGain>(R"({"mode": 1, "db": 30})"), (RtlGain{RtlGain::ManualDb{30.0f}}));
  // Index 0 selects auto, and the db member is dropped.
  EXPECT_EQ(decoded<RtlGain>(R"({"mode": 0, "db": 30})"), (RtlGain{RtlGain::Auto{}}));
  EXPECT_EQ(decoded<RtlGain>(R"(["manual_db", 29.7])"), (RtlGain{RtlGain::ManualDb{29.7f}}));
}

// The stored form widens the f32 to double, so 40.2f appears as 40.20000076293945 and still reads
// back to the same float. The writer prints the shortest digits of the float, 40.2.
TEST(RtlGain, StoredWidenedAndSentNarrow) {
  const RtlGain g{RtlGain::ManualDb{40.2f}};
  const std::string stored = json::write_pretty(g.serialize());
  EXPECT_EQ(stored, "{\n  \"db\": 40.20000076293945,\n  \"mode\": \"manual_db\"\n}");
  EXPECT_EQ(RtlGain::deserialize(json::parse(stored).value()).value(), g);
  json::Writer w;
  write_json(w, g);
  EXPECT_EQ(w.text(), R"({"mode":"manual_db","db":40.2})");
  // Whole values keep a trailing .0 in the stored form.
  EXPECT_EQ(json::write_compact(RtlGain{RtlGain::ManualDb{40.0f}}.serialize()), R"({"db":40.0,"mode":"manual_db"})");
  // A default RtlGain is auto, and auto is stored with only its mode.
  EXPECT_EQ(json::write_compact(RtlGain{}.serialize()), R"({"mode":"auto"})");
}

// Gain tags differ from device tags: cu8 and rtl_tcp are missing here, and none is added.
constexpr const char* kGainTags = "one of `rtl_sdr`, `hack_rf`, `airspy`, `soapy`, `spy_server`, `none`";

// The shared airspy members leave out bias_t on purpose.
TEST(GainConfig, Refusals) {
  const std::string airspy = R"("type": "airspy", "lna": 8, "mixer": 8, "vga": 8, "lna_agc": false, "mixer_agc": false)";
  // For airspy a missing bias_t is reported before a wrongly typed lna; once bias_t is present,
  // lna's type error shows. The airspy amounts are flat members, so a nested "gain" object leaves
  // lna missing, and the airspy array form is refused whatever its length. rtl_sdr nests an
  // RtlGain and requires bias_t and direct_sampling, none ignores extra members, and a soapy with
  // only its type decodes.
  const std::string cases[][2] = {
      {R"({"type": "none", "gain": 5})", "ok"},
      {R"({"type": "soapy"})", "ok"},
      {"{" + airspy + "}", "missing field `bias_t`"},
      {R"({"type": "airspy", "lna": "8", "mixer": 8, "vga": 8, "lna_agc": false, "mixer_agc": false})",
       "missing field `bias_t`"},
      {R"({"type": "airspy", "lna": "8", "mixer": 8, "vga": 8, "lna_agc": false, "mixer_agc": false, "bias_t": false})",
       t + R"(string "8", expected u8)"},
      {"{" + airspy + R"(, "bias_t": 1})", t + "integer `1`, expected a boolean"},
      {R"({"type": "airspy", "bias_t": true, "gain": {"lna": 10, "mixer": 5, "vga": 8, "lna_agc": false, "mixer_agc": false}})",
       "missing field `lna`"},
      {R"({"type": "airspy", "bias_t": true, "lna": 1, "mixer": 1, "vga": 1})", "missing field `lna_agc`"},
      {"{" + airspy + R"(, "bias_t": false})", "ok"},
      {R"({"type": "RTL_SDR"})", "unknown variant `RTL_SDR`, expected " + std::string(kGainTags)},
      {R"({"type": 0})", t + "integer `0`, expected variant identifier"},
      {R"({"type": 1, "bias_t": "x"})", t + "integer `1`, expected variant identifier"},
      {"{}", "missing field `type`"},
      {"[]", "missing field `type`"},
      {R"({"gain": 5})", "missing field `type`"},
      {R"("rtl_sdr")", t + R"(string "rtl_sdr", expected internally tagged enum GainConfig)"},
      {"5", t + "integer `5`, expected internally tagged enum GainConfig"},
      {R"({"type": "rtl_sdr", "gain": {"mode": "auto"}, "bias_t": false})", "missing field `direct_sampling`"},
      {R"({"type": "rtl_sdr", "gain": {"mode": "auto"}, "bias_t": false, "direct_sampling": 0})",
       t + "integer `0`, expected a boolean"},
      {R"({"type": "rtl_sdr", "gain": null, "bias_t": false, "direct_sampling": false})",
       t + "null, expected internally tagged enum RtlGain"},
      // "bias_t" sorts before "gain": its fault wins over the unknown mode.
      {R"({"type": "rtl_sdr", "gain": {"mode": "x"}, "bias_t": "no", "direct_sampling": false})",
       t + R"(string "no", expected a boolean)"},
      {R"({"type": "hack_rf", "amp": true, "lna_db": 36, "vga_db": 62, "bias_t": false})", "ok"},
      {R"({"type": "hack_rf", "amp": true, "lna_db": 256, "vga_db": 62, "bias_t": false})",
       v + "integer `256`, expected u8"},
      {R"({"type": "hack_rf", "amp": true, "lna_db": -1, "vga_db": 62, "bias_t": false})",
       v + "integer `-1`, expected u8"},
      {R"({"type": "hack_rf", "amp": true, "lna_db": 32.0, "vga_db": 62, "bias_t": false})",
       t + "floating point `32.0`, expected u8"},
      {R"({"type": "hack_rf", "amp": true, "lna_db": 16, "vga_db": 2, "bias_t": false, "label": [1]})", "ok"},
      {R"({"type": "spy_server", "gain": 4294967295})", "ok"},
      {R"({"type": "spy_server", "gain": 4294967296})", v + "integer `4294967296`, expected u32"},
      {R"({"type": "spy_server", "gain": 10.0})", t + "floating point `10.0`, expected u32"},
      {R"({"type": "spy_server"})", "missing field `gain`"},
      {R"({"type": "soapy", "elements": {"LNA": "20"}})", t + R"(string "20", expected f64)"},
      {R"({"type": "soapy", "elements": {"LNA": null}})", t + "null, expected f64"},
      {R"({"type": "soapy", "elements": null})", t + "null, expected a map"},
      {R"({"type": "soapy", "agc": null})", t + "null, expected a boolean"},
      {R"(["spy_server", 10])", "ok"},
      {R"(["spy_server"])", "invalid length 0, expected struct variant GainConfig::SpyServer with 1 element"},
      {R"(["spy_server", 10, 11])", "invalid length 2, expected 1 element in sequence"},
      {R"(["rtl_sdr", ["manual_db", 30]])", "invalid length 1, expected struct variant GainConfig::RtlSdr with 3 elements"},
      {R"(["rtl_sdr", ["manual_db", 30], false, false])", "ok"},
      {R"(["hack_rf", true, 8, 2])", "invalid length 3, expected struct variant GainConfig::HackRf with 4 elements"},
      {R"(["soapy", true])", "ok"},
      {R"(["soapy", true, {}, false, 1])", "invalid length 4, expected 3 elements in sequence"},
      {R"(["none"])", "ok"},
      {R"(["none", 1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["airspy", 8, 8, 8, false, false, false])", t + "sequence, expected struct variant GainConfig::Airspy"},
      {R"(["airspy"])", t + "sequence, expected struct variant GainConfig::Airspy"},
      {R"([0])", t + "integer `0`, expected variant identifier"},
  };
  // The input text is streamed so that a failing case names its input.
  for (const auto& [text, want] : cases) EXPECT_EQ(testing::outcome<GainConfig>(text), want) << text;
}

TEST(GainConfig, Values) {
  // Soapy's order is agc, elements, bias_t, and all three default to false or empty.
  EXPECT_EQ(decoded<GainConfig>(R"({"type": "soapy"})"), (GainConfig{GainConfig::Soapy{false, {}, false}}));
  // The one positional element after the tag sets agc.
  EXPECT_EQ(decoded<GainConfig>(R"(["soapy", true])"), (GainConfig{GainConfig::Soapy{true, {}, false}}));
  // Element names end up sorted, and integer amounts are accepted as f64.
  EXPECT_EQ(decoded<GainConfig>(R"({"type": "soapy", "elements": {"VGA": 9.5, "LNA": 20}})"),
            (GainConfig{GainConfig::Soapy{false, {{"LNA", 20.0}, {"VGA", 9.5}}, false}}));
  EXPECT_EQ(decoded<GainConfig>(R"(["spy_server", 10])"), (GainConfig{GainConfig::SpyServer{10}}));
  // The positional rtl_sdr form nests the RtlGain array, then bias_t, then direct_sampling.
  EXPECT_EQ(decoded<GainConfig>(R"(["rtl_sdr", ["manual_db", 30], false, true])"),
            (GainConfig{GainConfig::RtlSdr{RtlGain{RtlGain::ManualDb{30.0f}}, false, true}}));
  // The five amounts fill AirspyGain in order lna, mixer, vga, lna_agc, mixer_agc, and bias_t sits
  // beside them in the variant.
  EXPECT_EQ(decoded<GainConfig>(
                R"({"type": "airspy", "lna": 10, "mixer": 5, "vga": 8, "lna_agc": false, "mixer_agc": true, "bias_t": true})"),
            (GainConfig{GainConfig::Airspy{AirspyGain{10, 5, 8, false, true}, true}}));
  // none keeps nothing, so unknown members of any shape are ignored.
  EXPECT_EQ(decoded<GainConfig>(R"({"type": "none", "anything": {"x": [1]}})"), GainConfig{GainConfig::None{}});
}

TEST(GainConfig, WrittenForms) {
  const auto stored = [](const GainConfig& g) { return json::write_compact(g.serialize()); };
  const auto reply = [](const GainConfig& g) {
    json::Writer w;
    write_json(w, g);
    return w.take();
  };
  // Both forms write AirspyGain's members flat in the same object as bias_t and type.
  const GainConfig airspy{GainConfig::Airspy{AirspyGain{10, 5, 8, false, true}, true}};
  EXPECT_EQ(stored(airspy),
            R"({"bias_t":true,"lna":10,"lna_agc":false,"mixer":5,"mixer_agc":true,"type":"airspy","vga":8})");
  EXPECT_EQ(reply(airspy),
            R"({"type":"airspy","lna":10,"mixer":5,"vga":8,"lna_agc":false,"mixer_agc":true,"bias_t":true})");
  // Element names come out sorted in both forms even though they were built unsorted.
  const GainConfig soapy{GainConfig::Soapy{false, {{"VGA", 9.5}, {"LNA", 20.0}}, false}};
  EXPECT_EQ(stored(soapy), R"({"agc":false,"bias_t":false,"elements":{"LNA":20.0,"VGA":9.5},"type":"soapy"})");
  EXPECT_EQ(reply(soapy), R"({"type":"soapy","agc":false,"elements":{"LNA":20.0,"VGA":9.5},"bias_t":false})");
  // A default Soapy still writes every member, including an empty elements map.
  EXPECT_EQ(stored(GainConfig{GainConfig::Soapy{}}), R"({"agc":false,"bias_t":false,"elements":{},"type":"soapy"})");
  EXPECT_EQ(stored(GainConfig{GainConfig::None{}}), R"({"type":"none"})");
  EXPECT_EQ(reply(GainConfig{GainConfig::None{}}), R"({"type":"none"})");
  const GainConfig hackrf{GainConfig::HackRf{true, 36, 62, false}};
  EXPECT_EQ(stored(hackrf), R"({"amp":true,"bias_t":false,"lna_db":36,"type":"hack_rf","vga_db":62})");
  EXPECT_EQ(reply(hackrf), R"({"type":"hack_rf","amp":true,"lna_db":36,"vga_db":62,"bias_t":false})");
  // The nested RtlGain follows its own rules: widened when stored (29.700000762939453), shortest
  // digits in the reply (29.7).
  const GainConfig rtl{GainConfig::RtlSdr{RtlGain{RtlGain::ManualDb{29.7f}}, false, true}};
  EXPECT_EQ(stored(rtl),
            R"({"bias_t":false,"direct_sampling":true,"gain":{"db":29.700000762939453,"mode":"manual_db"},"type":"rtl_sdr"})");
  EXPECT_EQ(reply(rtl),
            R"({"type":"rtl_sdr","gain":{"mode":"manual_db","db":29.7},"bias_t":false,"direct_sampling":true})");
  EXPECT_EQ(stored(GainConfig{GainConfig::SpyServer{7}}), R"({"gain":7,"type":"spy_server"})");
}

}  // namespace
}  // namespace zyr::engine
