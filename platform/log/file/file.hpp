#pragma once
// The program's log lines on standard output and in a size-limited file with rotation: the
// current file "{base}.log", at most a few rotated ones "{base}_{local time}[.n].log" beside it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/log.hpp"
#include "platform/time/clock.hpp"

namespace zyr::log {

struct LogFileOptions {
  std::filesystem::path folder;  // created (0700 for each new folder) when missing
  std::string base_name = "zyr-receiver";
  std::uint64_t max_bytes = 5242880;
  std::size_t keep_rotated = 2;
  // Names the rotated files (local time).
  std::shared_ptr<const time::Clock> clock = time::system_clock();
};

// The rotated files of `base_name` in `folder` ("{base}_" any text ".log"; never the current
// file), ordered by the text between the underscore and ".log": oldest first.
std::vector<std::filesystem::path> rotated_log_files(const std::filesystem::path& folder, std::string_view base_name);

// The text that names the next rotated file: the time stamp, or with a counter ".001" to ".999"
// when taken. It must sort after every key left (`keys`), so that pruning keeps the newest:
// after a step back of the clock the counter follows the newest key instead. None when every
// candidate is taken (`taken` says whether a file of that key exists).
std::optional<std::string> next_rotated_key(std::string_view stamp, const std::vector<std::string>& keys,
                                            const std::function<bool(const std::string&)>& taken);

// The current log file and its rotation. Lines are written whole, one write each, so nothing
// waits in a buffer of ours; a failing write is dropped (the log has nowhere to report it).
class LogFile {
 public:
  // Creates the folder, rotates a current file that already holds max_bytes or more, opens it
  // for appending (0600 when new) and deletes the oldest rotated files beyond keep_rotated.
  // The failure's text names the path.
  static std::expected<std::shared_ptr<LogFile>, std::string> open(LogFileOptions options);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Rotates first when the file is not empty and the line would take it past max_bytes. When
  // the rotation fails the file grows on, and it is tried again a minute later at the earliest.
  void write_line(std::string_view line);
  // Once after rotation was given up: the warning to log (the file cannot log it itself).
  std::optional<std::string> take_notice();
  // Puts what was written on the disk.
  void flush();

  std::filesystem::path current_path() const;
  std::uint64_t size() const;

 private:
  explicit LogFile(LogFileOptions options);
  std::expected<void, std::string> open_current();
  // Moves the current file aside (keeping at most keep_rotated rotated files) and starts an
  // empty one. The failure's text when the current file could not be moved or reopened.
  std::expected<void, std::string> rotate();
  void prune(std::size_t keep) const;

  const LogFileOptions options_;
  mutable std::mutex mu_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::optional<time::Timestamp> rotation_failed_at_;  // since the last failed rotation
  bool rotation_warned_ = false;                      // the notice went out for this failure
  std::optional<std::string> notice_;
};

// Formats each record once as the file line and writes it to standard output and, when given,
// to the log file (then the file's own notice, as a warning of its target).
inline constexpr std::string_view LOG_FILE_TARGET = "platform::log::file";

class LineSink final : public Sink {
 public:
  LineSink(std::shared_ptr<LogFile> file, bool to_stdout,
           std::shared_ptr<const time::Clock> clock = time::system_clock());
  void write(const Record& record) override;
  void flush();

 private:
  std::shared_ptr<LogFile> file_;
  bool to_stdout_;
  std::shared_ptr<const time::Clock> clock_;
  std::mutex stdout_mu_;
};

}  // namespace zyr::log
