// Number forms of the JSON writer, and the property that they are the shortest digits that
// read back as the same value.

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <type_traits>

#include "platform/json/number.hpp"
#include "platform/json/parse.hpp"
#include "platform/json/writer.hpp"

namespace zyr::json {
namespace {

// Pairs a double with the exact text format_f64 must produce for it.
struct F64Case {
  double value;
  const char* text;
};

TEST(NumberForms, SixtyFourBit) {
  // The switch points between forms are below. A double under 1e16 is written in plain decimal
  // with a trailing ".0", so it still reads as a float. From 1e16 up, it uses an exponent with a
  // '+'. Going smaller, 1e-5 stays plain but 1e-6 switches to "1e-6". NaN and both infinities
  // become "null". Floats widened to double show the double's digits, not the float's.
  const F64Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-90.0, "-90.0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {0.001, "0.001"},
      {2000000.0, "2000000.0"},
      {400000000.0, "400000000.0"},
      {1e15, "1000000000000000.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {1e21, "1e+21"},
      {18446744073709551616.0, "1.8446744073709552e+19"},
      {1e-5, "0.00001"},
      {1.25e-5, "0.0000125"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {0.00000015, "1.5e-7"},
      {static_cast<double>(40.2f), "40.20000076293945"},
      {static_cast<double>(-72.3f), "-72.30000305175781"},
      {static_cast<double>(std::numeric_limits<float>::max()), "3.4028234663852886e+38"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {-1e300, "-1e+300"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  // Streaming the expected text into the failure message lets a failing case name itself.
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.value), c.text) << c.text;
}

// format_f64 with no exponent argument matches Exponent::signed_plus. Exponent::bare removes only
// the '+' after 'e'. Negative exponents, plain forms and "null" come out the same in both forms.
TEST(NumberForms, BareExponentsDropOnlyThePlusSign) {
  const struct {
    double value;
    const char* plus;
    const char* bare;
  } cases[] = {
      {1e16, "1e+16", "1e16"},
      {1e21, "1e+21", "1e21"},
      {-1.5e300, "-1.5e+300", "-1.5e300"},
      {2.5e-7, "2.5e-7", "2.5e-7"},
      {1e15, "1000000000000000.0", "1000000000000000.0"},
      {0.5, "0.5", "0.5"},
      {std::numeric_limits<double>::quiet_NaN(), "null", "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_f64(c.value), c.plus);
    EXPECT_EQ(format_f64(c.value, Exponent::signed_plus), c.plus);
    EXPECT_EQ(format_f64(c.value, Exponent::bare), c.bare);
  }
  EXPECT_EQ(format_f32(1e16f, Exponent::bare), "1e16");
  // The writer carries its form into value trees as well.
  Writer w(Style::compact, Exponent::bare);
  w.begin_array();
  w.f64(1e21);
  w.f32(1e16f);
  w.value(Value(1e17));
  w.end_array();
  EXPECT_EQ(w.take(), "[1e21,1e16,1e17]");
  // write_compact with no exponent argument falls back to the '+' form.
  EXPECT_EQ(write_compact(Value(1e17)), "1e+17");
  // Pretty output puts each array element on its own line, indented by two spaces.
  EXPECT_EQ(write_pretty(Value::array({1e17}), Exponent::bare), "[\n  1e17\n]");
}

struct F32Case {
  float value;
  const char* text;
};

TEST(NumberForms, ThirtyTwoBitUsesTheDigitsOfTheNarrowValue) {
  // format_f32 picks the shortest digits that read back as the same float. So 40.2f prints "40.2",
  // while the same value widened to double prints "40.20000076293945" in the 64-bit cases.
  const F32Case cases[] = {
      {49.6f, "49.6"},
      {40.2f, "40.2"},
      {-72.3f, "-72.3"},
      {29.7f, "29.7"},
      {-90.0f, "-90.0"},
      {0.0f, "0.0"},
      {16777216.0f, "16777216.0"},
      {1e16f, "1e+16"},
      {1e-6f, "1e-6"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f32(c.value), c.text) << c.text;
}

TEST(NumberForms, Integers) {
  std::string s;
  // Both append functions add to the end of the string rather than replacing it. The int64 minimum
  // keeps its full magnitude.
  append_i64(s, std::numeric_limits<std::int64_t>::min());
  s += ' ';
  append_u64(s, std::numeric_limits<std::uint64_t>::max());
  s += ' ';
  append_i64(s, 0);
  EXPECT_EQ(s, "-9223372036854775808 18446744073709551615 0");
}

// The text has fewer significant digits than any shorter form could have and still reads back.
template <class F>
void expect_shortest_round_trip(F value) {
  const std::string text = std::is_same_v<F, float> ? format_f32(value) : format_f64(value);
  F back{};
  // from_chars must report no error and consume the whole text. Any leftover character means the
  // written form is not a single number.
  const auto r = std::from_chars(text.data(), text.data() + text.size(), back);
  ASSERT_EQ(r.ec, std::errc()) << text;
  ASSERT_EQ(r.ptr, text.data() + text.size()) << text;
  using Bits = std::conditional_t<std::is_same_v<F, float>, std::uint32_t, std::uint64_t>;
  // Comparing bit patterns rather than values tells -0.0 from 0.0 and demands an exact match.
  ASSERT_EQ(std::bit_cast<Bits>(back), std::bit_cast<Bits>(value)) << text;
  // A '.' or 'e' must appear so that a JSON reader takes the text as a float, not an integer.
  ASSERT_TRUE(text.find('.') != std::string::npos || text.find('e') != std::string::npos) << text;
  // Significant digits of the text (a shortest form never ends in a zero digit); one digit
  // fewer must not read back the same.
  std::string digits;
  // Only the digits before 'e' count. The sign and the decimal point are skipped.
  for (char c : text) {
    if (c == 'e') break;
    if (c >= '0' && c <= '9') digits += c;
  }
  // Leading and trailing zeros are not significant. For "0.00001" the digits "000001" become "1";
  // for "2000000.0" the digits "20000000" become "2". For zero, both erases leave the string
  // empty, so the check below is skipped.
  digits.erase(0, digits.find_first_not_of('0'));
  digits.erase(digits.find_last_not_of('0') + 1);
  // A single significant digit has no shorter form to try.
  if (digits.size() > 1) {
    char buf[64];
    // Scientific precision p gives p + 1 significant digits, so size - 2 is one digit fewer than
    // the text. For "40.2" the digits are "402", giving precision 1 and the correctly rounded
    // "4.0e+01", which must not equal the value.
    const auto s = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific,
                                 static_cast<int>(digits.size()) - 2);
    F shorter{};
    std::from_chars(buf, s.ptr, shorter);
    EXPECT_NE(shorter, value) << text << " could be " << std::string(buf, s.ptr);
  }
}

TEST(NumberForms, RandomDoublesReadBackWithShortestDigits) {
  // A fixed seed makes the run repeatable. Reinterpreting random bits covers every exponent,
  // subnormals included. Non-finite patterns are skipped because they format as "null".
  std::mt19937_64 rng(0x5EED0001);
  for (int i = 0; i < 50000; ++i) {
    const double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    expect_shortest_round_trip(d);
  }
}

TEST(NumberForms, RandomFloatsReadBackWithShortestDigits) {
  std::mt19937 rng(0x5EED0002);
  for (int i = 0; i < 50000; ++i) {
    // mt19937 returns uint_fast32_t, which may be wider than 32 bits. The cast makes the size
    // match float's, as bit_cast requires.
    const float f = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
    if (!std::isfinite(f)) continue;
    expect_shortest_round_trip(f);
  }
}

TEST(NumberForms, TheReaderReadsTheWrittenFormBack) {
  std::mt19937_64 rng(0x5EED0003);
  for (int i = 0; i < 20000; ++i) {
    const double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    // The written form must parse as a float node, not an integer, and carry the identical bits.
    const auto v = parse(format_f64(d));
    ASSERT_TRUE(v.has_value()) << format_f64(d);
    ASSERT_TRUE(v->is_number_float());
    EXPECT_EQ(std::bit_cast<std::uint64_t>(v->get<double>()), std::bit_cast<std::uint64_t>(d));
  }
}

}  // namespace
}  // namespace zyr::json
