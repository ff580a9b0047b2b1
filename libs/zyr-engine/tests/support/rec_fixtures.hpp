#pragma once
// Shared by the recording tests: a fresh temporary folder, a fixed time zone, file helpers and
// instants in that zone.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/time/clock.hpp"
#include "platform/time/local.hpp"

namespace zyr::engine::rectest {

namespace fs = std::filesystem;

// A folder of its own under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("zyr-rec-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

// Sets TZ for the lifetime of the guard (Japan has no daylight saving, so no surprises).
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz = "Asia/Tokyo") {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    time::reload_zone();
  }
  ~ZoneGuard() {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    time::reload_zone();
  }

 private:
  std::optional<std::string> saved_;
};

// Seconds since the epoch of a UTC calendar time.
inline std::int64_t utc_seconds(int y, int mo, int d, int h, int mi, int s) {
  // days from civil (proleptic Gregorian)
  y -= mo <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = unsigned((153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1);
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = std::int64_t(era) * 146097 + std::int64_t(doe) - 719468;
  return days * 86400 + h * 3600 + mi * 60 + s;
}

// An instant given as Japan time (UTC+9).
inline time::Timestamp jst(int y, int mo, int d, int h, int mi, int s, std::int32_t ms = 0) {
  return {utc_seconds(y, mo, d, h, mi, s) - 9 * 3600, ms * 1000000};
}

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

inline std::vector<std::string> file_names(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace zyr::engine::rectest
