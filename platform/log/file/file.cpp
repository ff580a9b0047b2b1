#include "platform/log/file/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "platform/time/local.hpp"

namespace zyr::log {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::system_category().message(err); }

// Each missing folder on the way is made readable by its owner only.
std::expected<void, std::string> create_private_dirs(const fs::path& dir) {
  fs::path so_far;
  for (const auto& part : dir) {
    so_far /= part;
    if (so_far.empty() || so_far == so_far.root_path()) continue;
    if (::mkdir(so_far.c_str(), 0700) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(so_far.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return std::unexpected(fmt::format("{}: {}", so_far.string(), errno_text(err == EEXIST ? ENOTDIR : err)));
  }
  return {};
}

// The text a rotated file is ordered by: between "{base}_" and ".log".
std::string_view order_key(std::string_view name, std::string_view base) {
  return name.substr(base.size() + 1, name.size() - base.size() - 1 - 4);
}

bool is_rotated_name(std::string_view name, std::string_view base) {
  return name.size() >= base.size() + 1 + 4 && name.substr(0, base.size()) == base && name[base.size()] == '_' &&
         name.substr(name.size() - 4) == ".log";
}

}  // namespace

std::vector<fs::path> rotated_log_files(const fs::path& folder, std::string_view base_name) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_rotated_name(name, base_name)) continue;
    std::error_code kind_ec;
    if (!it->is_regular_file(kind_ec)) continue;
    out.push_back(it->path());
  }
  std::sort(out.begin(), out.end(), [&](const fs::path& a, const fs::path& b) {
    const std::string na = a.filename().string(), nb = b.filename().string();
    return order_key(na, base_name) < order_key(nb, base_name);
  });
  return out;
}

LogFile::LogFile(LogFileOptions options) : options_(std::move(options)) {}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

fs::path LogFile::current_path() const { return options_.folder / (options_.base_name + ".log"); }

std::uint64_t LogFile::size() const {
  std::lock_guard lock(mu_);
  return size_;
}

std::expected<std::shared_ptr<LogFile>, std::string> LogFile::open(LogFileOptions options) {
  if (!options.clock) options.clock = time::system_clock();
  if (options.keep_rotated == 0) options.keep_rotated = 1;
  std::shared_ptr<LogFile> file(new LogFile(std::move(options)));
  if (auto made = create_private_dirs(file->options_.folder); !made) return std::unexpected(made.error());
  std::lock_guard lock(file->mu_);
  struct stat st {};
  const fs::path current = file->current_path();
  if (::stat(current.c_str(), &st) == 0 && S_ISREG(st.st_mode) && std::uint64_t(st.st_size) >= file->options_.max_bytes) {
    if (auto r = file->rotate(); !r) return std::unexpected(r.error());
  } else if (auto r = file->open_current(); !r) {
    return std::unexpected(r.error());
  }
  file->prune(file->options_.keep_rotated);
  return file;
}

std::expected<void, std::string> LogFile::open_current() {
  const fs::path current = current_path();
  const int fd = ::open(current.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("{}: {}", current.string(), errno_text(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = errno ? errno : EISDIR;
    ::close(fd);
    return std::unexpected(fmt::format("{}: {}", current.string(), errno_text(err)));
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  size_ = std::uint64_t(st.st_size);
  return {};
}

void LogFile::prune(std::size_t keep) const {
  auto rotated = rotated_log_files(options_.folder, options_.base_name);
  for (std::size_t i = 0; i + keep < rotated.size(); ++i) {
    std::error_code ec;
    fs::remove(rotated[i], ec);
  }
}

std::expected<void, std::string> LogFile::rotate() {
  prune(options_.keep_rotated - 1);
  const std::string stamp = time::format(options_.clock->now(), time::Zone::Local, time::kLogRotationFormat);
  const fs::path current = current_path();
  // Two rotations within one second would want one name: the later file gets a counter, so it
  // still matches the rotated-file pattern (and is cleaned up in its turn) and sorts after
  // every rotated file that is left.
  std::vector<std::string> keys;
  for (const auto& p : rotated_log_files(options_.folder, options_.base_name)) {
    keys.emplace_back(order_key(p.filename().string(), options_.base_name));
  }
  std::string key = stamp;
  for (int n = 1; n <= 999; ++n) {
    const bool taken = std::any_of(keys.begin(), keys.end(), [&](const std::string& k) { return k >= key; }) ||
                       fs::exists(options_.folder / fmt::format("{}_{}.log", options_.base_name, key));
    if (!taken) break;
    key = fmt::format("{}.{:03}", stamp, n);
  }
  const fs::path target = options_.folder / fmt::format("{}_{}.log", options_.base_name, key);
  if (::rename(current.c_str(), target.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(fmt::format("{}: {}", current.string(), errno_text(errno)));
  }
  return open_current();
}

void LogFile::write_line(std::string_view line) {
  std::lock_guard lock(mu_);
  if (size_ > 0 && size_ + line.size() > options_.max_bytes) (void)rotate();
  if (fd_ < 0) return;
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += std::size_t(n);
  }
  size_ += done;
}

void LogFile::flush() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::fdatasync(fd_);
}

LineSink::LineSink(std::shared_ptr<LogFile> file, bool to_stdout, std::shared_ptr<const time::Clock> clock)
    : file_(std::move(file)), to_stdout_(to_stdout), clock_(clock ? std::move(clock) : time::system_clock()) {}

void LineSink::write(const Record& record) {
  const std::string line = format_line(record, clock_->now().seconds);
  if (to_stdout_) {
    std::lock_guard lock(stdout_mu_);
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      done += std::size_t(n);
    }
  }
  if (file_) file_->write_line(line);
}

void LineSink::flush() {
  if (file_) file_->flush();
}

}  // namespace zyr::log
