/*
 * Checks the text forms against exact expected strings. The number forms sit in one table of
 * labelled cases, so each mismatch is reported with its label. Separate tests then check the
 * Shortest fields, string and byte escapes, records and optionals, and the saturating and rounding
 * casts.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "platform/text/cast.hpp"
#include "platform/text/debug.hpp"
#include "platform/text/number.hpp"

namespace zyr::text {
namespace {

// These NaN and infinity constants serve both the double and float overloads; the negative
// infinity is formed at each use as -kInf.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

// `what` labels a failing case; `got` is computed while the table is built, before any check runs.
struct FormCase {
  const char* what;
  std::string got;
  const char* want;
};

// Every number form the messages, log lines and JSON writers rely on, in one table.
TEST(NumberForms, Table) {
  // The widened entries show that shortest(double(f)) keeps the float's binary error, as in
  // "40.20000076293945", while shortest(f) gives "40.2".
  const FormCase cases[] = {
      // display: replay speed, ppm and limits in messages
      {"display 3", display(3.0), "3"},
      {"display 1.5", display(1.5), "1.5"},
      {"display 1500", display(1500.0), "1500"},
      {"display 12.5", display(12.5), "12.5"},
      {"display bound", display(1000.0), "1000"},
      {"display 0.5 ppm", display(0.5), "0.5"},
      {"display NaN", display(kNaN), "NaN"},
      {"display inf", display(kInf), "inf"},
      {"display -inf", display(-kInf), "-inf"},
      {"display 0", display(0.0), "0"},
      {"display -0", display(-0.0), "-0"},
      {"display 1e21 stays plain", display(1e21), "1000000000000000000000"},
      {"display 1e-7 stays plain", display(1e-7), "0.0000001"},
      {"display sum", display(0.1 + 0.2), "0.30000000000000004"},
      {"display f32 40.2", display(40.2f), "40.2"},
      {"display f32 0.1", display(0.1f), "0.1"},
      {"display f32 2^24", display(16777216.0f), "16777216"},
      {"display f32 max", display(std::numeric_limits<float>::max()), "340282350000000000000000000000000000000"},
      // debug: the gain record in the open log line and friends
      {"debug f32 29.7", debug(29.7f), "29.7"},
      {"debug f32 1", debug(1.0f), "1.0"},
      {"debug f32 0", debug(0.0f), "0.0"},
      {"debug f32 -0", debug(-0.0f), "-0.0"},
      {"debug f32 -3", debug(-3.0f), "-3.0"},
      {"debug f32 12345678", debug(12345678.0f), "12345678.0"},
      {"debug f32 1e-4", debug(0.0001f), "0.0001"},
      {"debug f32 1e-5", debug(1e-5f), "1e-5"},
      {"debug f32 1.5e-5", debug(1.5e-5f), "1.5e-5"},
      {"debug f32 1e16", debug(1e16f), "1e16"},
      {"debug f32 NaN", debug(kNaNf), "NaN"},
      {"debug f64 2", debug(2.0), "2.0"},
      {"debug f64 below 1e16", debug(9999999999999998.0), "9999999999999998.0"},
      {"debug f64 1e16", debug(1e16), "1e16"},
      {"debug f64 1.5e-7", debug(1.5e-7), "1.5e-7"},
      {"debug f64 -inf", debug(-kInf), "-inf"},
      // fixed decimals: "{:.6}" MHz and "{:.1}" percentages, durations and levels
      {"fixed MHz", fixed(154500000 / 1000000.0, 6), "154.500000"},
      {"fixed 6 keeps zeros", fixed(150.0, 6), "150.000000"},
      {"fixed 0.0", fixed(0.0, 1), "0.0"},
      {"fixed third", fixed(1.0 / 3.0, 1), "0.3"},
      {"fixed tie even down", fixed(0.25, 1), "0.2"},
      {"fixed tie even up", fixed(0.75, 1), "0.8"},
      {"fixed tie 2.5", fixed(2.5, 0), "2"},
      {"fixed negative to zero", fixed(-0.04, 1), "-0.0"},
      {"fixed -inf dBFS", fixed(-kInf, 1), "-inf"},
      {"fixed NaN", fixed(kNaN, 1), "NaN"},
      // shortest digits at the value's own width, in the JSON writers' notations
      {"json f32 0.1", plain(shortest(0.1f), 1), "0.1"},
      {"json f32 12345678", plain(shortest(12345678.0f), 1), "12345678.0"},
      {"json f32 49.6", plain(shortest(49.6f), 1), "49.6"},
      {"json f32 zero", plain(shortest(0.0f), 1), "0.0"},
      {"json f32 -90", plain(shortest(-90.0f), 1), "-90.0"},
      {"json f32 1e-7", exponential(shortest(1e-7f), false), "1e-7"},
      {"json f32 1.5e13", exponential(shortest(1.5e13f), false), "1.5e13"},
      {"json f32 widened 40.2", plain(shortest(double(40.2f)), 1), "40.20000076293945"},
      {"json f32 widened -72.3", plain(shortest(double(-72.3f)), 1), "-72.30000305175781"},
      {"json f64 2000000", plain(shortest(2000000.0), 1), "2000000.0"},
      {"json f64 0.001", plain(shortest(0.001), 1), "0.001"},
      {"json f64 1e21 event form", exponential(shortest(1e21), false), "1e21"},
      {"json f64 1e21 reply form", exponential(shortest(1e21), true), "1e+21"},
      {"json f64 1e16 reply form", exponential(shortest(1e16), true), "1e+16"},
      {"json f64 1.5e-7 reply form", exponential(shortest(0.00000015), true), "1.5e-7"},
      {"json f64 u64 max", exponential(shortest(18446744073709551615.0), true), "1.8446744073709552e+19"},
  };
  // EXPECT_EQ carries on after a mismatch, so a single run lists every failing label.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(NumberForms, ShortestDigitsAndPowerOfLeadingDigit) {
  // 49.6f reads back from the digits "496", with the leading digit at 10^1.
  const Shortest a = shortest(49.6f);
  EXPECT_FALSE(a.negative);
  EXPECT_EQ(a.digits, "496");
  EXPECT_EQ(a.exponent, 1);
  // -0.00015 is 1.5 × 10^-4: the exponent belongs to the first digit, not the last one.
  const Shortest b = shortest(-0.00015);
  EXPECT_TRUE(b.negative);
  EXPECT_EQ(b.digits, "15");
  EXPECT_EQ(b.exponent, -4);
  // -0.0 keeps its sign, while its digits and exponent are those of zero.
  const Shortest z = shortest(-0.0);
  EXPECT_TRUE(z.negative);
  EXPECT_EQ(z.digits, "0");
  EXPECT_EQ(z.exponent, 0);
  // 5e-324 is the smallest positive double; its exponent reaches -324 with a single digit.
  const Shortest tiny = shortest(5e-324);
  EXPECT_EQ(tiny.digits, "5");
  EXPECT_EQ(tiny.exponent, -324);
}

TEST(DebugForms, Strings) {
  // The four controls are built with an explicit length, because a char pointer would stop at the
  // NUL. "cut\xe3\x81" gives two U+FFFD, one per byte of the cut sequence, while a real U+FFFD
  // prints unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {debug("abc"), R"("abc")"},
      {debug(R"(say "hi" \ bye)"), R"("say \"hi\" \\ bye")"},
      {debug(std::string("\0\t\r\n", 4)), R"("\0\t\r\n")"},
      {debug("\x1b[0m"), R"("\u{1b}[0m")"},
      {debug("\x7f"), R"("\u{7f}")"},
      {debug("it's"), R"("it's")"},
      {debug("日本語のテキスト"), "\"日本語のテキスト\""},
      {debug("全角\u3000空白"), "\"全角\\u{3000}空白\""},
      {debug("a\u00a0b"), R"("a\u{a0}b")"},
      {debug("e\u0301"), R"("e\u{301}")"},
      {debug("\ufeffBOM"), R"("\u{feff}BOM")"},
      {debug("\U0001F600"), "\"\U0001F600\""},
      {debug("\ufffd"), "\"\ufffd\""},
      {debug("bad\xff"), R"("bad\u{fffd}")"},
      {debug("cut\xe3\x81"), R"("cut\u{fffd}\u{fffd}")"},
      {debug(std::string()), R"("")"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(DebugForms, HeaderBytes) {
  EXPECT_EQ(debug_ascii("example.com:8080"), R"("example.com:8080")");
  // The backslash is left as it is in this form, unlike in debug().
  EXPECT_EQ(debug_ascii("a\"b\\c"), R"("a\"b\c")");
  EXPECT_EQ(debug_ascii("tab\there"), "\"tab\there\"");
  EXPECT_EQ(debug_ascii("\x1b\x7f"), R"("\x1b\x7f")");
  // Each of the three UTF-8 bytes of this kana becomes \x and two hex digits.
  EXPECT_EQ(debug_ascii("あ"), R"("\xe3\x81\x82")");
}

TEST(DebugForms, RecordsAndOptionals) {
  EXPECT_EQ(DebugStruct("ManualDb").field("db", debug(29.7f)).finish(), "ManualDb { db: 29.7 }");
  // uint8_t goes through the integral overload and prints as the number 1, not as a character.
  EXPECT_EQ(DebugStruct("AirspyGain")
                .field("lna", debug(std::uint8_t{1}))
                .field("mixer", debug(2))
                .field("vga", debug(3))
                .field("lna_agc", debug(true))
                .field("mixer_agc", debug(false))
                .finish(),
            "AirspyGain { lna: 1, mixer: 2, vga: 3, lna_agc: true, mixer_agc: false }");
  // With no fields there are no braces at all.
  EXPECT_EQ(DebugStruct("Auto").finish(), "Auto");
  EXPECT_EQ(debug(std::optional<std::string>{}), "None");
  // The string inside the optional takes the quoted debug form.
  EXPECT_EQ(debug(std::optional<std::string>{"same-origin"}), R"(Some("same-origin"))");
  // A double inside the optional keeps the debug ".0".
  EXPECT_EQ(debug(std::optional<double>{1.0}), "Some(1.0)");
}

TEST(SaturatingCast, NanBoundsAndTruncation) {
  EXPECT_EQ(saturating_cast<std::int32_t>(kNaN), 0);
  // 1e10 and -1e10 lie outside the int32 range and clamp to its bounds.
  EXPECT_EQ(saturating_cast<std::int32_t>(1e10), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(saturating_cast<std::int32_t>(-1e10), std::numeric_limits<std::int32_t>::min());
  // This value is below 2^31, so the plain cast truncates it to max.
  EXPECT_EQ(saturating_cast<std::int32_t>(2147483647.9), 2147483647);
  // This value is 0.9 below -2^31, so the lower bound is returned without casting.
  EXPECT_EQ(saturating_cast<std::int32_t>(-2147483648.9), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(saturating_cast<std::int32_t>(2.9), 2);
  EXPECT_EQ(saturating_cast<std::int32_t>(-2.9), -2);
  EXPECT_EQ(saturating_cast<std::uint8_t>(-1.0), 0);
  // -0.5 is above -1, so the cast itself truncates it to 0.
  EXPECT_EQ(saturating_cast<std::uint8_t>(-0.5), 0);
  EXPECT_EQ(saturating_cast<std::uint8_t>(255.9), 255);
  // 256 equals `upper` for uint8 and clamps to 255.
  EXPECT_EQ(saturating_cast<std::uint8_t>(256.0), 255);
  EXPECT_EQ(saturating_cast<std::uint32_t>(4294967295.0), 4294967295u);
  // This literal rounds to 2^64 as a double, which reaches `upper` and clamps to max; the int64
  // case below rounds to 2^63 the same way.
  EXPECT_EQ(saturating_cast<std::uint64_t>(18446744073709551615.0), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(saturating_cast<std::int64_t>(9223372036854775807.0), std::numeric_limits<std::int64_t>::max());
  // -2^63 is not below -upper, so it casts exactly to min.
  EXPECT_EQ(saturating_cast<std::int64_t>(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min());
  // A float infinity is at least `upper` for any target and gives max.
  EXPECT_EQ(saturating_cast<std::int64_t>(std::numeric_limits<float>::infinity()),
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(saturating_cast<std::uint64_t>(-kInf), 0u);
  // With a float source and an int16 target, `upper` is 32768, so 40000 clamps.
  EXPECT_EQ(saturating_cast<std::int16_t>(40000.0f), 32767);
}

TEST(SaturatingCast, RoundsHalfAwayFromZero) {
  // std::round takes ties away from zero, unlike fixed(), which rounds them to even.
  EXPECT_EQ(round_cast<std::int32_t>(2.5), 3);
  EXPECT_EQ(round_cast<std::int32_t>(-2.5), -3);
  EXPECT_EQ(round_cast<std::int32_t>(297.0f), 297);
  EXPECT_EQ(round_cast<std::int32_t>(kNaN), 0);
  // 3e9 rounds to itself and then saturates to the int32 max.
  EXPECT_EQ(round_cast<std::int32_t>(3e9), std::numeric_limits<std::int32_t>::max());
  // -0.4 rounds to -0.0, which is above -1 and casts to 0.
  EXPECT_EQ(round_cast<std::uint32_t>(-0.4), 0u);
}

}  // namespace
}  // namespace zyr::text
