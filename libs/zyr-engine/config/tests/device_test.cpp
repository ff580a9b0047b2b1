// The input selector: tag first, the seven variants with their defaults, the array form and
// the written forms.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/json/writer.hpp"
#include "support/config_json.hpp"

namespace zyr::engine {
namespace {

using testing::decoded;
using testing::expect_outcomes;

// Lists the seven tags in the order the unknown-variant message gives them. Matching is exact, so
// case and leading spaces both count.
constexpr const char* kAll =
    "one of `rtl_sdr`, `hack_rf`, `airspy`, `cu8`, `soapy`, `rtl_tcp`, `spy_server`";

// The tag is read before any other member. A bad tag is therefore reported even when it follows
// bad members, and a tag given as a number is refused as a variant identifier. Member names are
// case-sensitive: "Serial" is unknown, so serial is reported missing.
TEST(DeviceSelector, Refusals) {
  const std::string t = "invalid type: ";
  const std::string v = "invalid value: ";
  // This suffix ends every unknown-variant message.
  const std::string unknown = std::string(", expected ") + kAll;
  // Ports are u16, so 0 and 65535 decode, while 65536 and -1 are out-of-range values and 1234.0 is
  // a type error. In the array form the first element is the tag and the rest are positional: one
  // member for rtl_sdr and cu8, three for soapy, four for rtl_tcp and two for spy_server. An array
  // with only the tag reports length 0, and an empty array reports the missing tag.
  expect_outcomes<DeviceSelector>({
      {R"({"type": "rtl_sdr", "serial": ""})", "ok"},
      {R"({"type": "rtl_sdr"})", "missing field `serial`"},
      {R"({"type": "hack_rf"})", "missing field `serial`"},
      {R"({"type": "airspy", "Serial": "1"})", "missing field `serial`"},
      {R"({"type": "cu8"})", "missing field `path`"},
      {R"({"type": "soapy"})", "missing field `driver`"},
      {R"({"type": "rtl_tcp"})", "missing field `host`"},
      {R"({"type": "spy_server", "port": 1})", "missing field `host`"},
      {R"({"type": "rtl_sdr", "serial": null})", t + "null, expected a string"},
      {R"({"type": "soapy", "driver": "x", "serial": null})", t + "null, expected a string"},
      {R"({"type": "RTL_SDR", "serial": "1"})", "unknown variant `RTL_SDR`" + unknown},
      {R"({"type": " rtl_sdr", "serial": "1"})", "unknown variant ` rtl_sdr`" + unknown},
      {R"({"serial": "1", "path": "x"})", "missing field `type`"},
      {R"({"type": 0, "serial": 5})", t + "integer `0`, expected variant identifier"},
      {R"({"serial": 5, "type": "nope"})", "unknown variant `nope`" + unknown},
      {R"("rtl_sdr")", t + R"(string "rtl_sdr", expected internally tagged enum DeviceSelector)"},
      {"null", t + "null, expected internally tagged enum DeviceSelector"},
      {R"({"type": "rtl_tcp", "host": "h", "port": 65535})", "ok"},
      {R"({"type": "rtl_tcp", "host": "h", "port": 0})", "ok"},
      {R"({"type": "rtl_tcp", "host": "h", "port": 65536})", v + "integer `65536`, expected u16"},
      {R"({"type": "spy_server", "host": "h", "port": -1})", v + "integer `-1`, expected u16"},
      {R"({"type": "rtl_tcp", "host": "h", "port": 1234.0})", t + "floating point `1234.0`, expected u16"},
      {R"({"type": "rtl_tcp", "host": "h", "port": "1234"})", t + R"(string "1234", expected u16)"},
      {R"({"type": "rtl_tcp", "host": "h", "control": "yes"})", t + R"(string "yes", expected a boolean)"},
      {R"({"type": "rtl_tcp", "host": "h", "control": 1})", t + "integer `1`, expected a boolean"},
      {R"({"type": "rtl_tcp", "host": 5, "port": "x"})", t + "integer `5`, expected a string"},
      {R"({"type": "cu8", "path": 1})", t + "integer `1`, expected path string"},
      {R"({"type": "soapy", "driver": "d", "args": {"biastee": "true"}})", "ok"},
      {R"({"type": "soapy", "driver": "d", "args": {"biastee": true}})", t + "boolean `true`, expected a string"},
      {R"({"type": "soapy", "driver": "d", "args": {"a": 1}})", t + "integer `1`, expected a string"},
      {R"({"type": "soapy", "driver": "d", "args": ["a"]})", t + "sequence, expected a map"},
      {R"({"type": "soapy", "driver": "d", "args": null})", t + "null, expected a map"},
      {"[]", "missing field `type`"},
      {R"(["rtl_sdr"])", "invalid length 0, expected struct variant DeviceSelector::RtlSdr with 1 element"},
      {R"(["cu8"])", "invalid length 0, expected struct variant DeviceSelector::Cu8 with 1 element"},
      {R"(["soapy"])", "invalid length 0, expected struct variant DeviceSelector::Soapy with 3 elements"},
      {R"(["rtl_tcp"])", "invalid length 0, expected struct variant DeviceSelector::RtlTcp with 4 elements"},
      {R"(["spy_server"])", "invalid length 0, expected struct variant DeviceSelector::SpyServer with 2 elements"},
      {R"(["rtl_sdr", "a", "b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["spy_server", "h", 5555, 1])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["rtl_tcp", "h", 1, true, false, 0])", "invalid length 5, expected 4 elements in sequence"},
      {R"(["Cu8", "x"])", "unknown variant `Cu8`" + unknown},
      {R"([1, "x"])", t + "integer `1`, expected variant identifier"},
  });
}

TEST(DeviceSelector, DefaultsAndIgnoredMembers) {
  // rtl_tcp defaults to port 1234, control true and launch_driver false. The RtlTcp initialiser
  // order is host, port, control, launch_driver.
  EXPECT_EQ(decoded<DeviceSelector>(R"({"type": "rtl_tcp", "host": "127.0.0.1"})"),
            (DeviceSelector{DeviceSelector::RtlTcp{"127.0.0.1", 1234, true, false}}));
  // The array form with only a host fills the remaining members from the same defaults.
  EXPECT_EQ(decoded<DeviceSelector>(R"(["rtl_tcp", "127.0.0.1"])"),
            (DeviceSelector{DeviceSelector::RtlTcp{"127.0.0.1", 1234, true, false}}));
  // The third positional element after the tag is control.
  EXPECT_EQ(decoded<DeviceSelector>(R"(["rtl_tcp", "h", 1234, false])"),
            (DeviceSelector{DeviceSelector::RtlTcp{"h", 1234, false, false}}));
  // spy_server defaults its port to 5555.
  EXPECT_EQ(decoded<DeviceSelector>(R"({"type": "spy_server", "host": "h"})"),
            (DeviceSelector{DeviceSelector::SpyServer{"h", 5555}}));
  // soapy defaults to an empty serial and no args.
  EXPECT_EQ(decoded<DeviceSelector>(R"({"type": "soapy", "driver": "rtlsdr"})"),
            (DeviceSelector{DeviceSelector::Soapy{"rtlsdr", "", {}}}));
  // The serial is kept untrimmed. Members of other variants, such as path, and unknown members are
  // ignored whatever their type.
  EXPECT_EQ(decoded<DeviceSelector>(R"({"type": "rtl_sdr", "serial": " 01 ", "path": 5, "label": [1]})"),
            (DeviceSelector{DeviceSelector::RtlSdr{" 01 "}}));
  // An empty replay path is accepted.
  EXPECT_EQ(decoded<DeviceSelector>(R"({"type": "cu8", "path": ""})"), (DeviceSelector{DeviceSelector::Cu8{""}}));
}

TEST(DeviceSelector, WrittenForms) {
  // Serialises to a JSON value and prints it compactly, which gives the keys sorted with type
  // last.
  const auto stored = [](const DeviceSelector& d) { return json::write_compact(d.serialize().value()); };
  // Streams through the writer instead, which gives type first and the members in declaration
  // order.
  const auto reply = [](const DeviceSelector& d) {
    json::Writer w;
    write_json(w, d);
    return w.take();
  };
  const DeviceSelector tcp{DeviceSelector::RtlTcp{"10.0.0.2", 1234, true, false}};
  EXPECT_EQ(stored(tcp), R"({"control":true,"host":"10.0.0.2","port":1234,"type":"rtl_tcp"})");
  EXPECT_EQ(reply(tcp), R"({"type":"rtl_tcp","host":"10.0.0.2","port":1234,"control":true})");
  // launch_driver appears in both forms only when it is true; the tcp case above leaves it out.
  const DeviceSelector launch{DeviceSelector::RtlTcp{"h", 1, false, true}};
  EXPECT_EQ(stored(launch), R"({"control":false,"host":"h","launch_driver":true,"port":1,"type":"rtl_tcp"})");
  EXPECT_EQ(reply(launch), R"({"type":"rtl_tcp","host":"h","port":1,"control":false,"launch_driver":true})");
  // Args come out sorted by key in both forms, whatever order they were built in.
  const DeviceSelector soapy{DeviceSelector::Soapy{"rtlsdr", "", {{"b", "2"}, {"a", "1"}}}};
  EXPECT_EQ(stored(soapy), R"({"args":{"a":"1","b":"2"},"driver":"rtlsdr","serial":"","type":"soapy"})");
  EXPECT_EQ(reply(soapy), R"({"type":"soapy","driver":"rtlsdr","serial":"","args":{"a":"1","b":"2"}})");
  // An empty args map is still written, as {}.
  const DeviceSelector empty_args{DeviceSelector::Soapy{"x", "", {}}};
  EXPECT_EQ(stored(empty_args), R"({"args":{},"driver":"x","serial":"","type":"soapy"})");
  EXPECT_EQ(stored(DeviceSelector{DeviceSelector::SpyServer{"s", 5555}}), R"({"host":"s","port":5555,"type":"spy_server"})");
  // In the reply form, backslashes and quotes in the path are escaped.
  EXPECT_EQ(reply(DeviceSelector{DeviceSelector::Cu8{"C:\\rec\\a \"b\".cu8"}}),
            R"({"type":"cu8","path":"C:\\rec\\a \"b\".cu8"})");
  // serialize returns an error instead of a value when the path is not valid UTF-8.
  EXPECT_EQ(DeviceSelector{DeviceSelector::Cu8{"\xC0\xAF"}}.serialize().error(),
            "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace zyr::engine
