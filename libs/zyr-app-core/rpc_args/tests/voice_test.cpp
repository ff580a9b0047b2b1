// Voice-chain parameters, preview pieces and the component status at the front-end boundary.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/json.hpp"
#include "zyr-app-core/rpc_args/voice.hpp"

namespace zyr::app_core::rpc_args {
namespace {

using audio_dsp::Params;
using audio_dsp::Speed;
using testing::J;
using testing::refusal;
using testing::written;

// Pins down how the voice readers take front-end JSON and the exact text the writers produce.
// read_params, read_speed and read_preview_request get values parsed by J, and their refusal texts
// are compared word for word through refusal. The writers run through written, and their compact
// output is compared whole. Params may be given by key or by position and fall back to Params{}
// for anything absent, while a preview request needs every field except caller. kDefaults is the
// written form of Params{}, where every float carries at least one decimal.
constexpr const char* kDefaults =
    R"({"auto":true,"agc_enabled":true,"target_dbfs":-20.0,"max_boost_db":24.0,"speed":"normal",)"
    R"("gate_dbfs":-55.0,"fixed_gain_db":0.0,"noise_reduction":0.0,"low_cut_hz":200.0,"high_cut_hz":4000.0,)"
    R"("presence_db":0.0,"compression":0.0})";

TEST(ReadParams, EmptyFormsAreTheDefaults) {
  // An empty object, an empty array and an object with only unknown keys all give the defaults, so
  // unknown members are ignored, not refused.
  for (const char* text : {"{}", "[]", R"({"unknown":[1,2]})"}) {
    auto p = read_params(J(text));
    ASSERT_TRUE(p.has_value()) << text << ": " << p.error();
    EXPECT_EQ(*p, Params{}) << text;
  }
  EXPECT_EQ(written([](json::Writer& w) { write_params(w, Params{}); }), kDefaults);
}

TEST(ReadParams, EveryKeyAndNumberForms) {
  // Integers, decimals and exponent form all read as f32, so 1e2 becomes 100 and -25 becomes
  // -25.0.
  auto p = read_params(J(R"({"auto":false,"agc_enabled":false,"target_dbfs":-25,"max_boost_db":30.5,
      "speed":"fast","gate_dbfs":-60,"fixed_gain_db":3,"noise_reduction":40,"low_cut_hz":49.6,
      "high_cut_hz":3800,"presence_db":2,"compression":1e2})"));
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_FALSE(p->auto_);
  EXPECT_FALSE(p->agc_enabled);
  EXPECT_EQ(p->target_dbfs, -25.0f);
  EXPECT_EQ(p->max_boost_db, 30.5f);
  EXPECT_EQ(p->speed, Speed::Fast);
  // 49.6 read from JSON rounds to the same float as the literal 49.6f, and it is written back as
  // 49.6.
  EXPECT_EQ(p->low_cut_hz, 49.6f);
  EXPECT_EQ(p->compression, 100.0f);
  // Read, never clamped here; written at 32-bit width.
  EXPECT_EQ(written([&](json::Writer& w) { write_params(w, *p); }),
            R"({"auto":false,"agc_enabled":false,"target_dbfs":-25.0,"max_boost_db":30.5,"speed":"fast",)"
            R"("gate_dbfs":-60.0,"fixed_gain_db":3.0,"noise_reduction":40.0,"low_cut_hz":49.6,)"
            R"("high_cut_hz":3800.0,"presence_db":2.0,"compression":100.0})");
}

// The array form fills parameters by position in declared order and may stop early. [false] sets
// only auto. Five elements reach speed, and gate_dbfs stays at its default of -55.
TEST(ReadParams, PositionalPrefix) {
  auto p = read_params(J("[false]"));
  ASSERT_TRUE(p.has_value()) << p.error();
  Params want;
  want.auto_ = false;
  EXPECT_EQ(*p, want);
  auto five = read_params(J(R"([true,false,-10,0,"slow"])"));
  ASSERT_TRUE(five.has_value()) << five.error();
  EXPECT_EQ(five->speed, Speed::Slow);
  // The fourth element (0) is max_boost_db, and the third (-10) went to target_dbfs.
  EXPECT_EQ(five->max_boost_db, 0.0f);
  EXPECT_EQ(five->gate_dbfs, -55.0f);
}

// 1e300 and -1e39 are beyond float range, so they become plus and minus infinity rather than a
// refusal. A non-finite float is written back as null.
TEST(ReadParams, HugeNumberBecomesInfinite) {
  auto p = read_params(J(R"({"fixed_gain_db":1e300,"presence_db":-1e39})"));
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_TRUE(std::isinf(p->fixed_gain_db) && p->fixed_gain_db > 0);
  EXPECT_TRUE(std::isinf(p->presence_db) && p->presence_db < 0);
  const std::string body = written([&](json::Writer& w) { write_params(w, *p); });
  EXPECT_NE(body.find(R"("fixed_gain_db":null,)"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("presence_db":null,)"), std::string::npos) << body;
}

// Thirteen elements is one more than the twelve parameters. A bool field refuses null, strings and
// integers alike. speed takes only an exact lowercase tag or a map with a single key whose value
// is null.
TEST(ReadParams, Refusals) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("x")", "invalid type: string \"x\", expected struct Params"},
      {R"(null)", "invalid type: null, expected struct Params"},
      {R"([true,true,1,1,"normal",1,1,1,1,1,1,1,1])", "invalid length 13, expected fewer elements in array"},
      {R"({"auto":null})", "invalid type: null, expected a boolean"},
      {R"({"auto":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"agc_enabled":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"target_dbfs":"-20"})", "invalid type: string \"-20\", expected f32"},
      {R"({"compression":null})", "invalid type: null, expected f32"},
      {R"({"speed":"Fast"})", "unknown variant `Fast`, expected one of `slow`, `normal`, `fast`"},
      {R"({"speed":{"fast":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"speed":{}})", "invalid value: map, expected map with a single key"},
      {R"({"speed":{"fast":null,"slow":null}})", "invalid value: map, expected map with a single key"},
      {R"({"speed":2})", "invalid type: integer `2`, expected string or map"},
      // Of two wrong values the key that sorts first is reported.
      {R"({"target_dbfs":"a","auto":"b"})", "invalid type: string \"b\", expected a boolean"},
      {R"([1])", "invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(refusal(read_params(J(text))), want) << text;
}

// A bare tag and a one-key map with a null value read the same.
TEST(ReadSpeed, Forms) {
  for (const char* text : {R"("fast")", R"({"fast":null})"}) {
    auto s = read_speed(J(text));
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(*s, Speed::Fast);
  }
  EXPECT_EQ(*read_speed(J(R"("slow")")), Speed::Slow);
  // write_agc_speed writes only the key and its value, so the test has to open and close the
  // object around it.
  EXPECT_EQ(written([](json::Writer& w) {
              w.begin_object();
              write_agc_speed(w, Speed::Slow);
              w.end_object();
            }),
            R"({"speed":"slow"})");
}

// The unknown key "x" is ignored, and an absent caller stays empty.
TEST(ReadPreviewRequest, Forms) {
  auto r = read_preview_request(J(R"({"session":"s1","reset":true,"pcm":[32767,-32768,0],"bypass":false,
                                       "last":true,"x":1})"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->session, "s1");
  EXPECT_TRUE(r->reset);
  EXPECT_FALSE(r->caller.has_value());
  EXPECT_EQ(r->pcm, (std::vector<std::int16_t>{32767, -32768, 0}));
  EXPECT_FALSE(r->bypass);
  EXPECT_TRUE(r->last);

  // An empty session and empty pcm are accepted, and a null caller means no caller.
  auto nulled = read_preview_request(J(R"({"session":"","reset":false,"caller":null,"pcm":[],"bypass":true,"last":false})"));
  ASSERT_TRUE(nulled.has_value()) << nulled.error();
  EXPECT_FALSE(nulled->caller.has_value());
  EXPECT_TRUE(nulled->pcm.empty());

  // 65535 is the largest caller accepted, since caller is read as u16.
  auto top = read_preview_request(J(R"({"session":"s","reset":false,"caller":65535,"pcm":[],"bypass":true,"last":false})"));
  ASSERT_TRUE(top.has_value()) << top.error();
  EXPECT_EQ(top->caller, std::optional<std::uint16_t>(65535));

  // The positional form needs all six elements in declared order, with null in the caller slot.
  auto positional = read_preview_request(J(R"(["s", true, null, [], false, false])"));
  ASSERT_TRUE(positional.has_value()) << positional.error();
  EXPECT_EQ(positional->session, "s");
  EXPECT_TRUE(positional->reset);
  EXPECT_FALSE(positional->caller.has_value());
}

// Each of session, reset, pcm, bypass and last is required by name. caller must be an integer from
// 0 to 65535. Each pcm sample must be an integer from -32768 to 32767. The array form must have
// exactly six elements.
TEST(ReadPreviewRequest, Refusals) {
  // The required fields other than session, appended to each caller case so that only caller
  // varies.
  const std::string rest = R"("reset":false,"pcm":[],"bypass":false,"last":false)";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"session":"s","reset":false,"pcm":[],"bypass":false})", "missing field `last`"},
      {R"({"reset":false,"bypass":false,"last":false})", "missing field `session`"},
      {R"({"session":"s","bypass":false,"last":false})", "missing field `reset`"},
      {R"({"session":"s","caller":65536,)" + rest + "}", "invalid value: integer `65536`, expected u16"},
      {R"({"session":"s","caller":-1,)" + rest + "}", "invalid value: integer `-1`, expected u16"},
      {R"({"session":"s","caller":12.0,)" + rest + "}", "invalid type: floating point `12.0`, expected u16"},
      {R"({"session":"s","caller":"7",)" + rest + "}", "invalid type: string \"7\", expected u16"},
      {R"({"session":"s","reset":false,"pcm":[32768],"bypass":false,"last":false})",
       "invalid value: integer `32768`, expected i16"},
      {R"({"session":"s","reset":false,"pcm":[-32769],"bypass":false,"last":false})",
       "invalid value: integer `-32769`, expected i16"},
      {R"({"session":"s","reset":false,"pcm":[0,1.5],"bypass":false,"last":false})",
       "invalid type: floating point `1.5`, expected i16"},
      {R"({"session":"s","reset":false,"pcm":[null],"bypass":false,"last":false})",
       "invalid type: null, expected i16"},
      {R"({"session":"s","reset":false,"pcm":"abc","bypass":false,"last":false})",
       "invalid type: string \"abc\", expected a sequence"},
      {R"({"session":1,"reset":false,"pcm":[],"bypass":false,"last":false})",
       "invalid type: integer `1`, expected a string"},
      {R"({"session":"s","reset":"no","pcm":[],"bypass":false,"last":false})",
       "invalid type: string \"no\", expected a boolean"},
      {R"(["s", true, null, [], false])", "invalid length 5, expected struct PreviewRequest with 6 elements"},
      {R"(["s", true, [], false, false])", "invalid type: sequence, expected u16"},
      {R"(["s", true, null, [], false, false, 0])", "invalid length 7, expected fewer elements in array"},
      {R"(7)", "invalid type: integer `7`, expected struct PreviewRequest"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(refusal(read_preview_request(J(text))), want) << text;
}

// Empty pcm is written as []. Both NaN and negative infinity are written as null.
TEST(WritePreviewResult, Golden) {
  PreviewResult empty;
  empty.inputDb = -120.0f;
  empty.gainDb = 12.0f;
  empty.outputDb = -3.25f;
  EXPECT_EQ(written([&](json::Writer& w) { write_preview_result(w, empty); }),
            R"({"pcm":[],"inputDb":-120.0,"gainDb":12.0,"outputDb":-3.25})");
  PreviewResult some;
  some.pcm = {-3, 0, 12};
  some.inputDb = 49.6f;
  some.gainDb = std::numeric_limits<float>::quiet_NaN();
  some.outputDb = -std::numeric_limits<float>::infinity();
  EXPECT_EQ(written([&](json::Writer& w) { write_preview_result(w, some); }),
            R"({"pcm":[-3,0,12],"inputDb":49.6,"gainDb":null,"outputDb":null})");
}

// Each state writes its tag, ready adds version and failed adds reason. An empty reason is still
// written, and quotes in it are escaped.
TEST(WriteVoiceComponentStatus, States) {
  using S = voice::VoiceComponentStatus;
  const std::vector<std::pair<S, std::string>> cases = {
      {S{S::Checking{}}, R"({"state":"checking"})"},
      {S{S::Missing{}}, R"({"state":"missing"})"},
      {S{S::Fetching{}}, R"({"state":"fetching"})"},
      {S{S::Ready{"1.2.0"}}, R"({"state":"ready","version":"1.2.0"})"},
      {S{S::Failed{""}}, R"({"state":"failed","reason":""})"},
      {S{S::Failed{"署名が\"違う\""}}, R"({"state":"failed","reason":"署名が\"違う\""})"},
  };
  for (const auto& [status, want] : cases) {
    EXPECT_EQ(written([&](json::Writer& w) { write_voice_component_status(w, status); }), want);
  }
}

}  // namespace
}  // namespace zyr::app_core::rpc_args
