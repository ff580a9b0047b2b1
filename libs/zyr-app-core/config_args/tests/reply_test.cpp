// Configuration replies: the exact text of the configuration handed to the front end (member
// order, tags first, number forms, escapes) and of the issue lists, and that the text sent
// back unchanged reads as the same configuration.

#include "zyr-app-core/config_args/reply.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "support/args.hpp"

namespace zyr::app_core::config_args {
namespace {

// Fixes center_hz and sample_rate. label, ppm, preset and monitored keep RadioConfig's defaults,
// which the expected texts show as "", 0.0, null and [].
RadioConfig radio(std::string id, DeviceSelector device, GainConfig gain) {
  RadioConfig r;
  r.id = std::move(id);
  r.device = std::move(device);
  r.gain = std::move(gain);
  r.center_hz = 399243750;
  r.sample_rate = 2400000;
  return r;
}

// Only the output dir is set; every other member keeps its default, and kDisplay and kOutput spell
// those defaults out as written text.
AppConfig base_config() {
  AppConfig c;
  c.output.dir = "/home/listener/zyr-captures";
  return c;
}

// Float members are written with a fractional part, so -90 appears as -90.0.
constexpr const char* kDisplay = R"("display":{"show_frames":true,"waterfall_db":[-90.0,-30.0]})";
constexpr const char* kOutput =
    R"("output":{"dir":"/home/listener/zyr-captures","write_frames":true,"write_events":true,)"
    R"("write_audio":true,"day_boundary_hour":3,"iq_on_voice":false,)"
    R"("tcp":{"enabled":false,"host":"127.0.0.1","port":35263,"frames":true,"events":true}})";

// The top-level member order is fixed as radios, display, output. An empty `radios` argument
// yields "radios":[].
std::string config_text(std::string_view radios) {
  return "{\"radios\":[" + std::string(radios) + "]," + kDisplay + "," + kOutput + "}";
}

TEST(ConfigReply, EmptyConfiguration) {
  EXPECT_EQ(app_config_json(base_config()), config_text(""));
}

// The label's quote and newline are escaped while the non-ASCII text is written as is. Monitored
// channels keep their given order (ch2 before ch1). A ppm of 0.0 keeps its decimal point.
// day_boundary_hour 200 is written unchanged. The float 29.7f comes out as 29.7, and -100.5f and
// 49.6f as -100.5 and 49.6, not as their widened double digits.
TEST(ConfigReply, OneRadioInFull) {
  AppConfig c = base_config();
  RadioConfig r = radio("r1", {DeviceSelector::RtlSdr{"00000001"}},
                        {GainConfig::RtlSdr{{RtlGain::ManualDb{29.7f}}, true, false}});
  r.label = "東京 \"A\"\n";
  r.ppm = 0.0;
  r.preset = "kanto";
  r.monitored = {"ch2", "ch1"};
  c.radios.push_back(r);
  c.display = DisplayConfig{false, {-100.5f, 49.6f}};
  c.output.day_boundary_hour = 200;
  c.output.iq_on_voice = true;
  c.output.tcp = TcpSinkConfig{true, "sink.local", 9, false, true};
  EXPECT_EQ(app_config_json(c),
            R"({"radios":[{"id":"r1","label":"東京 \"A\"\n","device":{"type":"rtl_sdr","serial":"00000001"},)"
            R"("center_hz":399243750,"sample_rate":2400000,"ppm":0.0,)"
            R"("gain":{"type":"rtl_sdr","gain":{"mode":"manual_db","db":29.7},"bias_t":true,"direct_sampling":false},)"
            R"("preset":"kanto","monitored":["ch2","ch1"]}],)"
            R"("display":{"show_frames":false,"waterfall_db":[-100.5,49.6]},)"
            R"("output":{"dir":"/home/listener/zyr-captures","write_frames":true,"write_events":true,)"
            R"("write_audio":true,"day_boundary_hour":200,"iq_on_voice":true,)"
            R"("tcp":{"enabled":true,"host":"sink.local","port":9,"frames":false,"events":true}}})");
}

// Each input and gain kind, written as one radio without preset or channels.
TEST(ConfigReply, EveryDeviceAndGainKind) {
  struct Want {
    DeviceSelector device;
    GainConfig gain;
    const char* device_json;
    const char* gain_json;
  };
  // Soapy args and elements are written sorted by key whatever their given order. An integer
  // element such as LNA 20 is written as 20.0. rtl_tcp writes `control` every time but
  // `launch_driver` only when true. Airspy's nested stages are written flat before bias_t, and the
  // tag comes first in each object.
  const Want cases[] = {
      {{DeviceSelector::HackRf{"hx"}}, {GainConfig::HackRf{true, 40, 62, false}},
       R"({"type":"hack_rf","serial":"hx"})", R"({"type":"hack_rf","amp":true,"lna_db":40,"vga_db":62,"bias_t":false})"},
      {{DeviceSelector::Airspy{""}}, {GainConfig::Airspy{{10, 5, 8, false, true}, true}},
       R"({"type":"airspy","serial":""})",
       R"({"type":"airspy","lna":10,"mixer":5,"vga":8,"lna_agc":false,"mixer_agc":true,"bias_t":true})"},
      {{DeviceSelector::Cu8{"C:\\rec\\a b.cu8"}}, {GainConfig::None{}}, R"({"type":"cu8","path":"C:\\rec\\a b.cu8"})",
       R"({"type":"none"})"},
      {{DeviceSelector::Soapy{"rtlsdr", "s", {{"b", "2"}, {"a", "1"}}}}, {GainConfig::Soapy{true, {{"VGA", 10.5}, {"LNA", 20}}, false}},
       R"({"type":"soapy","driver":"rtlsdr","serial":"s","args":{"a":"1","b":"2"}})",
       R"({"type":"soapy","agc":true,"elements":{"LNA":20.0,"VGA":10.5},"bias_t":false})"},
      {{DeviceSelector::Soapy{"d", "", {}}}, {GainConfig::Soapy{}}, R"({"type":"soapy","driver":"d","serial":"","args":{}})",
       R"({"type":"soapy","agc":false,"elements":{},"bias_t":false})"},
      {{DeviceSelector::RtlTcp{"127.0.0.1", 1234, true, false}}, {GainConfig::RtlSdr{{RtlGain::Auto{}}, false, true}},
       R"({"type":"rtl_tcp","host":"127.0.0.1","port":1234,"control":true})",
       R"({"type":"rtl_sdr","gain":{"mode":"auto"},"bias_t":false,"direct_sampling":true})"},
      {{DeviceSelector::RtlTcp{"h", 1, false, true}}, {GainConfig::RtlSdr{{RtlGain::ManualDb{-90.0f}}, false, false}},
       R"({"type":"rtl_tcp","host":"h","port":1,"control":false,"launch_driver":true})",
       R"({"type":"rtl_sdr","gain":{"mode":"manual_db","db":-90.0},"bias_t":false,"direct_sampling":false})"},
      {{DeviceSelector::SpyServer{"spy", 5555}}, {GainConfig::SpyServer{4294967295u}},
       R"({"type":"spy_server","host":"spy","port":5555})", R"({"type":"spy_server","gain":4294967295})"},
  };
  for (const auto& c : cases) {
    AppConfig cfg = base_config();
    cfg.radios.push_back(radio("x", c.device, c.gain));
    // The radio member order is id, label, device, center_hz, sample_rate, ppm, gain, preset,
    // monitored. An unset preset is written as null.
    const std::string want = std::string(R"({"id":"x","label":"","device":)") + c.device_json +
                             R"(,"center_hz":399243750,"sample_rate":2400000,"ppm":0.0,"gain":)" + c.gain_json +
                             R"(,"preset":null,"monitored":[]})";
    EXPECT_EQ(app_config_json(cfg), config_text(want)) << c.device_json;
  }
}

// The u64 maximum is written exactly, with no float rounding. Doubles too large or too small for
// plain digits use exponent form, e.g. 1e21 becomes 1e+21 and 1.5e-7 stays 1.5e-7.
TEST(ConfigReply, FloatForms) {
  AppConfig c = base_config();
  RadioConfig r = radio("r", {DeviceSelector::Cu8{"f"}}, {GainConfig::Soapy{false, {{"A", 1e21}, {"B", 1.5e-7}}, false}});
  r.ppm = -0.5;
  r.center_hz = 18446744073709551615u;
  c.radios.push_back(r);
  const std::string text = app_config_json(c);
  EXPECT_NE(text.find(R"("center_hz":18446744073709551615,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("ppm":-0.5,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("elements":{"A":1e+21,"B":1.5e-7})"), std::string::npos) << text;

  // Values that no read configuration holds still give valid JSON: null.
  AppConfig odd = base_config();
  // An infinite manual gain, a NaN ppm and a -infinity waterfall bound are each written as null,
  // since JSON has no literal for them.
  RadioConfig n = radio("n", {DeviceSelector::Cu8{"f"}}, {GainConfig::RtlSdr{{RtlGain::ManualDb{INFINITY}}, false, false}});
  n.ppm = std::numeric_limits<double>::quiet_NaN();
  odd.radios.push_back(n);
  odd.display.waterfall_db = {-INFINITY, 0.0f};
  const std::string t = app_config_json(odd);
  EXPECT_NE(t.find(R"("ppm":null,)"), std::string::npos) << t;
  EXPECT_NE(t.find(R"({"mode":"manual_db","db":null})"), std::string::npos) << t;
  EXPECT_NE(t.find(R"("waterfall_db":[null,0.0])"), std::string::npos) << t;
}

// What load_config_cmd hands out, sent back as `config`, is the same configuration.
TEST(ConfigReply, SentBackReadsTheSame) {
  // The round trip covers a tab and an ESC control character in the label, a ppm needing 17
  // significant digits, duplicate channels and each gain kind. Written numbers must carry enough
  // digits to read back bit-equal, and the escapes must decode to the same bytes.
  AppConfig c = base_config();
  RadioConfig a = radio("a", {DeviceSelector::RtlTcp{"h", 1, false, true}},
                        {GainConfig::RtlSdr{{RtlGain::ManualDb{29.7f}}, true, true}});
  a.label = "ラベル\t\x1b";
  a.ppm = 12.345678901234567;
  a.preset = "p";
  a.monitored = {"c1", "c1", "c2"};
  c.radios.push_back(a);
  c.radios.push_back(radio("b", {DeviceSelector::RtlTcp{"h", 2, true, false}}, {GainConfig::Airspy{{1, 2, 3, true, false}, true}}));
  c.radios.push_back(radio("c", {DeviceSelector::Soapy{"d", "s", {{"k", "v"}}}}, {GainConfig::Soapy{true, {{"LNA", 0.1}}, true}}));
  c.radios.push_back(radio("d", {DeviceSelector::SpyServer{"s", 0}}, {GainConfig::SpyServer{7}}));
  c.radios.push_back(radio("e", {DeviceSelector::Cu8{""}}, {GainConfig::HackRf{false, 255, 0, true}}));
  c.display = DisplayConfig{false, {-100.1f, 0.3f}};
  c.output.tcp = TcpSinkConfig{true, "x", 65535, false, false};
  c.output.day_boundary_hour = 255;

  const std::string text = app_config_json(c);
  // testing::J parses the text into the JSON value that AppConfig::deserialize takes.
  auto back = AppConfig::deserialize(testing::J(text));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, c);
}

// Pairs a message with its detail members, parsed from the given JSON text.
ConfigErrorEntry entry(const char* detail, std::string message) {
  return ConfigErrorEntry{std::move(message), testing::J(detail)};
}

// Detail members are written sorted by key, so radio, code, channel become channel, code, radio,
// and message is appended last. A null detail value is kept, and the message text is escaped like
// any string.
TEST(ConfigResultReply, IssueLists) {
  EXPECT_EQ(state::issues_to_json({}), "[]");
  EXPECT_EQ(state::issues_to_json({entry(R"({"code": "save"})", "設定の保存に失敗: 書けない")}),
            R"([{"code":"save","message":"設定の保存に失敗: 書けない"}])");
  EXPECT_EQ(state::issues_to_json({
                entry(R"({"radio": "r1", "code": "unknown_channel", "channel": "ch9"})", "m1"),
                entry(R"({"code": "bad_ppm", "radio": "r1", "ppm": 1500})", "m\"2\""),
                entry(R"({"code": "bad_ppm", "radio": "r2", "ppm": null})", "m3"),
                entry(R"({"code": "bad_tcp_sink_address"})", "m4"),
                entry(R"({"code": "channel_conflict", "channel": "c", "name": "n", "freq_hz": 154450000, "preset_a": "A", "preset_b": "B"})", "m5"),
            }),
            R"([{"channel":"ch9","code":"unknown_channel","radio":"r1","message":"m1"},)"
            R"({"code":"bad_ppm","ppm":1500,"radio":"r1","message":"m\"2\""},)"
            R"({"code":"bad_ppm","ppm":null,"radio":"r2","message":"m3"},)"
            R"({"code":"bad_tcp_sink_address","message":"m4"},)"
            R"({"channel":"c","code":"channel_conflict","freq_hz":154450000,"name":"n","preset_a":"A","preset_b":"B","message":"m5"}])");
  // An entry without detail members still carries its message.
  EXPECT_EQ(state::issues_to_json({ConfigErrorEntry{"m", json::Value::object()}}), R"([{"message":"m"}])");
  // A detail that is not an object, here the number 5, adds nothing; only the message is written.
  EXPECT_EQ(state::issues_to_json({ConfigErrorEntry{"m", json::Value(5)}}), R"([{"message":"m"}])");
}

// The issues as the configuration check hands them over.
TEST(ConfigResultReply, IssuesFromTheCheck) {
  // Each engine error becomes an entry with a code and its fields. Only each entry's leading text
  // up to the message is checked, not the message itself.
  const engine::ConfigErrors errors = {
      engine::ConfigError{engine::UnknownChannel{"r1", "ch9"}},
      engine::ConfigError{engine::BadPpm{"r1", 1500.0}},
  };
  const auto issues = state::config_errors_to_json(errors);
  const std::string text = state::issues_to_json(issues);
  // rfind with position 0 only matches at the start, so this is a starts-with check. BadPpm's
  // double 1500.0 keeps its decimal point in the output.
  EXPECT_EQ(text.rfind(R"([{"channel":"ch9","code":"unknown_channel","radio":"r1","message":")", 0), 0u) << text;
  EXPECT_NE(text.find(R"(},{"code":"bad_ppm","ppm":1500.0,"radio":"r1","message":")"), std::string::npos) << text;

  // A save failure becomes a single `save` entry whose message is the fixed save prefix followed
  // by the given reason.
  const std::string saved = state::issues_to_json(state::save_error_to_json(std::string_view("disk full")));
  EXPECT_EQ(saved, R"([{"code":"save","message":"設定の保存に失敗: disk full"}])");
}

TEST(ConfigResultReply, StatusAndBody) {
  // An empty success value gives status 200 with the body "null".
  const shapes::Reply ok = reply_config_result({});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "null");
  EXPECT_EQ(ok.content_type, "application/json");

  // A failure gives status 422 with the issue list as the body; both replies are application/json.
  const shapes::Reply refused = reply_config_result(std::unexpected(state::save_error_to_json(std::string_view("x"))));
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.body, R"([{"code":"save","message":"設定の保存に失敗: x"}])");
  EXPECT_EQ(refused.content_type, "application/json");
}

TEST(ConfigReply, LoadReplyFrame) {
  // write_app_config wraps the same text app_config_json produces in a 200 JSON reply.
  const shapes::Reply r = write_app_config(base_config());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.body, config_text(""));
}

}  // namespace
}  // namespace zyr::app_core::config_args
