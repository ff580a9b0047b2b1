/*
 * Exercises LogFile rotation and LineSink in a temporary folder, with TZ set to Asia/Tokyo and one
 * ManualClock shared by the fixture and every opened file, so rotated names carry predictable
 * local timestamps. The fixture builds options aimed at a "logs" subfolder, can pre-create files
 * of a chosen size, and lists rotated files through rotated_log_files. Each test then opens a
 * file, writes by write_line or through a LineSink, may move the clock between writes, and checks
 * names, sizes and contents on disk. SetUp has to run before any open, because the zone and the
 * clock decide every name.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/log/file/file.hpp"
#include "platform/time/local.hpp"
#include "testing/env/scoped_env.hpp"
#include "testing/fs/temp_dir.hpp"

namespace zyr::log {
namespace {

namespace fs = std::filesystem;

// Size limit used wherever a test passes none of its own; tests probe it at kMax - 2, kMax - 1 and
// kMax bytes.
constexpr std::uint64_t kMax = 5242880;
// 2026-12-15T03:34:56Z, 12:34:56 in Tokyo.
constexpr std::int64_t kStart = 1797305696;

class LogRotation : public ::testing::Test {
 protected:
  void SetUp() override {
    // The zone is set before any file is opened, so kStart reads as 12:34:56 local time in every
    // expected name and line.
    env_.set("TZ", "Asia/Tokyo");
    clock_->set({kStart, 0});
  }

  // Every file opened from these options reads clock_, so advancing clock_ moves the time the file
  // sees; max defaults to kMax.
  LogFileOptions options(std::uint64_t max = kMax) const {
    LogFileOptions o;
    o.folder = dir_.path() / "logs";
    o.max_bytes = max;
    o.clock = clock_;
    return o;
  }
  fs::path logs() const { return dir_.path() / "logs"; }
  fs::path current() const { return logs() / "zyr-receiver.log"; }
  // Creates or empties p and then sets its length with resize_file, so the file holds zero bytes
  // of exactly `size`; parent folders are made first.
  void make_file(const fs::path& p, std::uint64_t size) const {
    fs::create_directories(p.parent_path());
    std::ofstream(p).close();
    fs::resize_file(p, size);
  }
  // Only file names for the "zyr-receiver" stem, in the order rotated_log_files gives; the
  // expected vectors below are compared in that order.
  std::vector<std::string> rotated_names() const {
    std::vector<std::string> names;
    for (const auto& p : rotated_log_files(logs(), "zyr-receiver")) names.push_back(p.filename().string());
    return names;
  }
  std::string read(const fs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  zyr::testing::ScopedEnv env_;
  zyr::testing::TempDir dir_{"zyr-log"};
  std::shared_ptr<time::ManualClock> clock_ = std::make_shared<time::ManualClock>();
};

// A file already at the limit is renamed while opening, stamped with the clock's local time, so
// the first line starts an empty current file.
TEST_F(LogRotation, AFullFileAtStartIsRotatedBeforeTheFirstLine) {
  make_file(current(), kMax);
  auto file = LogFile::open(options());
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(rotated_names(), std::vector<std::string>{"zyr-receiver_2026-12-15_12-34-56.log"});
  EXPECT_EQ(fs::file_size(logs() / "zyr-receiver_2026-12-15_12-34-56.log"), kMax);
  EXPECT_EQ((*file)->size(), 0u);
  (*file)->write_line("a\n");
  EXPECT_EQ(read(current()), "a\n");
}

// kMax - 1 bytes is under the limit, so open keeps the file; the 2-byte line would make kMax + 1,
// so write_line rotates first and the line starts a new file.
TEST_F(LogRotation, AFileOneByteShortStaysUntilALineWouldPassTheLimit) {
  make_file(current(), kMax - 1);
  auto file = LogFile::open(options());
  ASSERT_TRUE(file) << file.error();
  EXPECT_TRUE(rotated_names().empty());
  EXPECT_EQ((*file)->size(), kMax - 1);
  (*file)->write_line("x\n");
  EXPECT_EQ(rotated_names().size(), 1u);
  EXPECT_EQ(fs::file_size(logs() / rotated_names()[0]), kMax - 1);
  EXPECT_EQ(read(current()), "x\n");
}

// kMax - 2 plus a 2-byte line comes to exactly kMax, and reaching the limit without passing it
// does not rotate.
TEST_F(LogRotation, ALineThatFillsTheFileExactlyDoesNotRotate) {
  make_file(current(), kMax - 2);
  auto file = LogFile::open(options());
  ASSERT_TRUE(file);
  (*file)->write_line("x\n");
  EXPECT_TRUE(rotated_names().empty());
  EXPECT_EQ(fs::file_size(current()), kMax);
}

// A 17-byte line against a 10-byte limit: the file is empty, so it is not rotated and the line is
// written whole.
TEST_F(LogRotation, ALineLongerThanTheLimitGoesWholeIntoAnEmptyFile) {
  auto file = LogFile::open(options(10));
  ASSERT_TRUE(file);
  (*file)->write_line("0123456789abcdef\n");
  EXPECT_TRUE(rotated_names().empty());
  EXPECT_EQ(read(current()), "0123456789abcdef\n");
}

// Pruning goes by name order, not creation order: the January file goes although February was made
// last.
TEST_F(LogRotation, ThreeRotatedFilesAtStartLoseTheOldestAtOnce) {
  make_file(logs() / "zyr-receiver_2026-01-01_00-00-00.log", 1);
  make_file(logs() / "zyr-receiver_2026-03-01_00-00-00.log", 1);
  make_file(logs() / "zyr-receiver_2026-02-01_00-00-00.log", 1);
  // Not rotated files of ours: never touched.
  make_file(logs() / "zyr-receiver.log.bak", 1);
  make_file(logs() / "other_2020-01-01_00-00-00.log", 1);
  auto file = LogFile::open(options());
  ASSERT_TRUE(file);
  EXPECT_EQ(rotated_names(), (std::vector<std::string>{"zyr-receiver_2026-02-01_00-00-00.log",
                                                       "zyr-receiver_2026-03-01_00-00-00.log"}));
  EXPECT_TRUE(fs::exists(logs() / "zyr-receiver.log.bak"));
  EXPECT_TRUE(fs::exists(logs() / "other_2020-01-01_00-00-00.log"));
}

// Each line is 62 or 63 bytes (60 'z', one or two digits, a line feed), so two never fit under 100
// and every write after the first rotates; the 61-second step gives each rotation a new stamp.
TEST_F(LogRotation, AnyNumberOfRotationsLeavesAtMostTwoRotatedFiles) {
  auto file = LogFile::open(options(100));
  ASSERT_TRUE(file);
  const std::string line(60, 'z');
  for (int i = 0; i < 25; ++i) {
    (*file)->write_line(line + std::to_string(i) + "\n");
    clock_->advance(std::chrono::seconds(61));
    EXPECT_LE(rotated_names().size(), 2u);
  }
  auto names = rotated_names();
  ASSERT_EQ(names.size(), 2u);
  // The two newest lines before the current one are what remain.
  EXPECT_EQ(read(logs() / names[0]), line + "22\n");
  EXPECT_EQ(read(logs() / names[1]), line + "23\n");
  EXPECT_EQ(read(current()), line + "24\n");
}

TEST_F(LogRotation, RotationsWithinOneSecondTakeFreeNamesThatStillRotateOut) {
  // The clock never moves: "111" is written, then each later write rotates at 12:34:56, taking the
  // bare stamp, then .001, then .002, and the third rotation prunes the bare-stamp file that holds
  // "111".
  auto file = LogFile::open(options(4));
  ASSERT_TRUE(file);
  for (const char* l : {"111\n", "222\n", "333\n", "444\n"}) (*file)->write_line(l);
  // Four lines, three rotations in the same second: the first rotated file is gone again.
  EXPECT_EQ(rotated_names(), (std::vector<std::string>{"zyr-receiver_2026-12-15_12-34-56.001.log",
                                                       "zyr-receiver_2026-12-15_12-34-56.002.log"}));
  EXPECT_EQ(read(logs() / "zyr-receiver_2026-12-15_12-34-56.001.log"), "222\n");
  EXPECT_EQ(read(logs() / "zyr-receiver_2026-12-15_12-34-56.002.log"), "333\n");
  EXPECT_EQ(read(current()), "444\n");
  std::vector<std::string> all;
  for (const auto& e : fs::directory_iterator(logs())) all.push_back(e.path().filename().string());
  // Only the current file and the two rotated ones are left, so nothing remains of the pruned
  // file.
  EXPECT_EQ(all.size(), 3u);
}

// A rotated file named by a clock that ran ahead sorts after the new ones: they are named after
// it, so pruning still removes the oldest content, never the newest.
TEST_F(LogRotation, AClockSteppedBackNeverCostsTheNewestRotatedFile) {
  // make_file only creates the folder and an empty file; the next line gives it text so the test
  // can tell it apart.
  make_file(logs() / "zyr-receiver_2030-01-01_00-00-00.log", 0);
  std::ofstream(logs() / "zyr-receiver_2030-01-01_00-00-00.log") << "written while the clock ran ahead\n";
  // The clock reads 2026, yet each rotation is named after the 2030 file with .001 and .002, so
  // names keep rising; when a third rotated file appears, the 2030 file with the oldest text is
  // pruned.
  auto file = LogFile::open(options(4));
  ASSERT_TRUE(file);
  for (const char* l : {"111\n", "222\n", "333\n"}) {
    (*file)->write_line(l);
    clock_->advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(rotated_names(), (std::vector<std::string>{"zyr-receiver_2030-01-01_00-00-00.001.log",
                                                       "zyr-receiver_2030-01-01_00-00-00.002.log"}));
  EXPECT_EQ(read(logs() / "zyr-receiver_2030-01-01_00-00-00.001.log"), "111\n");
  EXPECT_EQ(read(logs() / "zyr-receiver_2030-01-01_00-00-00.002.log"), "222\n");
  EXPECT_EQ(read(current()), "333\n");
}

// With every name taken nothing is renamed over another file: rotation is given up with one
// warning, the file grows on, and the next try comes a minute later.
TEST_F(LogRotation, WhenNoNameIsFreeRotationWaitsAMinuteAndWarnsOnce) {
  // The bare stamp plus .001 to .999 fill every name for 12:34:56, so a rotation in that second
  // has nowhere to go.
  const std::string stamp = "2026-12-15_12-34-56";
  std::vector<std::string> keys = {stamp};
  for (int n = 1; n <= 999; ++n) keys.push_back(fmt::format("{}.{:03}", stamp, n));
  fs::create_directories(logs());
  for (const auto& k : keys) std::ofstream(logs() / fmt::format("zyr-receiver_{}.log", k)) << k;
  LogFileOptions o = options(40);
  o.keep_rotated = keys.size() + 1;  // none of them is pruned
  auto file = LogFile::open(o);
  ASSERT_TRUE(file);
  // The sink stamps lines from the same clock_, so line times follow the manual clock.
  LineSink sink(*file, false, clock_);
  const std::string message(20, 'x');
  // Each line is 59 bytes (38 of prefix, 20 of message, a line feed), so every write after the
  // first would pass the 40-byte limit and try to rotate.
  for (int i = 0; i < 4; ++i) sink.write(Record{Level::Info, "zyr_app", message});
  EXPECT_EQ(rotated_names().size(), keys.size());
  for (const auto& k : {keys.front(), keys[500], keys.back()}) {
    EXPECT_EQ(read(logs() / fmt::format("zyr-receiver_{}.log", k)), k);
  }
  const std::string text = read(current());
  const std::string warning = "[WARN][platform::log::file] ログのファイルを分けられないので、そのまま書き続ける（1 分ごとに試し直す）: ";
  std::size_t warnings = 0;
  // Counts every occurrence, restarting one byte past each hit, so a warning repeated on every
  // write would show as more than one.
  for (std::size_t at = text.find(warning); at != std::string::npos; at = text.find(warning, at + 1)) ++warnings;
  EXPECT_EQ(warnings, 1u) << text;
  // A name comes free: not used before the minute is up, then at once.
  fs::remove(logs() / fmt::format("zyr-receiver_{}.log", keys.back()));
  // At 12:35:26 the minute since the failed rotation has not passed, so no rotation is tried and
  // the freed name stays unused.
  clock_->advance(std::chrono::seconds(30));
  sink.write(Record{Level::Info, "zyr_app", message});
  EXPECT_EQ(rotated_names().size(), keys.size() - 1);
  // 61 seconds after the failure, at 12:35:57, rotation is tried again and succeeds, leaving only
  // the new line in the current file.
  clock_->advance(std::chrono::seconds(31));
  sink.write(Record{Level::Info, "zyr_app", message});
  EXPECT_EQ(rotated_names().size(), keys.size());
  EXPECT_EQ(read(current()), "[2026-12-15][12:35:57][INFO][zyr_app] " + message + "\n");
}

// Each folder made on the way gets mode 0700, not only the last, and a new current file gets 0600;
// masking with 0777 drops the file type bits.
TEST_F(LogRotation, FoldersAreCreatedPrivateAndANewFileIsOwnerOnly) {
  LogFileOptions o = options();
  o.folder = dir_.path() / "state" / "jp.example" / "logs";
  auto file = LogFile::open(o);
  ASSERT_TRUE(file) << file.error();
  for (const fs::path& p : {dir_.path() / "state", dir_.path() / "state" / "jp.example", o.folder}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  struct stat st {};
  ASSERT_EQ(::stat((o.folder / "zyr-receiver.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A regular file where a folder must go makes the open fail, and the error must name the path.
TEST_F(LogRotation, AFolderOrFileThatCannotBeUsedFailsTheOpenWithItsPath) {
  make_file(dir_.path() / "blocked", 0);
  LogFileOptions o = options();
  o.folder = dir_.path() / "blocked" / "logs";
  auto r = LogFile::open(o);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("blocked"), std::string::npos) << r.error();

  // Then a folder sitting at the current file's path makes the open fail with the file's name in
  // the error.
  fs::create_directories(current());  // a folder where the current file belongs
  auto r2 = LogFile::open(options());
  ASSERT_FALSE(r2);
  EXPECT_NE(r2.error().find("zyr-receiver.log"), std::string::npos) << r2.error();
}

// LineSink writes format_line output: the Tokyo time of kStart, the level, the target and the
// message.
TEST_F(LogRotation, TheSinkWritesTheSameLineToTheFile) {
  auto file = LogFile::open(options());
  ASSERT_TRUE(file);
  LineSink sink(*file, false, clock_);
  sink.write(Record{Level::Warn, "zyr_app", "通知を 6 件取りこぼした"});
  EXPECT_EQ(read(current()), "[2026-12-15][12:34:56][WARN][zyr_app] 通知を 6 件取りこぼした\n");
}

}  // namespace
}  // namespace zyr::log
