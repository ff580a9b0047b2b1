// Frame and event records as JSON lines, the per-day JSON Lines writers, writer failures and
// file-safe names.

#include "zyr-engine/recording/jsonl.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "platform/fs/error.hpp"
#include "platform/json/writer.hpp"
#include "platform/time/local.hpp"

namespace zyr::engine {

namespace {

// Writes the T61 members into the object that write_record_head opened and write_json closes.
// "rich" is always a nested object, with mode written as null when unknown, while elcelp and facch
// are left out entirely when absent, so a reader sees a missing key rather than null.
void write_part(json::Writer& w, const T61Part& p) {
  w.key("sw_hd");
  w.u64(p.sw_hd);
  w.key("rich");
  w.begin_object();
  w.key("mode");
  if (p.rich.mode)
    w.u64(*p.rich.mode);
  else
    w.null();
  w.key("crc_ok");
  w.boolean(p.rich.crc_ok);
  w.key("raw_hex");
  w.string(p.rich.raw_hex);
  w.end_object();
  w.key("tch_hex");
  w.string(p.tch_hex);
  if (p.elcelp) {
    w.key("elcelp");
    w.begin_object();
    w.key("ok");
    w.boolean(p.elcelp->ok);
    w.key("hex");
    w.string(p.elcelp->hex);
    w.key("corrected");
    w.u64(p.elcelp->corrected);
    w.end_object();
  }
  if (p.facch) {
    w.key("facch");
    w.begin_object();
    w.key("ok");
    w.boolean(p.facch->ok);
    w.key("hex");
    w.string(p.facch->hex);
    w.end_object();
  }
}

// Same contract as the T61 overload. Each optional member is omitted when empty, and voice_errors
// becomes an array of its four counts in stored order.
void write_part(json::Writer& w, const T102Part& p) {
  w.key("sync_errors");
  w.u64(p.sync_errors);
  w.key("sacch");
  w.begin_object();
  w.key("info");
  w.u64(p.sacch.info);
  w.key("crc_ok");
  w.boolean(p.sacch.crc_ok);
  w.key("s");
  w.u64(p.sacch.s);
  w.key("user");
  w.u64(p.sacch.user);
  w.end_object();
  if (p.facch_hex) {
    w.key("facch_hex");
    w.string(*p.facch_hex);
  }
  if (p.voice_errors) {
    w.key("voice_errors");
    w.begin_array();
    for (std::uint32_t e : *p.voice_errors) w.u64(e);
    w.end_array();
  }
  if (p.uncorrectable) {
    w.key("uncorrectable");
    w.u64(*p.uncorrectable);
  }
}

// Decodes one UTF-8 scalar at `i`; none (and one byte consumed) for an ill-formed sequence.
std::optional<char32_t> next_scalar(std::string_view s, std::size_t& i) {
  // Precondition: i < s.size(), which the file_safe_name loop keeps. A byte below 0x80 is a whole
  // scalar by itself.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // The lead byte picks the length (110xxxxx two, 1110xxxx three, 11110xxx four). `min` is the
  // smallest value needing that length, so overlong forms fail: C0 80 builds 0, below 0x80, and
  // gives none.
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return std::nullopt;
  }
  // A sequence cut off by the end of the text fails instead of reading past it.
  if (i + len > s.size()) {
    ++i;
    return std::nullopt;
  }
  // Each following byte must be 10xxxxxx and adds six bits. E2 82 AC: cp starts at 2, becomes
  // 0x82, then 0x20AC.
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return std::nullopt;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Surrogates and values above U+10FFFF fail too. Every failure advances only one byte, so the
  // next byte can still start a valid sequence.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return std::nullopt;
  }
  i += len;
  return cp;
}

// The nine listed characters, the C0 controls, DEL and the C1 controls (0x7F to 0x9F).
bool is_removed(char32_t c) {
  switch (c) {
    case U'"':
    case U'*':
    case U'/':
    case U':':
    case U'<':
    case U'>':
    case U'?':
    case U'\\':
    case U'|':
      return true;
    default:
      break;
  }
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// Tab and line feed never reach this check: file_safe_name tests is_removed first, which drops
// them as controls instead of turning them into "_".
bool is_space(char32_t c) {
  return c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// The members every record starts with, in their written order.
void write_record_head(json::Writer& w, const std::string& ts, const std::string& radio, const std::string& ch,
                       const std::string& standard) {
  // Leaves the object open; each caller adds its own members and must end_object.
  w.begin_object();
  w.key("ts");
  w.string(ts);
  w.key("radio");
  w.string(radio);
  w.key("ch");
  w.string(ch);
  w.key("standard");
  w.string(standard);
}

}  // namespace

// Member order is the head, freq_hz, si, kind, then the part's members. std::visit picks the
// write_part overload for whichever alternative is held.
void write_json(json::Writer& w, const FrameRecord& rec) {
  write_record_head(w, rec.ts, rec.radio, rec.ch, rec.standard);
  w.key("freq_hz");
  w.u64(rec.freq_hz);
  w.key("si");
  w.u64(rec.si);
  w.key("kind");
  w.string(rec.kind);
  std::visit([&](const auto& part) { write_part(w, part); }, rec.part);
  w.end_object();
}

void write_json(json::Writer& w, const EventRecord& rec) {
  write_record_head(w, rec.ts, rec.radio, rec.ch, rec.standard);
  w.key("si");
  w.u64(rec.si);
  w.key("kind");
  w.string(rec.kind);
  w.key("summary");
  w.string(rec.summary);
  w.key("detail");
  w.value(rec.detail);
  w.end_object();
}

std::string to_json_line(const FrameRecord& rec) {
  // A fresh writer per call, so each line is self-contained; take hands over the accumulated text.
  json::Writer w(json::Style::compact, json::Exponent::bare);
  write_json(w, rec);
  return w.take();
}

std::string to_json_line(const EventRecord& rec) {
  json::Writer w(json::Style::compact, json::Exponent::bare);
  write_json(w, rec);
  return w.take();
}

WriterError WriterError::from_io(std::string path, const std::error_code& error) {
  return {std::move(path), fs::os_error_text(error)};
}

WriterError WriterError::from_errno(std::string path, int error_number) {
  return {std::move(path), fs::os_error_text(error_number)};
}

// Example: "A/B C" becomes "AB_C". Output is never longer than the input, since a space of one or
// more bytes becomes one "_", so the reserve is enough.
std::string file_safe_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const auto cp = next_scalar(text, i);
    if (!cp) {
      // Not UTF-8: the byte is kept as it is (names come from valid UTF-8 texts).
      out.push_back(text[start]);
      continue;
    }
    if (is_removed(*cp)) continue;
    if (is_space(*cp)) {
      out.push_back('_');
      continue;
    }
    // A kept scalar is copied as its original bytes (start up to the advanced i), not re-encoded.
    out.append(text.substr(start, i - start));
  }
  return out;
}

std::string business_day(time::Timestamp t, std::uint8_t day_boundary_hour) {
  return time::business_day(t, time::Zone::Local, day_boundary_hour);
}

// Example: dir "out" with replay gives "out/replay".
std::string radio_output_dir(const OutputConfig& config, bool replay) {
  if (config.dir.empty()) return {};
  if (!replay) return config.dir;
  return (std::filesystem::path(config.dir) / "replay").string();
}

// ---- JsonlWriter ----------------------------------------------------------------------------

std::size_t JsonlWriter::KeyHash::operator()(const std::pair<std::string, std::string>& k) const noexcept {
  const std::size_t a = std::hash<std::string>{}(k.first);
  const std::size_t b = std::hash<std::string>{}(k.second);
  return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

JsonlWriter::JsonlWriter(OutputConfig config, std::string output_dir, std::shared_ptr<const time::Clock> clock)
    : config_(std::move(config)), dir_(std::move(output_dir)), clock_(std::move(clock)) {}

// Entries holding -1 have no descriptor to close.
JsonlWriter::~JsonlWriter() {
  for (auto& [key, f] : open_)
    if (f.fd >= 0) ::close(f.fd);
}

// write may accept fewer bytes than asked: 100 bytes taken as 60 then 40 need two rounds. A
// zero-byte write returns -1 so the loop cannot spin. On an error, bytes already written stay in
// the file.
int write_fully(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return -1;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

// The offset moves forward with each partial write, so the next piece lands right after the
// previous one.
int pwrite_fully(int fd, const void* data, std::size_t size, std::int64_t offset) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return -1;
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return 0;
}

// -1 (a zero-byte write) has no errno, so it gets a fixed message; positive results are errno
// values.
WriterError write_error(std::string path, int result) {
  if (result < 0) return {std::move(path), "failed to write whole buffer"};
  return WriterError::from_errno(std::move(path), result);
}

std::optional<WriterError> JsonlWriter::append(std::string_view channel_name, std::string_view kind,
                                               std::string_view line) {
  // The day is derived on every call, so a line goes to the file of its own business day.
  const time::Timestamp now = clock_->now();
  std::string day = business_day(now, config_.day_boundary_hour);
  Key key{std::string(channel_name), std::string(kind)};

  // Back-off after a failure: lines are dropped silently until 30 s have passed or the day
  // changes. Failure at 100 s: a call at 129 s is dropped, one at 130 s tries again.
  if (auto it = failed_.find(key); it != failed_.end()) {
    if (now.seconds - it->second.when.seconds >= 30 || it->second.day != day)
      failed_.erase(it);
    else
      return std::nullopt;
  }

  // At day rollover the old day's file is closed, so a file under the new day's name is opened
  // below.
  if (auto it = open_.find(key); it != open_.end() && it->second.day != day) {
    ::close(it->second.fd);
    open_.erase(it);
  }

  // Records the time and day for the back-off, then returns the error.
  auto fail = [&](WriterError error) {
    failed_[key] = Failed{now, day};
    return std::optional<WriterError>(std::move(error));
  };

  auto it = open_.find(key);
  if (it == open_.end()) {
    // Example: day D, channel "Ch 1", kind "events" gives "D_Ch_1.events.jsonl".
    const std::string file_name = fmt::format("{}_{}.{}.jsonl", day, file_safe_name(channel_name), kind);
    // An unset folder must not send the files into the working folder.
    if (dir_.empty()) return fail(WriterError{file_name, "出力先が設定されていない"});
    const std::string path = (std::filesystem::path(dir_) / file_name).string();
    std::error_code ec;
    // An existing folder is not an error. A failure is reported under the file's path.
    std::filesystem::create_directories(dir_, ec);
    if (ec) return fail(WriterError::from_io(path, ec));
    // Never through a symbolic link planted under the day file's name.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644);
    if (fd < 0) return fail(WriterError::from_errno(path, errno));
    it = open_.emplace(key, OpenJsonl{day, path, fd}).first;
  }

  // The line and its feed go in one buffer, so both are handed to a single write_fully call.
  std::string bytes;
  bytes.reserve(line.size() + 1);
  bytes.append(line);
  bytes.push_back('\n');
  // The descriptor is closed and the entry dropped, so the next try after the back-off reopens the
  // file. The path is moved out first because erase destroys the entry.
  if (const int err = write_fully(it->second.fd, bytes.data(), bytes.size()); err != 0) {
    std::string path = std::move(it->second.path);
    ::close(it->second.fd);
    open_.erase(it);
    return fail(write_error(std::move(path), err));
  }
  return std::nullopt;
}

}  // namespace zyr::engine
