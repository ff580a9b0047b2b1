// The input of a radio as the front ends send it: both forms, the defaults of each kind, the
// tag found before anything else, and every refusal text.

#include <gtest/gtest.h>

#include "support/args.hpp"

namespace zyr::app_core::config_args {
namespace {

using testing::decoded;
using testing::expect_outcomes;

using testing::t;
using testing::v;
const std::string kAllTags =
    "one of `rtl_sdr`, `hack_rf`, `airspy`, `cu8`, `soapy`, `rtl_tcp`, `spy_server`";

// Each object must decode to exactly the selector beside it. Members the kind does not name, such
// as `label` on hack_rf, are ignored, and an empty string is a valid value. Left-out optional
// members take defaults: rtl_tcp gets port 1234, control true and launch_driver false; spy_server
// gets port 5555; soapy gets an empty serial and empty args.
TEST(DeviceArgs, ObjectFormValuesAndDefaults) {
  struct Want {
    const char* json;
    DeviceSelector want;
  };
  // The soapy args arrive as b, a, biastee but the wanted map lists them as a, b, biastee.
  // Equality therefore does not depend on input order. A port of 0 or 65535 is accepted, since
  // both lie inside u16.
  const Want cases[] = {
      {R"({"type": "rtl_sdr", "serial": "00000001"})", {DeviceSelector::RtlSdr{"00000001"}}},
      {R"({"type": "hack_rf", "serial": "", "label": [1, {"x": null}]})", {DeviceSelector::HackRf{""}}},
      {R"({"type": "airspy", "serial": "A1"})", {DeviceSelector::Airspy{"A1"}}},
      {R"({"type": "cu8", "path": ""})", {DeviceSelector::Cu8{""}}},
      {R"({"type": "cu8", "path": "C:\\rec\\a.cu8"})", {DeviceSelector::Cu8{"C:\\rec\\a.cu8"}}},
      {R"({"type": "soapy", "driver": "rtlsdr"})", {DeviceSelector::Soapy{"rtlsdr", "", {}}}},
      {R"({"type": "soapy", "driver": "x", "serial": "s", "args": {"b": "2", "a": "1", "biastee": "true"}})",
       {DeviceSelector::Soapy{"x", "s", {{"a", "1"}, {"b", "2"}, {"biastee", "true"}}}}},
      {R"({"type": "rtl_tcp", "host": "127.0.0.1"})", {DeviceSelector::RtlTcp{"127.0.0.1", 1234, true, false}}},
      {R"({"type": "rtl_tcp", "host": "h", "port": 65535, "control": false, "launch_driver": true})",
       {DeviceSelector::RtlTcp{"h", 65535, false, true}}},
      {R"({"type": "spy_server", "host": "127.0.0.1"})", {DeviceSelector::SpyServer{"127.0.0.1", 5555}}},
      {R"({"type": "spy_server", "host": "h", "port": 0})", {DeviceSelector::SpyServer{"h", 0}}},
      // The later of two equal keys is the one read.
      {R"({"type": "rtl_sdr", "serial": 5, "serial": "B"})", {DeviceSelector::RtlSdr{"B"}}},
  };
  // The input text is streamed with a failure, so a mismatch names the JSON that produced it.
  for (const auto& c : cases) EXPECT_EQ(decoded<DeviceSelector>(c.json), c.want) << c.json;
}

TEST(DeviceArgs, ArrayFormValuesAndDefaults) {
  EXPECT_EQ(decoded<DeviceSelector>(R"(["rtl_tcp", "127.0.0.1"])"),
            (DeviceSelector{DeviceSelector::RtlTcp{"127.0.0.1", 1234, true, false}}));
  EXPECT_EQ(decoded<DeviceSelector>(R"(["rtl_tcp", "127.0.0.1", 1234, false])"),
            (DeviceSelector{DeviceSelector::RtlTcp{"127.0.0.1", 1234, false, false}}));
  EXPECT_EQ(decoded<DeviceSelector>(R"(["soapy", "d", "s", {"k": "v"}])"),
            (DeviceSelector{DeviceSelector::Soapy{"d", "s", {{"k", "v"}}}}));
  EXPECT_EQ(decoded<DeviceSelector>(R"(["cu8", "a.cu8"])"), (DeviceSelector{DeviceSelector::Cu8{"a.cu8"}}));
}

// Each pair is an input and the exact refusal text it must produce. The tag is read first, so
// {"type": "usb", "aaa": 1} reports the unknown variant and not the stray member. Tags match
// exactly, with no case folding or trimming. Out-of-range integers carry the `v` prefix and wrong
// kinds the `t` prefix, and whole-valued floats such as 1234.0 or 1e3 are still refused for u16.
// In the array form, lengths count the members after the tag: ["rtl_sdr", "a", "b"] has 2, not 3.
TEST(DeviceArgs, Refusals) {
  expect_outcomes(DeviceSelector::deserialize, {
      // The whole value.
      {R"("rtl_sdr")", t + R"(string "rtl_sdr", expected internally tagged enum DeviceSelector)"},
      {"null", t + "null, expected internally tagged enum DeviceSelector"},
      {"7", t + "integer `7`, expected internally tagged enum DeviceSelector"},
      // The tag, before any other member.
      {"{}", "missing field `type`"},
      {R"({"serial": "x"})", "missing field `type`"},
      {"[]", "missing field `type`"},
      {R"({"type": 3, "serial": 4})", t + "integer `3`, expected variant identifier"},
      {R"({"type": null})", t + "null, expected variant identifier"},
      {R"({"type": "RTL_SDR", "serial": "x"})", "unknown variant `RTL_SDR`, expected " + kAllTags},
      {R"({"type": " rtl_sdr", "serial": "x"})", "unknown variant ` rtl_sdr`, expected " + kAllTags},
      {R"({"type": "usb", "aaa": 1})", "unknown variant `usb`, expected " + kAllTags},
      {R"([5, "x"])", t + "integer `5`, expected variant identifier"},
      // Required members.
      {R"({"type": "rtl_sdr"})", "missing field `serial`"},
      {R"({"type": "hack_rf"})", "missing field `serial`"},
      {R"({"type": "airspy", "Serial": "x"})", "missing field `serial`"},
      {R"({"type": "cu8"})", "missing field `path`"},
      {R"({"type": "soapy", "serial": "s"})", "missing field `driver`"},
      {R"({"type": "rtl_tcp"})", "missing field `host`"},
      {R"({"type": "rtl_tcp", "port": 1})", "missing field `host`"},
      {R"({"type": "spy_server"})", "missing field `host`"},
      // Members of the wrong kind; null is never absent.
      {R"({"type": "rtl_sdr", "serial": null})", t + "null, expected a string"},
      {R"({"type": "cu8", "path": 1})", t + "integer `1`, expected path string"},
      {R"({"type": "soapy", "driver": "d", "serial": null})", t + "null, expected a string"},
      {R"({"type": "soapy", "driver": "d", "args": null})", t + "null, expected a map"},
      {R"({"type": "soapy", "driver": "d", "args": {"biastee": true}})", t + "boolean `true`, expected a string"},
      {R"({"type": "soapy", "driver": "d", "args": []})", t + "sequence, expected a map"},
      {R"({"type": "rtl_tcp", "host": 5, "port": "x"})", t + "integer `5`, expected a string"},
      {R"({"type": "rtl_tcp", "host": "h", "port": 65536})", v + "integer `65536`, expected u16"},
      {R"({"type": "rtl_tcp", "host": "h", "port": -1})", v + "integer `-1`, expected u16"},
      {R"({"type": "rtl_tcp", "host": "h", "port": 1234.0})", t + "floating point `1234.0`, expected u16"},
      {R"({"type": "rtl_tcp", "host": "h", "port": 1e3})", t + "floating point `1000.0`, expected u16"},
      {R"({"type": "rtl_tcp", "host": "h", "port": "1234"})", t + R"(string "1234", expected u16)"},
      {R"({"type": "rtl_tcp", "host": "h", "control": 1})", t + "integer `1`, expected a boolean"},
      {R"({"type": "rtl_tcp", "host": "h", "launch_driver": "true"})", t + R"(string "true", expected a boolean)"},
      {R"({"type": "spy_server", "host": "h", "port": null})", t + "null, expected u16"},
      // A wrong value comes before a missing key.
      {R"({"type": "rtl_tcp", "port": "x"})", t + R"(string "x", expected u16)"},
      // Array form lengths.
      {R"(["cu8"])", "invalid length 0, expected struct variant DeviceSelector::Cu8 with 1 element"},
      {R"(["rtl_sdr"])", "invalid length 0, expected struct variant DeviceSelector::RtlSdr with 1 element"},
      {R"(["soapy"])", "invalid length 0, expected struct variant DeviceSelector::Soapy with 3 elements"},
      {R"(["rtl_tcp"])", "invalid length 0, expected struct variant DeviceSelector::RtlTcp with 4 elements"},
      {R"(["spy_server"])", "invalid length 0, expected struct variant DeviceSelector::SpyServer with 2 elements"},
      {R"(["rtl_sdr", "a", "b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["spy_server", "h", 5555, 1])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["rtl_tcp", "h", 1, true, false, 0])", "invalid length 5, expected 4 elements in sequence"},
      {R"(["rtl_tcp", "h", 1, 2])", t + "integer `2`, expected a boolean"},
  });
}

// A radio's device refusal reaches the caller unchanged inside the argument refusal.
TEST(DeviceArgs, RefusalOfTheCall) {
  // A radio whose device lacks `serial` refuses the whole call. The text is the fixed refusal
  // prefix followed by the device reader's own message, with nothing added to say which radio or
  // member failed.
  EXPECT_EQ(testing::call_outcome<rpc_args::Config>(
                R"({"config": {"radios": [{"id": "r1", "device": {"type": "rtl_sdr"}, "center_hz": 1,
                    "sample_rate": 1, "gain": {"type": "none"}}]}})"),
            "引数が合いません: missing field `serial`");
}

}  // namespace
}  // namespace zyr::app_core::config_args
