// Opening regular files without blocking, bounded and whole reads, and the texts of their failures.

#include "platform/fs/regular.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "platform/fs/error.hpp"

namespace zyr::fs {

// The final empty code is reached only when `kind` holds a value outside the four enumerators.
std::error_code FileError::code() const {
  switch (kind) {
    case Kind::os: return {os_error, std::system_category()};
    case Kind::link: return {ELOOP, std::system_category()};
    case Kind::not_regular: return {EISDIR, std::system_category()};
    case Kind::too_large: return {EFBIG, std::system_category()};
  }
  return {};
}

// Only an os failure asks the system for its description; the other kinds give fixed texts that do
// not depend on `os_error`.
std::string FileError::text() const {
  switch (kind) {
    case Kind::os: return os_error_text(os_error);
    case Kind::link: return "リンクなので読まない";
    case Kind::not_regular: return "通常のファイルではない";
    case Kind::too_large: return fmt::format("大きすぎる（{} バイトを超えている）", limit);
  }
  return {};
}

// A default-made, moved-from or released File holds -1 and closes nothing.
File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<File, FileError> open_regular(const std::filesystem::path& path, Links links) {
  // With AT_FDCWD, `openat` resolves a relative path against the current folder, just as `open`
  // would.
  return open_regular_at(AT_FDCWD, path.c_str(), links);
}

std::expected<File, FileError> open_regular_at(int dir_fd, const char* name, Links links) {
  // O_NONBLOCK lets the open of a fifo with no writer return at once. O_NOCTTY keeps a terminal
  // from becoming the controlling terminal, and O_CLOEXEC keeps the descriptor out of programs
  // started by exec.
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  // O_NOFOLLOW affects only the last component; links earlier in the path are still followed.
  if (links == Links::refuse) flags |= O_NOFOLLOW;
  // Wrapping the result at once means every early return below closes the descriptor.
  File file(::openat(dir_fd, name, flags));
  if (file.fd() < 0) {
    const int err = errno;
    // While links are refused, any ELOOP is reported as `link`; when following, a loop stays an os
    // failure carrying ELOOP.
    if (err == ELOOP && links == Links::refuse) return std::unexpected(FileError{FileError::Kind::link});
    return std::unexpected(FileError{FileError::Kind::os, err});
  }
  struct stat st {};
  // Checking the open descriptor tests the object actually opened, not whatever the path names by
  // now.
  if (::fstat(file.fd(), &st) != 0) return std::unexpected(FileError{FileError::Kind::os, errno});
  if (!S_ISREG(st.st_mode)) return std::unexpected(FileError{FileError::Kind::not_regular});
  // Reading the flags and writing them back clears only O_NONBLOCK; if either call fails, errno
  // from that call is reported.
  const int now = ::fcntl(file.fd(), F_GETFL);
  if (now < 0 || ::fcntl(file.fd(), F_SETFL, now & ~O_NONBLOCK) != 0) {
    return std::unexpected(FileError{FileError::Kind::os, errno});
  }
  return file;
}

std::expected<std::string, FileError> read_to_end(const File& file, std::uint64_t limit) {
  std::string out;
  char buf[65536];
  // One byte past the limit tells a file that is too long from one that ends there.
  const std::uint64_t want = limit == kNoLimit ? kNoLimit : limit + 1;
  while (out.size() < want) {
    // A limit of 4 gives `want` 5, so the first read asks for 5 bytes instead of a full buffer.
    const std::size_t chunk = std::size_t(std::min<std::uint64_t>(sizeof buf, want - out.size()));
    const ssize_t n = ::read(file.fd(), buf, chunk);
    if (n < 0) {
      // A read cut short by a signal is simply tried again.
      if (errno == EINTR) continue;
      return std::unexpected(FileError{FileError::Kind::os, errno});
    }
    // A zero-byte read is end of file.
    if (n == 0) break;
    out.append(buf, std::size_t(n));
  }
  // A ten-byte file with limit 10 reads 10 bytes, then 0, and succeeds; with limit 4 it reads 5
  // bytes, 5 > 4, and the position is left at 5.
  if (out.size() > limit) return std::unexpected(FileError{FileError::Kind::too_large, 0, limit});
  return out;
}

std::expected<std::string, FileError> read_regular_file(const std::filesystem::path& path, std::uint64_t limit,
                                                        Links links) {
  auto file = open_regular(path, links);
  if (!file) return std::unexpected(file.error());
  // The file is closed when `file` goes out of scope, after the read.
  return read_to_end(*file, limit);
}

}  // namespace zyr::fs
