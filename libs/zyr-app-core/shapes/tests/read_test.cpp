/*
 * Tests the argument reading in read.hpp through two sample records, Inner and Args, whose readers
 * bind fields as required, optional or defaulted. Each input is parsed and passed through
 * read_arguments, and the tests compare either the resulting 400 refusal text or the record that
 * was read. The table pins the exact mismatch wording for wrong types, out-of-range integers,
 * floats given for integers, escaped strings, nested records in object and array form, and both
 * forms of a plain enumeration. The other tests check defaults, unknown and duplicate keys, and
 * the overload that takes a reader function.
 */
#include "zyr-app-core/shapes/read.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/json/parse.hpp"

namespace zyr::app_core::shapes {
namespace {

// Unparsable text fails the test and yields a default Value, so the reader then refuses that value
// instead of the test crashing.
Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : Value();
}

// A nested record with a required, an optional and a defaulted field.
struct Inner {
  std::string name;
  std::optional<std::string> note;
  // Used when level is absent, so the array form ["n",null] leaves it at 7.
  std::uint8_t level = 7;

  static Read<Inner> deserialize(const Value& v) {
    Inner out;
    // The field order is also the positional order of the array form, so ["n",null,1] would set
    // level to 1.
    const Field fields[] = {
        json::field("name", Presence::required, out.name, json::read_string),
        json::field("note", Presence::optional, out.note, json::read_optional_string),
        json::field("level", Presence::defaulted, out.level, json::read_u8),
    };
    // The record name passed here appears in refusals such as "expected struct Inner" and "struct
    // Inner with 3 elements".
    if (auto s = json::read_record(v, "Inner", fields); !s) return std::unexpected(s.error());
    return out;
  }
};

enum class Colour { Red, Green, Blue };
// The tag order gives Red 0, Green 1 and Blue 2, matching the enum's values as read_plain_enum
// requires.
constexpr std::array<std::string_view, 3> kColours{"red", "green", "blue"};

// An argument record: camelCase keys, a nested record, a list, an enumeration.
struct Args {
  std::string radio_id;
  std::uint64_t max_bytes = 0;
  bool on = false;
  std::optional<Inner> inner;
  std::vector<std::uint16_t> ports;
  Colour colour = Colour::Red;

  static Read<Args> deserialize(const Value& v) {
    Args out;
    const Field fields[] = {
        json::field("radioId", Presence::required, out.radio_id, json::read_string),
        json::field("maxBytes", Presence::required, out.max_bytes, json::read_u64),
        json::field("on", Presence::defaulted, out.on, json::read_bool),
        json::field("inner", Presence::optional, out.inner,
                    [](const Value& x) { return json::read_optional(x, read_record_of<Inner>); }),
        json::field("ports", Presence::defaulted, out.ports,
                    [](const Value& x) { return json::read_list(x, json::read_u16); }),
        json::field("colour", Presence::defaulted, out.colour,
                    [](const Value& x) { return read_plain_enum<Colour>(x, kColours); }),
    };
    if (auto s = json::read_record(v, "Args", fields); !s) return std::unexpected(s.error());
    return out;
  }
};

// The parsed value is moved into read_arguments, which consumes it.
std::expected<Args, ApiError> read(std::string_view text) { return read_arguments<Args>(parse(text)); }

TEST(ArgumentRefusal, IsStatus400WithTheFixedText) {
  // The fixed prefix is put before the mismatch text, and the status is kArgumentStatus, 400.
  EXPECT_EQ(argument_error("missing field `x`"), (ApiError{400, "引数が合いません: missing field `x`"}));
}

struct RefusalCase {
  const char* input;
  const char* text;  // after "引数が合いません: "
};

class ArgumentRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ArgumentRefusals, NameTheFirstMismatch) {
  auto r = read(GetParam().input);
  ASSERT_FALSE(r.has_value()) << GetParam().input;
  EXPECT_EQ(r.error().status, 400);
  // Each case checks only the first mismatch, so one input tests exactly one refusal.
  EXPECT_EQ(r.error().message, std::string("引数が合いません: ") + GetParam().text);
}

// Floats given for integer fields are refused as floating point even when whole, like 2.0, and an
// integer past 64 bits parses as a float, so 18446744073709551616 is reported as
// 1.8446744073709552e+19.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentRefusals,
    ::testing::Values(
        RefusalCase{R"({})", "missing field `radioId`"},
        RefusalCase{R"({"radioId":"a"})", "missing field `maxBytes`"},
        RefusalCase{R"({"radio_id":"a","maxBytes":1})", "missing field `radioId`"},
        RefusalCase{R"({"radioId":3,"maxBytes":1})", "invalid type: integer `3`, expected a string"},
        RefusalCase{R"({"radioId":null,"maxBytes":1})", "invalid type: null, expected a string"},
        // The key that sorts first is reported, and a wrong value before a missing key.
        RefusalCase{R"({"radioId":1,"maxBytes":"x"})", "invalid type: string \"x\", expected u64"},
        RefusalCase{R"({"on":1})", "invalid type: integer `1`, expected a boolean"},
        RefusalCase{R"({"radioId":"a","maxBytes":-1})", "invalid value: integer `-1`, expected u64"},
        RefusalCase{R"({"radioId":"a","maxBytes":1.5})", "invalid type: floating point `1.5`, expected u64"},
        RefusalCase{R"({"radioId":"a","maxBytes":2.0})", "invalid type: floating point `2.0`, expected u64"},
        RefusalCase{R"({"radioId":"a","maxBytes":18446744073709551616})",
                    "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        RefusalCase{R"({"radioId":"a","maxBytes":1e21})", "invalid type: floating point `1e+21`, expected u64"},
        RefusalCase{R"({"radioId":"a","maxBytes":0.00000015})",
                    "invalid type: floating point `1.5e-7`, expected u64"},
        RefusalCase{R"({"radioId":"a","maxBytes":1,"on":"true"})",
                    "invalid type: string \"true\", expected a boolean"},
        RefusalCase{R"({"radioId":"a\"b\\c\n","maxBytes":1,"on":0})", "invalid type: integer `0`, expected a boolean"},
        RefusalCase{R"({"radioId":"a","maxBytes":1,"on":"a\"\\\n\u001b"})",
                    "invalid type: string \"a\\\"\\\\\\n\\u{1b}\", expected a boolean"},
        // Nested values: the failing key or value alone, never the path to it.
        RefusalCase{R"({"radioId":"a","maxBytes":1,"inner":{}})", "missing field `name`"},
        RefusalCase{R"({"radioId":"a","maxBytes":1,"inner":5})", "invalid type: integer `5`, expected struct Inner"},
        RefusalCase{R"({"radioId":"a","maxBytes":1,"inner":[]})",
                    "invalid length 0, expected struct Inner with 3 elements"},
        RefusalCase{R"({"radioId":"a","maxBytes":1,"inner":["n"]})",
                    "invalid length 1, expected struct Inner with 3 elements"},
        RefusalCase{R"({"radioId":"a","maxBytes":1,"inner":["n",null,1,2]})",
                    "invalid length 4, expected fewer elements in array"},
        RefusalCase{R"({"radioId":"a","maxBytes":1,"inner":{"name":"n","level":256}})",
                    "invalid value: integer `256`, expected u8"},
        RefusalCase{R"({"radioId":"a","maxBytes":1,"ports":{}})", "invalid type: map, expected a sequence"},
        RefusalCase{R"({"radioId":"a","maxBytes":1,"ports":[1,65536]})",
                    "invalid value: integer `65536`, expected u16"},
        // Plain enumerations.
        RefusalCase{R"({"radioId":"a","maxBytes":1,"colour":"Red"})",
                    "unknown variant `Red`, expected one of `red`, `green`, `blue`"},
        RefusalCase{R"({"radioId":"a","maxBytes":1,"colour":{"red":1}})",
                    "invalid type: integer `1`, expected unit"},
        RefusalCase{R"({"radioId":"a","maxBytes":1,"colour":{}})",
                    "invalid value: map, expected map with a single key"},
        RefusalCase{R"({"radioId":"a","maxBytes":1,"colour":{"red":null,"blue":null}})",
                    "invalid value: map, expected map with a single key"},
        RefusalCase{R"({"radioId":"a","maxBytes":1,"colour":2})",
                    "invalid type: integer `2`, expected string or map"},
        RefusalCase{R"({"radioId":"a","maxBytes":1,"colour":[]})",
                    "invalid type: sequence, expected string or map"}));

TEST(ArgumentRecords, ReadWithDefaultsAndIgnoreUnknownKeys) {
  // Unknown keys are skipped, including the differently cased RadioId and one holding nested
  // values; an empty id and the largest u64 are accepted, and the defaults fill in the rest.
  auto r = read(R"({"zzz":[1,{"x":null}],"radioId":"","maxBytes":18446744073709551615,"RadioId":5})");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->radio_id, "");
  EXPECT_EQ(r->max_bytes, 18446744073709551615ull);
  EXPECT_FALSE(r->on);
  EXPECT_FALSE(r->inner.has_value());
  EXPECT_TRUE(r->ports.empty());
  EXPECT_EQ(r->colour, Colour::Red);
}

TEST(ArgumentRecords, ReaderFunctionFormRefusesWith400) {
  // The overload that takes a function deduces Inner from the reader's Read<Inner> result.
  auto ok = read_arguments(parse(R"({"name":"x"})"), Inner::deserialize);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->name, "x");
  // Leaving out the required name is refused even though the optional note is present.
  auto bad = read_arguments(parse(R"({"note":null})"), Inner::deserialize);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), (ApiError{400, "引数が合いません: missing field `name`"}));
}

TEST(ArgumentRecords, LaterDuplicateKeyWins) {
  auto r = read(R"({"radioId":"first","maxBytes":1,"radioId":"second"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->radio_id, "second");
}

TEST(ArgumentRecords, NestedPositionalFormAndEnumForms) {
  // The nested record in array form may stop before its defaulted field, repeated list elements
  // are kept in order, and the enum is read from its one-member object form.
  auto r = read(R"({"radioId":"a","maxBytes":1,"inner":["n",null],"ports":[3,3,1],"colour":{"blue":null}})");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_TRUE(r->inner.has_value());
  EXPECT_EQ(r->inner->name, "n");
  EXPECT_FALSE(r->inner->note.has_value());
  EXPECT_EQ(r->inner->level, 7);  // defaulted field left off the end
  EXPECT_EQ(r->ports, (std::vector<std::uint16_t>{3, 3, 1}));
  EXPECT_EQ(r->colour, Colour::Blue);

  // A level of 255 is the largest that fits in u8; the table above shows 256 being refused.
  auto g = read(R"({"radioId":"a","maxBytes":1,"inner":{"name":"m","note":"x","level":255},"colour":"green"})");
  ASSERT_TRUE(g.has_value()) << g.error().message;
  EXPECT_EQ(g->inner->note, std::optional<std::string>("x"));
  EXPECT_EQ(g->inner->level, 255);
  EXPECT_EQ(g->colour, Colour::Green);
}

}  // namespace
}  // namespace zyr::app_core::shapes
