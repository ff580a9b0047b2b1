// Replacing a file through a temporary file beside it.

#include "platform/fs/atomic.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "platform/fs/error.hpp"

namespace zyr::fs {

namespace {

IoError os_error(int err) { return IoError{std::error_code(err, std::generic_category()), os_error_text(err)}; }

// A fresh random suffix for each temporary name, so a name left behind by a process killed
// mid-write (whose id a later process may reuse) never blocks a save.
std::uint64_t temp_suffix() {
  std::uint64_t v = 0;
  if (::getrandom(&v, sizeof v, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof v)) return v;
  // No entropy available yet: a per-process counter mixed with the time still differs per attempt.
  static std::atomic<std::uint64_t> counter{0};
  const auto t = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return (t * 0x9E3779B97F4A7C15ull) ^ (counter.fetch_add(1) << 32) ^ static_cast<std::uint64_t>(::getpid());
}

constexpr int kTempAttempts = 64;
constexpr int kTempFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Writes the open temporary file `fd` at `tmp` and renames it over `path`; the temporary file
// does not outlive a failure.
std::expected<void, IoError> finish(int fd, const std::filesystem::path& tmp, const std::filesystem::path& path,
                                    std::span<const std::uint8_t> bytes) {
  // On disk before the rename, so a crash leaves the old file or the whole new one.
  auto written = write_sync_close(fd, bytes);
  if (written && ::rename(tmp.c_str(), path.c_str()) != 0) written = std::unexpected(os_error(errno));
  if (!written) {
    ::unlink(tmp.c_str());
    return written;
  }
  return {};
}

}  // namespace

std::expected<void, IoError> write_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  // The last component that names something; "." and trailing separators do not.
  std::vector<std::filesystem::path> parts(path.begin(), path.end());
  while (!parts.empty() && (parts.back().empty() || parts.back() == ".")) parts.pop_back();
  if (parts.empty() || parts.back() == ".." || parts.back() == path.root_directory() ||
      parts.back() == path.root_name()) {
    return std::unexpected(
        IoError{std::make_error_code(std::errc::invalid_argument), "ファイル名がありません"});
  }
  std::filesystem::path dir;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) dir /= parts[i];
  const std::string name = parts.back().string();

  std::filesystem::path tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp = dir / fmt::format(".{}.{}.{:016x}.tmp", name, static_cast<long long>(::getpid()), temp_suffix());
    fd = ::open(tmp.c_str(), kTempFlags, 0600);
    if (fd >= 0) break;
    const int err = errno;
    if ((err != EEXIST && err != EINTR) || attempt + 1 >= kTempAttempts) return std::unexpected(os_error(err));
  }
  return finish(fd, tmp, path, bytes);
}

std::expected<void, IoError> write_atomic(const std::filesystem::path& path, std::string_view text) {
  return write_atomic(path, bytes_of(text));
}

namespace {

// The writer's process number of a temporary name ".{name}.{pid}.{16 hex}.tmp"; none for any
// other name.
std::optional<long long> temp_writer(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  if (!name.starts_with('.') || !name.ends_with(kSuffix)) return std::nullopt;
  name.remove_suffix(kSuffix.size());
  const std::size_t hex_at = name.rfind('.');
  if (hex_at == std::string_view::npos || name.size() - hex_at - 1 != 16) return std::nullopt;
  for (char c : name.substr(hex_at + 1)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  name = name.substr(0, hex_at);
  const std::size_t pid_at = name.rfind('.');
  // At least one character of the target's name between the leading dot and the number.
  if (pid_at == std::string_view::npos || pid_at < 2 || pid_at + 1 == name.size() || name.size() - pid_at - 1 > 18) {
    return std::nullopt;
  }
  long long pid = 0;
  for (char c : name.substr(pid_at + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

bool writer_gone(long long pid) {
  if (pid <= 0 || pid == static_cast<long long>(::getpid())) return true;
  if (pid > static_cast<long long>(std::numeric_limits<pid_t>::max())) return true;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace

std::vector<std::string> remove_stale_temp_files(const std::filesystem::path& dir) {
  std::vector<std::string> removed;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return removed;
  const int dfd = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    const auto pid = temp_writer(name);
    if (!pid || !writer_gone(*pid)) continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(dfd, e->d_name, 0) == 0) removed.emplace_back(name);
  }
  ::closedir(d);
  return removed;
}

std::expected<void, IoError> write_sync_close(int fd, std::span<const std::uint8_t> bytes) {
  std::optional<IoError> error;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = os_error(errno);
      break;
    }
    if (n == 0) {
      // Nothing taken and no error: asking again would never end. Not a system error, so it
      // does not carry the system's category.
      error = IoError{std::make_error_code(std::io_errc::stream), "failed to write whole buffer"};
      break;
    }
    done += std::size_t(n);
  }
  if (!error && ::fsync(fd) != 0) error = os_error(errno);
  if (::close(fd) != 0 && !error) error = os_error(errno);
  if (error) return std::unexpected(std::move(*error));
  return {};
}

}  // namespace zyr::fs
