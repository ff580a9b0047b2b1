/*
 * Reads the time from the operating system's real-time clock or, for tests, from one atomic
 * nanosecond count since the epoch that set and advance change; system_clock builds its
 * SystemClock once and returns it on every call.
 */
#include "platform/time/clock.hpp"

#include <ctime>

namespace zyr::time {

Timestamp SystemClock::now() const {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return {std::int64_t(ts.tv_sec), std::int32_t(ts.tv_nsec)};
}

std::shared_ptr<const Clock> system_clock() {
  static const std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

Timestamp ManualClock::now() const {
  const std::int64_t ns = ns_since_epoch_.load(std::memory_order_acquire);
  // Floor division keeps nanos in 0 to 999999999: -1750000000 ns gives -1 s and -750000000, which
  // becomes -2 s and 250000000.
  std::int64_t s = ns / 1000000000;
  std::int64_t rest = ns % 1000000000;
  if (rest < 0) {
    rest += 1000000000;
    s -= 1;
  }
  return {s, std::int32_t(rest)};
}

void ManualClock::set(Timestamp t) {
  ns_since_epoch_.store(t.seconds * 1000000000 + t.nanos, std::memory_order_release);
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  ns_since_epoch_.fetch_add(d.count(), std::memory_order_acq_rel);
}

}  // namespace zyr::time
