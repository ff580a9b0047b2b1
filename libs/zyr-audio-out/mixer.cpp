/*
 * Builds the windowed-sinc filter table and runs the mixer. push turns 16-bit samples into floats
 * on per-name queues capped at kMaxQueued. render resamples each queue from 8000 Hz to the device
 * rate, applies gain and pan, sums the tracks, then applies the master gain and a peak limiter. A
 * track's read position counts from its oldest queued sample, so both push and render shift it
 * whenever they drop samples from the front.
 */
#include "zyr-audio-out/mixer.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "platform/runtime/panic.hpp"
#include "platform/text/cast.hpp"

namespace zyr::audio_out {

ResamplerTable ResamplerTable::standard() {
  ResamplerTable table;
  table.rows_.reserve(kRows);
  for (std::uint32_t p = 0; p < kRows; ++p) table.push_phase(p);
  return table;
}

void ResamplerTable::push_phase(std::uint32_t p) {
  std::array<double, kTaps> h{};
  double sum = 0.0;
  for (std::size_t i = 0; i < kTaps; ++i) {
    // x is the distance from the read position to input sample u + i - 7. It is 0 at tap 7 for p =
    // 0 and at tap 8 for p = 64, so row 64 is row 0 moved one sample on.
    const double x = (static_cast<double>(i) - 7.0) - static_cast<double>(p) / 64.0;
    double v;
    // sin(px)/px would be 0/0 here; its limit, like the window's, is 1.
    if (x == 0.0) {
      v = 1.0;
    } else if (std::abs(x) >= 8.0) {
      v = 0.0;
    } else {
      const double px = std::numbers::pi * x;
      v = std::sin(px) / px * 0.5 * (1.0 + std::cos(px / 8.0));
    }
    h[i] = v;
    sum += v;
  }
  Row row{};
  for (std::size_t i = 0; i < kTaps; ++i) row[i] = static_cast<float>(h[i] / sum);
  rows_.push_back(row);
}

std::string_view pan_name(Pan pan) {
  switch (pan) {
    case Pan::left: return "left";
    case Pan::both: return "both";
    case Pan::right: return "right";
  }
  return "both";
}

std::optional<Pan> parse_pan(std::string_view text) {
  if (text == "left") return Pan::left;
  if (text == "both") return Pan::both;
  if (text == "right") return Pan::right;
  return std::nullopt;
}

Mixer::Mixer(ResamplerTable table) : table_(std::move(table)) {
  // render reads row phase + 1 for phases up to 63, so row 64 must exist.
  invariant(table_.size() == ResamplerTable::kRows, "ミキサーの補間表の行が 65 本ではない");
}

void Mixer::push(std::string_view name, std::span<const std::int16_t> samples) {
  if (samples.empty()) return;
  auto it = tracks_.find(name);
  if (it == tracks_.end()) it = tracks_.emplace(std::string(name), Track{}).first;
  Track& t = it->second;
  // A played-out or emptied track starts over: its storage is reused from index 0 and reading
  // waits out the start delay.
  if (t.queued() == 0) {
    t.data_.clear();
    t.head_ = 0;
    t.position_ = kStartPosition;
  }
  auto scaled = [](std::int16_t s) { return static_cast<float>(s) / 32768.0f; };

  std::size_t dropped = 0;
  if (samples.size() >= kMaxQueued) {
    // Everything queued before, and the oldest of the new samples, goes.
    dropped = t.queued() + samples.size() - kMaxQueued;
    const auto newest = samples.subspan(samples.size() - kMaxQueued);
    t.data_.resize(kMaxQueued);
    std::transform(newest.begin(), newest.end(), t.data_.begin(), scaled);
    t.head_ = 0;
  } else {
    const std::size_t total = t.queued() + samples.size();
    if (total > kMaxQueued) {
      dropped = total - kMaxQueued;
      t.drop_front(dropped);
    }
    // Compacting only when the append would pass kMaxQueued keeps data_.size() at most kMaxQueued.
    // E.g. with size 80000, head_ 20 after the drop and 20 new samples: erase 20, then append 20.
    if (t.data_.size() + samples.size() > kMaxQueued) {
      t.data_.erase(t.data_.begin(), t.data_.begin() + static_cast<std::ptrdiff_t>(t.head_));
      t.head_ = 0;
    }
    std::transform(samples.begin(), samples.end(), std::back_inserter(t.data_), scaled);
  }
  // Dropping d samples from the front moves a position inside the queue back by d, but not below
  // 0. A start delay that is still running is left as it is.
  if (dropped > 0 && t.position_ > 0.0) t.position_ = std::max(0.0, t.position_ - static_cast<double>(dropped));
}

void Mixer::clear_track(std::string_view name) {
  auto it = tracks_.find(name);
  // empty() sets the position to 0, but the next push sees an empty queue and sets kStartPosition.
  if (it != tracks_.end()) it->second.empty();
}

void Mixer::clear_all() {
  for (auto& [name, track] : tracks_) track.empty();
}

void Mixer::set_gains(const std::map<std::string, TrackMix, std::less<>>& gains) {
  std::map<std::string, TrackMix, std::less<>> next;
  for (const auto& [name, mix] : gains) {
    float g = mix.gain;
    if (std::isnan(g)) {
      g = 1.0f;
    } else if (g < 0.0f) {
      g = 0.0f;
    } else if (g > 1.0f) {
      g = 1.0f;
    }
    next.emplace(name, TrackMix{g, mix.pan});
  }
  gains_ = std::move(next);
}

void Mixer::set_master(float gain) { master_ = std::isnan(gain) ? 1.0f : std::clamp(gain, 0.0f, 1.0f); }

const Track* Mixer::find_track(std::string_view name) const {
  auto it = tracks_.find(name);
  return it == tracks_.end() ? nullptr : &it->second;
}

void Mixer::render(std::span<float> out, std::uint32_t channels, std::uint32_t rate) {
  std::fill(out.begin(), out.end(), 0.0f);
  if (channels == 0 || rate == 0) return;
  const std::size_t frames = out.size() / channels;
  // Input samples advanced per output frame, e.g. 8000 / 48000 = 1/6.
  const double step = static_cast<double>(kTrackRate) / static_cast<double>(rate);

  for (auto& [name, track] : tracks_) {
    if (track.queued() == 0) continue;
    TrackMix mix;
    if (auto g = gains_.find(name); g != gains_.end()) mix = g->second;
    float left = 1.0f, right = 1.0f;
    if (channels >= 2) {
      left = mix.pan == Pan::right ? 0.0f : 1.0f;
      right = mix.pan == Pan::left ? 0.0f : 1.0f;
    }
    const float gain = mix.gain;
    const auto n = static_cast<std::int64_t>(track.queued());
    const float* q = track.queue();
    double pos = track.position_;
    bool played_out = false;

    for (std::size_t f = 0; f < frames; ++f) {
      const double whole = std::floor(pos);
      const auto u = static_cast<std::int64_t>(whole);
      // From u = n + 8 every tap lies past the last queued sample, so the track has played out and
      // is emptied.
      if (u >= n + 8) {
        track.empty();
        played_out = true;
        break;
      }
      // At u <= -8 the start delay is still running: nothing is added, but pos keeps advancing.
      if (u > -8) {
        const double w = 64.0 * (pos - whole);
        // E.g. pos 10.3: w 19.2, phase 19, t about 0.2. The taps read samples 3 to 18, with
        // coefficients blended 20% toward row 20. The min keeps phase + 1 within the table.
        const std::int64_t phase = std::min<std::int64_t>(63, static_cast<std::int64_t>(std::floor(w)));
        const float t = static_cast<float>(w - static_cast<double>(phase));
        const auto& r0 = table_.row(static_cast<std::size_t>(phase));
        const auto& r1 = table_.row(static_cast<std::size_t>(phase) + 1);
        const std::int64_t first = u - 7;
        float sum = 0.0f;
        if (first >= 0 && first + 15 < n) {
          const float* x = q + first;
          for (std::size_t i = 0; i < ResamplerTable::kTaps; ++i) {
            const float c = r0[i] + (r1[i] - r0[i]) * t;
            sum += c * x[i];
          }
        } else {
          // Near either end of the queue: samples outside it count as silence.
          for (std::size_t i = 0; i < ResamplerTable::kTaps; ++i) {
            const std::int64_t j = first + static_cast<std::int64_t>(i);
            if (j < 0 || j >= n) continue;
            const float c = r0[i] + (r1[i] - r0[i]) * t;
            sum += c * q[j];
          }
        }
        const float g = gain * sum;
        float* frame = out.data() + f * channels;
        frame[0] += left * g;
        if (channels >= 2) frame[1] += right * g;
        if (channels >= 3) frame[2] += g;
      }
      pos += step;
    }
    if (played_out) continue;
    // Taps start at u - 7, so samples before floor(pos) - 7 are no longer needed. E.g. pos 1000.4
    // with n 5000: 993 are dropped and pos becomes 7.4. m is capped at n once pos has run past the
    // queue.
    const std::int64_t k = static_cast<std::int64_t>(std::floor(pos)) - kKeptBehind;
    if (k > 0) {
      const std::int64_t m = std::min(k, n);
      track.drop_front(static_cast<std::size_t>(m));
      pos -= static_cast<double>(m);
    }
    track.position_ = pos;
  }

  const float rate_f = static_cast<float>(rate);
  // This is a one-pole release with a 0.1 s time constant. The hold is 10 ms of frames, e.g. 480
  // at 48 kHz.
  const float release = std::exp(-1.0f / (rate_f * kReleaseSeconds));
  const auto hold = text::saturating_cast<std::uint32_t>(rate_f * kHoldSeconds);
  for (std::size_t f = 0; f < frames; ++f) {
    float* frame = out.data() + f * channels;
    float peak = 0.0f;
    for (std::uint32_t c = 0; c < channels; ++c) {
      frame[c] *= master_;
      const float m = std::abs(frame[c]);
      if (m > peak) peak = m;  // NaN never compares greater
    }
    if (std::isfinite(peak)) {
      // Instant attack: the gain drops so that this frame's peak lands on 1, and the hold
      // restarts.
      if (peak * limiter_gain_ > 1.0f) {
        limiter_gain_ = 1.0f / peak;
        limiter_hold_ = hold;
      } else if (limiter_hold_ > 0) {
        --limiter_hold_;
      } else {
        limiter_gain_ = limiter_gain_ + (1.0f - limiter_gain_) * (1.0f - release);
      }
    }
    for (std::uint32_t c = 0; c < channels; ++c) {
      const float v = limiter_gain_ * frame[c];
      frame[c] = std::isnan(v) ? v : std::clamp(v, -1.0f, 1.0f);
    }
    // Copied after limiting, so the extra channels carry channel 2's limited signal.
    for (std::uint32_t c = 3; c < channels; ++c) frame[c] = frame[2];
  }
}

}  // namespace zyr::audio_out
