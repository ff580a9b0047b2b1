// Replacing a file in one step: temporary names that never collide, no leftovers after
// failures, paths that name no file, and the leftovers of killed writers removed at start.

#include "platform/fs/atomic.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "testing/fs/size_limit.hpp"
#include "testing/fs/temp_dir.hpp"

namespace zyr::fs {
namespace {

using TempFolder = testing::TempDir;

std::string read(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(WriteAtomic, ReplacesTheTargetAndLeavesNothingElse) {
  TempFolder dir;
  const auto target = dir / "config.json";
  ASSERT_TRUE(write_atomic(target, std::string_view("old")).has_value());
  ASSERT_TRUE(write_atomic(target, std::string_view("新しい内容")).has_value());
  EXPECT_EQ(read(target), "新しい内容");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  // Settings files are the user's alone, whatever the umask.
  EXPECT_EQ(std::filesystem::status(target).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(WriteAtomic, APathWithoutFileNameFails) {
  TempFolder dir;
  for (const auto& p : {dir.path() / "a" / "..", std::filesystem::path("/"), std::filesystem::path("")}) {
    auto r = write_atomic(p, std::string_view("x"));
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_EQ(r.error().message, "ファイル名がありません");
    EXPECT_EQ(r.error().code, std::errc::invalid_argument);
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);
}

TEST(WriteAtomic, ALeftoverTemporaryFileDoesNotBlockTheSave) {
  // A process killed mid-write leaves its temporary file; a later process with the same id
  // (process 1 in a container, say) must still be able to save.
  TempFolder dir;
  const auto target = dir / "p.toml";
  ASSERT_TRUE(write_atomic(target, std::string_view("keep")).has_value());
  const auto leftover = dir / fmt::format(".p.toml.{}.tmp", ::getpid());
  std::ofstream(leftover) << "left";
  for (const char* text : {"new", "newer"}) {
    auto r = write_atomic(target, std::string_view(text));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(read(target), text);
  }
  EXPECT_EQ(read(leftover), "left");  // not ours to remove
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

TEST(WriteAtomic, ConcurrentSavesOfOneTargetAllSucceed) {
  // One temporary name per attempt: threads of one process never meet on a name.
  TempFolder dir;
  const auto target = dir / "voice_tuning.json";
  constexpr int kThreads = 6, kSaves = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSaves; ++i) {
        if (!write_atomic(target, std::string_view(fmt::format("thread {} save {}", t, i)))) failures.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(read(target).rfind("thread ", 0), 0u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(WriteAtomic, AFailedRenameKeepsTheOldTargetAndRemovesTheTemporaryFile) {
  TempFolder dir;
  // A non-empty folder where the file should be: the rename fails.
  const auto target = dir / "voice_tuning.json";
  std::filesystem::create_directories(target / "inside");
  auto r = write_atomic(target, std::string_view("x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(std::filesystem::is_directory(target / "inside"));
  // Nothing but the folder is left.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

using zyr::testing::FileSizeLimit;

TEST(WriteAtomic, AFailedWriteKeepsTheOldTargetAndRemovesTheTemporaryFile) {
  TempFolder dir;
  const auto target = dir / "p.toml";
  ASSERT_TRUE(write_atomic(target, std::string_view("keep")).has_value());
  std::expected<void, IoError> r;
  {
    FileSizeLimit limit(4);
    r = write_atomic(target, std::string_view("longer than four bytes"));
  }
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, std::errc::file_too_large);
  EXPECT_EQ(r.error().message, "File too large (os error 27)");
  EXPECT_EQ(read(target), "keep");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(WriteAtomic, AMissingFolderFailsAtCreation) {
  TempFolder dir;
  auto r = write_atomic(dir / "no" / "such.json", std::string_view("x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, std::errc::no_such_file_or_directory);
}

// What a kill mid-save leaves: removed once its writer is gone, kept while it may still write.
TEST(StaleTempFiles, OnlyOursWhoseWriterIsGoneAreRemoved) {
  TempFolder dir;
  // A process that has ended: its number is free.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  const std::string hex = "0123456789abcdef";
  const std::string gone = fmt::format(".config.json.{}.{}.tmp", child, hex);
  const std::string own = fmt::format(".voice_tuning.json.{}.{}.tmp", ::getpid(), hex);
  const std::string alive = fmt::format(".config.json.1.{}.tmp", hex);  // init runs as long as the system
  const std::vector<std::string> kept = {alive, ".config.json.tmp", "config.json", fmt::format(".x.{}.0123.tmp", child),
                                         fmt::format("x.{}.{}.tmp", child, hex), fmt::format("..{}.{}.tmp", child, hex),
                                         fmt::format(".a.{}.0123456789ABCDEF.tmp", child)};
  for (const auto& n : kept) std::ofstream(dir / n) << "x";
  std::ofstream(dir / gone) << "half";
  std::ofstream(dir / own) << "half";
  // A folder or a link of that form is no temporary file of ours.
  const std::string folder = fmt::format(".p.toml.{}.{}.tmp", child, hex);
  std::filesystem::create_directory(dir / folder);
  const std::string link = fmt::format(".q.toml.{}.{}.tmp", child, hex);
  std::filesystem::create_symlink(dir / "config.json", dir / link);

  std::vector<std::string> removed = remove_stale_temp_files(dir.path());
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{gone, own}));
  for (const auto& n : kept) EXPECT_TRUE(std::filesystem::exists(dir / n)) << n;
  EXPECT_TRUE(std::filesystem::is_directory(dir / folder));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / link));
  EXPECT_TRUE(remove_stale_temp_files(dir / "missing").empty());
}

}  // namespace
}  // namespace zyr::fs
