// The preset file: version rule, strict reading with the reader's refusal texts, the accepted
// alternative forms, and the canonical text that saving writes.

#include "zyr-engine/preset/file.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zyr::engine {
namespace {

// Every test file opens with these three lines. The first line, "format = 2", is exactly 10 bytes,
// and 11 with its newline. Tests use those counts: replacing the first 10 bytes swaps the version
// value, and erasing 11 bytes drops the format line.
constexpr std::string_view kHead = "format = 2\nlabel = \"関東\"\ncenter_hz = 351000000\n";
// One channel in table form, with no direction or note line. It is the same text that
// format_preset_file writes for plain_channel(), including the blank line before the table header.
constexpr std::string_view kChannel =
    "\n[[channels]]\nid = \"a\"\nname = \"A\"\nfreq_hz = 351200000\nstandard = \"t102-s\"\nkind = \"voice\"\ngroup = "
    "\"g\"\n";

// With the default argument this builds exactly the canonical text of plain_body().
// RoundTripsAnyValidBody relies on that to compare formatted output with file().
std::string file(std::string_view channels = kChannel) { return std::string(kHead) + std::string(channels); }

// Direction stays at its Down default and note stays absent. The channel therefore matches
// kChannel, which has neither line.
Channel plain_channel() {
  Channel c;
  c.id = "a";
  c.name = "A";
  c.freq_hz = 351'200'000;
  c.standard = Standard::T102S;
  c.kind = ChannelKind::Voice;
  c.group = "g";
  return c;
}

// The body that file() describes: the label, center 351000000 and the single plain channel.
PresetBody plain_body() { return PresetBody{"関東", 351'000'000, {plain_channel()}}; }

// The cause line of a "TOML: " refusal.
std::string cause_of(const std::expected<PresetBody, std::string>& r) {
  // A success returns a marker string, so an expectation of a cause fails with a readable value
  // instead of throwing on error().
  if (r) return "parsed";
  const std::string& e = r.error();
  // A refusal without the "TOML: " prefix and closing newline is returned whole and labelled, so
  // the failed comparison shows the full message.
  if (!e.starts_with("TOML: ") || !e.ends_with("\n")) return "not a TOML refusal: " + e;
  // The search starts at size - 2 to skip the closing newline; it finds the newline that ends the
  // line before the cause.
  const std::size_t start = e.rfind('\n', e.size() - 2);
  // For "TOML: x\nabc\n" (12 bytes), rfind gives 7 and substr(8, 3) yields "abc". A one-line
  // refusal has no earlier newline, so the 6-byte prefix and the closing newline (7 bytes in all)
  // are cut instead.
  return e.substr(start == std::string::npos ? 6 : start + 1, e.size() - (start == std::string::npos ? 7 : start + 2));
}

TEST(ParsePresetFile, ReadsTheWrittenForm) { EXPECT_EQ(parse_preset_file(file()), plain_body()); }

// One leading byte-order mark and three in a row both give the same body, so the reader drops any
// run of them.
TEST(ParsePresetFile, ByteOrderMarksAreSkipped) {
  EXPECT_EQ(parse_preset_file("\xEF\xBB\xBF" + file()), plain_body());
  EXPECT_EQ(parse_preset_file("\xEF\xBB\xBF\xEF\xBB\xBF\xEF\xBB\xBF" + file()), plain_body());
}

// A format-1 file gets the old-format message even with an unknown key, yet a syntax error in it
// stays a TOML refusal. The text is parsed as TOML first and the version is checked before the
// body's fields. Format 3 likewise wins over the unknown [radio] table.
TEST(ParsePresetFile, VersionRule) {
  const std::string old = "このファイルは旧い版の書式です（format = 1）。format = 2 に書き直してください";
  EXPECT_EQ(parse_preset_file("format = 1\nstations = [1, 2]\n").error(), old);
  EXPECT_TRUE(
      parse_preset_file("format = 1\nstations = [1, \n").error().starts_with("TOML: TOML parse error at line "));
  EXPECT_EQ(parse_preset_file("format = 3\n[radio]\nx = 1\n").error(),
            "このファイルは新しい版のアプリが必要です（format = 3）");
  // Replacing the 10 bytes "format = 2" with "format = 0" still reads as the current body; zero is
  // not refused as an old version.
  std::string zero = file();
  zero.replace(0, 10, "format = 0");
  EXPECT_EQ(parse_preset_file(zero), plain_body());

  // Erasing the first 11 bytes removes the whole format line with its newline.
  std::string absent = file();
  absent.erase(0, 11);
  EXPECT_EQ(parse_preset_file(absent).error(), "format がありません");
  // A body error comes before the missing format.
  EXPECT_EQ(cause_of(parse_preset_file("extra = 1\n" + absent)),
            "unknown field `extra`, expected one of `format`, `label`, `center_hz`, `channels`");
}

// The quoted "2" starts at column 10 and spans three characters, so the caret line has three marks
// under it. The cause also shows that format is read as an unsigned 32-bit integer.
TEST(ParsePresetFile, RefusalCarriesThePositionBlock) {
  std::string text = file();
  text.replace(0, 10, "format = \"2\"");
  EXPECT_EQ(parse_preset_file(text).error(),
            "TOML: TOML parse error at line 1, column 10\n"
            "  |\n"
            "1 | format = \"2\"\n"
            "  |          ^^^\n"
            "invalid type: string \"2\", expected u32\n");
  // A missing key of the document points at its start.
  EXPECT_EQ(parse_preset_file("format = 2\nlabel = \"x\"\nchannels = []\n").error(),
            "TOML: TOML parse error at line 1, column 1\n"
            "  |\n"
            "1 | format = 2\n"
            "  | ^^^^^^^^^^\n"
            "missing field `center_hz`\n");
}

// Each case checks only the cause line, the last line of a TOML refusal.
TEST(ParsePresetFile, RecordShapeCauses) {
  struct Case {
    std::string text;
    std::string cause;
  };
  // Builds a full file whose single channel has one key line replaced. A key kChannel lacks
  // (colour, direction, note) is appended as a new line instead.
  const auto with_line = [](std::string_view key, std::string_view line) {
    std::string c(kChannel);
    const std::size_t at = c.find(std::string(key) + " = ");
    if (at == std::string::npos) {
      c += std::string(line) + "\n";
    } else {
      // The replaced span ends just before the line's newline, so the new line keeps it.
      c.replace(at, c.find('\n', at) - at, line);
    }
    return file(c);
  };
  // The cases cover unknown fields, variant names (matched case-sensitively, so T102-S is
  // refused), numeric and string type mismatches, and enums written as one-entry tables. They also
  // cover a channel given as a positional array: six elements are refused. 4294967296 is 2^32, one
  // past the u32 range of format.
  const std::vector<Case> cases = {
      {with_line("colour", "colour = \"red\""),
       "unknown field `colour`, expected one of `id`, `name`, `freq_hz`, `standard`, `kind`, `direction`, `group`, "
       "`note`"},
      {with_line("standard", "standard = \"T102-S\""), "unknown variant `T102-S`, expected `t102-s` or `t61-n`"},
      {with_line("kind", "kind = \"data\""), "unknown variant `data`, expected one of `voice`, `traffic`, `control`"},
      {with_line("direction", "direction = \"sideways\""), "unknown variant `sideways`, expected `down` or `up`"},
      {with_line("freq_hz", "freq_hz = -5"), "invalid value: integer `-5`, expected u64"},
      {with_line("freq_hz", "freq_hz = 1.5"), "invalid type: floating point `1.5`, expected u64"},
      {with_line("freq_hz", "freq_hz = \"1\""), "invalid type: string \"1\", expected u64"},
      {with_line("name", "name = 7"), "invalid type: integer `7`, expected a string"},
      {with_line("group", "group = true"), "invalid type: boolean `true`, expected a string"},
      {with_line("note", "note = [1]"), "invalid type: sequence, expected a string"},
      {with_line("standard", "standard = 5"), "wanted string or table"},
      {with_line("standard", "standard = {}"), "wanted exactly 1 element, found 0 elements"},
      {with_line("standard", "standard = { t102-s = {}, t61-n = {} }"),
       "wanted exactly 1 element, more than 1 element"},
      {with_line("standard", "standard = { t102-s = { a = 1 } }"), "expected empty table"},
      {with_line("standard", "standard = { t102-s = 0 }"), "expected empty table"},
      {with_line("standard", "standard = { t102-s = [0] }"), "expected empty array"},
      {with_line("standard", "standard = { T102-S = [] }"), "unknown variant `T102-S`, expected `t102-s` or `t61-n`"},
      {file(std::string(kChannel).replace(std::string(kChannel).find("group"), 11, "")), "missing field `group`"},
      {std::string(kHead) + "channels = 5\n", "invalid type: integer `5`, expected a sequence"},
      {std::string(kHead) + "[channels]\nid = \"a\"\n", "invalid type: map, expected a sequence"},
      {std::string(kHead) + "channels = [1]\n", "invalid type: integer `1`, expected struct FileChannel"},
      {std::string(kHead) + "channels = [[\"a\", \"A\", 1, \"t102-s\", \"voice\", \"down\"]]\n",
       "invalid length 6, expected struct FileChannel with 8 elements"},
      {std::string(kHead) + "channels = [[\"a\", \"A\", 1, \"t102-s\", \"voice\", \"g\", \"down\"]]\n",
       "unknown variant `g`, expected `down` or `up`"},
      {"format = 4294967296\n", "invalid value: integer `4294967296`, expected u32"},
      {"format = -1\n", "invalid value: integer `-1`, expected u32"},
      {"format = 2\nlabel = 1\n", "invalid type: integer `1`, expected a string"},
      {"format = 2\ncenter_hz = 1979-05-27\n", "invalid type: map, expected u64"},
  };
  // The input text is streamed into the failure output, so a failing case names itself.
  for (const Case& c : cases) EXPECT_EQ(cause_of(parse_preset_file(c.text)), c.cause) << c.text;
}

TEST(ParsePresetFile, FirstProblemInTextOrderWins) {
  // Keys are met in the order they are written, not in key order.
  const std::string text = "format = 2\nzeta = 1\nalpha = 2\n";
  // Only the first unknown key, zeta, is reported; alpha after it never shows up in the refusal.
  EXPECT_EQ(cause_of(parse_preset_file(text)),
            "unknown field `zeta`, expected one of `format`, `label`, `center_hz`, `channels`");
}

// The second expected channel differs from the plain one in id, name, frequency, direction Up and
// an empty but present note. This exercises every optional part.
TEST(ParsePresetFile, AlternativeForms) {
  PresetBody want = plain_body();
  want.channels.push_back(plain_channel());
  want.channels[1].id = "b";
  want.channels[1].name = "B";
  want.channels[1].freq_hz = 351'300'000;
  want.channels[1].direction = Direction::Up;
  want.channels[1].note = "";
  // The first channel is an inline table whose standard is a one-entry table. The second is a
  // positional array in the order id, name, freq_hz, standard, kind, direction, group, note; its
  // two trailing extra elements are ignored, and its kind is a one-entry table.
  const std::string inline_form =
      std::string(kHead) +
      "channels = [\n"
      "  { id = \"a\", name = \"A\", freq_hz = 351200000, standard = { t102-s = {} }, kind = \"voice\", group = \"g\" "
      "},\n"
      "  [\"b\", \"B\", 351300000, \"t102-s\", { voice = [] }, \"up\", \"g\", \"\", \"ignored\", 9],\n"
      "]\n";
  EXPECT_EQ(parse_preset_file(inline_form), want);

  // The same body in table form with keys out of order. The second standard is given as its own
  // [channels.standard] sub-table holding an empty array.
  const std::string table_form = file() +
                                 "\n[[channels]]\nid = \"b\"\nname = \"B\"\nfreq_hz = 351300000\nkind = \"voice\"\n"
                                 "group = \"g\"\nnote = \"\"\ndirection = \"up\"\n[channels.standard]\nt102-s = []\n";
  EXPECT_EQ(parse_preset_file(table_form), want);
  // A table form standing as its own table refuses emptiness in its own words.
  std::string no_standard(kChannel);
  // The 20 bytes erased are the line standard = "t102-s" with its newline: 19 characters plus one.
  no_standard.erase(no_standard.find("standard"), 20);
  EXPECT_EQ(cause_of(parse_preset_file(file(no_standard + "[channels.standard]\n"))),
            "expected table with exactly 1 entry, found empty table");

  // A seven-element array without the note is accepted, and the note stays absent. The element
  // "down" sits in the direction slot.
  const std::string seven =
      std::string(kHead) + "channels = [[\"a\", \"A\", 351200000, \"t102-s\", \"voice\", \"down\", \"g\"]]\n";
  EXPECT_EQ(parse_preset_file(seven), plain_body());
}

TEST(ParsePresetFile, ValidationMessagesAreJoined) {
  // A validation failure has no "TOML: " prefix; a single message stands alone.
  EXPECT_EQ(parse_preset_file(std::string(kHead) + "channels = []\n").error(), "channels を 1 つ以上指定してください");
  std::string text = file(std::string(kChannel) + std::string(kChannel));
  // Replacing the label with one ideographic space makes it blank. The doubled channel repeats id,
  // frequency and name.
  text.replace(text.find("関東"), std::string("関東").size(), "\u3000");
  // The messages are joined by "; " in validation order: the label first, then the second
  // channel's id, freq_hz and name duplicates.
  EXPECT_EQ(parse_preset_file(text).error(),
            "label が空です; id が重複しています: a; freq_hz が重複しています: 351200000; name が重複しています: A");
}

// A syntax error, a raw 0xFF byte inside a string, an integer of 2^63 and a repeated key are all
// refused by the TOML reader, not by validation.
TEST(ParsePresetFile, SyntaxAndEncodingFaultsAreTomlRefusals) {
  EXPECT_TRUE(
      parse_preset_file("format = 2\nlabel = = 1\n").error().starts_with("TOML: TOML parse error at line 2, column "));
  EXPECT_TRUE(
      parse_preset_file("format = 2\nlabel = \"\xff\"\n").error().starts_with("TOML: TOML parse error at line 2"));
  EXPECT_TRUE(parse_preset_file("format = 2\ncenter_hz = 9223372036854775808\n").error().starts_with("TOML: "));
  EXPECT_TRUE(parse_preset_file("format = 2\nlabel = \"a\"\nlabel = \"b\"\n").error().starts_with("TOML: "));
}

// The second channel shows what the first omits. Direction is written only when up, between kind
// and group; a present note is written last even when empty; and quotes in a name are escaped.
TEST(FormatPresetFile, CanonicalText) {
  PresetBody b = plain_body();
  Channel up = plain_channel();
  up.id = "b";
  up.name = "言う \"B\"";
  up.freq_hz = 351'300'000;
  up.standard = Standard::T61N;
  up.kind = ChannelKind::Control;
  up.direction = Direction::Up;
  up.note = "";
  b.channels.push_back(up);
  EXPECT_EQ(format_preset_file(b),
            "format = 2\n"
            "label = \"関東\"\n"
            "center_hz = 351000000\n"
            "\n"
            "[[channels]]\n"
            "id = \"a\"\n"
            "name = \"A\"\n"
            "freq_hz = 351200000\n"
            "standard = \"t102-s\"\n"
            "kind = \"voice\"\n"
            "group = \"g\"\n"
            "\n"
            "[[channels]]\n"
            "id = \"b\"\n"
            "name = \"言う \\\"B\\\"\"\n"
            "freq_hz = 351300000\n"
            "standard = \"t61-n\"\n"
            "kind = \"control\"\n"
            "direction = \"up\"\n"
            "group = \"g\"\n"
            "note = \"\"\n");
}

// The label and note hold backslashes, control characters and a carriage return, all of which must
// be escaped to survive. Formatting the parsed body again must give the identical text.
TEST(FormatPresetFile, RoundTripsAnyValidBody) {
  PresetBody b = plain_body();
  b.label = "back\\slash\nnew line\ttab \x01 \x7f end";
  b.channels[0].note = "note \"q\" \u3000 \\ \r";
  b.channels[0].group = "グループ";
  const auto text = format_preset_file(b);
  ASSERT_TRUE(text);
  EXPECT_EQ(parse_preset_file(*text), b);
  EXPECT_EQ(format_preset_file(*parse_preset_file(*text)), text);
  // A channel read with an explicit "down" is written without the line.
  const std::string explicit_down = file(std::string(kChannel) + "direction = \"down\"\n");
  EXPECT_EQ(format_preset_file(*parse_preset_file(explicit_down)), file());
}

TEST(FormatPresetFile, RefusesWhatTomlCannotHold) {
  PresetBody b = plain_body();
  // 2^63 is one past the largest TOML integer, so a frequency that fits in uint64 can still be
  // refused.
  b.center_hz = 9'223'372'036'854'775'808ULL;
  EXPECT_EQ(format_preset_file(b).error(), "out-of-range value for u64 type");
  b = plain_body();
  // 2^63 - 1 is the largest value that is written; only the range is checked here, not validation
  // limits.
  b.channels[0].freq_hz = 9'223'372'036'854'775'807ULL;
  EXPECT_TRUE(format_preset_file(b));
  // A lone 0xFF byte is not UTF-8, so formatting refuses the body.
  b.channels[0].name = "\xff";
  EXPECT_FALSE(format_preset_file(b));
}

}  // namespace
}  // namespace zyr::engine
