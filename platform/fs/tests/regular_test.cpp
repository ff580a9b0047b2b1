// Regular-file reading: pipes, devices, folders and refused links end at once with their kind,
// and a read stops one byte past its limit.

#include "platform/fs/regular.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "testing/fs/temp_dir.hpp"

namespace zyr::fs {
namespace {

namespace stdfs = std::filesystem;
using Kind = FileError::Kind;

// Creates or truncates the file, writing the bytes in binary mode so they are not altered.
void write(const stdfs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// A limit of 100 means a path that leads to an endless source could read at most 101 bytes, so a
// case that slipped past the type check would end as too_large instead of hanging.
TEST(OpenRegular, WhatStandsAtThePathDecides) {
  testing::TempDir dir("zyr-fs");
  write(dir / "file", "abc");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // no writer: a blocking open would wait for ever
  stdfs::create_directory(dir / "folder");
  stdfs::create_symlink(dir / "file", dir / "to-file");
  // This link points at a character device outside the temporary folder.
  stdfs::create_symlink("/dev/zero", dir / "to-zero");
  stdfs::create_symlink(dir / "fifo", dir / "to-fifo");

  // `failure` holds the kind expected from `read_regular_file`; the refused `file` case shows that
  // O_NOFOLLOW leaves a plain file alone.
  struct Case {
    const char* name;
    Links links;
    std::optional<Kind> failure;  // none: the read gives "abc"
  } cases[] = {
      {"file", Links::follow, std::nullopt},     {"file", Links::refuse, std::nullopt},
      {"to-file", Links::follow, std::nullopt},  {"to-file", Links::refuse, Kind::link},
      {"to-zero", Links::follow, Kind::not_regular}, {"to-zero", Links::refuse, Kind::link},
      {"to-fifo", Links::follow, Kind::not_regular}, {"fifo", Links::follow, Kind::not_regular},
      {"folder", Links::follow, Kind::not_regular},  {"missing", Links::follow, Kind::os},
  };
  // A refused link fails in `openat` itself, so it is `link` and never `not_regular`. The fifo
  // cases show that the non-blocking open returns and the type check rejects the fifo.
  for (const Case& c : cases) {
    // Tags every failure in this iteration with the case's name.
    SCOPED_TRACE(c.name);
    auto text = read_regular_file(dir / c.name, 100, c.links);
    if (!c.failure) {
      // On failure, the error's text is printed with the assertion.
      ASSERT_TRUE(text) << text.error().text();
      EXPECT_EQ(*text, "abc");
    } else {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().kind, *c.failure);
    }
  }
  // The default is `Links::follow`, so the device itself is opened and then rejected by its type.
  EXPECT_EQ(read_regular_file("/dev/zero", 100).error().kind, Kind::not_regular);
  // `os_error` holds the raw errno from `openat`.
  EXPECT_EQ(read_regular_file(dir / "missing", 100).error().os_error, ENOENT);
}

TEST(ReadToEnd, StopsOneBytePastTheLimit) {
  testing::TempDir dir("zyr-fs");
  write(dir / "ten", "0123456789");
  // Exactly `limit` bytes is not too large.
  EXPECT_EQ(read_regular_file(dir / "ten", 10).value(), "0123456789");
  // `kNoLimit` takes the branch that skips the limit + 1 sum.
  EXPECT_EQ(read_regular_file(dir / "ten", kNoLimit).value(), "0123456789");

  auto file = open_regular(dir / "ten");
  ASSERT_TRUE(file);
  auto short_read = read_to_end(*file, 4);
  ASSERT_FALSE(short_read);
  // The error records the limit, with `os_error` left at 0.
  EXPECT_EQ(short_read.error(), (FileError{Kind::too_large, 0, 4}));
  // The reader asked for 5 bytes in all, and the descriptor's offset proves that no more were
  // consumed.
  EXPECT_EQ(::lseek(file->fd(), 0, SEEK_CUR), 5);  // the limit and one byte more, no further
  EXPECT_EQ(short_read.error().text(), "大きすぎる（4 バイトを超えている）");
}

TEST(OpenRegularAt, NamesInAnOpenFolderRefusingLinks) {
  testing::TempDir dir("zyr-fs");
  write(dir / "file", "abc");
  stdfs::create_symlink(dir / "file", dir / "to-file");
  stdfs::create_directory(dir / "folder");
  // The folder descriptor is held in a File so it is closed at the end of the test.
  File folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(folder.fd(), 0);
  auto file = open_regular_at(folder.fd(), "file", Links::refuse);
  ASSERT_TRUE(file);
  EXPECT_EQ(read_to_end(*file, 10).value(), "abc");
  EXPECT_EQ(open_regular_at(folder.fd(), "to-file", Links::refuse).error().kind, Kind::link);
  // O_NOFOLLOW does not stop a folder from opening read-only, so the `fstat` check is what rejects
  // it.
  EXPECT_EQ(open_regular_at(folder.fd(), "folder", Links::refuse).error().kind, Kind::not_regular);
  // The whole FileError is compared; `limit` defaults to 0 on both sides.
  EXPECT_EQ(open_regular_at(folder.fd(), "missing", Links::refuse).error(), (FileError{Kind::os, ENOENT}));
}

TEST(FileError, TextsNameTheCause) {
  EXPECT_EQ((FileError{Kind::os, ENOENT}).text(), "No such file or directory (os error 2)");
  EXPECT_EQ((FileError{Kind::not_regular}).text(), "通常のファイルではない");
  EXPECT_EQ((FileError{Kind::link}).text(), "リンクなので読まない");
  // A system-category code compares equal to the matching `std::errc` value.
  EXPECT_EQ((FileError{Kind::os, ENOENT}).code(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace zyr::fs
