#pragma once
// Replay of a recorded .cu8 file (headerless unsigned 8-bit I/Q) with its JSON sidecar, paced
// at a chosen multiple of real time, with pause, resume and seek from the engine.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zyr-sdr/source.hpp"

namespace zyr::sdr {

// The keys of the sidecar that the replay reads; every other key is ignored.
struct Sidecar {
  double sample_rate = 0.0;  // Hz, positive
  double center_hz = 0.0;
  std::optional<std::string> started_utc;
  std::uint64_t preroll_samples = 0;
  bool operator==(const Sidecar&) const = default;
};

// Reads a sidecar: an object (or an array of the four values in order, the first two
// required); a repeated key, a wrong type, a missing required key or trailing text fails with
// the JSON reader's message, and so does a sample rate that is not a positive number.
std::expected<Sidecar, std::string> parse_sidecar(std::string_view text);

// The sidecar files tried for a recording, in order: the extension replaced by "cu8.json"
// (rec.cu8 → rec.cu8.json), then by "json" (rec.json).
std::vector<std::filesystem::path> sidecar_candidates(const std::filesystem::path& recording);

// What the engine's replay commands and the source share, under `mutex`.
struct ReplayState {
  std::optional<std::uint64_t> seek;  // target sample asked for, taken by the source
  std::uint64_t position = 0;         // next sample, published by the source
  std::uint64_t length = 0;           // samples in the file
  float speed = 1.0f;                 // 0.5, 1, 2 or 4; 0 as fast as possible
  bool paused = false;
  bool ended = false;
};
struct ReplayControl {
  std::mutex mutex;
  ReplayState state;

  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex);
    return std::forward<F>(f)(state);
  }
};

// The time a replay is paced by: the steady clock, or a test's own.
class PaceClock {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~PaceClock() = default;
  virtual Clock::time_point now() = 0;
  virtual void sleep_for(Clock::duration d) = 0;
};
// The steady clock and the thread's own sleep.
std::shared_ptr<PaceClock> steady_pace_clock();

class Cu8Source final : public IqSource {
 public:
  // Opens `path` with its sidecar. Errors: "{} のサイドカー JSON が無い" (NotFound), the
  // sidecar's read error, its parse error (InvalidData), the recording's open error. Only
  // regular files are opened (a named pipe would block the reader for good).
  static SourceResult<std::unique_ptr<Cu8Source>> open(const std::filesystem::path& path);
  // The same recording with the given rate and centre, for when the sidecar is missing or bad.
  static SourceResult<std::unique_ptr<Cu8Source>> open_without_sidecar(const std::filesystem::path& path,
                                                                        double sample_rate, double center_hz);
  ~Cu8Source() override;

  const std::optional<std::string>& started_utc() const { return started_utc_; }
  std::uint64_t preroll_samples() const { return preroll_samples_; }
  // Samples in the file: its size / 2.
  std::uint64_t length_samples() const;
  // Index of the next sample to read.
  std::uint64_t position() const { return position_; }

  // Hands over the shared control (its length and position set by the caller). Without one
  // the file is read once from the start, then the stream ends.
  void install_control(std::shared_ptr<ReplayControl> control) { control_ = std::move(control); }
  // Anchors the pacing at (now, position): blocks are due as a live receiver would deliver
  // them from here. Without an anchor blocks are not paced.
  void set_anchor_now();
  // Replaces the steady clock that pacing and pause polls use.
  void set_pace_clock(std::shared_ptr<PaceClock> clock) { clock_ = std::move(clock); }

  SourceResult<std::size_t> read_block(SampleBlock& out) override;
  double sample_rate() const override { return sample_rate_; }
  double center_hz() const override { return center_hz_; }
  std::uint64_t dropped_count() const override { return 0; }
  void set_stop_flag(StopFlag flag) override { stop_ = std::move(flag); }
  std::optional<ReplayEvent> take_replay_event() override { return std::exchange(pending_, std::nullopt); }

 private:
  using Clock = PaceClock::Clock;
  Cu8Source(int fd, double sample_rate, double center_hz);

  // Waits until reading may start: takes seeks, sits out pauses, notes speed changes.
  SourceResult<float> wait_until_readable();
  // Fills `bytes_` with up to one block of bytes; returns how many.
  SourceResult<std::size_t> read_bytes();
  // Sleeps until the block that ends at `position_` is due.
  SourceResult<void> pace(float speed);

  int fd_ = -1;
  double sample_rate_;
  double center_hz_;
  std::optional<std::string> started_utc_;
  std::uint64_t preroll_samples_ = 0;
  std::optional<ReplayEvent> pending_;
  std::optional<std::pair<Clock::time_point, std::uint64_t>> anchor_;
  std::uint64_t position_ = 0;
  std::shared_ptr<ReplayControl> control_;
  std::shared_ptr<PaceClock> clock_ = steady_pace_clock();
  std::optional<StopFlag> stop_;
  float last_speed_ = 1.0f;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace zyr::sdr
