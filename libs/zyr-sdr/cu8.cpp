/*
 * Replays a .cu8 recording. open finds and parses the JSON sidecar, then opens the recording only
 * if it is a regular file. Each read_block, when a ReplayControl is installed, first runs
 * wait_until_readable to take seeks, sit out pauses and pick up the speed. It then reads and
 * converts up to one block and paces it against the (time, position) anchor. The source and the
 * engine share ReplayState under its mutex: the engine sets seek and pause, while the source
 * publishes position and ended. Seek and end events wait in pending_ until take_replay_event takes
 * them. Blocks are paced only after set_anchor_now.
 */
#include "zyr-sdr/cu8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "platform/fs/regular.hpp"
#include "platform/json/parse.hpp"
#include "platform/json/read.hpp"
#include "platform/text/number.hpp"

namespace zyr::sdr {
namespace {

constexpr std::string_view kStopText = "停止の要求";
// The poll interval serves both pause waits and the long steps of a pacing wait.
constexpr auto kPausePoll = std::chrono::milliseconds(20);
constexpr std::size_t kBlockBytes = 2 * kBlockSamples;

// Opens `path` for reading only when it is a regular file: a named pipe or a device would
// block the reader.
SourceResult<int> open_regular(const std::filesystem::path& path) {
  auto file = fs::open_regular(path);
  if (!file) {
    // OS failures keep their errno; any other refusal means the path is not a regular file.
    if (file.error().kind == fs::FileError::Kind::os) return std::unexpected(SourceError::os(file.error().os_error));
    return std::unexpected(
        SourceError(ErrorKind::InvalidInput, fmt::format("{} は通常のファイルではない", path.string())));
  }
  return file->release();
}

// A sidecar holds a few numbers; far more than that is no sidecar (and is not read whole).
constexpr std::uint64_t kSidecarLimit = std::uint64_t(1) << 20;

SourceResult<std::string> read_whole(const std::filesystem::path& path) {
  auto fd = open_regular(path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  // Reading stops once the text passes kSidecarLimit bytes; that case is reported as InvalidData
  // naming the path.
  auto text = fs::read_to_end(fs::File(*fd), kSidecarLimit);
  if (!text) {
    if (text.error().kind == fs::FileError::Kind::too_large) {
      return std::unexpected(SourceError(ErrorKind::InvalidData, fmt::format("{}: {}", path.string(), text.error().text())));
    }
    return std::unexpected(SourceError::os(text.error().code().value()));
  }
  return std::move(*text);
}

bool path_exists(const std::filesystem::path& path) {
  struct stat st{};
  // Any stat failure, including a permission error, counts as not existing.
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::expected<Sidecar, std::string> parse_sidecar(std::string_view text) {
  json::ParseOptions options;
  options.duplicate_keys = json::DuplicateKeys::refuse;
  auto value = json::parse(text, options);
  if (!value) return std::unexpected(value.error().message());

  Sidecar out;
  const json::Field fields[] = {
      json::field("sample_rate", json::Presence::required, out.sample_rate, json::read_f64),
      json::field("center_hz", json::Presence::required, out.center_hz, json::read_f64),
      json::field("started_utc", json::Presence::defaulted, out.started_utc, json::read_optional_string),
      json::field("preroll_samples", json::Presence::defaulted, out.preroll_samples, json::read_u64),
  };
  if (auto st = json::read_record(*value, "Sidecar", fields); !st) return std::unexpected(st.error());
  // The pacing divides by the rate.
  if (!(out.sample_rate > 0.0) || !std::isfinite(out.sample_rate)) {
    return std::unexpected(
        fmt::format("sample_rate は正の数でなければならない: {}", text::display(out.sample_rate)));
  }
  return out;
}

std::vector<std::filesystem::path> sidecar_candidates(const std::filesystem::path& recording) {
  std::filesystem::path a = recording;
  std::filesystem::path b = recording;
  // For a name with no extension both calls append: "rec" gives rec.cu8.json and rec.json.
  a.replace_extension("cu8.json");
  b.replace_extension("json");
  return {a, b};
}

// ---- The source --------------------------------------------------------------------------

Cu8Source::Cu8Source(int fd, double sample_rate, double center_hz)
    : fd_(fd), sample_rate_(sample_rate), center_hz_(center_hz), bytes_(kBlockBytes) {}

Cu8Source::~Cu8Source() {
  if (fd_ >= 0) ::close(fd_);
}

SourceResult<std::unique_ptr<Cu8Source>> Cu8Source::open(const std::filesystem::path& path) {
  std::optional<std::filesystem::path> sidecar;
  // The first candidate that exists is used even if it then fails to read; the second is not tried
  // in that case.
  for (auto& c : sidecar_candidates(path)) {
    if (path_exists(c)) {
      sidecar = std::move(c);
      break;
    }
  }
  if (!sidecar) {
    return std::unexpected(
        SourceError(ErrorKind::NotFound, fmt::format("{} のサイドカー JSON が無い", path.string())));
  }
  auto text = read_whole(*sidecar);
  if (!text) return std::unexpected(std::move(text.error()));
  auto meta = parse_sidecar(*text);
  if (!meta) return std::unexpected(SourceError(ErrorKind::InvalidData, std::move(meta.error())));

  auto src = open_without_sidecar(path, meta->sample_rate, meta->center_hz);
  if (!src) return src;
  (*src)->started_utc_ = std::move(meta->started_utc);
  (*src)->preroll_samples_ = meta->preroll_samples;
  return src;
}

SourceResult<std::unique_ptr<Cu8Source>> Cu8Source::open_without_sidecar(const std::filesystem::path& path,
                                                                          double sample_rate, double center_hz) {
  auto fd = open_regular(path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<Cu8Source>(new Cu8Source(*fd, sample_rate, center_hz));
}

std::uint64_t Cu8Source::length_samples() const {
  struct stat st{};
  // If fstat fails the length is 0; a trailing odd byte does not count, so 5 bytes give 2 samples.
  if (::fstat(fd_, &st) != 0) return 0;
  return std::uint64_t(st.st_size) / 2;
}

namespace {

class SteadyPaceClock final : public PaceClock {
 public:
  Clock::time_point now() override { return Clock::now(); }
  void sleep_for(Clock::duration d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

std::shared_ptr<PaceClock> steady_pace_clock() {
  // Every source that keeps the default clock shares this one instance.
  static const auto clock = std::make_shared<SteadyPaceClock>();
  return clock;
}

void Cu8Source::set_anchor_now() { anchor_ = std::pair{clock_->now(), position_}; }

SourceResult<float> Cu8Source::wait_until_readable() {
  bool paused = false;
  while (true) {
    if (stop_requested(stop_)) return std::unexpected(SourceError::interrupted(kStopText));
    std::unique_lock lock(control_->mutex);
    ReplayState& st = control_->state;
    if (st.seek) {
      // The target is clamped to the length: a seek to 10^9 in a 1000-sample file lands at 1000,
      // and the next read returns 0.
      const std::uint64_t target = std::min(*st.seek, st.length);
      st.seek.reset();
      // The lock is released during lseek so the engine is not held up by the system call.
      lock.unlock();
      if (::lseek(fd_, off_t(2 * target), SEEK_SET) < 0) return std::unexpected(SourceError::os(errno));
      position_ = target;
      lock.lock();
      st.ended = false;
      // ended is cleared so the replay can continue after seeking back from the end.
      if (!st.seek) st.position = target;  // a newer request keeps its own position
      lock.unlock();
      pending_ = ReplaySeeked{target};
      // Re-anchoring at the target makes pacing count from the new position.
      if (anchor_) anchor_ = std::pair{clock_->now(), target};
      continue;
    }
    if (st.paused) {
      lock.unlock();
      // Remembering the pause forces a re-anchor after resume; otherwise the time spent paused
      // would count as elapsed, and the following blocks would go out unpaced.
      paused = true;
      clock_->sleep_for(kPausePoll);
      continue;
    }
    const float speed = st.speed;
    lock.unlock();
    // A new speed re-anchors at the current position, so the span already played is not re-timed
    // at the new speed.
    if (speed != last_speed_ || paused) {
      last_speed_ = speed;
      if (anchor_) anchor_ = std::pair{clock_->now(), position_};
    }
    return speed;
  }
}

SourceResult<std::size_t> Cu8Source::read_bytes() {
  std::size_t have = 0;
  while (have < kBlockBytes) {
    const ssize_t n = ::read(fd_, bytes_.data() + have, kBlockBytes - have);
    // EINTR is retried, and short reads loop until the block is full.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(SourceError::os(errno));
    // End of file: the partial block read so far is returned.
    if (n == 0) break;
    have += std::size_t(n);
  }
  return have;
}

SourceResult<void> Cu8Source::pace(float speed) {
  // With no anchor, or a speed of 0 or NaN, blocks are not paced.
  if (!anchor_ || !(speed > 0.0f)) return {};
  const auto [start, from] = *anchor_;
  // Seconds after the anchor when this block is due. At 2.4 MHz and speed 2, a position 480000
  // samples past the anchor is due at 0.1 s.
  const double due = (double(position_) - double(from)) / (double(speed) * sample_rate_);
  while (true) {
    const double remaining = due - std::chrono::duration<double>(clock_->now() - start).count();
    if (!(remaining > 0.0)) return {};
    // The stop flag ends this wait too: at low rates a block can be due far ahead.
    if (stop_requested(stop_)) return std::unexpected(SourceError::interrupted(kStopText));
    // Long waits go in 20 ms steps so the stop flag is checked; only the final remainder is slept
    // in one go.
    if (remaining >= 0.02) {
      clock_->sleep_for(kPausePoll);
    } else {
      // Rounded up: a remainder below the clock's tick would otherwise never be slept off.
      clock_->sleep_for(std::chrono::ceil<Clock::duration>(std::chrono::duration<double>(remaining)));
    }
  }
}

SourceResult<std::size_t> Cu8Source::read_block(SampleBlock& out) {
  out.clear();
  float speed = 1.0f;
  if (control_) {
    auto s = wait_until_readable();
    if (!s) return std::unexpected(std::move(s.error()));
    speed = *s;
  }

  auto got = read_bytes();
  if (!got) return std::unexpected(std::move(got.error()));
  // A trailing odd byte at the end of the file is dropped.
  const std::size_t n = *got / 2;

  if (control_ && n == 0) {
    // A seek to the end is told first; the end follows with the next call.
    if (pending_ && std::holds_alternative<ReplaySeeked>(*pending_)) return 0;
    // Pausing at the end keeps the next wait in its pause loop until the engine resumes or seeks.
    control_->with([](ReplayState& st) {
      st.paused = true;
      st.ended = true;
    });
    pending_ = ReplayEnded{};
    return 0;
  }

  out.resize(n);
  convert_u8_pairs(std::span<const std::uint8_t>(bytes_.data(), 2 * n), out);
  position_ += n;
  if (control_) {
    control_->with([&](ReplayState& st) {
      // While a seek is pending, its target stays the published position.
      if (!st.seek) st.position = position_;
    });
  }
  if (auto p = pace(speed); !p) {
    // A stop during pacing discards the block that was already read.
    out.clear();
    return std::unexpected(std::move(p.error()));
  }
  return n;
}

}  // namespace zyr::sdr
