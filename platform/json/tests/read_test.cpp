// The record reading kit: found phrases, field readers, record forms, tags and enumerations.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/json/parse.hpp"
#include "platform/json/read.hpp"

namespace zyr::json {
namespace {

// Parses text for the tests. Unparseable text records a non-fatal failure and returns a null
// Value, so the remaining checks still run.
Value J(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : Value();
}

TEST(Describe, FoundPhrases) {
  const std::pair<const char*, const char*> cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"5", "integer `5`"},
      {"-3", "integer `-3`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"18446744073709551616", "floating point `1.8446744073709552e+19`"},
      {"1.0", "floating point `1.0`"},
      {"1e6", "floating point `1000000.0`"},
      {"400000000.0", "floating point `400000000.0`"},
      {"1.5", "floating point `1.5`"},
      {"0.001", "floating point `0.001`"},
      {"1e21", "floating point `1e+21`"},
      {"0.00000015", "floating point `1.5e-7`"},
      {"-0", "floating point `-0.0`"},
      {"[1]", "sequence"},
      {"{}", "map"},
      {R"("auto")", R"(string "auto")"},
      {R"("")", R"(string "")"},
      {R"("a\"b\\c")", R"(string "a\"b\\c")"},
      {R"("\n\t\r\u0000\u001b\u007f\u0085")", R"(string "\n\t\r\0\u{1b}\u{7f}\u{85}")"},
      {R"("日本 é")", R"(string "日本 é")"},
  };
  for (const auto& [text, phrase] : cases) EXPECT_EQ(describe(J(text)), phrase) << text;
}

TEST(Texts, Frames) {
  // record_phrase, variant_phrase and elements_in_sequence say "element" for a count of 1 and
  // "elements" otherwise, zero included. unknown_variant lists one name alone, joins two with
  // "or", and prefixes three or more with "one of".
  EXPECT_EQ(missing_field("id"), "missing field `id`");
  EXPECT_EQ(invalid_type(J("3"), "a string"), "invalid type: integer `3`, expected a string");
  EXPECT_EQ(invalid_type_phrase("sequence", "struct variant GainConfig::Airspy"),
            "invalid type: sequence, expected struct variant GainConfig::Airspy");
  EXPECT_EQ(invalid_value(J("-1"), "u64"), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(invalid_length(4, kFewerElements), "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(record_phrase("RadioConfig", 9), "struct RadioConfig with 9 elements");
  EXPECT_EQ(record_phrase("One", 1), "struct One with 1 element");
  EXPECT_EQ(variant_phrase("RtlGain::ManualDb", 1), "struct variant RtlGain::ManualDb with 1 element");
  EXPECT_EQ(elements_in_sequence(0), "0 elements in sequence");
  EXPECT_EQ(elements_in_sequence(1), "1 element in sequence");
  constexpr std::array<std::string_view, 1> one{"a"};
  constexpr std::array<std::string_view, 2> two{"auto", "manual_db"};
  constexpr std::array<std::string_view, 3> three{"slow", "normal", "fast"};
  EXPECT_EQ(unknown_variant("x", one), "unknown variant `x`, expected `a`");
  EXPECT_EQ(unknown_variant("Auto", two), "unknown variant `Auto`, expected `auto` or `manual_db`");
  EXPECT_EQ(unknown_variant("Fast", three),
            "unknown variant `Fast`, expected one of `slow`, `normal`, `fast`");
  // The RPC refusal puts a fixed prefix before the reason. The command refusal names both the
  // argument and the command.
  EXPECT_EQ(rpc_argument_refusal("missing field `radioId`"), "引数が合いません: missing field `radioId`");
  EXPECT_EQ(command_argument_refusal("config", "apply_config", "missing field `id`"),
            "invalid args `config` for command `apply_config`: missing field `id`");
}

// Each reader's outcome as one text: "ok <value>" or the refusal.
template <class F>
std::string outcome(F reader, std::string_view text) {
  // A refusal comes back as its text unchanged. A success is printed by its type: strings as is,
  // bools as words, floats through std::to_string, and integers through long long.
  auto r = reader(J(text));
  if (!r) return r.error();
  using T = std::decay_t<decltype(*r)>;
  if constexpr (std::is_same_v<T, std::string>) return "ok " + *r;
  else if constexpr (std::is_same_v<T, bool>) return *r ? "ok true" : "ok false";
  else if constexpr (std::is_floating_point_v<T>) return "ok " + std::to_string(*r);
  else if constexpr (std::is_integral_v<T>) return "ok " + std::to_string(static_cast<long long>(*r));
  else return "ok";
}

TEST(FieldReaders, Integers) {
  struct Case {
    const char* text;
    std::string u8, u16, u32, u64, i16;
  };
  // "invalid type" means the JSON kind is wrong for the field. "invalid value" means the kind fits
  // but the number is out of the target's range.
  const std::string t = "invalid type: ";
  const std::string v = "invalid value: ";
  // Each row gives the outcome for u8, u16, u32, u64 and i16 in turn. "3.0" is a type refusal
  // despite its integral value, and the string "7" is never converted.
  const Case cases[] = {
      {"0", "ok 0", "ok 0", "ok 0", "ok 0", "ok 0"},
      {"255", "ok 255", "ok 255", "ok 255", "ok 255", "ok 255"},
      {"256", v + "integer `256`, expected u8", "ok 256", "ok 256", "ok 256", "ok 256"},
      {"-1", v + "integer `-1`, expected u8", v + "integer `-1`, expected u16",
       v + "integer `-1`, expected u32", v + "integer `-1`, expected u64", "ok -1"},
      {"65536", v + "integer `65536`, expected u8", v + "integer `65536`, expected u16", "ok 65536",
       "ok 65536", v + "integer `65536`, expected i16"},
      {"4294967296", v + "integer `4294967296`, expected u8", v + "integer `4294967296`, expected u16",
       v + "integer `4294967296`, expected u32", "ok 4294967296",
       v + "integer `4294967296`, expected i16"},
      {"-32769", v + "integer `-32769`, expected u8", v + "integer `-32769`, expected u16",
       v + "integer `-32769`, expected u32", v + "integer `-32769`, expected u64",
       v + "integer `-32769`, expected i16"},
      {"3.0", t + "floating point `3.0`, expected u8", t + "floating point `3.0`, expected u16",
       t + "floating point `3.0`, expected u32", t + "floating point `3.0`, expected u64",
       t + "floating point `3.0`, expected i16"},
      {"\"7\"", t + "string \"7\", expected u8", t + "string \"7\", expected u16",
       t + "string \"7\", expected u32", t + "string \"7\", expected u64",
       t + "string \"7\", expected i16"},
      {"null", t + "null, expected u8", t + "null, expected u16", t + "null, expected u32",
       t + "null, expected u64", t + "null, expected i16"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(read_u8, c.text), c.u8) << c.text;
    EXPECT_EQ(outcome(read_u16, c.text), c.u16) << c.text;
    EXPECT_EQ(outcome(read_u32, c.text), c.u32) << c.text;
    EXPECT_EQ(outcome(read_u64, c.text), c.u64) << c.text;
    EXPECT_EQ(outcome(read_i16, c.text), c.i16) << c.text;
  }
  // This value is checked directly rather than through outcome, whose cast to long long cannot
  // show it.
  EXPECT_EQ(*read_u64(J("18446744073709551615")), 18446744073709551615u);
  // 2^64 parses as a float node, so u64 refuses it by type, not by range.
  EXPECT_EQ(outcome(read_u64, "18446744073709551616"),
            "invalid type: floating point `1.8446744073709552e+19`, expected u64");
  EXPECT_EQ(outcome(read_u64, "1.5"), "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(outcome(read_u64, "2.0"), "invalid type: floating point `2.0`, expected u64");
  EXPECT_EQ(*read_i16(J("-32768")), -32768);
}

TEST(FieldReaders, TextsFlagsAndMaps) {
  // read_string keeps surrounding spaces. read_path refuses with its own phrase, "path string".
  EXPECT_EQ(outcome(read_string, R"("")"), "ok ");
  EXPECT_EQ(outcome(read_string, R"(" x ")"), "ok  x ");
  EXPECT_EQ(outcome(read_string, "3"), "invalid type: integer `3`, expected a string");
  EXPECT_EQ(outcome(read_string, "null"), "invalid type: null, expected a string");
  EXPECT_EQ(outcome(read_path, "5"), "invalid type: integer `5`, expected path string");
  EXPECT_EQ(outcome(read_bool, R"("true")"), R"(invalid type: string "true", expected a boolean)");
  EXPECT_EQ(outcome(read_bool, "1"), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(outcome(read_bool, "false"), "ok false");

  // null gives an empty optional. Any other non-string is refused exactly as read_string would
  // refuse it.
  EXPECT_FALSE(read_optional_string(J("null")).value().has_value());
  EXPECT_EQ(read_optional_string(J(R"("p")")).value(), "p");
  EXPECT_EQ(read_optional_string(J("7")).error(), "invalid type: integer `7`, expected a string");

  // The map comes back ordered by key, so "a" is first even though "b" is written first. A bad
  // member is refused with the member value's own phrase.
  auto map = read_string_map(J(R"({"b": "2", "a": "1"})"));
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(map->begin()->first, "a");
  EXPECT_EQ(read_string_map(J(R"({"a": true})")).error(), "invalid type: boolean `true`, expected a string");
  EXPECT_EQ(read_string_map(J("null")).error(), "invalid type: null, expected a map");
  EXPECT_EQ(read_string_map(J("[]")).error(), "invalid type: sequence, expected a map");
  // read_f64_map, like read_f64, accepts integers as f64.
  EXPECT_EQ(read_f64_map(J(R"({"LNA": 20, "VGA": 9.5})")).value().at("LNA"), 20.0);
  EXPECT_EQ(read_f64_map(J(R"({"LNA": "20"})")).error(), R"(invalid type: string "20", expected f64)");

  // Duplicates are kept. Only the element kind is checked.
  EXPECT_EQ(read_string_list(J(R"(["a", "a"])")).value().size(), 2u);
  EXPECT_EQ(read_string_list(J(R"(["a", 1])")).error(), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(read_string_list(J(R"("a")")).error(), R"(invalid type: string "a", expected a sequence)");
  EXPECT_EQ(read_string_list(J("{}")).error(), "invalid type: map, expected a sequence");
}

TEST(FieldReaders, Floats) {
  EXPECT_EQ(*read_f64(J("5")), 5.0);
  EXPECT_EQ(*read_f64(J("-5")), -5.0);
  EXPECT_EQ(outcome(read_f64, "null"), "invalid type: null, expected f64");
  EXPECT_EQ(*read_f32(J("40.2")), 40.2f);
  // 16777217 (2^24 + 1) has no float form and rounds to 16777216.
  EXPECT_EQ(*read_f32(J("16777217")), 16777216.0f);
  EXPECT_EQ(outcome(read_f32, R"("40")"), R"(invalid type: string "40", expected f32)");
  // The plain reader rounds a value beyond the 32-bit range as IEEE arithmetic does: to the
  // largest float until half a unit past it, to infinity from there...
  EXPECT_EQ(*read_f32(J("1e39")), std::numeric_limits<float>::infinity());
  EXPECT_EQ(*read_f32(J("-1e300")), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(*read_f32(J("3.4028235677973366e38")), std::numeric_limits<float>::infinity());
  EXPECT_EQ(*read_f32(J("3.4028235677973362e38")), std::numeric_limits<float>::max());
  EXPECT_EQ(*read_f32(J("-3.40282350e38")), -std::numeric_limits<float>::max());
  // ...the finite one refuses it, since it could never be written back as a number.
  EXPECT_EQ(outcome(read_f32_finite, "1e39"), "invalid value: floating point `1e+39`, expected f32");
  EXPECT_EQ(outcome(read_f32_finite, "-1e39"), "invalid value: floating point `-1e+39`, expected f32");
  EXPECT_EQ(*read_f32_finite(J("3.4028235e38")), std::numeric_limits<float>::max());
  EXPECT_EQ(*read_f32_finite(J("-3.4028235e38")), -std::numeric_limits<float>::max());
  // Underflow to zero is accepted. Only results that would be infinite are refused.
  EXPECT_EQ(*read_f32_finite(J("1e-50")), 0.0f);
  EXPECT_EQ(outcome(read_f32_finite, "true"), "invalid type: boolean `true`, expected f32");
}

// A record with one field of each presence: a (required), b (defaulted), c (optional), d
// (required), in that declared order.
struct Sample {
  std::string a;
  // The value kept when "b" is absent. Sample{}.b is 7, which the defaulted case below checks.
  std::uint16_t b = 7;
  std::optional<std::string> c;
  bool d = false;
};

// Each Field binds a reference to a member of s. read_record writes through those references, so s
// must exist before fields and is returned only after a successful read. The array's order is the
// order used by the positional form.
Read<Sample> read_sample(const Value& v) {
  Sample s;
  const Field fields[] = {
      field("a", Presence::required, s.a, read_string),
      field("b", Presence::defaulted, s.b, read_u16),
      field("c", Presence::optional, s.c, read_optional_string),
      field("d", Presence::required, s.d, read_bool),
  };
  // The record's error text is passed on unchanged.
  if (auto st = read_record(v, "Sample", fields); !st) return std::unexpected(st.error());
  return s;
}

TEST(Records, ObjectForm) {
  // Unknown keys, even nested ones, are ignored, and key matching is case-sensitive. A bad value
  // is reported ahead of missing required fields: {"b": "no"} lacks a and d, yet the refusal is
  // about b. Any input that is neither an object nor an array is refused as the wrong type for
  // "struct Sample".
  const std::pair<const char*, const char*> cases[] = {
      {R"({"a": "x", "d": true})", "ok"},
      {R"({"a": "x", "d": true, "zz": [1, {"q": null}], "A": 1})", "ok"},
      {R"({})", "missing field `a`"},
      {R"({"d": true})", "missing field `a`"},
      {R"({"a": "x"})", "missing field `d`"},
      {R"({"b": "no"})", R"(invalid type: string "no", expected u16)"},
      {R"({"d": 1, "b": -1})", "invalid value: integer `-1`, expected u16"},
      {R"({"c": 5, "d": 1})", "invalid type: integer `5`, expected a string"},
      {R"({"A": "x", "d": true})", "missing field `a`"},
      {R"("x")", R"(invalid type: string "x", expected struct Sample)"},
      {"null", "invalid type: null, expected struct Sample"},
      {"7", "invalid type: integer `7`, expected struct Sample"},
  };
  for (const auto& [text, want] : cases) {
    auto r = read_sample(J(text));
    EXPECT_EQ(r ? std::string("ok") : r.error(), want) << text;
  }
  // An explicit null for the optional field leaves it empty, and the absent defaulted field keeps
  // 7.
  auto r = read_sample(J(R"({"a": "x", "d": true, "c": null})"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->b, 7);
  EXPECT_FALSE(r->c.has_value());
  // With "a" repeated the parser keeps the last value, "y". Present optional and defaulted fields
  // are read normally.
  r = read_sample(J(R"({"a": "x", "a": "y", "d": false, "c": "z", "b": 9})"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->a, "y");
  EXPECT_EQ(r->b, 9);
  EXPECT_EQ(r->c, "z");
}

TEST(Records, PositionalForm) {
  // Array elements map to fields in declared order, and null fills the optional one. A fifth
  // element of the wrong type is reported as a type error, while a well-typed fifth element gives
  // the "fewer elements in array" length error.
  const std::pair<const char*, const char*> cases[] = {
      {R"(["x", 1, null, true])", "ok"},
      {R"([])", "invalid length 0, expected struct Sample with 4 elements"},
      {R"(["x"])", "invalid length 2, expected struct Sample with 4 elements"},
      {R"(["x", 1])", "invalid length 2, expected struct Sample with 4 elements"},
      {R"(["x", 1, null])", "invalid length 3, expected struct Sample with 4 elements"},
      {R"(["x", 1, null, true, 0])", "invalid length 5, expected fewer elements in array"},
      {R"(["x", 1, null, 3, 0])", "invalid type: integer `3`, expected a boolean"},
      {R"([1])", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& [text, want] : cases) {
    auto r = read_sample(J(text));
    EXPECT_EQ(r ? std::string("ok") : r.error(), want) << text;
  }
}

TEST(Records, ListsStopAtTheFirstBadElement) {
  // The second element's error ends the read, so the third element's missing field is never
  // reported. An empty array gives an empty list.
  auto r = read_list(J(R"([{"a": "x", "d": true}, {"a": 1}, {}])"), read_sample);
  EXPECT_EQ(r.error(), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(read_list(J("[]"), read_sample).value().size(), 0u);
}

constexpr std::array<std::string_view, 2> kModes{"auto", "manual_db"};
constexpr std::array<std::string_view, 3> kSpeeds{"slow", "normal", "fast"};

TEST(FieldReaders, IntegersBuiltInCodeAreCheckedByValue) {
  // Parsed text keeps every non-negative number unsigned; values built in code may hold them
  // signed. Either kind is read by its value.
  const auto i = [](std::int64_t x) { return Value(x); };
  const auto u = [](std::uint64_t x) { return Value(x); };
  const std::string v = "invalid value: ";
  EXPECT_EQ(read_i16(i(40000)).error(), v + "integer `40000`, expected i16");
  EXPECT_EQ(read_i16(u(40000)).error(), v + "integer `40000`, expected i16");
  EXPECT_EQ(read_i16(i(32767)).value(), 32767);
  EXPECT_EQ(read_i16(i(-32768)).value(), -32768);
  EXPECT_EQ(read_i16(i(-32769)).error(), v + "integer `-32769`, expected i16");
  // The refusal prints the full int64 minimum.
  EXPECT_EQ(read_i16(i(std::numeric_limits<std::int64_t>::min())).error(),
            v + "integer `-9223372036854775808`, expected i16");
  EXPECT_EQ(read_u16(i(5)).value(), 5);
  EXPECT_EQ(read_u8(i(255)).value(), 255);
  EXPECT_EQ(read_u8(i(256)).error(), v + "integer `256`, expected u8");
  EXPECT_EQ(read_u64(i(std::numeric_limits<std::int64_t>::max())).value(),
            std::uint64_t(std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(read_u32(i(-1)).error(), v + "integer `-1`, expected u32");
  // A signed index node is accepted when non-negative. A negative one is a type refusal, not a
  // range refusal.
  EXPECT_EQ(read_variant_tag_or_index(i(1), kModes).value(), 1u);
  EXPECT_EQ(read_variant_tag_or_index(i(-1), kModes).error(),
            "invalid type: integer `-1`, expected variant identifier");
}

TEST(Tags, VariantIdentifiers) {
  // by_name accepts only strings, compared exactly with no trimming or case folding. by_index also
  // takes non-negative integers below the variant count. An index at or above the count is a value
  // refusal naming the bound, and floats, null and booleans are type refusals.
  const auto by_name = [](const Value& v) { return read_variant_tag(v, kModes); };
  const auto by_index = [](const Value& v) { return read_variant_tag_or_index(v, kModes); };
  EXPECT_EQ(by_name(J(R"("manual_db")")).value(), 1u);
  EXPECT_EQ(by_name(J("1")).error(), "invalid type: integer `1`, expected variant identifier");
  EXPECT_EQ(by_name(J(R"("Auto")")).error(), "unknown variant `Auto`, expected `auto` or `manual_db`");
  EXPECT_EQ(by_name(J(R"(" auto")")).error(), "unknown variant ` auto`, expected `auto` or `manual_db`");
  EXPECT_EQ(by_index(J("0")).value(), 0u);
  EXPECT_EQ(by_index(J("1")).value(), 1u);
  EXPECT_EQ(by_index(J("2")).error(), "invalid value: integer `2`, expected variant index 0 <= i < 2");
  EXPECT_EQ(by_index(J("-1")).error(), "invalid type: integer `-1`, expected variant identifier");
  EXPECT_EQ(by_index(J("1.0")).error(), "invalid type: floating point `1.0`, expected variant identifier");
  EXPECT_EQ(by_index(J("null")).error(), "invalid type: null, expected variant identifier");
  EXPECT_EQ(by_index(J("true")).error(), "invalid type: boolean `true`, expected variant identifier");
}

TEST(Tags, TheTagIsReadBeforeAnyOtherMember) {
  // A TagReader maps the tag's value to a variant index.
  const TagReader tag = [](const Value& v) { return read_variant_tag(v, kModes); };
  // The split refers into the object, so the object outlives it.
  const Value object = J(R"({"db": "bad", "mode": "manual_db", "x": 1})");
  // The tag is found wherever it sits in the object. rest holds the other members, unread, with
  // "db" first in byte order. That is why "bad" raises no error here.
  auto split = split_tagged_object(object, "mode", tag);
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->variant, 1u);
  ASSERT_EQ(split->rest.size(), 2u);
  EXPECT_EQ(split->rest[0].key, "db");
  // A bad tag is refused even though another member comes first.
  EXPECT_EQ(split_tagged_object(J(R"({"a": 1, "mode": "x"})"), "mode", tag).error(),
            "unknown variant `x`, expected `auto` or `manual_db`");
  EXPECT_EQ(split_tagged_object(J(R"({"db": 1})"), "mode", tag).error(), "missing field `mode`");
  // In the array form, the first element is the tag. An empty array is reported as the tag field
  // missing.
  EXPECT_EQ(split_tagged_array(J("[]"), "mode", tag).error(), "missing field `mode`");
  const Value array = J(R"(["auto", 1, 2])");
  auto arr = split_tagged_array(array, "mode", tag);
  ASSERT_TRUE(arr.has_value());
  EXPECT_EQ(arr->variant, 0u);
  EXPECT_EQ(arr->rest.size(), 2u);
}

TEST(Tags, VariantPositionalLengths) {
  float db = 0;
  const Field fields[] = {field("db", Presence::required, db, read_f32_finite)};
  // With these positions, a too-short array names the variant phrase, and a too-long one uses the
  // "element in sequence" phrase. The Sample record instead uses "fewer elements in array" for a
  // too-long array.
  const Positions positions{variant_phrase("RtlGain::ManualDb", 1), true};
  const auto run = [&](std::string_view text) {
    const Value v = J(text);
    // get_ref throws unless the node is an array, so run is only given array texts.
    const auto& a = v.get_ref<const Value::array_t&>();
    auto s = read_elements(a, fields, positions);
    return s ? std::string("ok") : s.error();
  };
  EXPECT_EQ(run("[29.7]"), "ok");
  EXPECT_EQ(db, 29.7f);
  EXPECT_EQ(run("[]"), "invalid length 0, expected struct variant RtlGain::ManualDb with 1 element");
  EXPECT_EQ(run("[1, 2]"), "invalid length 2, expected 1 element in sequence");
}

// A plain string names a variant. A map with exactly one key names it by that key, and the key's
// value must be null (a unit variant). Empty maps and maps with several keys are value refusals,
// and every other kind is refused as "string or map". Names match case-sensitively.
TEST(Enumerations, PlainTags) {
  const std::pair<const char*, const char*> cases[] = {
      {R"("normal")", "ok 1"},
      {R"({"fast": null})", "ok 2"},
      {R"({"fast": 1})", "invalid type: integer `1`, expected unit"},
      {R"({"Fast": 1})", "unknown variant `Fast`, expected one of `slow`, `normal`, `fast`"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"slow": null, "fast": null})", "invalid value: map, expected map with a single key"},
      {"3", "invalid type: integer `3`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {R"(["slow"])", "invalid type: sequence, expected string or map"},
      {R"("Normal")", "unknown variant `Normal`, expected one of `slow`, `normal`, `fast`"},
  };
  for (const auto& [text, want] : cases) {
    auto r = read_enum(J(text), kSpeeds);
    EXPECT_EQ(r ? "ok " + std::to_string(*r) : r.error(), want) << text;
  }
}

}  // namespace
}  // namespace zyr::json
