// The preset rules: every problem listed once, in order, with its channel and exact message.

#include "zyr-engine/preset/validate.hpp"

#include <gtest/gtest.h>

namespace zyr::engine {
namespace {

// A valid T102S voice channel; each test changes only the fields it is about.
Channel channel(std::string id, std::uint64_t freq, std::string name) {
  Channel c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.freq_hz = freq;
  c.standard = Standard::T102S;
  c.kind = ChannelKind::Voice;
  c.group = "g";
  return c;
}

// The label and center are valid, so any issue must come from the channels.
PresetBody body(std::vector<Channel> channels) { return PresetBody{"Kanto", 351'000'000, std::move(channels)}; }

using Issues = std::vector<PresetIssue>;

// The second channel uses every non-default choice (T61N control, Up, an empty note) and is still
// valid.
TEST(ValidatePresetBody, ValidBodyHasNoIssues) {
  PresetBody b = body({channel("a", 351'200'000, "A"), channel("b", 351'300'000, "B")});
  b.channels[1].standard = Standard::T61N;
  b.channels[1].kind = ChannelKind::Control;
  b.channels[1].direction = Direction::Up;
  b.channels[1].note = "";
  EXPECT_EQ(validate_preset_body(b), Issues{});
}

// Whole-preset issues carry no channel index and come in the order label, center_hz, channels.
TEST(ValidatePresetBody, WholePresetProblemsComeFirstWithoutChannel) {
  const PresetBody b{"", 0, {}};
  EXPECT_EQ(validate_preset_body(b), (Issues{{std::nullopt, "label が空です"},
                                             {std::nullopt, "center_hz は正の整数にしてください"},
                                             {std::nullopt, "channels を 1 つ以上指定してください"}}));
}

TEST(ValidatePresetBody, BlankMeansUnicodeWhiteSpace) {
  PresetBody b = body({channel("a", 1, "A")});
  // Tab, space, no-break space and ideographic space all count as blank.
  b.label = "\u3000\t \u00a0";
  b.channels[0].group = "\u3000\u3000";
  EXPECT_EQ(validate_preset_body(b), (Issues{{std::nullopt, "label が空です"}, {0, "group が空です"}}));
  // Validation only reports; it does not trim, so the label keeps its padding.
  b.label = " x ";  // padded text is not blank and stays padded
  b.channels[0].group = "\u3000g";
  EXPECT_EQ(validate_preset_body(b), Issues{});
  EXPECT_EQ(b.label, " x ");
}

TEST(ValidatePresetBody, FrequencyLimitsAreInclusive) {
  // 100'000'000'000 Hz (100 GHz) passes for both the center and a channel, and one hertz more
  // fails. The issue names channel index 1.
  PresetBody b = body({channel("a", 100'000'000'000ULL, "A"), channel("b", 100'000'000'001ULL, "B")});
  b.center_hz = 100'000'000'000ULL;
  EXPECT_EQ(validate_preset_body(b), (Issues{{1, "freq_hz は 100 GHz 以下にしてください"}}));
  b.center_hz = 100'000'000'001ULL;
  EXPECT_EQ(validate_preset_body(b).front(), (PresetIssue{std::nullopt, "center_hz は 100 GHz 以下にしてください"}));
}

TEST(ValidatePresetBody, ChannelCases) {
  struct Case {
    const char* what;
    std::vector<Channel> channels;
    Issues want;
  };
  // Ids that break the rule and zero frequencies never count as duplicates. Names collide when
  // their file-name forms match ("a b" with "a_b", and an ideographic space with "_"), but not
  // when they differ only in case. A name of only spaces is accepted, while a name of only "?" or
  // control characters is not.
  const std::vector<Case> cases = {
      {"upper-case id", {channel("A", 1, "x")}, {{0, "id は小文字の英数字、-、_ で指定してください: A"}}},
      {"empty id", {channel("", 1, "x")}, {{0, "id は小文字の英数字、-、_ で指定してください: "}}},
      {"non-ASCII id", {channel("é", 1, "x")}, {{0, "id は小文字の英数字、-、_ で指定してください: é"}}},
      {"repeated id", {channel("a", 1, "x"), channel("a", 2, "y")}, {{1, "id が重複しています: a"}}},
      {"invalid ids never repeat",
       {channel("A", 1, "x"), channel("A", 2, "y")},
       {{0, "id は小文字の英数字、-、_ で指定してください: A"},
        {1, "id は小文字の英数字、-、_ で指定してください: A"}}},
      {"repeated frequency", {channel("a", 5, "x"), channel("b", 5, "y")}, {{1, "freq_hz が重複しています: 5"}}},
      {"zero frequencies never repeat",
       {channel("a", 0, "x"), channel("b", 0, "y")},
       {{0, "freq_hz は正の整数にしてください"}, {1, "freq_hz は正の整数にしてください"}}},
      {"names compared in file-name form",
       {channel("a", 1, "a b"), channel("b", 2, "a_b")},
       {{1, "name が重複しています: a_b"}}},
      {"names compared exactly", {channel("a", 1, "A"), channel("b", 2, "a")}, {}},
      {"unusable name", {channel("a", 1, "???")}, {{0, "name が空、またはファイル名に使えない文字だけです"}}},
      {"control characters only",
       {channel("a", 1, "\t\x7f\u0085")},
       {{0, "name が空、またはファイル名に使えない文字だけです"}}},
      {"spaces are a name", {channel("a", 1, "   ")}, {}},
      {"ideographic spaces match underscores",
       {channel("a", 1, "\u3000"), channel("b", 2, "_")},
       {{1, "name が重複しています: _"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(validate_preset_body(body(c.channels)), c.want) << c.what;
}

TEST(ValidatePresetBody, KindMustSuitStandard) {
  struct Case {
    Standard standard;
    ChannelKind kind;
    const char* message;  // empty: allowed
  };
  // T102S allows only voice; T61N allows traffic and control but not voice.
  const Case cases[] = {
      {Standard::T102S, ChannelKind::Voice, ""},
      {Standard::T102S, ChannelKind::Traffic, "kind traffic は standard t102-s では使えません"},
      {Standard::T102S, ChannelKind::Control, "kind control は standard t102-s では使えません"},
      {Standard::T61N, ChannelKind::Voice, "kind voice は standard t61-n では使えません"},
      {Standard::T61N, ChannelKind::Traffic, ""},
      {Standard::T61N, ChannelKind::Control, ""},
  };
  for (const Case& c : cases) {
    PresetBody b = body({channel("a", 1, "x")});
    b.channels[0].standard = c.standard;
    b.channels[0].kind = c.kind;
    // An empty message stands for no issue at all.
    const Issues want = *c.message ? Issues{{0, c.message}} : Issues{};
    EXPECT_EQ(validate_preset_body(b), want) << c.message;
  }
}

// A bad channel gets one issue per broken field, in the order id, freq_hz, name, group, kind.
// Checking goes on afterwards: the third channel repeats the second, so all three duplicates are
// pinned to index 2 and index 1 has none.
TEST(ValidatePresetBody, ChannelWrongEverywhereGivesFiveIssuesAndLaterChannelsStillChecked) {
  Channel bad = channel("Bad", 0, "<>");
  bad.group = " ";
  bad.standard = Standard::T61N;
  PresetBody b = body({bad, channel("ok", 7, "ok"), channel("ok", 7, "ok")});
  EXPECT_EQ(validate_preset_body(b), (Issues{{0, "id は小文字の英数字、-、_ で指定してください: Bad"},
                                             {0, "freq_hz は正の整数にしてください"},
                                             {0, "name が空、またはファイル名に使えない文字だけです"},
                                             {0, "group が空です"},
                                             {0, "kind voice は standard t61-n では使えません"},
                                             {2, "id が重複しています: ok"},
                                             {2, "freq_hz が重複しています: 7"},
                                             {2, "name が重複しています: ok"}}));
}

// A preset id must be non-empty and use only lowercase ASCII letters, digits, '-' and '_'. Upper
// case, '.' and non-ASCII letters are refused.
TEST(PresetId, CharacterRule) {
  EXPECT_TRUE(is_valid_preset_id("nexco-kanto_2"));
  EXPECT_FALSE(is_valid_preset_id(""));
  EXPECT_FALSE(is_valid_preset_id("Foo"));
  EXPECT_FALSE(is_valid_preset_id("a.b"));
  EXPECT_FALSE(is_valid_preset_id("日本"));
}

}  // namespace
}  // namespace zyr::engine
