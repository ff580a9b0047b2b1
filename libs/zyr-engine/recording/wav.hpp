#pragma once
// Call WAV files: one 8000 Hz 16-bit mono file per call, named after its business day, channel,
// start time and parties, whose header is brought up to date after every appended block.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/time/clock.hpp"
#include "zyr-engine/config/records.hpp"
#include "zyr-engine/recording/jsonl.hpp"

namespace zyr::engine {

inline constexpr std::size_t kWavHeaderBytes = 44;
// The data size stops growing here so that the RIFF size (data + 36) still fits 32 bits.
inline constexpr std::uint64_t kWavMaxDataBytes = 4294967259ULL;

// The 44-byte PCM header for `data_bytes` sample bytes (capped as above).
std::array<std::uint8_t, kWavHeaderBytes> wav_header(std::uint64_t data_bytes);

// "{day}_{safe channel}_voice_{hhmmss}[_c{caller}][-d{destination}][_{n} when n ≥ 2].wav"
std::string voice_wav_name(std::string_view day, std::string_view channel_name, std::string_view hhmmss,
                           std::optional<std::uint16_t> caller, std::optional<std::uint16_t> destination,
                           unsigned n);

class WavFiles;

// One open call WAV file. Dropping it closes the file as it is: its header is already current.
class WavWriter {
 public:
  // Opens a new file for `channel_name` in `wavs` and enters it there (replacing and closing
  // a writer still held for the name). Declines without error while audio is off or within 30 s
  // of the channel's last failure.
  static std::optional<WriterError> create(WavFiles& wavs, std::string_view channel_name,
                                           std::optional<std::uint16_t> caller,
                                           std::optional<std::uint16_t> destination);

  WavWriter(WavWriter&& o) noexcept;
  WavWriter& operator=(WavWriter&& o) noexcept;
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;
  ~WavWriter();

  // Brings the header up to date and closes the file (in every case).
  std::optional<WriterError> finish();

  const std::string& path() const { return path_; }
  const std::string& name() const { return name_; }
  std::uint64_t data_bytes() const { return data_bytes_; }
  time::Timestamp last_write() const { return last_write_; }

 private:
  friend class WavFiles;
  WavWriter(std::string path, std::string name, int fd, time::Timestamp now)
      : path_(std::move(path)), name_(std::move(name)), fd_(fd), last_write_(now) {}
  void close_fd();

  std::string path_;
  std::string name_;
  int fd_ = -1;
  std::uint64_t data_bytes_ = 0;
  time::Timestamp last_write_;
};

// The open call WAV files of one radio, by channel name; owned by its decode thread.
class WavFiles {
 public:
  // `output_dir` is the radio's folder (radio_output_dir); empty means not set.
  WavFiles(OutputConfig config, std::string output_dir, std::shared_ptr<const time::Clock> clock);

  // Appends `pcm` to the channel's open file and rewrites its header. On failure the file is
  // finished and the channel backs off for 30 s.
  std::optional<WriterError> append_samples(std::string_view channel_name, std::span<const std::int16_t> pcm);
  // Finishes the channel's file; its file name when one was open. A failure is kept.
  std::optional<std::string> close_wav(std::string_view channel_name);
  // The kept failures, then the failures of finishing files quiet for 30 s or more (all files
  // when audio is off).
  std::vector<WriterError> close_idle();
  // The kept failures, then those of finishing every open file; the table is left empty.
  std::vector<WriterError> finish_all();

  bool is_open(std::string_view channel_name) const;
  const WavWriter* find(std::string_view channel_name) const;
  void keep(WriterError error) { kept_.push_back(std::move(error)); }
  const std::vector<WriterError>& kept() const { return kept_; }
  const OutputConfig& config() const { return config_; }

 private:
  friend class WavWriter;
  std::optional<WavWriter> take(std::string_view channel_name);

  OutputConfig config_;
  std::string dir_;
  std::shared_ptr<const time::Clock> clock_;
  std::unordered_map<std::string, WavWriter> open_;
  std::unordered_map<std::string, time::Timestamp> failed_;
  std::vector<WriterError> kept_;
  std::vector<std::uint8_t> buf_;  // reused for the little-endian samples of each block
};

}  // namespace zyr::engine
