// The output-file listing and reading: which names list, links (symbolic and hard) and folders
// refused, pages of whole lines read into room for the file, the window of read_wav, and calls
// across the business-day boundary.

#include "zyr-app-core/files.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "testing/env/scoped_env.hpp"

namespace zyr::app_core::files {
namespace {

namespace fs = std::filesystem;

// A folder unique to this run, named from the process id and a random number so that test
// processes running side by side do not collide. It is removed with everything in it when the
// object goes.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("zyr-files-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Writes in binary mode so the bytes land exactly as given, with no newline translation, and
// truncates any earlier content at that path.
void write(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

class Files : public ::testing::Test {
 protected:
  // Tokyo time and a day boundary at 03:00 are what the started_at values in the call tests are
  // computed against. Every listing and read goes to the temporary folder.
  void SetUp() override {
    env.set("TZ", "Asia/Tokyo");
    out.dir = tmp.path().string();
    out.day_boundary_hour = 3;
  }
  // Only the names of the listing, for tests that check what is left out.
  std::vector<std::string> names() {
    std::vector<std::string> n;
    for (auto& e : list_output_files(out)) n.push_back(e.name);
    return n;
  }
  zyr::testing::ScopedEnv env;
  TempDir tmp;
  engine::OutputConfig out;
};

TEST(ClassifyName, Table) {
  struct Case {
    const char* name;
    std::optional<OutputFileKind> kind;
    // Left null by the rows that expect no channel. Where _voice_ repeats, the expected channel
    // ends before the last _voice_ that is followed by a six-digit time: a_voice_b_voice_120000-d7
    // gives a_voice_b, and x_voice_123456_voice_010203 gives x_voice_123456.
    const char* channel = nullptr;
  } cases[] = {
      {"2024-05-01_ch1.frames.jsonl", OutputFileKind::Frames, "ch1"},
      {"2024-05-01_ch1.events.jsonl", OutputFileKind::Events, "ch1"},
      {"2024-05-01_stats.jsonl", OutputFileKind::Stats},
      {"2024-05-01_ch1_voice_235959_c12-d34_2.wav", OutputFileKind::Wav, "ch1"},
      {"2024-05-01_ch1_voice_000000.wav", OutputFileKind::Wav, "ch1"},
      {"2024-05-01_a_voice_b_voice_120000-d7.wav", OutputFileKind::Wav, "a_voice_b"},
      {"2024-05-01_x_voice_123456_voice_010203.wav", OutputFileKind::Wav, "x_voice_123456"},
      {"replay/2024-05-01_ch1.frames.jsonl", OutputFileKind::Frames, "ch1"},
      {"2024-05-01_.frames.jsonl", std::nullopt},
      {"notes.txt", std::nullopt},
      {"2024-5-01_ch1.frames.jsonl", std::nullopt},
      {"2024-05-01_ch1.frames.json", std::nullopt},
      {"2024-05-01_x_stats.jsonl", std::nullopt},
      {"2024-05-01_ch1_voice_235959_c70000.wav", std::nullopt},
      {"2024-05-01_ch1_voice_23595.wav", std::nullopt},
      {"2024-05-01_ch1_voice_235959_d3.wav", std::nullopt},
      {"2024-05-01_ch1_voice_235959-d3_c4.wav", std::nullopt},
      {"2024-05-01_ch1_voice_235959_.wav", std::nullopt},
      {"2024-05-01__voice_235959.wav", std::nullopt},
      {"../2024-05-01_ch1.frames.jsonl", std::nullopt},
      {"replay/../2024-05-01_ch1.frames.jsonl", std::nullopt},
      {"2024-05-01_a/b.frames.jsonl", std::nullopt},
      {"2024-05-01_a\\b.frames.jsonl", std::nullopt},
      {"replay/replay/2024-05-01_ch1.frames.jsonl", std::nullopt},
  };
  // The presence check is an ASSERT, so a refused name never reaches the member checks. Every
  // accepted row starts with 2024-05-01, hence the fixed business-day check.
  for (const auto& c : cases) {
    auto got = classify_name(c.name);
    ASSERT_EQ(got.has_value(), c.kind.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->kind, *c.kind) << c.name;
    EXPECT_EQ(got->business_day, "2024-05-01");
    if (c.channel)
      EXPECT_EQ(got->channel, c.channel) << c.name;
    else
      EXPECT_FALSE(got->channel) << c.name;
  }
  // The one row checked member by member: replay/ sets replay, c12-d34 gives caller 12 and
  // destination 34, and the trailing _2 is accepted after them.
  auto w = classify_name("replay/2024-05-01_ch1_voice_235959_c12-d34_2.wav");
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->replay);
  EXPECT_EQ(w->time, "235959");
  EXPECT_EQ(w->caller, 12);
  EXPECT_EQ(w->destination, 34);
}

TEST_F(Files, ListsOnlyRegularFilesWithListedNames) {
  const auto& d = tmp.path();
  write(d / "2024-05-01_ch1.frames.jsonl", "abc\n");
  write(d / "2024-05-01_stats.jsonl", "");
  write(d / "notes.txt", "");
  write(d / "2024-05-01_.frames.jsonl", "");
  fs::create_directory(d / "2024-05-02_ch1.events.jsonl");
  fs::create_symlink(d / "2024-05-01_ch1.frames.jsonl", d / "2024-05-03_ch1.frames.jsonl");
  ::mkfifo((d / "2024-05-04_ch1.frames.jsonl").c_str(), 0644);
  // A second name for a file from elsewhere: neither name lists.
  write(d / "passwd", "root:x:0:0\n");
  fs::create_hard_link(d / "passwd", d / "2024-05-05_ch1.frames.jsonl");
  fs::create_directory(d / "replay");
  fs::create_hard_link(d / "passwd", d / "replay" / "2024-05-05_hard_voice_000000.wav");
  write(d / "replay" / "2024-05-01_ch_voice_x_voice_010203.wav", std::string(60, '\0'));
  // Of everything written, only three entries are expected. These names drop out: notes.txt,
  // passwd, the empty channel, the folder, the symbolic link, the pipe and every hard-linked name.
  auto list = list_output_files(out);
  // The expected order puts the top-level names before the replay one, which matches the byte
  // order of the relative names.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "2024-05-01_ch1.frames.jsonl");
  EXPECT_EQ(list[0].kind, OutputFileKind::Frames);
  EXPECT_EQ(list[0].channel, "ch1");
  // The size is the byte count of "abc\n".
  EXPECT_EQ(list[0].size, 4u);
  EXPECT_GT(list[0].modified, 1600000000000u);
  EXPECT_FALSE(list[0].replay);
  EXPECT_EQ(list[1].name, "2024-05-01_stats.jsonl");
  EXPECT_FALSE(list[1].channel);
  // The replay entry keeps its folder in the name. Its x segment is not a time, so the channel
  // keeps the earlier _voice_ in it.
  EXPECT_EQ(list[2].name, "replay/2024-05-01_ch_voice_x_voice_010203.wav");
  EXPECT_EQ(list[2].channel, "ch_voice_x");
  EXPECT_TRUE(list[2].replay);
  // A missing channel is written as null. The prefix stops before the value of modified because
  // that value depends on when the file was written.
  EXPECT_TRUE(to_json(std::vector{list[1]})
                  .starts_with(R"([{"name":"2024-05-01_stats.jsonl","kind":"stats","business_day":"2024-05-01",)"
                               R"("channel":null,"size":0,"modified":)"));
}

TEST_F(Files, ALinkedReplayFolderIsNotListedNorRead) {
  TempDir other;
  write(other.path() / "2024-05-01_ch1.frames.jsonl", "secret\n");
  // The replay folder itself is a symbolic link to a folder outside the output folder.
  fs::create_directory_symlink(other.path(), tmp.path() / "replay");
  // Neither the listing nor a read by the replay name goes through the link.
  EXPECT_TRUE(names().empty());
  EXPECT_EQ(read_jsonl(out, "replay/2024-05-01_ch1.frames.jsonl", 0, 100).error(), kNotReadable);
}

TEST_F(Files, UnsetFolderListsNothingAndReadsNothing) {
  // An empty folder setting lists nothing, and a read reports the missing setting rather than a
  // file error.
  out.dir.clear();
  EXPECT_TRUE(names().empty());
  EXPECT_EQ(read_wav(out, "2024-05-01_ch1_voice_000000.wav").error(), "ファイルを読めませんでした: 出力先が設定されていない");
}

TEST_F(Files, RefusalsOfNamesLinksAndFolders) {
  const auto& d = tmp.path();
  write(d / "2024-05-01_ch1.frames.jsonl", "a\n");
  write(d / "outside.txt", "secret\n");
  fs::create_symlink(d / "outside.txt", d / "2024-05-01_ln.frames.jsonl");
  fs::create_hard_link(d / "outside.txt", d / "2024-05-01_hard.frames.jsonl");
  fs::create_hard_link(d / "outside.txt", d / "2024-05-01_hard_voice_000000.wav");
  fs::create_directory(d / "2024-05-01_dir.frames.jsonl");
  ::mkfifo((d / "2024-05-01_pipe.frames.jsonl").c_str(), 0644);
  // Every refusal expects the same kNotReadable text, whether the cause is a path outside, a link,
  // a folder or a pipe. Only a well-formed name that is simply absent passes the OS error text
  // through.
  struct Case {
    const char* name;
    std::string error;
  } cases[] = {
      {"../outside.txt", std::string(kNotReadable)},
      {"2024-05-01_ln.frames.jsonl", std::string(kNotReadable)},
      {"2024-05-01_hard.frames.jsonl", std::string(kNotReadable)},
      {"2024-05-01_dir.frames.jsonl", std::string(kNotReadable)},
      {"2024-05-01_pipe.frames.jsonl", std::string(kNotReadable)},
      {"2024-05-01_ch1_voice_000000.wav", std::string(kNotReadable)},  // not a JSON Lines kind
      {"2024-05-01_gone.frames.jsonl", "ファイルを読めませんでした: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto r = read_jsonl(out, c.name, 0, 100);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // read_wav refuses a JSON Lines kind, just as read_jsonl refuses a wav.
  EXPECT_EQ(read_wav(out, "2024-05-01_ch1.frames.jsonl").error(), kNotReadable);
  EXPECT_EQ(read_wav(out, "2024-05-01_hard_voice_000000.wav").error(), kNotReadable);
  // No replay folder exists here, and this miss is reported as kNotReadable, unlike the missing
  // top-level file above.
  EXPECT_EQ(read_wav(out, "replay/2024-05-01_ch1_voice_000000.wav").error(), kNotReadable);  // no replay folder
}

TEST_F(Files, ReadJsonlGivesWholeLinesOnly) {
  const auto p = tmp.path() / "2024-05-01_ch1.events.jsonl";
  // The last line has no newline yet, as in a file still being written.
  write(p, "a\nb\nc");
  auto r = read_jsonl(out, "2024-05-01_ch1.events.jsonl", 0, 1000);
  ASSERT_TRUE(r);
  // Only the two finished lines come back. next_offset 4 points at the start of the unfinished
  // "c", so the caller can ask again from there.
  EXPECT_EQ(*r, (JsonlChunk{{"a", "b"}, 4}));
  // From offset 4 nothing is finished yet: no lines come back, and next_offset stays 4.
  EXPECT_EQ(*read_jsonl(out, "2024-05-01_ch1.events.jsonl", 4, 1000), (JsonlChunk{{}, 4}));
  write(p, "a\nb\nc\n");
  // Once the newline is there, the same offset gives "c". The absent next_offset marks that the
  // end of the file was reached.
  EXPECT_EQ(*read_jsonl(out, "2024-05-01_ch1.events.jsonl", 4, 1000), (JsonlChunk{{"c"}, std::nullopt}));
  // An offset beyond the end gives an empty chunk rather than an error.
  EXPECT_EQ(*read_jsonl(out, "2024-05-01_ch1.events.jsonl", 99, 1000), (JsonlChunk{}));
  // A page limit inside the second line stops after the first.
  EXPECT_EQ(*read_jsonl(out, "2024-05-01_ch1.events.jsonl", 0, 3), (JsonlChunk{{"a"}, 2}));
  // With a limit of 3, "a\n" ends at byte 2 and "b\n" would end at 4, so only "a" fits and
  // next_offset is 2. A present next_offset is written as a JSON number.
  EXPECT_EQ(to_json(*read_jsonl(out, "2024-05-01_ch1.events.jsonl", 0, 3)), R"({"lines":["a"],"next_offset":2})");
}

TEST_F(Files, ReadJsonlLimitsAndLineContents) {
  write(tmp.path() / "2024-05-01_stats.jsonl", "long line\n");
  // A limit of 0 is taken as 1 byte, as the message shows, so the first line is already too long
  // to fit.
  auto r = read_jsonl(out, "2024-05-01_stats.jsonl", 0, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "1 行が長すぎて読めません（上限 1 バイト）");
  // Empty lines come back as empty strings and the invalid byte is expected replaced. The carriage
  // return before a newline stays part of its line.
  write(tmp.path() / "2024-05-01_x.frames.jsonl", "\n\xff\r\n\n");
  EXPECT_EQ(*read_jsonl(out, "2024-05-01_x.frames.jsonl", 0, 100), (JsonlChunk{{"", "\xEF\xBF\xBD\r", ""}, std::nullopt}));
  // Larger requests are capped at 16 MiB.
  const std::string line(kMaxReadBytes + 10, 'x');
  write(tmp.path() / "2024-05-01_big.frames.jsonl", line + "\n");
  // The largest possible request is capped at kMaxReadBytes. A single line longer than that is an
  // error, not a partial line.
  r = read_jsonl(out, "2024-05-01_big.frames.jsonl", 0, ~std::uint64_t(0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "1 行が長すぎて読めません（上限 16777216 バイト）");
}

// A share of the read budget, as the callers of the reads take one before they read.
runtime::Budget::Share share_of(runtime::Budget& budget, std::uint64_t bytes) {
  // Blocks until the budget grants the bytes. The returned share holds them until it is shrunk or
  // dropped.
  return budget.async_acquire(bytes, boost::asio::use_future).get();
}

TEST_F(Files, ThePageTextIsTheChunkWrittenAndTheShareKeepsOnlyTheBytesRead) {
  write(tmp.path() / "2024-05-01_a.frames.jsonl", "ab\r\ncd\nef");
  // The length 22 is passed so the embedded NUL and the bytes after it are written; the plain
  // literal would stop at the NUL.
  write(tmp.path() / "2024-05-01_b.events.jsonl", std::string("\n\xff\r\n\"q\"\\\x01\t日本\xE3\x81\n\0\n\n", 22));
  write(tmp.path() / "2024-05-01_stats.jsonl", "long line\n");
  const struct {
    std::string name;
    std::uint64_t offset;
    std::uint64_t max_bytes;
    // For a refused or missing file the share stays whole, since nothing was read.
    std::uint64_t kept;  // of the share, after the read
  } cases[] = {
      {"2024-05-01_a.frames.jsonl", 0, 100, 9},  // the file's length, not the limit
      {"2024-05-01_a.frames.jsonl", 7, 100, 2},
      {"2024-05-01_a.frames.jsonl", 0, 5, 5},
      {"2024-05-01_a.frames.jsonl", 9, 100, 0},
      {"2024-05-01_a.frames.jsonl", 900, 100, 0},
      {"2024-05-01_b.events.jsonl", 0, kMaxReadBytes + 1, 22},
      {"2024-05-01_b.events.jsonl", 1, 4, 4},
      {"2024-05-01_stats.jsonl", 0, 0, 1},
      {"2024-05-01_x_voice_000000.wav", 0, 100, 100},  // refused before anything is read
      {"2024-05-09_a.frames.jsonl", 0, 100, 100},
  };
  // A budget of kMaxReadBytes covers the largest single share. Each share is dropped at the end of
  // its loop turn, so after the loop the budget holds nothing.
  runtime::Budget budget(kMaxReadBytes);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.offset) + " " + std::to_string(c.max_bytes));
    const auto chunk = read_jsonl(out, c.name, c.offset, c.max_bytes);
    // The share is sized the way the read sizes its limit: 0 becomes 1, and kMaxReadBytes + 1
    // becomes kMaxReadBytes.
    runtime::Budget::Share share = share_of(budget, std::clamp<std::uint64_t>(c.max_bytes, 1, kMaxReadBytes));
    // After this call the share keeps only what was read. For file a this is all 9 bytes from
    // offset 0 with limit 100, the 2 bytes "ef" from offset 7, and 5 bytes with limit 5.
    const auto text = read_jsonl_json(out, c.name, c.offset, c.max_bytes, &share);
    ASSERT_EQ(text.has_value(), chunk.has_value());
    if (chunk) {
      // The text written with the share must equal to_json of the plain read, and a refusal must
      // carry the same error.
      EXPECT_EQ(*text, to_json(*chunk));
    } else {
      EXPECT_EQ(text.error(), chunk.error());
    }
    EXPECT_EQ(share.units(), c.kept);
  }
  EXPECT_EQ(budget.held(), 0u);
}

TEST_F(Files, ReadWavGivesTheWholeFile) {
  fs::create_directory(tmp.path() / "replay");
  std::string bytes(5000, '\0');
  // Byte i is i*7 truncated to a char, so any shifted or dropped byte shows in the comparison.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7);
  write(tmp.path() / "replay" / "2024-05-01_ch1_voice_000000.wav", bytes);
  runtime::Budget budget(kMaxWavBytes);
  runtime::Budget::Share share = share_of(budget, kMaxWavBytes);
  auto r = read_wav(out, "replay/2024-05-01_ch1_voice_000000.wav", &share);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(r->begin(), r->end()), bytes);
  // The share shrinks from kMaxWavBytes to the 5000 bytes the file holds.
  EXPECT_EQ(share.units(), bytes.size());
}

TEST_F(Files, ReadWavAnswersAtMostTheWindow) {
  const fs::path file = tmp.path() / "2024-05-01_ch1_voice_000000.wav";
  write(file, "RIFF");
  // A file of exactly kMaxWavBytes is read whole. One byte more is refused with the size error.
  fs::resize_file(file, kMaxWavBytes);
  auto whole = read_wav(out, "2024-05-01_ch1_voice_000000.wav");
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->size(), kMaxWavBytes);
  fs::resize_file(file, kMaxWavBytes + 1);
  auto r = read_wav(out, "2024-05-01_ch1_voice_000000.wav");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ファイルを読めませんでした: 大きすぎる（67108864 バイトを超えている）");
}

// The kibibytes of one line of /proc/self/status ("VmHWM:", "VmRSS:").
std::uint64_t status_kib(std::string_view key) {
  // Reads the status file line by line. std::stoull skips the spaces after the key and stops at
  // the unit; a key that is not found gives 0.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stoull(line.substr(key.size()));
  }
  return 0;
}

TEST_F(Files, ReadJsonlTakesRoomForTheFileNotForTheLimit) {
  write(tmp.path() / "2024-05-01_ch1.events.jsonl", "a\nb\n");
  // Large blocks come fresh from the system, so what a read touches shows in the peak.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  {
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
  }
  // After the reset, the peak starts from the current resident size, so VmRSS here is the base the
  // peak is compared against.
  const std::uint64_t before = status_kib("VmRSS:");
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(*read_jsonl(out, "2024-05-01_ch1.events.jsonl", 0, kMaxReadBytes), (JsonlChunk{{"a", "b"}, std::nullopt}));
  }
  // Four reads with a limit of kMaxReadBytes must raise the peak by less than 4096 KiB. A buffer
  // sized to the 16 MiB limit would be mapped fresh under the lowered threshold and show at once;
  // one sized to the four-byte file does not.
  EXPECT_LT(status_kib("VmHWM:"), before + 4096);
}

TEST_F(Files, CallsAcrossTheBusinessDayBoundary) {
  const auto& d = tmp.path();
  write(d / "2024-05-01_ch1_voice_012030_c5-d6.wav", std::string(16044, '\0'));
  write(d / "2024-05-01_ch1_voice_041500.wav", std::string(40, '\0'));
  write(d / "2024-05-01_ch2_voice_041500.wav", std::string(45, '\0'));
  write(d / "2024-05-01_ch1_voice_246000.wav", "");  // not a time of day
  write(d / "2024-05-02_ch1_voice_120000.wav", "");  // another day
  fs::create_directory(d / "replay");
  write(d / "replay" / "2024-05-01_ch9_voice_050000.wav", "");
  // With the boundary at 03:00, a call at 01:20:30 on the 2024-05-01 business day falls on the
  // next calendar day, 2024-05-02, and so sorts last. The files of another day and the replay
  // folder are left out.
  auto calls = list_calls(out, "2024-05-01", false);
  ASSERT_EQ(calls.size(), 3u);
  // The expected durations follow the file sizes: 16044 bytes give 1.0 second and the 40-byte file
  // gives 0.0.
  EXPECT_EQ(calls[0], (CallEntry{"2024-05-01_ch1_voice_041500.wav", "ch1", "2024-05-01T04:15:00+09:00", 0.0,
                                 std::nullopt, std::nullopt}));
  EXPECT_EQ(calls[1].name, "2024-05-01_ch2_voice_041500.wav");  // same start: by name
  EXPECT_EQ(calls[2], (CallEntry{"2024-05-01_ch1_voice_012030_c5-d6.wav", "ch1", "2024-05-02T01:20:30+09:00", 1.0, 5, 6}));
  // true selects the replay folder, and the name keeps its replay/ prefix.
  auto replay = list_calls(out, "2024-05-01", true);
  ASSERT_EQ(replay.size(), 1u);
  EXPECT_EQ(replay[0].name, "replay/2024-05-01_ch9_voice_050000.wav");
  // A date without two-digit month and day, or one that does not exist, gives an empty list rather
  // than an error.
  EXPECT_TRUE(list_calls(out, "2024-5-1", false).empty());
  EXPECT_TRUE(list_calls(out, "2024-02-30", false).empty());
  EXPECT_EQ(to_json(std::vector{calls[2]}),
            R"([{"name":"2024-05-01_ch1_voice_012030_c5-d6.wav","channel":"ch1","started_at":"2024-05-02T01:20:30+09:00",)"
            R"("duration_sec":1.0,"caller":5,"destination":6}])");
  // No party in the name: the members are left out, not written null.
  EXPECT_EQ(to_json(std::vector{calls[0]}),
            R"([{"name":"2024-05-01_ch1_voice_041500.wav","channel":"ch1","started_at":"2024-05-01T04:15:00+09:00",)"
            R"("duration_sec":0.0}])");
}

TEST_F(Files, CallsAtTheEndOfTheYearAndOfFebruary) {
  write(tmp.path() / "2024-12-31_ch1_voice_010000.wav", "");
  write(tmp.path() / "2024-02-28_ch1_voice_010000.wav", "");
  // Moving past the boundary carries into the next year, and into the leap day of February 2024.
  EXPECT_EQ(list_calls(out, "2024-12-31", false).at(0).started_at, "2025-01-01T01:00:00+09:00");
  EXPECT_EQ(list_calls(out, "2024-02-28", false).at(0).started_at, "2024-02-29T01:00:00+09:00");
}

}  // namespace
}  // namespace zyr::app_core::files
