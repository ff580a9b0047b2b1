// Replacing a file in one step: the temporary name, no leftovers after failures, and paths
// that name no file.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/engine_fakes.hpp"
#include "zyr-engine/engine.hpp"

namespace zyr::engine {
namespace {

using enginetest::TempFolder;

// Reads the whole file as bytes; a missing file gives an empty string.
std::string read(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::filesystem::path temp_of(const std::filesystem::path& dir, std::string_view name) {
  // Builds the temporary name write_atomic uses in this same folder, keyed by this process's id,
  // so a test can plant or look for it.
  return dir / fmt::format(".{}.{}.tmp", name, ::getpid());
}

TEST(WriteAtomic, ReplacesTheTargetAndLeavesNothingElse) {
  TempFolder dir;
  const auto target = dir / "config.json";
  ASSERT_TRUE(write_atomic(target, std::string_view("old")).has_value());
  ASSERT_TRUE(write_atomic(target, std::string_view("新しい内容")).has_value());
  EXPECT_EQ(read(target), "新しい内容");
  // The folder holds only the target: the temporary file from each write is gone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  // Settings files are the user's alone, whatever the umask.
  EXPECT_EQ(std::filesystem::status(target).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(WriteAtomic, APathWithoutFileNameFails) {
  TempFolder dir;
  // These name no file: a trailing "..", the root and the empty path.
  for (const auto& p : {dir.path() / "a" / "..", std::filesystem::path("/"), std::filesystem::path("")}) {
    auto r = write_atomic(p, std::string_view("x"));
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_EQ(r.error().message, "ファイル名がありません");
    EXPECT_EQ(r.error().code, std::errc::invalid_argument);
  }
  // A refused path creates nothing in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);
}

TEST(WriteAtomic, ALeftoverTemporaryFileRefusesWithoutTouchingTheTarget) {
  TempFolder dir;
  const auto target = dir / "p.toml";
  ASSERT_TRUE(write_atomic(target, std::string_view("keep")).has_value());
  // A leftover temporary file with this process's name blocks the write.
  std::ofstream(temp_of(dir.path(), "p.toml")) << "left";
  auto r = write_atomic(target, std::string_view("new"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, std::errc::file_exists);
  // The message carries the operating system's error number.
  EXPECT_NE(r.error().message.find("(os error 17)"), std::string::npos) << r.error().message;
  EXPECT_EQ(read(target), "keep");
  EXPECT_EQ(read(temp_of(dir.path(), "p.toml")), "left");
}

TEST(WriteAtomic, AFailedRenameKeepsTheOldTargetAndRemovesTheTemporaryFile) {
  TempFolder dir;
  // A non-empty folder where the file should be: the rename fails.
  const auto target = dir / "voice_tuning.json";
  // The rename cannot replace a folder that still has contents.
  std::filesystem::create_directories(target / "inside");
  auto r = write_atomic(target, std::string_view("x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(std::filesystem::is_directory(target / "inside"));
  // The temporary file is removed after the failed rename.
  EXPECT_FALSE(std::filesystem::exists(temp_of(dir.path(), "voice_tuning.json")));
}

TEST(WriteAtomic, AMissingFolderFailsAtCreation) {
  TempFolder dir;
  auto r = write_atomic(dir / "no" / "such.json", std::string_view("x"));
  ASSERT_FALSE(r.has_value());
  // The temporary file cannot be created in a folder that does not exist.
  EXPECT_EQ(r.error().code, std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace zyr::engine
