#pragma once
// Replacing a file in one step: the new content goes to a temporary file beside it, reaches
// the disk, and is renamed over the old one, so a crash leaves the old file or the whole new one.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zyr::fs {

struct IoError {
  std::error_code code;
  std::string message;  // "{description} (os error {n})" for a system failure
  bool operator==(const IoError&) const = default;
};

// Writes `bytes` to a new temporary file ".{name}.{pid}.{random}.tmp" beside `path` (another
// random name when one exists), flushes it to disk and renames it over `path`; the temporary
// file is removed after a failed write or rename. "ファイル名がありません" when `path` names no file.
std::expected<void, IoError> write_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
std::expected<void, IoError> write_atomic(const std::filesystem::path& path, std::string_view text);

// Removes the temporary files that write_atomic left in `dir` when their writer was killed
// mid-save: regular files named ".{name}.{pid}.{16 hex digits}.tmp" whose process has ended, or
// whose number is this process's own (an earlier process had it). For the start, before this
// process saves anything there. The names removed, in listing order.
std::vector<std::string> remove_stale_temp_files(const std::filesystem::path& dir);

// Writes all of `bytes` to the open file `fd`, flushes it to disk and closes it; the first
// failure met ("failed to write whole buffer" when a write takes nothing). The file is closed
// either way.
std::expected<void, IoError> write_sync_close(int fd, std::span<const std::uint8_t> bytes);

}  // namespace zyr::fs
