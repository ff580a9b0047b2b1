// Golden written forms of one configuration holding every input and gain kind: the stored,
// sorted and indented form, and the compact declared-order form sent to the front ends.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/json/writer.hpp"
#include "support/config_json.hpp"

namespace zyr::engine {
namespace {

// Builds a radio with the given id, device and gain at 399243750 Hz and 2400000 samples per
// second. Other members keep their defaults, which both goldens show as an empty label, ppm 0.0, a
// null preset and no monitored names.
RadioConfig radio(std::string id, DeviceSelector device, GainConfig gain) {
  RadioConfig r;
  r.id = std::move(id);
  r.device = std::move(device);
  r.gain = std::move(gain);
  r.center_hz = 399243750;
  r.sample_rate = 2400000;
  return r;
}

// Builds one radio per device kind, seven in all, and between them every gain kind and both
// RtlGain modes. Edge values pin the printing: the largest 64-bit frequency, the largest 32-bit
// sample rate, ppm -1.5 and 1e-7, a label needing escapes, and float gains with no exact binary
// value.
AppConfig every_kind() {
  AppConfig c;
  RadioConfig a = radio("r1", {DeviceSelector::RtlSdr{"00000001"}},
                        {GainConfig::RtlSdr{RtlGain{RtlGain::ManualDb{40.2f}}, true, false}});
  // The non-ASCII characters, embedded quote and trailing newline check escaping. Both goldens
  // keep the non-ASCII characters as they are and write \" and \n.
  a.label = "本線 \"A\"\n";
  a.preset = "nexco-kanto";
  a.monitored = {"ch1", "ch2"};
  c.radios.push_back(a);
  RadioConfig b = radio("r2", {DeviceSelector::HackRf{"a06063c8234e925f"}}, {GainConfig::HackRf{true, 16, 20, false}});
  b.ppm = -1.5;
  // This is the largest uint64_t. Both forms must print it as the full integer rather than a
  // rounded double.
  b.center_hz = 18446744073709551615u;
  c.radios.push_back(b);
  c.radios.push_back(radio("r3", {DeviceSelector::Airspy{"A1B2"}},
                           {GainConfig::Airspy{AirspyGain{10, 5, 8, false, true}, true}}));
  RadioConfig d = radio("r4", {DeviceSelector::Cu8{"/data/rec/2024-01-01.cu8"}}, {GainConfig::None{}});
  // The largest 32-bit value, checking that sample_rate is widened and not truncated.
  d.sample_rate = 4294967295u;
  c.radios.push_back(d);
  // Args and elements are listed out of key order. The maps sort them, so both goldens put antenna
  // before bias and IFGR before RFGR.
  c.radios.push_back(radio("r5", {DeviceSelector::Soapy{"sdrplay", "", {{"bias", "1"}, {"antenna", "A"}}}},
                           {GainConfig::Soapy{false, {{"RFGR", 2.5}, {"IFGR", 40.0}}, true}}));
  RadioConfig f = radio("r6", {DeviceSelector::RtlTcp{"192.168.1.10", 1234, true, false}},
                        {GainConfig::RtlSdr{RtlGain{RtlGain::Auto{}}, false, true}});
  // This value is small enough to appear in exponent form, 1e-7, in both goldens.
  f.ppm = 1e-7;
  c.radios.push_back(f);
  c.radios.push_back(radio("r7", {DeviceSelector::SpyServer{"spy.example.net", 5555}}, {GainConfig::SpyServer{12}}));
  // -72.3f has no exact float value. The stored form therefore shows the widened double
  // -72.30000305175781, while the reply shows -72.3.
  c.display = DisplayConfig{true, {-72.3f, -30.0f}};
  c.output.dir = "/home/tester/zyr-captures";
  c.output.day_boundary_hour = 4;
  c.output.iq_on_voice = true;
  // Only enabled is changed. The TCP host, port, frames and events keep their defaults, which both
  // goldens spell out.
  c.output.tcp.enabled = true;
  return c;
}

// Expected pretty text: keys sorted in every object, two-space indent, and floats as widened
// doubles (40.20000076293945 for 40.2f). Integers appear at full width, absent presets as null,
// and the ppm_sign member the test inserts sits at top level.
constexpr std::string_view kStored = R"({
  "display": {
    "show_frames": true,
    "waterfall_db": [
      -72.30000305175781,
      -30.0
    ]
  },
  "output": {
    "day_boundary_hour": 4,
    "dir": "/home/tester/zyr-captures",
    "iq_on_voice": true,
    "tcp": {
      "enabled": true,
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
      "center_hz": 399243750,
      "device": {
        "serial": "00000001",
        "type": "rtl_sdr"
      },
      "gain": {
        "bias_t": true,
        "direct_sampling": false,
        "gain": {
          "db": 40.20000076293945,
          "mode": "manual_db"
        },
        "type": "rtl_sdr"
      },
      "id": "r1",
      "label": "本線 \"A\"\n",
      "monitored": [
        "ch1",
        "ch2"
      ],
      "ppm": 0.0,
      "preset": "nexco-kanto",
      "sample_rate": 2400000
    },
    {
      "center_hz": 18446744073709551615,
      "device": {
        "serial": "a06063c8234e925f",
        "type": "hack_rf"
      },
      "gain": {
        "amp": true,
        "bias_t": false,
        "lna_db": 16,
        "type": "hack_rf",
        "vga_db": 20
      },
      "id": "r2",
      "label": "",
      "monitored": [],
      "ppm": -1.5,
      "preset": null,
      "sample_rate": 2400000
    },
    {
      "center_hz": 399243750,
      "device": {
        "serial": "A1B2",
        "type": "airspy"
      },
      "gain": {
        "bias_t": true,
        "lna": 10,
        "lna_agc": false,
        "mixer": 5,
        "mixer_agc": true,
        "type": "airspy",
        "vga": 8
      },
      "id": "r3",
      "label": "",
      "monitored": [],
      "ppm": 0.0,
      "preset": null,
      "sample_rate": 2400000
    },
    {
      "center_hz": 399243750,
      "device": {
        "path": "/data/rec/2024-01-01.cu8",
        "type": "cu8"
      },
      "gain": {
        "type": "none"
      },
      "id": "r4",
      "label": "",
      "monitored": [],
      "ppm": 0.0,
      "preset": null,
      "sample_rate": 4294967295
    },
    {
      "center_hz": 399243750,
      "device": {
        "args": {
          "antenna": "A",
          "bias": "1"
        },
        "driver": "sdrplay",
        "serial": "",
        "type": "soapy"
      },
      "gain": {
        "agc": false,
        "bias_t": true,
        "elements": {
          "IFGR": 40.0,
          "RFGR": 2.5
        },
        "type": "soapy"
      },
      "id": "r5",
      "label": "",
      "monitored": [],
      "ppm": 0.0,
      "preset": null,
      "sample_rate": 2400000
    },
    {
      "center_hz": 399243750,
      "device": {
        "control": true,
        "host": "192.168.1.10",
        "port": 1234,
        "type": "rtl_tcp"
      },
      "gain": {
        "bias_t": false,
        "direct_sampling": true,
        "gain": {
          "mode": "auto"
        },
        "type": "rtl_sdr"
      },
      "id": "r6",
      "label": "",
      "monitored": [],
      "ppm": 1e-7,
      "preset": null,
      "sample_rate": 2400000
    },
    {
      "center_hz": 399243750,
      "device": {
        "host": "spy.example.net",
        "port": 5555,
        "type": "spy_server"
      },
      "gain": {
        "gain": 12,
        "type": "spy_server"
      },
      "id": "r7",
      "label": "",
      "monitored": [],
      "ppm": 0.0,
      "preset": null,
      "sample_rate": 2400000
    }
  ]
})";

// Expected compact text with no whitespace and members in the order write_json emits them: type
// first in each variant, and radios before display and output. Floats use their short
// single-precision form such as 40.2, and there is no ppm_sign.
constexpr std::string_view kReply =
    R"({"radios":[)"
    R"({"id":"r1","label":"本線 \"A\"\n","device":{"type":"rtl_sdr","serial":"00000001"},"center_hz":399243750,)"
    R"("sample_rate":2400000,"ppm":0.0,"gain":{"type":"rtl_sdr","gain":{"mode":"manual_db","db":40.2},)"
    R"("bias_t":true,"direct_sampling":false},"preset":"nexco-kanto","monitored":["ch1","ch2"]},)"
    R"({"id":"r2","label":"","device":{"type":"hack_rf","serial":"a06063c8234e925f"},)"
    R"("center_hz":18446744073709551615,"sample_rate":2400000,"ppm":-1.5,)"
    R"("gain":{"type":"hack_rf","amp":true,"lna_db":16,"vga_db":20,"bias_t":false},"preset":null,"monitored":[]},)"
    R"({"id":"r3","label":"","device":{"type":"airspy","serial":"A1B2"},"center_hz":399243750,)"
    R"("sample_rate":2400000,"ppm":0.0,"gain":{"type":"airspy","lna":10,"mixer":5,"vga":8,"lna_agc":false,)"
    R"("mixer_agc":true,"bias_t":true},"preset":null,"monitored":[]},)"
    R"({"id":"r4","label":"","device":{"type":"cu8","path":"/data/rec/2024-01-01.cu8"},"center_hz":399243750,)"
    R"("sample_rate":4294967295,"ppm":0.0,"gain":{"type":"none"},"preset":null,"monitored":[]},)"
    R"({"id":"r5","label":"","device":{"type":"soapy","driver":"sdrplay","serial":"","args":{"antenna":"A","bias":"1"}},)"
    R"("center_hz":399243750,"sample_rate":2400000,"ppm":0.0,)"
    R"("gain":{"type":"soapy","agc":false,"elements":{"IFGR":40.0,"RFGR":2.5},"bias_t":true},"preset":null,"monitored":[]},)"
    R"({"id":"r6","label":"","device":{"type":"rtl_tcp","host":"192.168.1.10","port":1234,"control":true},)"
    R"("center_hz":399243750,"sample_rate":2400000,"ppm":1e-7,)"
    R"("gain":{"type":"rtl_sdr","gain":{"mode":"auto"},"bias_t":false,"direct_sampling":true},"preset":null,"monitored":[]},)"
    R"({"id":"r7","label":"","device":{"type":"spy_server","host":"spy.example.net","port":5555},)"
    R"("center_hz":399243750,"sample_rate":2400000,"ppm":0.0,"gain":{"type":"spy_server","gain":12},)"
    R"("preset":null,"monitored":[]}],)"
    R"("display":{"show_frames":true,"waterfall_db":[-72.3,-30.0]},)"
    R"("output":{"dir":"/home/tester/zyr-captures","write_frames":true,"write_events":true,"write_audio":true,)"
    R"("day_boundary_hour":4,"iq_on_voice":true,)"
    R"("tcp":{"enabled":true,"host":"127.0.0.1","port":35263,"frames":true,"events":true}}})";

// Serializes, adds ppm_sign and prints. The text must match byte for byte and then decode to a
// configuration equal to the original, so the decoder must accept the extra ppm_sign member.
TEST(WrittenForms, StoredConfiguration) {
  const AppConfig c = every_kind();
  auto doc = c.serialize();
  ASSERT_TRUE(doc.has_value());
  (*doc)["ppm_sign"] = "librtlsdr";  // what the configuration file adds
  const std::string text = json::write_pretty(*doc);
  EXPECT_EQ(text, kStored);
  auto back = json::parse(text);
  ASSERT_TRUE(back.has_value());
  // value() throws when decoding was refused, which fails the test.
  EXPECT_EQ(AppConfig::deserialize(*back).value(), c);
}

// Same byte-for-byte and read-back check for the declared-order form, which carries no ppm_sign.
TEST(WrittenForms, ReplyConfiguration) {
  const AppConfig c = every_kind();
  json::Writer w;
  write_json(w, c);
  EXPECT_EQ(w.text(), kReply);
  auto back = json::parse(w.text());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(AppConfig::deserialize(*back).value(), c);
}

// With HOME set to /h and USERPROFILE unset, the default output folder becomes /h/zyr-captures, as
// the expected text shows, and the Environment restores both variables at scope end. The text also
// pins the other defaults: no radios, waterfall -90 to -30, day boundary hour 3 and TCP disabled.
TEST(WrittenForms, EmptyConfigurationReply) {
  testing::Environment env(std::string("/h"), std::nullopt);
  json::Writer w;
  write_json(w, AppConfig::default_config());
  EXPECT_EQ(w.text(),
            R"({"radios":[],"display":{"show_frames":true,"waterfall_db":[-90.0,-30.0]},)"
            R"("output":{"dir":"/h/zyr-captures","write_frames":true,"write_events":true,"write_audio":true,)"
            R"("day_boundary_hour":3,"iq_on_voice":false,)"
            R"("tcp":{"enabled":false,"host":"127.0.0.1","port":35263,"frames":true,"events":true}}})");
}

}  // namespace
}  // namespace zyr::engine
