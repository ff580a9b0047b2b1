/*
 * Lists, classifies and reads the files of the configured output folder and its replay subfolder,
 * and renders listings and reads as JSON. classify_name decides from a name alone whether it is a
 * day file and of which kind, and both the scans and resolve_listed_file go through it, so a name
 * it refuses is never listed or opened. Opening works through directory descriptors without
 * following links and refuses files with more than one hard link. Reads fill a growing buffer
 * through read_at, and JSON Lines pages are cut at their last line feed, carrying the offset where
 * the next page starts.
 */
#include "zyr-app-core/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <functional>
#include <iterator>
#include <new>

#include <fmt/format.h>

#include "platform/fs/error.hpp"
#include "platform/fs/regular.hpp"
#include "platform/json/number.hpp"
#include "platform/json/utf8.hpp"
#include "platform/json/writer.hpp"
#include "platform/time/local.hpp"
#include "zyr-engine/recording/jsonl.hpp"

namespace zyr::app_core::files {

namespace {

constexpr std::string_view kReplayPrefix = "replay/";
constexpr std::string_view kNotSet = "出力先が設定されていない";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An empty string is not all digits, so an empty field never passes as a number.
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

std::string cannot_read(std::string_view why) { return fmt::format("ファイルを読めませんでした: {}", why); }
std::string cannot_read_errno(int err) { return cannot_read(zyr::fs::os_error_text(err)); }
std::string cannot_read_beyond(std::uint64_t limit) {
  return cannot_read(zyr::fs::FileError{zyr::fs::FileError::Kind::too_large, 0, limit}.text());
}

// Closes a descriptor when it goes.
class Fd {
 public:
  // -1 marks no descriptor; the destructor and operator bool both test for it.
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // Swapping hands the old descriptor to the moved-from object, whose destructor then closes it.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // After release the caller owns the descriptor and this object closes nothing.
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

Fd open_dir(const std::string& dir) { return Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

// The "replay" entry of the folder, only when it is a real folder (not a link).
Fd open_replay_dir(int parent) {
  // On failure the Fd tests false and errno tells why; resolve_listed_file relies on that errno.
  return Fd(::openat(parent, "replay", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// A second name for a file elsewhere (a hard link) is not one the writers made: it could hand
// out any file the program can read, so it is treated like a symbolic link.
bool single_link(const struct stat& st) { return st.st_nlink <= 1; }

using Keep = std::function<bool(const ClassifiedName&)>;

// The entries `keep` takes (all without it): a caller that answers a few of them never holds
// the whole folder.
void scan_fd(int dirfd, std::string_view prefix, std::vector<OutputFileEntry>& out, const Keep& keep) {
  // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
  // handed over and the caller's descriptor stays open.
  const int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return;
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    ::close(dup);
    return;
  }
  ::rewinddir(d);
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;  // the end, or a failure that ends the scan
    const std::string_view fname(e->d_name);
    // Names that are not valid UTF-8 are skipped, along with the two directory entries.
    if (fname == "." || fname == ".." || !json::is_valid_utf8(fname)) continue;
    std::string name = std::string(prefix) + std::string(fname);
    auto c = classify_name(name);
    // The name is classified before any stat, so entries the filter rejects cost no system call.
    if (!c || (keep && !keep(*c))) continue;
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW makes a link describe itself, so links, folders and other non-regular
    // entries fail S_ISREG and are skipped, as are hard-linked files.
    if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || !single_link(st)) {
      continue;
    }
    // A modification time before the epoch gives a negative value, which is stored as 0.
    const std::int64_t ms = std::int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    out.push_back(OutputFileEntry{std::move(name), c->kind, c->business_day, c->channel, std::uint64_t(st.st_size),
                                  ms > 0 ? std::uint64_t(ms) : 0, c->replay});
  }
  ::closedir(d);
}

struct CivilDate {
  std::int64_t y;
  int m;
  int d;
};

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(std::int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m is 1 to 12 here: parse_date tests the range before calling, and next_day only receives dates
  // that passed it.
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

std::optional<CivilDate> parse_date(std::string_view s) {
  // Only the exact shape YYYY-MM-DD is accepted, and the day is then checked against its month, so
  // a 30th of February or a month 13 gives nullopt.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  if (!all_digits(s.substr(0, 4)) || !all_digits(s.substr(5, 2)) || !all_digits(s.substr(8, 2))) return std::nullopt;
  const CivilDate d{std::stoi(std::string(s.substr(0, 4))), std::stoi(std::string(s.substr(5, 2))),
                    std::stoi(std::string(s.substr(8, 2)))};
  if (d.m < 1 || d.m > 12 || d.d < 1 || d.d > days_in_month(d.y, d.m)) return std::nullopt;
  return d;
}

std::optional<CivilDate> next_day(CivilDate d) {
  if (++d.d > days_in_month(d.y, d.m)) {
    d.d = 1;
    if (++d.m > 12) {
      d.m = 1;
      // Past the last day of year 9999 there is no next day, and the caller skips such a file.
      if (++d.y > 9999) return std::nullopt;
    }
  }
  return d;
}

bool readable_kind(OutputFileKind k, std::initializer_list<OutputFileKind> readable) {
  return std::find(readable.begin(), readable.end(), k) != readable.end();
}

// Room for the bytes of one read on a mapping of its own, so that it goes back to the system
// the moment the read is done, whatever the allocator keeps. Growing it moves no bytes.
class MappedBytes {
 public:
  MappedBytes() = default;
  MappedBytes(MappedBytes&& o) noexcept
      : p_(std::exchange(o.p_, nullptr)), size_(std::exchange(o.size_, 0)), room_(std::exchange(o.room_, 0)) {}
  MappedBytes& operator=(MappedBytes&& o) noexcept {
    std::swap(p_, o.p_);
    std::swap(size_, o.size_);
    std::swap(room_, o.room_);
    return *this;
  }
  ~MappedBytes() {
    if (p_ != nullptr) ::munmap(p_, room_);
  }

  std::uint8_t* data() { return static_cast<std::uint8_t*>(p_); }
  const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(p_); }
  std::size_t size() const { return size_; }
  // Room only grows, rounded up to whole pages: with 4096-byte pages, n = 5000 maps 8192 bytes.
  // The first call maps fresh anonymous memory and later calls grow the same mapping with mremap,
  // which may move it.
  void reserve(std::size_t n) {
    if (n <= room_) return;
    const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    const std::size_t room = (n + page - 1) / page * page;
    void* p = p_ == nullptr ? ::mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                            : ::mremap(p_, room_, room, MREMAP_MAYMOVE);
    // A failed mapping throws like an ordinary allocation, and the old mapping and its bytes stay
    // as they were.
    if (p == MAP_FAILED) throw std::bad_alloc();
    p_ = p;
    room_ = room;
  }
  // New bytes are zero until read into.
  void resize(std::size_t n) {
    reserve(n);
    // Shrinking only lowers size; the mapped room is kept until destruction.
    size_ = n;
  }

 private:
  void* p_ = nullptr;
  std::size_t size_ = 0;
  std::size_t room_ = 0;
};

// Reads up to `limit` bytes at `offset` into `buf`, room for the file's `expected` bytes from
// there (and a little more, to see whether a writer appended) made first: room grows only as
// the read finds more, never to the limit up front.
template <class Buffer>
std::expected<void, std::string> read_at(Buffer& buf, int fd, std::uint64_t offset, std::uint64_t limit,
                                         std::uint64_t expected) {
  constexpr std::uint64_t kGrowth = 65536;
  // The first read asks for the expected bytes, at least 1 so that an empty or shrunk file can
  // still show appended data, and at most limit.
  const std::uint64_t first = std::clamp<std::uint64_t>(expected, 1, limit);
  buf.reserve(std::size_t(std::min(limit, first + kGrowth)));
  buf.resize(std::size_t(first));
  std::size_t got = 0;
  for (;;) {
    if (got == buf.size()) {
      if (got >= limit) break;
      // Each growth adds 64 KiB or the bytes read beyond the first estimate, whichever is more,
      // capped at limit. With expected 100 and a large limit the size goes 100, 65636, 131172,
      // 262244.
      buf.resize(std::size_t(std::min<std::uint64_t>(limit, got + std::max<std::uint64_t>(kGrowth, got - first))));
    }
    // pread leaves the descriptor's offset alone, so no seek is needed between reads.
    const ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, off_t(offset + got));
    if (n < 0) {
      // An interrupted read is retried; any other failure ends the read with its error text.
      if (errno == EINTR) continue;
      return std::unexpected(cannot_read_errno(errno));
    }
    // At end of file the bytes read so far are the result, even when fewer than expected.
    if (n == 0) break;
    got += std::size_t(n);
  }
  // Trimming drops the unfilled tail of the last growth.
  buf.resize(got);
  return {};
}

std::expected<std::uint64_t, std::string> file_length(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(cannot_read_errno(errno));
  return std::uint64_t(st.st_size);
}

}  // namespace

std::string_view kind_word(OutputFileKind kind) {
  switch (kind) {
    case OutputFileKind::Frames:
      return "frames";
    case OutputFileKind::Events:
      return "events";
    case OutputFileKind::Wav:
      return "wav";
    case OutputFileKind::Stats:
      return "stats";
  }
  // Reached only for a value outside the four named kinds, which is reported as frames.
  return "frames";
}

// ---- names ----------------------------------------------------------------------------------

std::optional<std::pair<std::string_view, std::string_view>> split_voice_name(std::string_view body) {
  constexpr std::string_view kVoice = "_voice_";
  // rfind takes the last occurrence, so a channel that itself contains _voice_ stays whole; a
  // match at 0 would leave an empty channel and is refused.
  const std::size_t pos = body.rfind(kVoice);
  if (pos == std::string_view::npos || pos == 0) return std::nullopt;
  return std::pair{body.substr(0, pos), body.substr(pos + kVoice.size())};
}

std::expected<std::optional<std::uint16_t>, std::monostate> parse_tagged_number(std::string_view& text,
                                                                                std::string_view tag) {
  // An absent tag, or a tag with no digits, gives nullopt and leaves text as it was; above 65535
  // gives the error; otherwise tag and digits are consumed. For "_c12-d3" with tag "_c" the result
  // is 12 and text becomes "-d3".
  if (!text.starts_with(tag)) return std::nullopt;
  std::size_t n = tag.size();
  while (n < text.size() && is_digit(text[n])) ++n;
  if (n == tag.size()) return std::nullopt;  // a tag without digits is not this part
  std::uint32_t value = 0;
  for (std::size_t i = tag.size(); i < n; ++i) {
    value = value * 10 + std::uint32_t(text[i] - '0');
    // Checked after each digit, so a long run of digits cannot overflow the 32-bit accumulator.
    if (value > 65535) return std::unexpected(std::monostate{});
  }
  text.remove_prefix(n);
  return static_cast<std::uint16_t>(value);
}

std::optional<ClassifiedName> classify_name(std::string_view name) {
  ClassifiedName c;
  if (name.starts_with(kReplayPrefix)) {
    c.replay = true;
    name.remove_prefix(kReplayPrefix.size());
  }
  // Checked after the replay prefix is removed, so a classified name never holds a NUL, slash or
  // backslash beyond that prefix.
  if (name.find_first_of(std::string_view("\0/\\", 3)) != std::string_view::npos) return std::nullopt;
  // Twelve is the date, its underscore and at least one more character.
  if (name.size() < 12) return std::nullopt;
  if (!all_digits(name.substr(0, 4)) || name[4] != '-' || !all_digits(name.substr(5, 2)) || name[7] != '-' ||
      !all_digits(name.substr(8, 2)) || name[10] != '_')
    return std::nullopt;
  // The date is checked only for digits and dashes, so an impossible day such as month 13 still
  // classifies.
  c.business_day = std::string(name.substr(0, 10));
  const std::string_view rest = name.substr(11);

  // 22 is the 11-character date prefix plus stats.jsonl.
  if (name.size() == 22 && rest == "stats.jsonl") {
    c.kind = OutputFileKind::Stats;
    return c;
  }
  for (auto [suffix, kind] : {std::pair{std::string_view(".frames.jsonl"), OutputFileKind::Frames},
                              std::pair{std::string_view(".events.jsonl"), OutputFileKind::Events}}) {
    // The 11-character prefix and the 13-character suffix need at least 24 characters; a rest that
    // is only the suffix has no channel and is refused.
    if (name.size() > 23 && rest.ends_with(suffix)) {
      if (rest.size() == suffix.size()) return std::nullopt;  // no channel
      c.kind = kind;
      c.channel = std::string(rest.substr(0, rest.size() - suffix.size()));
      return c;
    }
  }
  if (!rest.ends_with(".wav")) return std::nullopt;
  const auto split = split_voice_name(rest.substr(0, rest.size() - 4));
  if (!split) return std::nullopt;
  std::string_view tail = split->second;
  // After _voice_ come six digits of time of day, then an optional _c number, an optional -d
  // number and an optional underscore with digits, in that order.
  if (tail.size() < 6 || !all_digits(tail.substr(0, 6))) return std::nullopt;
  c.kind = OutputFileKind::Wav;
  c.channel = std::string(split->first);
  c.time = std::string(tail.substr(0, 6));
  tail.remove_prefix(6);
  auto caller = parse_tagged_number(tail, "_c");
  if (!caller) return std::nullopt;
  auto destination = parse_tagged_number(tail, "-d");
  if (!destination) return std::nullopt;
  c.caller = *caller;
  c.destination = *destination;
  // Any remaining text must be an underscore followed by at least one digit; a bare underscore is
  // refused because all_digits of an empty string is false.
  if (!tail.empty() && !(tail[0] == '_' && all_digits(tail.substr(1)))) return std::nullopt;
  return c;
}

// ---- listing --------------------------------------------------------------------------------

namespace {

std::vector<OutputFileEntry> scan_kept(const std::string& dir, const Keep& keep) {
  std::vector<OutputFileEntry> out;
  if (dir.empty()) return out;  // not set: never the working folder
  Fd root = open_dir(dir);
  if (!root) return out;
  scan_fd(root.get(), "", out, keep);
  // The replay subfolder is scanned only when it opens as a real folder, and its entries carry the
  // replay/ prefix so classify_name marks them as replay.
  if (Fd replay = open_replay_dir(root.get())) scan_fd(replay.get(), kReplayPrefix, out, keep);
  // Sorting by full name puts replay entries after the date-named ones, since a digit sorts before
  // the letter r.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

}  // namespace

std::vector<OutputFileEntry> scan_output_dir(const std::string& dir) { return scan_kept(dir, nullptr); }

std::vector<OutputFileEntry> list_output_files(const engine::OutputConfig& output) { return scan_output_dir(output.dir); }

std::vector<CallEntry> list_calls(const engine::OutputConfig& output, std::string_view business_day, bool replay) {
  std::vector<CallEntry> calls;
  const auto day = parse_date(business_day);
  // A business day that is not a real date lists nothing.
  if (!day) return calls;
  std::vector<std::pair<std::int64_t, CallEntry>> keyed;
  const Keep keep = [&](const ClassifiedName& c) {
    return c.kind == OutputFileKind::Wav && c.replay == replay && c.business_day == business_day;
  };
  for (auto& e : scan_kept(output.dir, keep)) {
    // The scan entry keeps no time or caller fields, so the name is classified again to recover
    // them.
    const auto c = classify_name(e.name);
    if (!c) continue;
    const int hh = std::stoi(c->time.substr(0, 2));
    const int mm = std::stoi(c->time.substr(2, 2));
    const int ss = std::stoi(c->time.substr(4, 2));
    // Six digits can still spell an impossible clock time such as 25:00:00; such files are
    // skipped.
    if (hh > 23 || mm > 59 || ss > 59) continue;
    std::optional<CivilDate> date = *day;
    // A call after midnight but before the boundary belongs to the previous business day.
    if (hh < output.day_boundary_hour) date = next_day(*date);
    // Past year 9999 next_day fails and the file is skipped.
    if (!date) continue;
    std::tm tm{};
    tm.tm_year = int(date->y - 1900);
    tm.tm_mon = date->m - 1;
    tm.tm_mday = date->d;
    tm.tm_hour = hh;
    tm.tm_min = mm;
    tm.tm_sec = ss;
    // tm_isdst -1 lets mktime decide whether daylight saving applies at that local time.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    const time::Timestamp instant{std::int64_t(t), 0};
    // Bytes past the first 44 are counted in pairs: a 16044-byte file gives 8000 samples and a
    // duration of 1.0 seconds.
    const std::uint64_t samples = e.size > 44 ? (e.size - 44) / 2 : 0;
    keyed.emplace_back(std::int64_t(t),
                       CallEntry{e.name, *c->channel, time::format(instant, time::Zone::Local, time::kStampSecondsFormat),
                                 double(samples) / 8000.0, c->caller, c->destination});
  }
  // Ordered by start instant with name breaking ties, so calls after midnight follow the evening
  // ones of the same business day.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second.name < b.second.name;
  });
  for (auto& [t, c] : keyed) calls.push_back(std::move(c));
  return calls;
}

// ---- reading --------------------------------------------------------------------------------

std::expected<int, std::string> resolve_listed_file(const std::string& dir, std::string_view name,
                                                    std::initializer_list<OutputFileKind> readable) {
  const auto c = classify_name(name);
  // A name that does not classify, or whose kind the caller does not allow, is refused before the
  // folder is opened.
  if (!c || !readable_kind(c->kind, readable)) return std::unexpected(std::string(kNotReadable));
  if (dir.empty()) return std::unexpected(cannot_read(kNotSet));
  Fd root = open_dir(dir);
  if (!root) return std::unexpected(cannot_read_errno(errno));
  std::string_view fname = name;
  Fd sub;
  int parent = root.get();
  if (c->replay) {
    fname.remove_prefix(kReplayPrefix.size());
    sub = open_replay_dir(root.get());
    if (!sub) {
      // A replay entry that is a link, not a folder, or absent is reported as not readable; other
      // failures carry their system error text.
      if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT) return std::unexpected(std::string(kNotReadable));
      return std::unexpected(cannot_read_errno(errno));
    }
    parent = sub.get();
  }
  // No link is followed, and a pipe named like a day file cannot block the open.
  const std::string f(fname);
  auto file = zyr::fs::open_regular_at(parent, f.c_str(), zyr::fs::Links::refuse);
  if (!file) {
    if (file.error().kind == zyr::fs::FileError::Kind::os) return std::unexpected(cannot_read_errno(file.error().os_error));
    return std::unexpected(std::string(kNotReadable));
  }
  struct stat st {};
  if (::fstat(file->fd(), &st) != 0) return std::unexpected(cannot_read_errno(errno));
  // A file with a second hard link is refused even though it opened as a regular file.
  if (!single_link(st)) return std::unexpected(std::string(kNotReadable));
  // The caller now owns the descriptor and must close it; the local Fd objects close only the
  // folders.
  return file->release();
}

namespace {

// One page of a JSON Lines file as read: the bytes, how many of them up to and including the
// last line feed, and where the next page starts.
struct RawPage {
  MappedBytes bytes;
  // Bytes up to and including the last line feed; 0 means the page holds no complete line.
  std::size_t whole = 0;
  // Unset when the page reaches the end of the file as judged after the read.
  std::optional<std::uint64_t> next_offset;

  // Each line of the whole part, without its line feed.
  template <class F>
  void for_each_line(F&& f) const {
    if (whole == 0) return;
    // whole - 1 drops the final line feed, so the bytes a, LF, LF, b, LF give the lines a, an
    // empty line and b.
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), whole - 1);
    std::size_t start = 0;
    for (;;) {
      const std::size_t at = text.find('\n', start);
      f(text.substr(start, at == std::string_view::npos ? text.npos : at - start));
      if (at == std::string_view::npos) break;
      start = at + 1;
    }
  }
};

std::expected<RawPage, std::string> read_page(const engine::OutputConfig& output, std::string_view name,
                                              std::uint64_t offset, std::uint64_t max_bytes, ReadShare* share) {
  // Only the three JSON Lines kinds are readable here; a wav name is refused.
  auto fd = resolve_listed_file(output.dir, name, {OutputFileKind::Frames, OutputFileKind::Events, OutputFileKind::Stats});
  if (!fd) return std::unexpected(fd.error());
  Fd file(*fd);
  // max_bytes 0 still reads one byte, and anything above kMaxReadBytes is cut to it.
  const std::uint64_t limit = std::clamp<std::uint64_t>(max_bytes, 1, kMaxReadBytes);
  auto length = file_length(file.get());
  if (!length) return std::unexpected(length.error());
  const std::uint64_t expected = offset >= *length ? 0 : std::min(limit, *length - offset);
  // The share receives the bytes this read expects, 0 when offset is at or past the end.
  if (share != nullptr) share->shrink_to(expected);
  RawPage page;
  // At or past the end the page is empty and has no next offset.
  if (offset >= *length) return page;
  if (auto read = read_at(page.bytes, file.get(), offset, limit, *length - offset); !read) {
    return std::unexpected(read.error());
  }
  // A writer may have appended meanwhile: what remains is judged on the length now.
  auto now_length = file_length(file.get());
  if (!now_length) return std::unexpected(now_length.error());
  // The end is the larger of the lengths before and after the read.
  const std::uint64_t end = std::max(*length, *now_length);

  const std::uint8_t* const first = page.bytes.data();
  const std::uint8_t* const last = first + page.bytes.size();
  const auto lf = std::find(std::make_reverse_iterator(last), std::make_reverse_iterator(first), std::uint8_t('\n'));
  // Distance from the start to just past the last line feed: for the bytes a, b, LF, c, d, whole
  // is 3.
  page.whole = std::size_t(std::make_reverse_iterator(first) - lf);
  // No line feed in a read that still stops short of the end means a single line is longer than
  // limit.
  if (page.whole == 0 && offset + page.bytes.size() < end)
    return std::unexpected(fmt::format("1 行が長すぎて読めません（上限 {} バイト）", limit));
  // With offset 100, whole 3 and more file beyond, next_offset is 103. A final line with no line
  // feed yet also leaves next_offset pointing at its start, so it is read again later.
  if (offset + page.whole < end) page.next_offset = offset + page.whole;
  return page;
}

}  // namespace

std::expected<JsonlChunk, std::string> read_jsonl(const engine::OutputConfig& output, std::string_view name,
                                                  std::uint64_t offset, std::uint64_t max_bytes, ReadShare* share) {
  auto page = read_page(output, name, offset, max_bytes, share);
  if (!page) return std::unexpected(page.error());
  JsonlChunk chunk;
  // Each line is made valid UTF-8 before it is stored.
  page->for_each_line([&](std::string_view line) { chunk.lines.push_back(json::to_valid_utf8(line)); });
  chunk.next_offset = page->next_offset;
  return chunk;
}

std::expected<std::string, std::string> read_jsonl_json(const engine::OutputConfig& output, std::string_view name,
                                                        std::uint64_t offset, std::uint64_t max_bytes,
                                                        ReadShare* share) {
  auto page = read_page(output, name, offset, max_bytes, share);
  if (!page) return std::unexpected(page.error());
  constexpr std::string_view kHead = "{\"lines\":[";
  constexpr std::string_view kMiddle = "],\"next_offset\":";
  std::string next = "null";
  if (page->next_offset) {
    next.clear();
    json::append_u64(next, *page->next_offset);
  }
  // The whole text measured first, so that it is made once at its size.
  std::size_t size = kHead.size() + kMiddle.size() + next.size() + 1;
  std::size_t count = 0;
  page->for_each_line([&](std::string_view line) {
    size += json::string_size(line);
    ++count;
  });
  // count strings need count - 1 commas between them.
  if (count > 1) size += count - 1;
  std::string text;
  text.reserve(size);
  text += kHead;
  bool first = true;
  page->for_each_line([&](std::string_view line) {
    if (!first) text += ',';
    first = false;
    json::append_string(text, line);
  });
  *page = RawPage{};  // the bytes read go before the text is handed on
  text += kMiddle;
  text += next;
  text += '}';
  return text;
}

std::expected<std::vector<std::uint8_t>, std::string> read_wav(const engine::OutputConfig& output,
                                                               std::string_view name, ReadShare* share) {
  auto wav = open_wav(output, name);
  if (!wav) return std::unexpected(wav.error());
  // A file already past the limit is refused before any byte is read.
  if (wav->size > kMaxWavBytes) return std::unexpected(cannot_read_beyond(kMaxWavBytes));
  if (share != nullptr) share->shrink_to(wav->size);
  // One byte more than the limit tells a file that grew past it.
  std::vector<std::uint8_t> data;
  if (auto read = read_at(data, wav->file.fd(), 0, kMaxWavBytes + 1, wav->size); !read) {
    return std::unexpected(read.error());
  }
  // More than kMaxWavBytes bytes read means the file grew past the limit during the read.
  if (data.size() > kMaxWavBytes) return std::unexpected(cannot_read_beyond(kMaxWavBytes));
  return data;
}

std::expected<OpenedWav, std::string> open_wav(const engine::OutputConfig& output, std::string_view name) {
  auto fd = resolve_listed_file(output.dir, name, {OutputFileKind::Wav});
  if (!fd) return std::unexpected(fd.error());
  OpenedWav wav{zyr::fs::File(*fd), 0};
  auto length = file_length(wav.file.fd());
  if (!length) return std::unexpected(length.error());
  wav.size = *length;
  return wav;
}

std::expected<std::string, std::string> read_wav_piece(const OpenedWav& wav, std::uint64_t offset, std::size_t length) {
  // A read that meets end of file returns fewer than length bytes; an offset at or past the end
  // gives an empty string.
  std::string out(length, '\0');
  std::size_t got = 0;
  while (got < length) {
    const ssize_t n = ::pread(wav.file.fd(), out.data() + got, length - got, off_t(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(cannot_read_errno(errno));
    }
    if (n == 0) break;
    got += std::size_t(n);
  }
  out.resize(got);
  return out;
}

// ---- replies --------------------------------------------------------------------------------

namespace {

template <class T>
std::string list_json(const std::vector<T>& list) {
  json::Writer w(json::Style::compact);
  w.begin_array();
  for (const auto& e : list) write_json(w, e);
  w.end_array();
  return w.take();
}

}  // namespace

void write_json(json::Writer& w, const OutputFileEntry& e) {
  w.begin_object();
  w.key("name");
  w.string(e.name);
  w.key("kind");
  w.string(kind_word(e.kind));
  w.key("business_day");
  w.string(e.business_day);
  w.key("channel");
  // null when the name carried no channel.
  if (e.channel)
    w.string(*e.channel);
  else
    w.null();
  w.key("size");
  w.u64(e.size);
  w.key("modified");
  w.u64(e.modified);
  w.key("replay");
  w.boolean(e.replay);
  w.end_object();
}

void write_json(json::Writer& w, const CallEntry& e) {
  w.begin_object();
  w.key("name");
  w.string(e.name);
  w.key("channel");
  w.string(e.channel);
  w.key("started_at");
  w.string(e.started_at);
  w.key("duration_sec");
  w.f64(e.duration_sec);
  // Left out, never null, when the file name does not carry them.
  if (e.caller) {
    w.key("caller");
    w.u64(*e.caller);
  }
  if (e.destination) {
    w.key("destination");
    w.u64(*e.destination);
  }
  w.end_object();
}

void write_json(json::Writer& w, const JsonlChunk& c) {
  w.begin_object();
  w.key("lines");
  w.begin_array();
  for (const auto& l : c.lines) w.string(l);
  w.end_array();
  w.key("next_offset");
  if (c.next_offset)
    w.u64(*c.next_offset);
  else
    w.null();
  w.end_object();
}

std::string to_json(const std::vector<OutputFileEntry>& list) { return list_json(list); }
std::string to_json(const std::vector<CallEntry>& list) { return list_json(list); }
std::string to_json(const JsonlChunk& chunk) {
  json::Writer w(json::Style::compact);
  write_json(w, chunk);
  return w.take();
}

}  // namespace zyr::app_core::files
