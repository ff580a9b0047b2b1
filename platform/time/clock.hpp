#pragma once
// The injectable wall clock: every wall-clock reading of the system comes from a Clock, so
// tests and replays can set the time. Times are instants since the Unix epoch (UTC).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace zyr::time {

// An instant: whole seconds since 1970-01-01T00:00:00Z and the nanoseconds (0 to 999999999)
// after them; an instant before the epoch has negative seconds and still positive nanoseconds.
struct Timestamp {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;

  // seconds × 1000 + nanos ÷ 1000000, so the milliseconds never run ahead of the instant.
  constexpr std::int64_t millis() const { return seconds * 1000 + nanos / 1000000; }
  static constexpr Timestamp from_millis(std::int64_t ms) {
    std::int64_t s = ms / 1000;
    std::int64_t rest = ms % 1000;
    if (rest < 0) {
      rest += 1000;
      s -= 1;
    }
    return {s, std::int32_t(rest * 1000000)};
  }
  friend constexpr bool operator==(const Timestamp&, const Timestamp&) = default;
  friend constexpr auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Callable from any thread at any time.
  virtual Timestamp now() const = 0;
  std::int64_t now_millis() const { return now().millis(); }
};

// The operating system's real-time clock at its full resolution.
class SystemClock final : public Clock {
 public:
  Timestamp now() const override;
};

// The one shared SystemClock.
std::shared_ptr<const Clock> system_clock();

// A clock that stands still until told otherwise, for tests.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Timestamp start = {}) { set(start); }
  Timestamp now() const override;
  void set(Timestamp t);
  void set_millis(std::int64_t ms) { set(Timestamp::from_millis(ms)); }
  void advance(std::chrono::nanoseconds d);

 private:
  std::atomic<std::int64_t> ns_since_epoch_{0};  // ±292 years around 1970 is plenty for tests
};

}  // namespace zyr::time
