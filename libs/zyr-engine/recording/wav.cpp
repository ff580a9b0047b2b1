// Call WAV files: naming, creating, appending blocks and keeping the header up to date.

#include "zyr-engine/recording/wav.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "platform/time/local.hpp"

namespace zyr::engine {

namespace {

// Little-endian: 0x12345678 is stored as 78 56 34 12, as the WAV header needs.
void put_u32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
  p[2] = std::uint8_t(v >> 16);
  p[3] = std::uint8_t(v >> 24);
}

void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
}

// Suffixes from _2 up to _1000 are tried before a name clash becomes an error.
constexpr unsigned kMaxWavClash = 1000;
// A channel whose file failed gets no new file for this many seconds.
constexpr std::int64_t kBackoffSeconds = 30;

}  // namespace

// One second of audio, 16000 data bytes, gives a RIFF size of 16036 and a data size of 16000.
std::array<std::uint8_t, kWavHeaderBytes> wav_header(std::uint64_t data_bytes) {
  const auto data = static_cast<std::uint32_t>(std::min(data_bytes, kWavMaxDataBytes));
  std::array<std::uint8_t, kWavHeaderBytes> h{};
  std::uint8_t* p = h.data();
  // Copies four characters from each literal, leaving out the terminating NUL.
  std::copy_n("RIFF", 4, p);
  put_u32(p + 4, data + 36);
  std::copy_n("WAVE", 4, p + 8);
  std::copy_n("fmt ", 4, p + 12);
  // The fmt chunk is 16 bytes long, the size for plain PCM.
  put_u32(p + 16, 16);
  put_u16(p + 20, 1);      // PCM
  put_u16(p + 22, 1);      // mono
  put_u32(p + 24, 8000);   // samples per second
  // 8000 samples of 2 bytes each.
  put_u32(p + 28, 16000);  // bytes per second
  put_u16(p + 32, 2);      // block align
  put_u16(p + 34, 16);     // bits per sample
  std::copy_n("data", 4, p + 36);
  put_u32(p + 40, data);
  return h;
}

std::string voice_wav_name(std::string_view day, std::string_view channel_name, std::string_view hhmmss,
                           std::optional<std::uint16_t> caller, std::optional<std::uint16_t> destination,
                           unsigned n) {
  std::string base = fmt::format("{}_{}_voice_{}", day, file_safe_name(channel_name), hhmmss);
  if (caller) base += fmt::format("_c{}", *caller);
  if (destination) base += fmt::format("-d{}", *destination);
  // Number 1 gets no suffix: caller 12, destination 34 and n 3 give "{base}_c12-d34_3.wav".
  if (n >= 2) return fmt::format("{}_{}.wav", base, n);
  return base + ".wav";
}

// ---- WavWriter --------------------------------------------------------------------------------

WavWriter::WavWriter(WavWriter&& o) noexcept
    : path_(std::move(o.path_)),
      name_(std::move(o.name_)),
      fd_(std::exchange(o.fd_, -1)),
      data_bytes_(o.data_bytes_),
      last_write_(o.last_write_) {}

// The old descriptor is closed without a header rewrite, which is safe to skip because each append
// already rewrote it.
WavWriter& WavWriter::operator=(WavWriter&& o) noexcept {
  if (this != &o) {
    close_fd();
    path_ = std::move(o.path_);
    name_ = std::move(o.name_);
    fd_ = std::exchange(o.fd_, -1);
    data_bytes_ = o.data_bytes_;
    last_write_ = o.last_write_;
  }
  return *this;
}

WavWriter::~WavWriter() { close_fd(); }

void WavWriter::close_fd() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

// Rewrites the header at offset 0 and then closes; a close error is reported only when the header
// write succeeded, and fd_ is -1 afterwards either way.
std::optional<WriterError> WavWriter::finish() {
  std::optional<WriterError> error;
  if (fd_ >= 0) {
    const auto header = wav_header(data_bytes_);
    if (const int r = pwrite_fully(fd_, header.data(), header.size(), 0); r != 0) error = write_error(path_, r);
    if (::close(std::exchange(fd_, -1)) != 0 && !error) error = WriterError::from_errno(path_, errno);
  }
  return error;
}

std::optional<WriterError> WavWriter::create(WavFiles& wavs, std::string_view channel_name,
                                             std::optional<std::uint16_t> caller,
                                             std::optional<std::uint16_t> destination) {
  if (!wavs.config_.write_audio) return std::nullopt;
  const time::Timestamp now = wavs.clock_->now();
  const std::string key(channel_name);
  if (auto it = wavs.failed_.find(key); it != wavs.failed_.end()) {
    // A failure at 100 s declines creates until 129 s; at 130 s the entry is erased and a new file
    // is tried.
    if (now.seconds - it->second.seconds < kBackoffSeconds) return std::nullopt;
    wavs.failed_.erase(it);
  }
  // Records the failure time so the next 30 s of creates for the channel are declined.
  auto fail = [&](WriterError error) {
    wavs.failed_[key] = now;
    return std::optional<WriterError>(std::move(error));
  };

  const std::string day = business_day(now, wavs.config_.day_boundary_hour);
  const std::string hhmmss = time::format(now, time::Zone::Local, time::kTimeOfDayFormat);
  unsigned n = 1;
  std::string name = voice_wav_name(day, channel_name, hhmmss, caller, destination, n);
  // An unset folder must not send the files into the working folder.
  if (wavs.dir_.empty()) return fail(WriterError{name, "出力先が設定されていない"});
  const std::filesystem::path dir(wavs.dir_);
  std::string path = (dir / name).string();
  std::error_code ec;
  // Succeeds without error when the folder already exists.
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(WriterError::from_io(path, ec));

  int fd = -1;
  for (;;) {
    // Created new: never into an existing file, nor through a link planted under the name.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd >= 0) break;
    const int err = errno;
    // An existing name moves on to the next suffix; once n reaches 1000 the EEXIST itself is
    // returned as the failure.
    if (err == EEXIST && n < kMaxWavClash) {
      ++n;
      name = voice_wav_name(day, channel_name, hhmmss, caller, destination, n);
      path = (dir / name).string();
      continue;
    }
    return fail(WriterError::from_errno(path, err));
  }
  // A zero-size header is written first, so a file that never receives samples is still a valid
  // WAV.
  const auto header = wav_header(0);
  if (const int r = write_fully(fd, header.data(), header.size()); r != 0) {
    ::close(fd);
    return fail(write_error(path, r));
  }
  // last_write_ starts at creation time, so close_idle measures idleness from the open when no
  // samples come.
  WavWriter writer(std::move(path), std::move(name), fd, now);
  if (auto it = wavs.open_.find(key); it != wavs.open_.end())
    it->second = std::move(writer);  // the old file closes as it is
  else
    wavs.open_.emplace(key, std::move(writer));
  return std::nullopt;
}

// ---- WavFiles ---------------------------------------------------------------------------------

WavFiles::WavFiles(OutputConfig config, std::string output_dir, std::shared_ptr<const time::Clock> clock)
    : config_(std::move(config)), dir_(std::move(output_dir)), clock_(std::move(clock)) {}

bool WavFiles::is_open(std::string_view channel_name) const { return find(channel_name) != nullptr; }

const WavWriter* WavFiles::find(std::string_view channel_name) const {
  auto it = open_.find(std::string(channel_name));
  return it == open_.end() ? nullptr : &it->second;
}

std::optional<WavWriter> WavFiles::take(std::string_view channel_name) {
  // Removes the writer from the table; the caller finishes or drops it.
  auto it = open_.find(std::string(channel_name));
  if (it == open_.end()) return std::nullopt;
  std::optional<WavWriter> w(std::move(it->second));
  open_.erase(it);
  return w;
}

std::optional<WriterError> WavFiles::append_samples(std::string_view channel_name,
                                                    std::span<const std::int16_t> pcm) {
  const time::Timestamp now = clock_->now();
  auto it = open_.find(std::string(channel_name));
  if (it == open_.end()) return std::nullopt;
  WavWriter& w = it->second;

  // Two bytes per sample in little-endian order; the cast keeps two's-complement bits, so -2
  // becomes 0xFFFE and is written FE FF.
  buf_.resize(pcm.size() * 2);
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    const auto v = static_cast<std::uint16_t>(pcm[i]);
    buf_[2 * i] = std::uint8_t(v);
    buf_[2 * i + 1] = std::uint8_t(v >> 8);
  }
  // The samples are appended, then the header is rewritten, so after every block the file on disk
  // has a correct size.
  int r = write_fully(w.fd_, buf_.data(), buf_.size());
  if (r == 0) {
    // Counted only after the samples were written in full.
    w.data_bytes_ += buf_.size();
    const auto header = wav_header(w.data_bytes_);
    r = pwrite_fully(w.fd_, header.data(), header.size(), 0);
  }
  if (r != 0) {
    WriterError error = write_error(w.path_, r);
    // Moved out before erase, because w refers into the map entry that erase destroys.
    WavWriter taken = std::move(w);
    open_.erase(it);
    (void)taken.finish();
    // Sets the 30 s back-off that create checks.
    failed_[std::string(channel_name)] = now;
    return error;
  }
  w.last_write_ = now;
  return std::nullopt;
}

std::optional<std::string> WavFiles::close_wav(std::string_view channel_name) {
  std::optional<WavWriter> w = take(channel_name);
  if (!w) return std::nullopt;
  std::string name = w->name();
  // The name is returned even when finishing fails; the failure is kept for the next close_idle or
  // finish_all.
  if (auto error = w->finish()) kept_.push_back(std::move(*error));
  return name;
}

std::vector<WriterError> WavFiles::close_idle() {
  // Kept failures come first, then those of this pass.
  std::vector<WriterError> result = std::exchange(kept_, {});
  if (open_.empty()) return result;
  // With audio turned off, every open file is finished at once.
  if (!config_.write_audio) {
    for (auto& e : finish_all()) result.push_back(std::move(e));
    return result;
  }
  const time::Timestamp now = clock_->now();
  for (auto it = open_.begin(); it != open_.end();) {
    const time::Timestamp last = it->second.last_write();
    // Seconds plus fractional nanoseconds: a last write at 10.9 s and now 40.8 s gives 29.9, so
    // the file stays open; at 40.9 s it reaches 30.0 and is finished.
    const double idle = double(now.seconds - last.seconds) + double(now.nanos - last.nanos) / 1e9;
    if (idle >= 30.0) {
      if (auto error = it->second.finish()) result.push_back(std::move(*error));
      // erase returns the next entry, so the loop does not advance again.
      it = open_.erase(it);
    } else {
      ++it;
    }
  }
  return result;
}

std::vector<WriterError> WavFiles::finish_all() {
  std::vector<WriterError> result = std::exchange(kept_, {});
  for (auto& [name, w] : open_)
    if (auto error = w.finish()) result.push_back(std::move(*error));
  // Finished writers hold -1, so clearing the table closes nothing twice.
  open_.clear();
  return result;
}

}  // namespace zyr::engine
