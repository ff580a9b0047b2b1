/*
 * Keeps the log in one current file and moves it aside under a time-stamped name when a line would
 * push it past max_bytes. LogFile::open creates the folder, rotates a current file that is already
 * too large or else opens it, and prunes old rotated files. write_line checks the size, may
 * rotate, and appends under mu_. rotate chooses a name before pruning or renaming, so a failure
 * leaves the files as they were. LineSink formats each record once, copies it to standard output
 * and the file, and relays the file's one-time notice as a warning record.
 */
#include "platform/log/file/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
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
    // The empty start and the root are skipped, since mkdir cannot create them.
    if (so_far.empty() || so_far == so_far.root_path()) continue;
    if (::mkdir(so_far.c_str(), 0700) == 0) continue;
    const int err = errno;
    struct stat st {};
    // An existing directory is accepted. An existing entry that is not a directory is reported as
    // ENOTDIR, which tells more than EEXIST would.
    if (err == EEXIST && ::stat(so_far.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return std::unexpected(fmt::format("{}: {}", so_far.string(), errno_text(err == EEXIST ? ENOTDIR : err)));
  }
  return {};
}

// The text a rotated file is ordered by: between "{base}_" and ".log".
std::string_view order_key(std::string_view name, std::string_view base) {
  // Strips "{base}_" from the front and ".log" from the back, so "B_X.log" with base "B" gives
  // "X". Callers pass only names that is_rotated_name accepted, which guarantees the lengths fit.
  return name.substr(base.size() + 1, name.size() - base.size() - 1 - 4);
}

// The current file "{base}.log" fails this test because the byte after the base is '.', not '_'.
bool is_rotated_name(std::string_view name, std::string_view base) {
  return name.size() >= base.size() + 1 + 4 && name.substr(0, base.size()) == base && name[base.size()] == '_' &&
         name.substr(name.size() - 4) == ".log";
}

}  // namespace

std::vector<fs::path> rotated_log_files(const fs::path& folder, std::string_view base_name) {
  std::vector<fs::path> out;
  std::error_code ec;
  // A read error ends the scan quietly, so a folder that cannot be read yields an empty list.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_rotated_name(name, base_name)) continue;
    std::error_code kind_ec;
    if (!it->is_regular_file(kind_ec)) continue;
    out.push_back(it->path());
  }
  // The sort is a plain text comparison of the keys. prune relies on this order when it deletes
  // from the front.
  std::sort(out.begin(), out.end(), [&](const fs::path& a, const fs::path& b) {
    const std::string na = a.filename().string(), nb = b.filename().string();
    return order_key(na, base_name) < order_key(nb, base_name);
  });
  return out;
}

std::optional<std::string> next_rotated_key(std::string_view stamp, const std::vector<std::string>& keys,
                                            const std::function<bool(const std::string&)>& taken) {
  const std::string newest = keys.empty() ? std::string() : *std::max_element(keys.begin(), keys.end());
  // With no keys left, only the taken check applies.
  const auto fits = [&](const std::string& key) { return (keys.empty() || key > newest) && !taken(key); };
  // After a step back of the clock no name of this time sorts last: the counter goes on from
  // the newest name's own time instead.
  std::string newest_time = newest;
  // Drops a ".nnn" counter from the newest key. For example, with the only key "T.004" and a stamp
  // older than T, the stamp fails. "T" itself fails, since it sorts before "T.004". The tries
  // T.001 to T.004 fail, and T.005 is returned.
  if (newest_time.size() > 4 && newest_time[newest_time.size() - 4] == '.' &&
      std::all_of(newest_time.end() - 3, newest_time.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    newest_time.resize(newest_time.size() - 4);
  }
  for (const std::string& base : {std::string(stamp), newest_time}) {
    if (base.empty()) continue;
    if (fits(base)) return base;
    // Each base allows at most 999 counters. When both bases run out, the result is none.
    for (int n = 1; n <= 999; ++n) {
      std::string key = fmt::format("{}.{:03}", base, n);
      if (fits(key)) return key;
    }
  }
  return std::nullopt;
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
  // A null clock is replaced. keep_rotated is raised to at least 1, since rotate keeps
  // keep_rotated - 1 older files plus the one it creates.
  if (!options.clock) options.clock = time::system_clock();
  if (options.keep_rotated == 0) options.keep_rotated = 1;
  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<LogFile> file(new LogFile(std::move(options)));
  if (auto made = create_private_dirs(file->options_.folder); !made) return std::unexpected(made.error());
  std::lock_guard lock(file->mu_);
  struct stat st {};
  const fs::path current = file->current_path();
  // rotate also opens the fresh file. A stat failure or a non-regular entry falls through to
  // open_current, which reports the error.
  if (::stat(current.c_str(), &st) == 0 && S_ISREG(st.st_mode) && std::uint64_t(st.st_size) >= file->options_.max_bytes) {
    if (auto r = file->rotate(); !r) return std::unexpected(r.error());
  } else if (auto r = file->open_current(); !r) {
    return std::unexpected(r.error());
  }
  // Runs on both paths, so leftovers beyond keep_rotated are deleted at start.
  file->prune(file->options_.keep_rotated);
  return file;
}

std::expected<void, std::string> LogFile::open_current() {
  const fs::path current = current_path();
  // O_APPEND puts every write at the end of the file. Mode 0600 applies only when the file is
  // created.
  const int fd = ::open(current.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("{}: {}", current.string(), errno_text(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // A non-regular file leaves no error code from fstat, so EISDIR is reported when errno is
    // zero.
    const int err = errno ? errno : EISDIR;
    ::close(fd);
    return std::unexpected(fmt::format("{}: {}", current.string(), errno_text(err)));
  }
  // The old descriptor is closed only after the new one is checked, so a failed reopen keeps the
  // previous descriptor in use.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  // Counting starts at the existing length, since appending continues after it.
  size_ = std::uint64_t(st.st_size);
  return {};
}

void LogFile::prune(std::size_t keep) const {
  auto rotated = rotated_log_files(options_.folder, options_.base_name);
  // Oldest first, so this removes all but the last `keep`. For example, 5 files with keep 2
  // removes indices 0 to 2.
  for (std::size_t i = 0; i + keep < rotated.size(); ++i) {
    std::error_code ec;
    fs::remove(rotated[i], ec);
  }
}

std::expected<void, std::string> LogFile::rotate() {
  const std::string stamp = time::format(options_.clock->now(), time::Zone::Local, time::kLogRotationFormat);
  const fs::path current = current_path();
  // The name is chosen before anything is removed: when none is free, nothing changes.
  std::vector<std::string> keys;
  auto rotated = rotated_log_files(options_.folder, options_.base_name);
  // Those that pruning will remove do not count.
  const std::size_t keep = options_.keep_rotated - 1;
  // Only keys that survive pruning are compared, so newer names among files about to be deleted do
  // not push the counter on.
  for (std::size_t i = rotated.size() > keep ? rotated.size() - keep : 0; i < rotated.size(); ++i) {
    keys.emplace_back(order_key(rotated[i].filename().string(), options_.base_name));
  }
  const auto name_of = [&](const std::string& key) {
    return options_.folder / fmt::format("{}_{}.log", options_.base_name, key);
  };
  const auto key = next_rotated_key(stamp, keys, [&](const std::string& k) {
    std::error_code ec;
    // symlink_status counts any entry, a dangling link included, as taken, so rename never
    // replaces it.
    return fs::exists(fs::symlink_status(name_of(k), ec));
  });
  if (!key) return std::unexpected(fmt::format("{}: 分けた後の名前が空かない", current.string()));
  prune(keep);
  const fs::path target = name_of(*key);
  // A missing current file is not an error, and a fresh one is opened anyway.
  if (::rename(current.c_str(), target.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(fmt::format("{}: {}", current.string(), errno_text(errno)));
  }
  return open_current();
}

void LogFile::write_line(std::string_view line) {
  std::lock_guard lock(mu_);
  // An empty file is never rotated, so a single line longer than max_bytes is still written.
  if (size_ > 0 && size_ + line.size() > options_.max_bytes) {
    // After a failure, tried again once a minute (either way: the clock may have stepped).
    const time::Timestamp now = options_.clock->now();
    // The absolute difference also lets a clock that stepped back reach the minute.
    const bool due = !rotation_failed_at_ || std::llabs(now.seconds - rotation_failed_at_->seconds) >= 60;
    if (due) {
      if (auto rotated = rotate(); rotated) {
        rotation_failed_at_.reset();
        rotation_warned_ = false;
      } else {
        rotation_failed_at_ = now;
        // The notice is set only once per run of failures; a successful rotation clears the flag.
        if (!rotation_warned_) {
          rotation_warned_ = true;
          notice_ = fmt::format("ログのファイルを分けられないので、そのまま書き続ける（1 分ごとに試し直す）: {}", rotated.error());
        }
      }
    }
  }
  // Without an open descriptor the line is dropped.
  if (fd_ < 0) return;
  std::size_t done = 0;
  // Partial writes continue and EINTR is retried. Any other error drops the rest of the line, and
  // size_ counts only the bytes written.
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

std::optional<std::string> LogFile::take_notice() {
  std::lock_guard lock(mu_);
  // Clears the notice as it returns it, so it is reported once.
  return std::exchange(notice_, std::nullopt);
}

void LogFile::flush() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::fdatasync(fd_);
}

LineSink::LineSink(std::shared_ptr<LogFile> file, bool to_stdout, std::shared_ptr<const time::Clock> clock)
    : file_(std::move(file)), to_stdout_(to_stdout), clock_(clock ? std::move(clock) : time::system_clock()) {}

void LineSink::write(const Record& record) {
  // One formatted line serves both outputs.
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
  if (!file_) return;
  file_->write_line(line);
  // The notice goes through write again, so it reaches standard output as well. take_notice has
  // cleared it, and no new notice is set while rotation_warned_ stays true, so the recursion stops
  // after one level.
  if (auto notice = file_->take_notice()) write(Record{Level::Warn, std::string(LOG_FILE_TARGET), std::move(*notice)});
}

void LineSink::flush() {
  if (file_) file_->flush();
}

}  // namespace zyr::log
