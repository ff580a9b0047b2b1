// The JSON reader: what it accepts, the rules it adds to the grammar, and where errors point.

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/json/parse.hpp"

namespace zyr::json {
namespace {

// Folds a parse result into one string: "parsed" on success, otherwise the error message, which
// ends in "at line L column C".
std::string error_of(std::string_view text, const ParseOptions& options = {}) {
  auto r = parse(text, options);
  if (r) return "parsed";
  return r.error().message();
}

TEST(Parse, ByteOrderMarkIsRefused) {
  // A UTF-8 byte order mark at the very start is not skipped. It is refused at column 1, its first
  // byte.
  EXPECT_EQ(error_of("\xEF\xBB\xBF{}"), "expected value at line 1 column 1");
  EXPECT_EQ(error_of("\xEF\xBB\xBF"), "expected value at line 1 column 1");
  // Not at the start it is an ordinary (invalid) byte outside a string.
  EXPECT_NE(error_of(" \xEF\xBB\xBF{}"), "parsed");
}

TEST(Parse, WhiteSpaceAroundTheValueOnly) {
  auto v = parse(" \t\r\n{\"a\" : [ 1 , 2 ] }\n ");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["a"].size(), 2u);
  // The refused inputs are: empty or blank input, text after the value, a second value, a form
  // feed (not JSON white space), and comments in either style.
  for (const char* bad : {"", " ", "{} x", "{}{}", "null,", "\x0c{}", "{} // c", "/* c */ {}"}) {
    EXPECT_NE(error_of(bad), "parsed") << bad;
  }
  EXPECT_TRUE(parse("null").value().is_null());
}

TEST(Parse, NestingIsBounded) {
  // Builds depth openers, each followed by inner. An array's innermost level stays empty; any
  // other kind gets the value "1".
  const auto nested = [](std::size_t depth, char open, std::string_view inner, char close) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += open, s += inner;
    s += open == '[' ? "" : "1";
    for (std::size_t i = 0; i < depth; ++i) s += close;
    return s;
  };
  EXPECT_TRUE(parse(nested(128, '[', "", ']')).has_value());
  // Depth 128 is accepted. The 129th '[' is refused, and the column points at that bracket.
  EXPECT_EQ(error_of(nested(129, '[', "", ']')), "recursion limit exceeded at line 1 column 129");
  std::string objects;
  for (int i = 0; i < 129; ++i) objects += "{\"a\":";
  objects += "1";
  for (int i = 0; i < 129; ++i) objects += "}";
  EXPECT_EQ(error_of(objects).rfind("recursion limit exceeded at line 1", 0), 0u);
  // A deep text far beyond the limit fails the same way, without exhausting the stack.
  EXPECT_EQ(error_of(std::string(1'000'000, '[')).rfind("recursion limit exceeded", 0), 0u);
  ParseOptions shallow;
  // max_depth counts nesting levels, so "[[1]]" fits a limit of 2 and "[[[1]]]" does not.
  shallow.max_depth = 2;
  EXPECT_TRUE(parse("[[1]]", shallow).has_value());
  EXPECT_NE(error_of("[[[1]]]", shallow), "parsed");
}

TEST(Parse, RepeatedKeys) {
  // With default options the last occurrence of a key wins, at any depth. The nested object keeps
  // only one entry for "c".
  auto v = parse(R"({"a": 1, "b": {"c": true, "c": false}, "a": 2})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["a"], 2);
  EXPECT_EQ((*v)["b"]["c"], false);
  EXPECT_EQ((*v)["b"].size(), 1u);

  ParseOptions strict;
  strict.duplicate_keys = DuplicateKeys::refuse;
  EXPECT_TRUE(parse(R"({"a": 1, "b": {"a": 2}})", strict).has_value());
  EXPECT_EQ(error_of("{\n  \"size\": 1,\n  \"size\": 2\n}", strict),
            "duplicate field `size` at line 3 column 8");
}

TEST(Parse, ObjectsKeepTheirKeysInByteOrder) {
  // Iteration follows byte order. "Z" (0x5A) sorts before "a", and "é" starts with a byte above
  // every ASCII one, so it comes last.
  auto v = parse(R"({"b": 1, "é": 2, "a": 3, "Z": 4, "aa": 5})");
  ASSERT_TRUE(v.has_value());
  std::string order;
  for (const auto& [k, _] : v->items()) order += k + ",";
  EXPECT_EQ(order, "Z,a,aa,b,é,");
}

enum class Kind { unsigned_integer, signed_integer, floating };

struct NumberCase {
  const char* text;
  Kind kind;
  double value;
};

TEST(Parse, NumberKinds) {
  // Non-negative integers that fit 64 bits are unsigned, and negative ones that fit int64 are
  // signed. Anything beyond either becomes a float. "-0" is a float so its sign survives. 1e-400
  // underflows to zero and is accepted, while overflow is refused.
  const NumberCase cases[] = {
      {"0", Kind::unsigned_integer, 0},
      {"18446744073709551615", Kind::unsigned_integer, 18446744073709551615.0},
      {"18446744073709551616", Kind::floating, 18446744073709551616.0},
      {"-1", Kind::signed_integer, -1},
      {"-9223372036854775808", Kind::signed_integer, -9223372036854775808.0},
      {"-9223372036854775809", Kind::floating, -9223372036854775809.0},
      {"-0", Kind::floating, -0.0},
      {"1.0", Kind::floating, 1.0},
      {"1e6", Kind::floating, 1e6},
      {"-0.0", Kind::floating, -0.0},
      {"1e-400", Kind::floating, 0.0},
      {"1e39", Kind::floating, 1e39},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    switch (c.kind) {
      case Kind::unsigned_integer:
        EXPECT_TRUE(v->is_number_unsigned()) << c.text;
        break;
      case Kind::signed_integer:
        EXPECT_TRUE(v->is_number_integer() && !v->is_number_unsigned()) << c.text;
        break;
      case Kind::floating:
        EXPECT_TRUE(v->is_number_float()) << c.text;
        break;
    }
    EXPECT_EQ(v->get<double>(), c.value) << c.text;
  }
  EXPECT_TRUE(std::signbit(parse("-0").value().get<double>()));
}

TEST(Parse, NumbersTooLargeForADoubleAreRefused) {
  // The column points at the last character of the offending number: column 5 of "1e400", and
  // column 9 of " -1.5e309".
  EXPECT_EQ(error_of("1e400"), "number out of range at line 1 column 5");
  EXPECT_EQ(error_of("[1,\n -1.5e309]"), "number out of range at line 2 column 9");
}

TEST(Parse, StringsMustBeWellFormed) {
  EXPECT_EQ(parse(R"("\u00e9\ud83d\ude00")").value(), "é\xF0\x9F\x98\x80");
  // The refused strings are: a truncated UTF-8 sequence, an encoded surrogate, a lone surrogate
  // escape, a raw newline inside a string, and an unknown escape.
  for (const char* bad : {"\"\xC3\"", "\"\xED\xA0\x80\"", R"("\ud800")", "\"a\nb\"", R"("\x")"}) {
    EXPECT_NE(error_of(bad), "parsed") << bad;
  }
}

TEST(Parse, SyntaxErrorsGiveTheirPosition) {
  auto r = parse("{\n  \"a\": tru\n}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().line, 2u);
  EXPECT_FALSE(r.error().description.empty());
  // The description carries no nlohmann exception prefix. message() adds the position to it.
  EXPECT_EQ(r.error().description.find("[json.exception"), std::string::npos);
  EXPECT_NE(r.error().message().find(" at line 2 column "), std::string::npos);
}

}  // namespace
}  // namespace zyr::json
