#pragma once
// Opening and reading files: a file that must be an ordinary one is opened so that a named pipe,
// a device or (where refused) a link in its place neither blocks nor feeds a read without end.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

namespace zyr::fs {

// Whether a link as the last component of the path is followed.
enum class Links : std::uint8_t { follow, refuse };

// No bound on what `read_to_end` takes.
inline constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// Why a file could not be opened or read.
struct FileError {
  enum class Kind : std::uint8_t {
    os,           // a system call failed; `os_error` holds its errno
    link,         // a link stands at the path and links were refused
    not_regular,  // a folder, pipe, socket or device stands at the path
    too_large,    // the file holds more than `limit` bytes
  };
  Kind kind = Kind::os;
  int os_error = 0;
  std::uint64_t limit = 0;

  bool operator==(const FileError&) const = default;
  // The system's code for an os failure (ELOOP, EISDIR or EFBIG stand in for the others).
  std::error_code code() const;
  // "{description} (os error {n})" for an os failure; "リンクなので読まない",
  // "通常のファイルではない" or "大きすぎる（{limit} バイトを超えている）" otherwise.
  std::string text() const;
};

// An open file descriptor, closed when the object goes.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  File& operator=(File&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  int fd() const { return fd_; }
  // Hands the descriptor over; the object no longer closes it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Opens `path` read-only without blocking (the open of a named pipe would wait for a writer),
// checks on the open descriptor that it is a regular file, then switches it to blocking reads.
std::expected<File, FileError> open_regular(const std::filesystem::path& path, Links links = Links::follow);
// The same for `name` in the open folder `dir_fd`.
std::expected<File, FileError> open_regular_at(int dir_fd, const char* name, Links links = Links::follow);

// The bytes from the file's position to its end, at most `limit` of them: a file holding more
// is too_large, found by reading no more than limit + 1 bytes.
std::expected<std::string, FileError> read_to_end(const File& file, std::uint64_t limit);

// `open_regular`, then `read_to_end`.
std::expected<std::string, FileError> read_regular_file(const std::filesystem::path& path, std::uint64_t limit,
                                                        Links links = Links::follow);

}  // namespace zyr::fs
