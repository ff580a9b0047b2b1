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

// The same through the temporary file `temp`, for files whose temporary name is known to their
// users: a leftover of an interrupted save there is removed first (a folder in its place is a
// failure), and the file is then created afresh, owner only.
std::expected<void, IoError> write_atomic(const std::filesystem::path& path, const std::filesystem::path& temp,
                                          std::span<const std::uint8_t> bytes);
std::expected<void, IoError> write_atomic(const std::filesystem::path& path, const std::filesystem::path& temp,
                                          std::string_view text);

// Writes all of `bytes` to the open file `fd`, flushes it to disk and closes it; the first
// failure met ("failed to write whole buffer" when a write takes nothing). The file is closed
// either way.
std::expected<void, IoError> write_sync_close(int fd, std::span<const std::uint8_t> bytes);

}  // namespace zyr::fs
