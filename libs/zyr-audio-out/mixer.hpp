#pragma once
// The desktop mixer: named tracks of 8000 Hz PCM, each resampled to the device rate by a
// windowed-sinc interpolator, gained, panned and summed, then passed through a peak limiter.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zyr::audio_out {

// Interpolation filters: row p is for a read position p/64 of a sample past input sample u, and
// its tap i weights input sample u + i - 7. Row 64 is a guard for interpolating phase 63.
class ResamplerTable {
 public:
  static constexpr std::size_t kTaps = 16;
  static constexpr std::size_t kPhases = 64;
  static constexpr std::size_t kRows = kPhases + 1;
  using Row = std::array<float, kTaps>;

  ResamplerTable() = default;
  // The full table: phases 0 to 64 in order.
  static ResamplerTable standard();

  // Appends row p: a Hann-windowed sinc of half-width 8 at offset p/64, normalised to a DC gain of 1.
  void push_phase(std::uint32_t p);

  std::size_t size() const { return rows_.size(); }
  const Row& row(std::size_t p) const { return rows_[p]; }

 private:
  std::vector<Row> rows_;
};

enum class Pan { left, both, right };

// "left", "both", "right".
std::string_view pan_name(Pan pan);
std::optional<Pan> parse_pan(std::string_view text);

struct TrackMix {
  float gain = 1.0f;  // 0 ... 1
  Pan pan = Pan::both;
  friend bool operator==(const TrackMix&, const TrackMix&) = default;
};

// One named input: a queue of samples at 8000 Hz (s / 32768) and a read position in input samples
// from the first queued sample; a negative position is a start delay still to run.
class Track {
 public:
  std::size_t queued() const { return data_.size() - head_; }
  double position() const { return position_; }
  // Queued sample i (0 is the oldest).
  float sample(std::size_t i) const { return data_[head_ + i]; }

 private:
  friend class Mixer;
  const float* queue() const { return data_.data() + head_; }
  void drop_front(std::size_t n) { head_ += n; }
  void empty() {
    data_.clear();
    head_ = 0;
    position_ = 0.0;
  }

  // The queue is data_[head_ ...]; rendering only moves head_, pushing compacts.
  std::vector<float> data_;
  std::size_t head_ = 0;
  double position_ = 0.0;
};

class Mixer {
 public:
  static constexpr std::uint32_t kTrackRate = 8000;
  static constexpr std::size_t kMaxQueued = 80000;  // 10 s
  static constexpr double kStartPosition = -400.0;  // 50 ms
  static constexpr std::int64_t kKeptBehind = 7;
  static constexpr float kReleaseSeconds = 0.1f;
  static constexpr float kHoldSeconds = 0.01f;

  // `table` holds the 65 rows of ResamplerTable::standard().
  explicit Mixer(ResamplerTable table);

  // Appends the samples to the track, creating it if needed; an empty push does nothing.
  void push(std::string_view name, std::span<const std::int16_t> samples);
  // Empties one track (an unknown name does nothing); the entry stays.
  void clear_track(std::string_view name);
  void clear_all();
  // Replaces every mix setting; gains made NaN -> 1 and limited to 0 ... 1.
  void set_gains(const std::map<std::string, TrackMix, std::less<>>& gains);
  // The gain of the whole mix, applied before the limiter; NaN -> 1, limited to 0 ... 1.
  void set_master(float gain);
  float master() const { return master_; }
  // Fills `out` with whole interleaved frames of `channels` at `rate` Hz; a trailing partial
  // frame stays 0. Allocates nothing.
  void render(std::span<float> out, std::uint32_t channels, std::uint32_t rate);

  const Track* find_track(std::string_view name) const;
  const std::map<std::string, TrackMix, std::less<>>& gains() const { return gains_; }
  float limiter_gain() const { return limiter_gain_; }
  std::uint32_t limiter_hold() const { return limiter_hold_; }

 private:
  ResamplerTable table_;
  std::map<std::string, Track, std::less<>> tracks_;
  std::map<std::string, TrackMix, std::less<>> gains_;
  float master_ = 1.0f;
  float limiter_gain_ = 1.0f;
  std::uint32_t limiter_hold_ = 0;
};

// The one mixer and its lock, shared by the stream's render callback, the desktop commands and
// the audio output thread. Nothing inside waits while the lock is held.
class SharedMixer {
 public:
  explicit SharedMixer(Mixer mixer) : mixer_(std::move(mixer)) {}

  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(mixer_);
  }

 private:
  std::mutex mu_;
  Mixer mixer_;
};

}  // namespace zyr::audio_out
