/*
 * Checks how cu8_command::deserialize turns JSON text into an engine::Cu8Command, and the exact
 * error text it gives when it refuses. Each case goes through read_command, which parses the text
 * with json::parse and hands the value to the reader. The tests then look at which variant
 * alternative came out and at its field. Both the tagged-object form and the array form are
 * covered, along with a table of refusals whose messages must match word for word, and how
 * argument_error turns a refusal into a 400 ApiError.
 */
#include "zyr-app-core/shapes/replay.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/json/parse.hpp"

namespace zyr::app_core::shapes {
namespace {

// Every text passed in here must be well-formed JSON: the EXPECT only records a parse failure, and
// the parsed value then goes straight to the reader. All texts in this file are valid JSON,
// including the bare "pause", null and 7.
Read<engine::Cu8Command> read_command(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return cu8_command::deserialize(*v);
}

TEST(Cu8CommandRead, UnitAlternativesInBothForms) {
  // Pause takes no field. In object form, extra members such as samples or speed are passed over,
  // while the array form must carry only the tag, as the refusal table shows.
  for (const char* text : {R"({"type":"pause"})", R"({"type":"pause","samples":5})", R"(["pause"])",
                           R"({"speed":"x","type":"pause"})"}) {
    auto r = read_command(text);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error();
    EXPECT_TRUE(std::holds_alternative<engine::Cu8Command::Pause>(r->value)) << text;
  }
  auto resume = read_command(R"(["resume"])");
  ASSERT_TRUE(resume.has_value());
  EXPECT_TRUE(std::holds_alternative<engine::Cu8Command::Resume>(resume->value));
}

TEST(Cu8CommandRead, SeekAndSpeedCarryTheirField) {
  // Seek reads samples from the object member or from the second array element. A member that
  // belongs to another variant, here speed, is passed over.
  for (const char* text : {R"({"type":"seek","samples":48000})", R"(["seek",48000])",
                           R"({"samples":48000,"type":"seek","speed":"ignored"})"}) {
    auto r = read_command(text);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error();
    ASSERT_TRUE(std::holds_alternative<engine::Cu8Command::Seek>(r->value)) << text;
    EXPECT_EQ(std::get<engine::Cu8Command::Seek>(r->value).samples, 48000u);
  }
  // The largest u64, 2^64 − 1, must come through exactly, so the reader has to keep integers wider
  // than a double can represent without loss.
  auto max = read_command(R"({"type":"seek","samples":18446744073709551615})");
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(std::get<engine::Cu8Command::Seek>(max->value).samples, 18446744073709551615ull);

  struct SpeedCase {
    const char* text;
    float speed;
  };
  // Speed accepts an integer literal as an f32 as well as a decimal one, so 2 and 2.0 both give
  // 2.0f.
  for (const SpeedCase& c : {SpeedCase{R"({"type":"speed","speed":0})", 0.0f},
                             SpeedCase{R"({"type":"speed","speed":2})", 2.0f},
                             SpeedCase{R"({"type":"speed","speed":2.0})", 2.0f},
                             SpeedCase{R"(["speed",0.5])", 0.5f},
                             // Read as given; the engine judges the value.
                             SpeedCase{R"({"type":"speed","speed":3})", 3.0f}}) {
    auto r = read_command(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
    ASSERT_TRUE(std::holds_alternative<engine::Cu8Command::Speed>(r->value)) << c.text;
    EXPECT_EQ(std::get<engine::Cu8Command::Speed>(r->value).speed, c.speed) << c.text;
  }
}

// One refused input and the exact error text the reader must give for it.
struct Refusal {
  const char* text;
  const char* message;
};

class Cu8CommandRefusals : public ::testing::TestWithParam<Refusal> {};

// Each row must be refused and its message compared whole, so any change in the reader's wording
// shows up here.
TEST_P(Cu8CommandRefusals, GiveTheReaderText) {
  auto r = read_command(GetParam().text);
  ASSERT_FALSE(r.has_value()) << GetParam().text;
  EXPECT_EQ(r.error(), GetParam().message);
}

// The rows cover wrong array lengths per variant, missing fields, and numbers of the wrong sign or
// kind for u64 and f32. They also cover unknown or wrongly typed tags; tags are case-sensitive, so
// Pause is refused. The last rows are top-level values that are neither an object nor an array. An
// empty array is reported as a missing type field, not as a length error.
INSTANTIATE_TEST_SUITE_P(
    Table, Cu8CommandRefusals,
    ::testing::Values(
        Refusal{R"(["pause",1])", "invalid length 1, expected 0 elements in sequence"},
        Refusal{R"(["resume",1,2])", "invalid length 2, expected 0 elements in sequence"},
        Refusal{R"({"type":"seek"})", "missing field `samples`"},
        Refusal{R"({"type":"speed"})", "missing field `speed`"},
        Refusal{R"({"type":"seek","samples":-1})", "invalid value: integer `-1`, expected u64"},
        Refusal{R"({"type":"seek","samples":48000.0})", "invalid type: floating point `48000.0`, expected u64"},
        Refusal{R"({"type":"seek","samples":"48000"})", "invalid type: string \"48000\", expected u64"},
        Refusal{R"({"type":"speed","speed":"2"})", "invalid type: string \"2\", expected f32"},
        Refusal{R"({"type":"speed","speed":null})", "invalid type: null, expected f32"},
        Refusal{R"(["seek"])", "invalid length 0, expected struct variant Cu8Command::Seek with 1 element"},
        Refusal{R"(["speed"])", "invalid length 0, expected struct variant Cu8Command::Speed with 1 element"},
        Refusal{R"(["seek",1,2])", "invalid length 2, expected 1 element in sequence"},
        Refusal{R"({"type":"Pause"})",
                "unknown variant `Pause`, expected one of `pause`, `resume`, `seek`, `speed`"},
        Refusal{R"({"type":"stop"})", "unknown variant `stop`, expected one of `pause`, `resume`, `seek`, `speed`"},
        Refusal{R"({"type":1})", "invalid type: integer `1`, expected variant identifier"},
        Refusal{R"([null])", "invalid type: null, expected variant identifier"},
        Refusal{R"({})", "missing field `type`"},
        Refusal{R"({"samples":1})", "missing field `type`"},
        Refusal{R"([])", "missing field `type`"},
        // The tag is checked before any other member, even one whose key sorts first.
        Refusal{R"({"samples":"bad","type":"nope"})",
                "unknown variant `nope`, expected one of `pause`, `resume`, `seek`, `speed`"},
        Refusal{R"("pause")", "invalid type: string \"pause\", expected internally tagged enum Cu8Command"},
        Refusal{R"(null)", "invalid type: null, expected internally tagged enum Cu8Command"},
        Refusal{R"(7)", "invalid type: integer `7`, expected internally tagged enum Cu8Command"}));

// argument_error puts its fixed Japanese lead-in before the reader's text unchanged and sets
// status 400.
TEST(Cu8CommandRead, RefusalBecomesTheArgumentRefusal) {
  auto r = read_command(R"({"type":"seek"})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(argument_error(r.error()), (ApiError{400, "引数が合いません: missing field `samples`"}));
}

}  // namespace
}  // namespace zyr::app_core::shapes
