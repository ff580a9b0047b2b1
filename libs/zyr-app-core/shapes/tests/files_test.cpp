/*
 * Tests the file-browsing, call, update-check and path-kind replies by comparing the status and
 * the exact body text through expect_reply. The cases pin key order, null versus left-out members,
 * the largest 64-bit size and the escaping of control characters. They also pin the exact refusal
 * texts of the path-kind reader, including which check fails first.
 */
#include "zyr-app-core/shapes/files.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/json/parse.hpp"

#include "support/expect_reply.hpp"

namespace zyr::app_core::shapes {
namespace {

using files::CallEntry;
using files::JsonlChunk;
using files::OutputFileEntry;
using files::OutputFileKind;

using testing::expect_reply;

TEST(OutputFilesReply, EntriesInListOrder) {
  // An empty list still gives a 200 with an empty array, not null.
  expect_reply(write_output_files({}), 200, "[]");
  // The third entry's size is the largest uint64, checked to come out as exact integer digits
  // rather than as a float.
  std::vector<OutputFileEntry> list{
      {"ch1_frames_2025-03-09.jsonl", OutputFileKind::Frames, "2025-03-09", "ch1", 1234, 1741500000123, false},
      {"stats_2025-03-09.jsonl", OutputFileKind::Stats, "2025-03-09", std::nullopt, 0, 0, false},
      {"replay/ch2_voice_20250309_101500.wav", OutputFileKind::Wav, "2025-03-09", "ch2", 18446744073709551615ull, 5,
       true},
  };
  // A missing channel is written as null rather than left out, unlike the parties of the call
  // entries.
  expect_reply(write_output_files(std::move(list)), 200,
               R"([{"name":"ch1_frames_2025-03-09.jsonl","kind":"frames","business_day":"2025-03-09",)"
               R"("channel":"ch1","size":1234,"modified":1741500000123,"replay":false},)"
               R"({"name":"stats_2025-03-09.jsonl","kind":"stats","business_day":"2025-03-09",)"
               R"("channel":null,"size":0,"modified":0,"replay":false},)"
               R"({"name":"replay/ch2_voice_20250309_101500.wav","kind":"wav","business_day":"2025-03-09",)"
               R"("channel":"ch2","size":18446744073709551615,"modified":5,"replay":true}])");
}

TEST(ReadJsonlReply, LinesOffsetAndRefusal) {
  // A missing next offset writes null; the second case checks that a quote and a carriage return
  // are escaped inside the line strings.
  expect_reply(reply_read_jsonl(JsonlChunk{{}, std::nullopt}), 200, R"({"lines":[],"next_offset":null})");
  expect_reply(reply_read_jsonl(JsonlChunk{{R"({"a":1})", "b\r"}, 42}), 200,
               R"({"lines":["{\"a\":1}","b\r"],"next_offset":42})");
  // A failed read becomes a 422 whose body is just the JSON string of the error text.
  expect_reply(reply_read_jsonl(std::unexpected(std::string("このファイルは読めません"))), 422,
               R"("このファイルは読めません")");
}

TEST(CallsReply, PartiesAreLeftOutWhenUnknown) {
  expect_reply(write_calls({}), 200, "[]");
  // Covers caller and destination each present and absent, including a caller of zero, which is
  // still written.
  std::vector<CallEntry> list{
      {"a.wav", "ch1", "2025-03-09T10:15:00+09:00", 12.5, std::nullopt, std::nullopt},
      {"b.wav", "ch1", "2025-03-09T10:16:00+09:00", 30.0, 123, std::nullopt},
      {"c.wav", "ch2", "2025-03-09T10:17:00+09:00", 0.25, std::nullopt, 65535},
      {"d.wav", "ch2", "2025-03-09T10:18:00+09:00", std::numeric_limits<double>::quiet_NaN(), 0, 7},
  };
  // A NaN duration is written as null, and 30.0 keeps its decimal point.
  expect_reply(write_calls(std::move(list)), 200,
               R"([{"name":"a.wav","channel":"ch1","started_at":"2025-03-09T10:15:00+09:00","duration_sec":12.5},)"
               R"({"name":"b.wav","channel":"ch1","started_at":"2025-03-09T10:16:00+09:00","duration_sec":30.0,)"
               R"("caller":123},)"
               R"({"name":"c.wav","channel":"ch2","started_at":"2025-03-09T10:17:00+09:00","duration_sec":0.25,)"
               R"("destination":65535},)"
               R"({"name":"d.wav","channel":"ch2","started_at":"2025-03-09T10:18:00+09:00","duration_sec":null,)"
               R"("caller":0,"destination":7}])");
}

TEST(UpdateInfoReply, NoneCandidateAndRefusal) {
  // No candidate gives "latest":null; the next cases check that a newline in the notes is escaped
  // and that empty notes are still written.
  expect_reply(write_update_info("1.0.0", std::optional<UpdateCandidate>()), 200,
               R"({"current":"1.0.0","latest":null})");
  expect_reply(write_update_info("1.0.0", std::optional(UpdateCandidate{"1.1.0", "修正\n"})), 200,
               R"({"current":"1.0.0","latest":{"version":"1.1.0","notes":"修正\n"}})");
  expect_reply(write_update_info("1.0.0", std::optional(UpdateCandidate{"1.1.0", ""})), 200,
               R"({"current":"1.0.0","latest":{"version":"1.1.0","notes":""}})");
  // A failed check refuses the whole reply, so the current version is not sent either.
  expect_reply(write_update_info("1.0.0", std::unexpected(std::string("署名が合わない"))), 422,
               R"("署名が合わない")");
}

// Parses the text, marking unparsable input as a test failure, then runs the path-kind reader on
// the result.
Read<CheckPathKind> read_kind(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return check_path_kind::deserialize(*v);
}

TEST(CheckPathKindRead, TagsAndRefusals) {
  EXPECT_EQ(read_kind(R"("dir")"), CheckPathKind::Dir);
  // The object form with a null value names the same variant as the string form.
  EXPECT_EQ(read_kind(R"({"cu8":null})"), CheckPathKind::Cu8);
  EXPECT_EQ(check_path_kind_tag(CheckPathKind::Dir), "dir");
  EXPECT_EQ(check_path_kind_tag(CheckPathKind::Cu8), "cu8");

  struct Case {
    const char* text;
    const char* message;
  };
  for (const Case& c : {
           // Tags are case-sensitive, an object must have exactly one member, only a string or an
           // object is accepted, and the value inside an object must be null.
           Case{R"("Dir")", "unknown variant `Dir`, expected `dir` or `cu8`"},
           Case{R"({"Cu8":null})", "unknown variant `Cu8`, expected `dir` or `cu8`"},
           Case{R"({})", "invalid value: map, expected map with a single key"},
           Case{R"({"cu8":null,"dir":null})", "invalid value: map, expected map with a single key"},
           Case{R"(3)", "invalid type: integer `3`, expected string or map"},
           Case{R"(null)", "invalid type: null, expected string or map"},
           Case{R"({"dir":true})", "invalid type: boolean `true`, expected unit"},
       }) {
    auto r = read_kind(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
}

TEST(CheckPathKindRead, FromTagChecksTagThenUnitValue) {
  // from_tag takes null as the unit value; with an unknown tag the value is never checked, so "x"
  // with 1 reports the tag.
  EXPECT_EQ(check_path_kind::from_tag("cu8", Value()), CheckPathKind::Cu8);
  EXPECT_EQ(check_path_kind::from_tag("dir", Value(1)).error(), "invalid type: integer `1`, expected unit");
  EXPECT_EQ(check_path_kind::from_tag("x", Value(1)).error(), "unknown variant `x`, expected `dir` or `cu8`");
}

}  // namespace
}  // namespace zyr::app_core::shapes
