#pragma once
// Radio clocks: a live radio reads the system clock; a replayed capture with a usable start
// stamp reads a replay clock that tells when the samples now being decoded were received.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/time/clock.hpp"

namespace zyr::engine {

// The time of the capture's first sample plus the samples the decode thread has taken,
// divided by the capture's rate. Times are formatted in the system zone by their readers.
class ReplayClock final : public time::Clock {
 public:
  ReplayClock(time::Timestamp replay_start, double replay_rate)
      : replay_start_(replay_start), replay_rate_(replay_rate) {}

  time::Timestamp now() const override;

  // Written by the decode thread only; readers see the value before or after an addition.
  void advance(std::uint64_t samples) { replay_position_.fetch_add(samples, std::memory_order_relaxed); }
  void set_position(std::uint64_t samples) { replay_position_.store(samples, std::memory_order_relaxed); }
  std::uint64_t position() const { return replay_position_.load(std::memory_order_relaxed); }

  time::Timestamp replay_start() const { return replay_start_; }
  double replay_rate() const { return replay_rate_; }

 private:
  time::Timestamp replay_start_;
  double replay_rate_;
  std::atomic<std::uint64_t> replay_position_{0};
};

// A replay clock made from a capture's start stamp, with the start as RFC 3339 text in UTC.
struct ReplayStart {
  std::shared_ptr<ReplayClock> clock;
  std::string started_utc;  // "2024-05-01T02:03:03.5Z"
};

// From the sidecar's `started_utc` (YYYYMMDD_HHMMSSmmm, UTC), `preroll_samples` and
// `sample_rate`: the start is the stamp minus the pre-roll. None for a stamp of another form
// or an impossible date or time.
std::optional<ReplayStart> replay_start_from_stamp(std::string_view started_utc, std::uint64_t preroll_samples,
                                                   double sample_rate);

// The decimal value of the digits text[start, end); none for an empty range or a non-digit.
std::optional<std::int64_t> parse_stamp_digits(std::string_view text, std::size_t start, std::size_t end);

// `t` as RFC 3339 in UTC: "YYYY-MM-DDTHH:MM:SS", a point and the fraction without trailing
// zeros only when it is not zero, then "Z".
std::string rfc3339_utc(time::Timestamp t);

// `samples / rate` seconds as whole nanoseconds, rounded half away from zero; a non-number gives 0,
// values beyond the 64-bit range saturate.
std::int64_t samples_to_nanos(double samples, double rate);

// `t` moved by `nanos`; none when the result leaves the years -9999 to 9999.
std::optional<time::Timestamp> add_nanos(time::Timestamp t, std::int64_t nanos);

}  // namespace zyr::engine
