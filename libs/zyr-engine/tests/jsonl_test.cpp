// Record lines, file-safe names and the per-day JSON Lines files.

#include "zyr-engine/recording/jsonl.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/rec_fixtures.hpp"

namespace zyr::engine {
namespace {

using namespace rectest;

// Builds a T61 frame with every optional member set. The golden line below therefore shows the
// full key order: the common fields first, then the T61 part's members flattened into the same
// object.
FrameRecord t61_frame() {
  FrameRecord r;
  r.ts = "2024-05-01T12:34:56.789+09:00";
  r.radio = "r1";
  r.ch = "n1";
  r.standard = "t61-n";
  r.freq_hz = 154000000;
  r.si = 96000;
  r.kind = "traffic";
  T61Part p;
  p.sw_hd = 2;
  p.rich = {std::uint8_t(3), true, "0a1b"};
  p.tch_hex = "ff00";
  p.elcelp = ElcelpRecord{true, "abc", 7};
  p.facch = FacchRecord{false, "dd"};
  r.part = p;
  return r;
}

// This is the T102 counterpart. The sacch info value is the largest 32-bit unsigned value, so the
// golden line checks that it is written as a plain integer.
FrameRecord t102_frame() {
  FrameRecord r;
  r.ts = "2024-05-01T12:34:56.789+09:00";
  r.radio = "r1";
  r.ch = "d1";
  r.standard = "t102-s";
  r.freq_hz = 351200000;
  r.si = 4800;
  r.kind = "voice";
  T102Part p;
  p.sync_errors = 1;
  p.sacch = {4294967295u, false, 2, 255};
  p.facch_hex = "beef";
  p.voice_errors = std::array<std::uint32_t, 4>{0, 1, 2, 3};
  p.uncorrectable = 1;
  r.part = p;
  return r;
}

// Whole lines are compared byte for byte, so key order and the lack of spaces are tested too. The
// returned line has no trailing newline.
TEST(RecordLine, GoldenFrames) {
  EXPECT_EQ(to_json_line(t61_frame()),
            R"({"ts":"2024-05-01T12:34:56.789+09:00","radio":"r1","ch":"n1","standard":"t61-n","freq_hz":154000000,)"
            R"("si":96000,"kind":"traffic","sw_hd":2,"rich":{"mode":3,"crc_ok":true,"raw_hex":"0a1b"},"tch_hex":"ff00",)"
            R"("elcelp":{"ok":true,"hex":"abc","corrected":7},"facch":{"ok":false,"hex":"dd"}})");
  EXPECT_EQ(to_json_line(t102_frame()),
            R"({"ts":"2024-05-01T12:34:56.789+09:00","radio":"r1","ch":"d1","standard":"t102-s","freq_hz":351200000,)"
            R"("si":4800,"kind":"voice","sync_errors":1,"sacch":{"info":4294967295,"crc_ok":false,"s":2,"user":255},)"
            R"("facch_hex":"beef","voice_errors":[0,1,2,3],"uncorrectable":1})");
}

// An unset optional member of the part is left out entirely. An unset mode inside rich stays as a
// key with null. Each line must end right after the last member that is present.
TEST(RecordLine, AbsentMembersAreLeftOut) {
  FrameRecord a = t61_frame();
  auto& p = std::get<T61Part>(a.part);
  p.elcelp.reset();
  p.facch.reset();
  p.rich.mode.reset();
  EXPECT_TRUE(to_json_line(a).ends_with(R"("rich":{"mode":null,"crc_ok":true,"raw_hex":"0a1b"},"tch_hex":"ff00"})"));

  FrameRecord b = t102_frame();
  auto& q = std::get<T102Part>(b.part);
  q.facch_hex.reset();
  q.voice_errors.reset();
  q.uncorrectable.reset();
  EXPECT_TRUE(to_json_line(b).ends_with(R"("sacch":{"info":4294967295,"crc_ok":false,"s":2,"user":255}})"));
}

TEST(RecordLine, GoldenEvent) {
  EventRecord e;
  e.ts = "2024-05-01T00:00:00.000+09:00";
  e.radio = "r1";
  e.ch = "n1";
  e.standard = "t61-n";
  e.si = 12;
  e.kind = "call_start";
  e.summary = "通話開始 \"A\"\tB\x01";
  e.detail = nlohmann::json::parse(
      R"({"zeta":1,"caller":101,"Alpha":-3,"gain":2.0,"small":2.5e-7,"big":1e21,"nested":{"b":true,"a":null}})");
  EXPECT_EQ(to_json_line(e),
            R"({"ts":"2024-05-01T00:00:00.000+09:00","radio":"r1","ch":"n1","standard":"t61-n","si":12,)"
            R"("kind":"call_start","summary":"通話開始 \"A\"\tB\u0001","detail":{"Alpha":-3,"big":1e21,"caller":101,)"
            R"("gain":2.0,"nested":{"a":null,"b":true},"small":2.5e-7,"zeta":1}})");
}

TEST(FileSafeName, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"ch 1:a", "ch_1a"},
      {"a\"*/:<>?\\|b", "ab"},
      {"\"*/:<>?\\|", ""},
      {".", "."},
      {"..", ".."},
      {"a\tb\nc\rd", "abcd"},
      {"x\x7f" "y", "xy"},
      {"x\u0085y\u009fz", "xyz"},
      {"a\u00a0b\u3000c\u2028d\u205fe\u1680f\u200ag", "a_b_c_d_e_f_g"},
      {"東京 1", "東京_1"},
      {"Ch.A-1", "Ch.A-1"},
  };
  // The input is streamed into the failure message so a failing case can be told apart.
  for (const auto& c : cases) EXPECT_EQ(file_safe_name(c.in), c.out) << c.in;
}

// Each test gets its own temporary directory and a manual clock that it shares with the writer. It
// also gets a ZoneGuard that lives as long as the test.
class DayFiles : public ::testing::Test {
 protected:
  // The directory reaches the writer twice, inside the config and as a separate argument. An empty
  // dir falls back to the temp directory.
  JsonlWriter make(std::uint8_t boundary, std::string dir = {}) {
    OutputConfig cfg;
    cfg.day_boundary_hour = boundary;
    cfg.dir = dir.empty() ? tmp.str() : dir;
    return JsonlWriter(cfg, cfg.dir, clock);
  }
  ZoneGuard zone;
  TempDir tmp;
  std::shared_ptr<time::ManualClock> clock = std::make_shared<time::ManualClock>();
};

// With boundary hour 4, 03:59:59.999 on 2 May still belongs to the business day of 1 May, and
// 04:00 starts 2 May. A successful append returns an empty optional. File names are
// day_channel.kind.jsonl, and each line is written with a trailing newline.
TEST_F(DayFiles, BusinessDayChangesAtTheBoundaryHour) {
  auto w = make(4);
  clock->set(jst(2024, 5, 2, 3, 59, 59, 999));
  EXPECT_FALSE(w.append("ch1", "frames", "a"));
  clock->set(jst(2024, 5, 2, 4, 0, 0));
  EXPECT_FALSE(w.append("ch1", "frames", "b"));
  EXPECT_FALSE(w.append("ch1", "events", "c"));
  EXPECT_EQ(read_text(tmp.path() / "2024-05-01_ch1.frames.jsonl"), "a\n");
  EXPECT_EQ(read_text(tmp.path() / "2024-05-02_ch1.frames.jsonl"), "b\n");
  EXPECT_EQ(read_text(tmp.path() / "2024-05-02_ch1.events.jsonl"), "c\n");

  // A clock that goes back (a replay seek) appends to the earlier day's file again.
  clock->set(jst(2024, 5, 2, 1, 0, 0));
  // 01:00 on 2 May is before the 04:00 boundary, so it maps to 1 May and appends to the file that
  // was already written.
  EXPECT_FALSE(w.append("ch1", "frames", "d"));
  EXPECT_EQ(read_text(tmp.path() / "2024-05-01_ch1.frames.jsonl"), "a\nd\n");
}

// With boundary 0, midnight splits the days, so 23:59:59 and 00:00 land in two files.
TEST_F(DayFiles, BoundaryZeroIsThePlainDate) {
  auto w = make(0);
  clock->set(jst(2024, 5, 1, 23, 59, 59));
  EXPECT_FALSE(w.append("ch1", "frames", "a"));
  clock->set(jst(2024, 5, 2, 0, 0, 0));
  EXPECT_FALSE(w.append("ch1", "frames", "b"));
  EXPECT_EQ(file_names(tmp.path()),
            (std::vector<std::string>{"2024-05-01_ch1.frames.jsonl", "2024-05-02_ch1.frames.jsonl"}));
}

// "a/b:c?" and "abc" clean to the same name and so share one file. "::" cleans to an empty channel
// name, which leaves a file named from the date and an underscore only.
TEST_F(DayFiles, UnsafeCharactersAreRemovedAndSharedFiles) {
  auto w = make(0);
  clock->set(jst(2024, 5, 1, 12, 0, 0));
  EXPECT_FALSE(w.append("a/b:c?", "frames", "1"));
  EXPECT_FALSE(w.append("abc", "frames", "2"));
  EXPECT_FALSE(w.append("::", "frames", "3"));
  EXPECT_EQ(read_text(tmp.path() / "2024-05-01_abc.frames.jsonl"), "1\n2\n");
  EXPECT_EQ(read_text(tmp.path() / "2024-05-01_.frames.jsonl"), "3\n");
  // Exactly two files exist, so no other file was made for the cleaned names.
  EXPECT_EQ(file_names(tmp.path()).size(), 2u);
}

// The earlier contents survive, so the file is opened for appending and not truncated.
TEST_F(DayFiles, ExistingFilesAreAppendedTo) {
  write_text(tmp.path() / "2024-05-01_ch1.events.jsonl", "old\n");
  auto w = make(0);
  clock->set(jst(2024, 5, 1, 12, 0, 0));
  EXPECT_FALSE(w.append("ch1", "events", "new"));
  EXPECT_EQ(read_text(tmp.path() / "2024-05-01_ch1.events.jsonl"), "old\nnew\n");
}

// A regular file sits where the output folder should be, so making the folder fails. The error
// carries the full attempted path and an OS error number in its message.
TEST_F(DayFiles, FailureGivesOneErrorThenSilenceThenARetryAfter30s) {
  const auto blocked = tmp.path() / "out";
  write_text(blocked, "a regular file where the folder should be");
  auto w = make(0, blocked.string());
  clock->set(jst(2024, 5, 1, 12, 0, 0));
  auto first = w.append("ch1", "frames", "a");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->path, (blocked / "2024-05-01_ch1.frames.jsonl").string());
  EXPECT_NE(first->message.find("(os error "), std::string::npos) << first->message;
  // The other kind of the same channel has its own back-off.
  EXPECT_TRUE(w.append("ch1", "events", "a"));

  // The back-off is 30 s per channel and kind. At 29.999 s the line is dropped without an error,
  // and at 30 s the writer tries again and reports again.
  clock->set(jst(2024, 5, 1, 12, 0, 29, 999));
  EXPECT_FALSE(w.append("ch1", "frames", "b"));
  clock->set(jst(2024, 5, 1, 12, 0, 30));
  EXPECT_TRUE(w.append("ch1", "frames", "c"));

  // Once the folder can be made, the next retry writes.
  std::filesystem::remove(blocked);
  // The folder can be made now, but the last attempt was at 30 s, so 45 s still falls inside the
  // back-off. Only "e" at 60 s is written, and the dropped lines are never written later.
  clock->set(jst(2024, 5, 1, 12, 0, 45));
  EXPECT_FALSE(w.append("ch1", "frames", "d"));  // still backing off: dropped
  clock->set(jst(2024, 5, 1, 12, 1, 0));
  EXPECT_FALSE(w.append("ch1", "frames", "e"));
  EXPECT_EQ(read_text(blocked / "2024-05-01_ch1.frames.jsonl"), "e\n");
}

// Only 11 s after the first failure, the append for the new day tries again and reports a fresh
// error instead of staying silent.
TEST_F(DayFiles, BackOffEndsWhenTheDayChanges) {
  const auto blocked = tmp.path() / "out";
  write_text(blocked, "x");
  auto w = make(0, blocked.string());
  clock->set(jst(2024, 5, 1, 23, 59, 50));
  EXPECT_TRUE(w.append("ch1", "frames", "a"));
  clock->set(jst(2024, 5, 2, 0, 0, 1));
  EXPECT_TRUE(w.append("ch1", "frames", "b"));
}

// The working folder is switched to the temp dir, so a relative write would show up there. It is
// restored before the asserts, so a failing assert cannot leave it switched.
TEST_F(DayFiles, UnsetFolderReportsAndWritesNothingIntoTheWorkingFolder) {
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  OutputConfig cfg;
  cfg.dir.clear();
  JsonlWriter w(cfg, "", clock);
  clock->set(jst(2024, 5, 1, 12, 0, 0));
  auto e = w.append("ch1", "frames", "a");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, "出力先が設定されていない");
  // With no folder set, the reported path is the bare file name.
  EXPECT_EQ(e->path, "2024-05-01_ch1.frames.jsonl");
  EXPECT_TRUE(file_names(tmp.path()).empty());
  EXPECT_FALSE(w.append("ch1", "frames", "b"));  // one error per 30 s
}

// A symlink placed at the day file's name makes the append fail instead of writing through it. The
// link target's contents must stay as they were.
TEST_F(DayFiles, ALinkUnderTheDayFileNameIsNotFollowed) {
  const auto target = tmp.path() / "elsewhere.txt";
  write_text(target, "precious\n");
  std::filesystem::create_symlink(target, tmp.path() / "2024-05-01_ch1.frames.jsonl");
  auto w = make(0);
  clock->set(jst(2024, 5, 1, 12, 0, 0));
  auto e = w.append("ch1", "frames", "a");
  ASSERT_TRUE(e);
  EXPECT_EQ(read_text(target), "precious\n");
}

// Hours before the boundary count toward the previous day. 02:00 on 1 March 2024 with boundary 3
// gives 29 February, a leap day. 00:30 on 1 January with boundary 1 rolls back over the year.
// Boundary 0 keeps the plain date.
TEST(BusinessDay, ZoneAndBoundary) {
  ZoneGuard zone;
  EXPECT_EQ(business_day(jst(2024, 3, 1, 2, 0, 0), 3), "2024-02-29");
  EXPECT_EQ(business_day(jst(2024, 1, 1, 0, 30, 0), 1), "2023-12-31");
  EXPECT_EQ(business_day(jst(2024, 1, 1, 0, 30, 0), 0), "2024-01-01");
}

}  // namespace
}  // namespace zyr::engine
