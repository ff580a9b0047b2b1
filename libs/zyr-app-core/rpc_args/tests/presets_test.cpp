// Preset content read from a caller and the preset members of the replies.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/json.hpp"
#include "zyr-app-core/rpc_args/presets.hpp"

namespace zyr::app_core::rpc_args {
namespace {

using testing::J;
using testing::refusal;
using testing::written;

// Keyed channel without `direction` and `note`, so reading it exercises both defaults;
// `channel_c1` is what it must read to.
const char* kChannel =
    R"({"id":"c1","name":"Ch 1","freq_hz":154000000,"standard":"t61-n","kind":"voice","group":"g"})";

// Leaves `direction` and `note` at their defaults. The keyed-form test checks that equality with
// this value implies `Down` and no note, and the seven-element positional array reads to the same
// value.
engine::Channel channel_c1() {
  engine::Channel c;
  c.id = "c1";
  c.name = "Ch 1";
  c.freq_hz = 154000000;
  c.standard = engine::Standard::T61N;
  c.kind = engine::ChannelKind::Voice;
  c.group = "g";
  return c;
}

TEST(ReadChannel, KeyedFormWithDefaults) {
  auto c = read_channel(J(kChannel));
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(*c, channel_c1());
  EXPECT_EQ(c->direction, engine::Direction::Down);
  EXPECT_FALSE(c->note.has_value());
}

// An unknown key holding nested values is skipped, and an empty `note` "" is kept as present,
// unlike null below, which reads as none.
TEST(ReadChannel, EveryField) {
  auto c = read_channel(J(R"({"id":"a","name":"n","freq_hz":1,"standard":"t102-s","kind":"control",
                               "direction":"up","group":"","note":"","extra":[1,{}]})"));
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->standard, engine::Standard::T102S);
  EXPECT_EQ(c->kind, engine::ChannelKind::Control);
  EXPECT_EQ(c->direction, engine::Direction::Up);
  ASSERT_TRUE(c->note.has_value());
  EXPECT_EQ(*c->note, "");
  auto n = read_channel(J(R"({"id":"a","name":"n","freq_hz":1,"standard":"t102-s","kind":"traffic",
                               "group":"g","note":null})"));
  ASSERT_TRUE(n.has_value()) << n.error();
  EXPECT_EQ(n->kind, engine::ChannelKind::Traffic);
  EXPECT_FALSE(n->note.has_value());
}

// Each case pins the exact refusal text. Note that -1 is an "invalid value" but 1.0 is an "invalid
// type", and that tags are case-sensitive, so "T61-N" is an unknown variant.
TEST(ReadChannel, Refusals) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("c1")", "invalid type: string \"c1\", expected struct Channel"},
      {R"(3)", "invalid type: integer `3`, expected struct Channel"},
      {R"({})", "missing field `id`"},
      {R"({"id":"a","name":"n","freq_hz":1,"standard":"t61-n","kind":"voice"})", "missing field `group`"},
      {R"({"id":"a","name":"n","standard":"t61-n","kind":"voice","group":"g"})", "missing field `freq_hz`"},
      {R"({"id":"a","name":"n","freq_hz":-1,"standard":"t61-n","kind":"voice","group":"g"})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"id":"a","name":"n","freq_hz":1.0,"standard":"t61-n","kind":"voice","group":"g"})",
       "invalid type: floating point `1.0`, expected u64"},
      {R"({"id":"a","name":"n","freq_hz":1,"standard":"T61-N","kind":"voice","group":"g"})",
       "unknown variant `T61-N`, expected `t102-s` or `t61-n`"},
      {R"({"id":"a","name":"n","freq_hz":1,"standard":"t61-n","kind":"data","group":"g"})",
       "unknown variant `data`, expected one of `voice`, `traffic`, `control`"},
      {R"({"id":"a","name":"n","freq_hz":1,"standard":"t61-n","kind":"voice","direction":"both","group":"g"})",
       "unknown variant `both`, expected `down` or `up`"},
      {R"({"id":"a","name":"n","freq_hz":1,"standard":"t61-n","kind":"voice","group":"g","note":5})",
       "invalid type: integer `5`, expected a string"},
      // A wrong value before a missing key; of two wrong values the key sorting first.
      {R"({"name":7,"kind":"x"})", "unknown variant `x`, expected one of `voice`, `traffic`, `control`"},
      {R"({"group":1})", "invalid type: integer `1`, expected a string"},
  };
  // The input text is printed with any mismatch so the failing case can be found in the table.
  for (const auto& [text, want] : cases) EXPECT_EQ(refusal(read_channel(J(text))), want) << text;
}

// A tag is read from a string or from a map with exactly one key whose value must be null (unit).
// A non-null value, zero keys or two keys are refused, and so are numbers and null.
TEST(ReadChannel, TagForms) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"t61-n":1})", "invalid type: integer `1`, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"t61-n":null,"t102-s":null})", "invalid value: map, expected map with a single key"},
      {R"(1)", "invalid type: integer `1`, expected string or map"},
      {R"(null)", "invalid type: null, expected string or map"},
  };
  for (const auto& [tag, want] : cases) EXPECT_EQ(refusal(read_standard(J(tag))), want) << tag;
  // The single-key map form `{"t61-n":null}` reads as the same tag as the string "t61-n".
  auto s = read_standard(J(R"({"t61-n":null})"));
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(*s, engine::Standard::T61N);
}

// Positional order is id, name, freq_hz, standard, kind, direction, group, note. Seven elements
// leave note as none; eight set it.
TEST(ReadChannel, PositionalForm) {
  auto seven = read_channel(J(R"(["c1","Ch 1",154000000,"t61-n","voice","down","g"])"));
  ASSERT_TRUE(seven.has_value()) << seven.error();
  EXPECT_EQ(*seven, channel_c1());
  auto eight = read_channel(J(R"(["c1","Ch 1",154000000,"t61-n","voice","up","g","note"])"));
  ASSERT_TRUE(eight.has_value()) << eight.error();
  EXPECT_EQ(eight->direction, engine::Direction::Up);
  EXPECT_EQ(eight->note, std::optional<std::string>("note"));

  // Short arrays are refused against 8 elements even though 7 suffice; a ninth element gets a
  // different "expected fewer elements" text.
  const std::string shorter = "expected struct Channel with 8 elements";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([])", "invalid length 0, " + shorter},
      {R"(["c1","Ch 1",1,"t61-n"])", "invalid length 4, " + shorter},
      {R"(["c1","Ch 1",1,"t61-n","voice"])", "invalid length 6, " + shorter},
      {R"(["c1","Ch 1",1,"t61-n","voice","down"])", "invalid length 6, " + shorter},
      {R"(["c1","Ch 1",1,"t61-n","voice","down","g",null,0])",
       "invalid length 9, expected fewer elements in array"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(refusal(read_channel(J(text))), want) << text;
}

// The object form ignores the extra "x" key, keeps the non-ASCII label, and accepts `center_hz` at
// the u64 maximum 18446744073709551615.
TEST(ReadPresetBody, Forms) {
  auto b = read_preset_body(J(std::string(R"({"label":"東京","center_hz":18446744073709551615,"channels":[)") +
                              kChannel + "],\"x\":null}"));
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_EQ(b->label, "東京");
  EXPECT_EQ(b->center_hz, 18446744073709551615ULL);
  ASSERT_EQ(b->channels.size(), 1u);
  EXPECT_EQ(b->channels[0], channel_c1());

  // Positional body: label, center_hz, channels; an empty channels array gives no channels.
  auto positional = read_preset_body(J(R"(["L",5,[]])"));
  ASSERT_TRUE(positional.has_value()) << positional.error();
  EXPECT_EQ(positional->label, "L");
  EXPECT_EQ(positional->center_hz, 5u);
  EXPECT_TRUE(positional->channels.empty());
}

// `1e3` is parsed as the float 1000.0 and refused even though it is integral. 2^64 overflows to a
// float whose text is `1.8446744073709552e+19`. The positional body needs exactly 3 elements.
TEST(ReadPresetBody, Refusals) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"center_hz":1,"channels":[]})", "missing field `label`"},
      {R"({"label":"a"})", "missing field `center_hz`"},
      {R"({"label":3,"channels":[]})", "invalid type: integer `3`, expected a string"},
      {R"({"label":"a","center_hz":1e3,"channels":[]})", "invalid type: floating point `1000.0`, expected u64"},
      {R"({"label":"a","center_hz":2.5,"channels":[]})", "invalid type: floating point `2.5`, expected u64"},
      {R"({"label":"a","center_hz":"1","channels":[]})", "invalid type: string \"1\", expected u64"},
      {R"({"label":"a","center_hz":-5,"channels":[]})", "invalid value: integer `-5`, expected u64"},
      {R"({"label":"a","center_hz":18446744073709551616,"channels":[]})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {R"({"label":"a","center_hz":1,"channels":{}})", "invalid type: map, expected a sequence"},
      {R"({"label":"a","center_hz":1,"channels":["c"]})", "invalid type: string \"c\", expected struct Channel"},
      {R"({"label":"a","center_hz":1,"channels":[["c"]]})", "invalid length 1, expected struct Channel with 8 elements"},
      {R"(["a",1])", "invalid length 2, expected struct PresetBody with 3 elements"},
      {R"(["a",1,[],4])", "invalid length 4, expected fewer elements in array"},
      {R"("body")", "invalid type: string \"body\", expected struct PresetBody"},
      {R"(null)", "invalid type: null, expected struct PresetBody"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(refusal(read_preset_body(J(text))), want) << text;
}

// `direction` is always written, even at its default "down", while `note` is left out entirely
// when there is none.
TEST(WritePreset, ChannelNoteAndDirection) {
  engine::Channel c = channel_c1();
  EXPECT_EQ(written([&](json::Writer& w) { write_channel(w, c); }),
            R"({"id":"c1","name":"Ch 1","freq_hz":154000000,"standard":"t61-n","kind":"voice","direction":"down","group":"g"})");
  // An empty but present note is written as "", so a written channel keeps the difference between
  // none and empty.
  c.note = "";
  c.direction = engine::Direction::Up;
  c.kind = engine::ChannelKind::Control;
  EXPECT_EQ(written([&](json::Writer& w) { write_channel(w, c); }),
            R"({"id":"c1","name":"Ch 1","freq_hz":154000000,"standard":"t61-n","kind":"control","direction":"up","group":"g","note":""})");
}

// Writing then reading gives back an equal channel, which the front end depends on to resend what
// it received.
TEST(WritePreset, ReadBackKeepsTheChannel) {
  auto c = read_channel(J(kChannel));
  ASSERT_TRUE(c.has_value());
  auto again = read_channel(J(written([&](json::Writer& w) { write_channel(w, *c); })));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, *c);
}

// `write_preset_list` and `write_skipped_files` write members only, so the test opens and closes
// the enclosing object itself; empty vectors still appear as [].
TEST(WritePreset, ListMembers) {
  engine::PresetList list;
  // The `Preset` aggregate is built in the order id, origin, label, center_hz, channels; origin is
  // written as lower-case "standard" or "user".
  list.presets.push_back(engine::Preset{"std-a", engine::PresetOrigin::Standard, "標準", 155000000, {channel_c1()}});
  // A label containing quotes must come out escaped as \"q\".
  list.presets.push_back(engine::Preset{"mine", engine::PresetOrigin::User, "\"q\"", 1, {}});
  const auto body = [&] {
    return written([&](json::Writer& w) {
      w.begin_object();
      write_preset_list(w, list.presets);
      write_skipped_files(w, list.skipped);
      w.end_object();
    });
  };
  EXPECT_EQ(body(),
            R"({"presets":[{"id":"std-a","origin":"standard","label":"標準","center_hz":155000000,"channels":[)"
            R"({"id":"c1","name":"Ch 1","freq_hz":154000000,"standard":"t61-n","kind":"voice","direction":"down","group":"g"}]},)"
            R"({"id":"mine","origin":"user","label":"\"q\"","center_hz":1,"channels":[]}],"skipped":[]})");
  // With presets cleared, `presets` is still written as [] and each skipped file gives a
  // `file`/`reason` object.
  list.presets.clear();
  list.skipped.push_back(engine::SkippedFile{"bad.toml", "読めません"});
  EXPECT_EQ(body(), R"({"presets":[],"skipped":[{"file":"bad.toml","reason":"読めません"}]})");
}

TEST(WritePreset, Issues) {
  EXPECT_EQ(written([](json::Writer& w) { write_preset_issue(w, engine::PresetIssue{2, "m"}); }),
            R"({"channel":2,"message":"m"})");
  // A missing position is written as null, not left out, and the newline in the message is escaped
  // as \n.
  EXPECT_EQ(written([](json::Writer& w) { write_preset_issue(w, engine::PresetIssue{std::nullopt, "x\ny"}); }),
            R"({"channel":null,"message":"x\ny"})");
}

}  // namespace
}  // namespace zyr::app_core::rpc_args
