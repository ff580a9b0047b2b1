// The JSON writer: compact text in the order given, the indented sorted form of value trees,
// string escapes and number widths.

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "platform/json/parse.hpp"
#include "platform/json/writer.hpp"

namespace zyr::json {
namespace {

// The streaming writer keeps the call order rather than sorting keys. The expected text shows the
// f32 29.7f as 29.7, 0.0 keeping its ".0" and the NaN written as null. An empty object and an
// empty array print as {} and [].
TEST(Writer, CompactKeepsTheGivenOrder) {
  Writer w;
  w.begin_object();
  w.key("type");
  w.string("rtl_tcp");
  w.key("port");
  w.u64(1234);
  w.key("offset");
  w.i64(-5);
  w.key("db");
  w.f32(29.7f);
  w.key("ppm");
  w.f64(0.0);
  w.key("gain");
  w.f64(std::numeric_limits<double>::quiet_NaN());
  w.key("list");
  w.begin_array();
  w.boolean(true);
  w.null();
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.end_array();
  w.end_object();
  EXPECT_EQ(w.text(),
            R"({"type":"rtl_tcp","port":1234,"offset":-5,"db":29.7,"ppm":0.0,"gain":null,)"
            R"("list":[true,null,{},[]]})");
}

TEST(Writer, StringEscapes) {
  std::string out;
  append_string(out, "q\"b\\s\b\t\n\f\r\x01\x1b\x1f\x7f/é日本");
  EXPECT_EQ(out, "\"q\\\"b\\\\s\\b\\t\\n\\f\\r\\u0001\\u001b\\u001f\x7f/é日本\"");
  out.clear();
  append_string(out, std::string_view("a\0b", 3));
  EXPECT_EQ(out, "\"a\\u0000b\"");
}

// Replacement is per byte. The lone FF gives one U+FFFD. E3 81 followed by 'c' gives two, since E3
// fails on its third byte and 81 cannot start a sequence. The surrogate form ED A0 80 gives three,
// since ED only allows a second byte up to 9F.
TEST(Writer, IllFormedUtf8BecomesReplacementCharacters) {
  std::string out;
  append_string(out, "a\xFF" "b\xE3\x81" "c\xED\xA0\x80");
  EXPECT_EQ(out, "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD" "c\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");
  // Whatever bytes came in, the output must parse.
  EXPECT_TRUE(parse(out).has_value());
}

// string_size must predict the growth exactly, escapes and replacements included. Each output
// starts with the six bytes of "prefix", which are subtracted.
TEST(Writer, StringSizeIsWhatAppendStringAdds) {
  const std::string_view texts[] = {
      "",
      "plain",
      "q\"b\\s\b\t\n\f\r\x01\x1b\x1f\x7f/",
      std::string_view("a\0b", 3),
      "é日本\xF0\x9F\x98\x80",
      "a\xFF" "b\xE3\x81" "c\xED\xA0\x80\xC0\xAF",
      "{\"ts\":\"2024-05-01T10:00:00+09:00\",\"unit\":\"本部 \\\"A\\\" 隊\"}\r",
  };
  for (std::string_view t : texts) {
    std::string out = "prefix";
    append_string(out, t);
    EXPECT_EQ(string_size(t), out.size() - 6) << out;
  }
}

// Keys come out in ascending order whatever the insertion order, so radios, added first, prints
// last. -72.3f is stored as a double and prints all its digits. The compact form keeps the same
// order without white space.
TEST(Writer, PrettyTreeIsSortedAndIndented) {
  Value v = Value::object();
  v["radios"] = Value::array();
  v["display"] = {{"waterfall_db", {-90.0, static_cast<double>(-72.3f)}}, {"show_frames", true}};
  v["output"] = {{"tcp", {{"port", 35263u}}}, {"dir", "/home/u/zyr-captures"}, {"args", Value::object()}};
  v["ppm_sign"] = "librtlsdr";
  EXPECT_EQ(write_pretty(v),
            "{\n"
            "  \"display\": {\n"
            "    \"show_frames\": true,\n"
            "    \"waterfall_db\": [\n"
            "      -90.0,\n"
            "      -72.30000305175781\n"
            "    ]\n"
            "  },\n"
            "  \"output\": {\n"
            "    \"args\": {},\n"
            "    \"dir\": \"/home/u/zyr-captures\",\n"
            "    \"tcp\": {\n"
            "      \"port\": 35263\n"
            "    }\n"
            "  },\n"
            "  \"ppm_sign\": \"librtlsdr\",\n"
            "  \"radios\": []\n"
            "}");
  EXPECT_EQ(write_compact(v),
            R"({"display":{"show_frames":true,"waterfall_db":[-90.0,-72.30000305175781]},)"
            R"("output":{"args":{},"dir":"/home/u/zyr-captures","tcp":{"port":35263}},)"
            R"("ppm_sign":"librtlsdr","radios":[]})");
}

// Pretty streaming keeps the call order (b before a) and indents two spaces per level. Top-level
// scalars get no newline, and 1e16 takes the signed exponent form 1e+16 by default.
TEST(Writer, PrettyStreamingAndScalars) {
  Writer w(Style::pretty);
  w.begin_object();
  w.key("b");
  w.f32(-20.0f);
  w.key("a");
  w.begin_array();
  w.i64(1);
  w.end_array();
  w.end_object();
  EXPECT_EQ(w.text(), "{\n  \"b\": -20.0,\n  \"a\": [\n    1\n  ]\n}");
  EXPECT_EQ(write_pretty(Value("日本")), "\"日本\"");
  EXPECT_EQ(write_pretty(Value::array()), "[]");
  EXPECT_EQ(write_compact(Value(-3)), "-3");
  EXPECT_EQ(write_compact(Value(1e16)), "1e+16");
}

// The compact output equals the input because its keys are already sorted. The largest uint64
// stays unsigned, -0.0 keeps its sign and 1e-7 keeps its exponent form.
TEST(Writer, TreesReadBackEqual) {
  const char* text =
      R"({"a":[1,-2,3.5,"x\u0001",null,true,{"k":{}}],"b":18446744073709551615,"c":-0.0,"d":1e-7})";
  auto v = parse(text);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(parse(write_compact(*v)).value(), *v);
  EXPECT_EQ(parse(write_pretty(*v)).value(), *v);
  EXPECT_EQ(write_compact(*v),
            R"({"a":[1,-2,3.5,"x\u0001",null,true,{"k":{}}],"b":18446744073709551615,"c":-0.0,"d":1e-7})");
}

}  // namespace
}  // namespace zyr::json
