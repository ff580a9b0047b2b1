// The processor-load sampler and the start-up check of the instruction-set extensions.

#include "zyr-engine/cpu_usage.hpp"

#include <cpuid.h>
#include <sys/resource.h>

#include <thread>
#include <utility>

namespace zyr::engine {

// ---- processor features ------------------------------------------------------------------

std::optional<std::string> cpu_features(const CpuIdWords& w) {
  // Bit 27 of leaf 1 ECX is OSXSAVE, meaning the system has enabled XSAVE and so allows XGETBV.
  constexpr std::uint32_t kOsxsave = 1u << 27;
  constexpr std::uint64_t kSseAvxState = 0x6;  // XCR0 bits 1 (SSE) and 2 (AVX)
  // Without the register state saved by the system, every VEX instruction faults.
  const bool avx_state = (w.leaf1_ecx & kOsxsave) != 0 && (w.xcr0 & kSseAvxState) == kSseAvxState;
  // The entries are listed in report order, so the joined text names missing extensions in the
  // order AVX, FMA, AVX2, BMI2; only BMI2 does not depend on avx_state.
  const struct {
    const char* name;
    bool present;
  } checks[] = {
      {"AVX", avx_state && (w.leaf1_ecx & (1u << 28)) != 0},
      {"FMA", avx_state && (w.leaf1_ecx & (1u << 12)) != 0},
      {"AVX2", avx_state && (w.leaf7_ebx & (1u << 5)) != 0},
      {"BMI2", (w.leaf7_ebx & (1u << 8)) != 0},
  };
  std::string missing;
  for (const auto& c : checks) {
    if (c.present) continue;
    // Example: with FMA and BMI2 absent, the loop builds "FMA, BMI2".
    if (!missing.empty()) missing += ", ";
    missing += c.name;
  }
  // An empty list means all four extensions are present, and it is returned as none rather than as
  // an empty string.
  if (missing.empty()) return std::nullopt;
  return missing;
}

// Each field stays zero when its leaf or XGETBV cannot be read, so cpu_features then reports the
// dependent extensions as missing.
CpuIdWords read_cpuid_words() {
  CpuIdWords w;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d)) w.leaf1_ecx = c;
  // Leaf 7 is queried only when the highest basic leaf reaches it, because __cpuid_count does not
  // check this itself.
  if (__get_cpuid_max(0, nullptr) >= 7) {
    __cpuid_count(7, 0, a, b, c, d);
    w.leaf7_ebx = b;
  }
  if (w.leaf1_ecx & (1u << 27)) {
    // XGETBV is only defined once the system has set OSXSAVE.
    std::uint32_t lo = 0, hi = 0;
    // ECX 0 selects XCR0, and the value comes back split across EDX:EAX.
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    w.xcr0 = (std::uint64_t(hi) << 32) | lo;
  }
  return w;
}

std::optional<std::string> missing_cpu_features() { return cpu_features(read_cpuid_words()); }

// ---- processor load --------------------------------------------------------------------------

std::uint32_t logical_processors() { return processor_count(std::thread::hardware_concurrency()); }

std::optional<std::chrono::nanoseconds> process_cpu_time() {
  rusage u{};
  // RUSAGE_SELF covers every thread of the process, so the total can grow faster than wall time.
  if (getrusage(RUSAGE_SELF, &u) != 0) return std::nullopt;
  const auto tv = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return std::chrono::duration_cast<std::chrono::nanoseconds>(tv(u.ru_utime) + tv(u.ru_stime));
}

CpuUsage::CpuUsage(EventSender events, std::shared_ptr<std::atomic<bool>> stop, std::uint32_t cores,
                   CpuTime cpu_time, Ticker ticker)
    : events_(std::move(events)),
      stop_(std::move(stop)),
      cores_(cores),
      cpu_time_(std::move(cpu_time)),
      ticker_(std::move(ticker)) {}

// Deadlines advance by kPeriod from the first reading, not from each wake-up, so late wakes do not
// shift the schedule; a sample that runs late leaves the next deadline already past, and that
// sample is taken at once.
void CpuUsage::sample() {
  using namespace std::chrono;
  auto prev_at = ticker_.now();
  // The previous reading, when there is one (kept as a flag and a value: the comparison is
  // restarted after a failed query).
  nanoseconds prev_cpu{0};
  bool have_prev = false;
  if (const auto first = cpu_time_()) {
    prev_cpu = *first;
    have_prev = true;
  }
  auto deadline = prev_at + kPeriod;
  for (;;) {
    // Sleep towards the deadline in naps, so a raised flag is seen within one nap.
    for (;;) {
      if (stop_->load()) return;
      const auto now = ticker_.now();
      if (now >= deadline) break;
      ticker_.sleep(std::min<nanoseconds>(deadline - now, kNap));
    }
    deadline += kPeriod;
    const auto cpu = cpu_time_();
    const auto now = ticker_.now();
    // A failed query drops the baseline, so the next good reading only becomes the new baseline
    // and no event covers the gap.
    if (!cpu) {
      have_prev = false;
      continue;
    }
    if (have_prev) {
      // Both differences clamp at zero, so a counter or clock that steps back yields 0 instead of
      // a negative load.
      const nanoseconds used = *cpu > prev_cpu ? *cpu - prev_cpu : nanoseconds(0);
      const nanoseconds elapsed = now > prev_at ? duration_cast<nanoseconds>(now - prev_at) : nanoseconds(0);
      // Zero elapsed time would divide by zero, so that sample sends nothing but still becomes the
      // baseline.
      if (elapsed.count() > 0) {
        // The result is a percentage of one processor: 3 s of CPU time over 2 s elapsed gives 150,
        // so values above 100 occur with several busy threads, and cores_ is sent alongside.
        const double percent = duration<double>(used).count() / duration<double>(elapsed).count() * 100.0;
        events_.send(EngineEvent{ProcessStats{static_cast<float>(percent), cores_}});
      }
    }
    prev_cpu = *cpu;
    have_prev = true;
    prev_at = now;
  }
}

void process_stats_thread(EventSender events, std::shared_ptr<std::atomic<bool>> stop, std::uint32_t cores) {
  CpuUsage(std::move(events), std::move(stop), cores).sample();
}

// Stops and joins this sampler's own thread before taking over the other's, so no running thread
// is overwritten.
StatsSampler& StatsSampler::operator=(StatsSampler&& o) noexcept {
  if (this != &o) {
    stop();
    stop_ = std::move(o.stop_);
    thread_ = std::move(o.thread_);
  }
  return *this;
}

// Repeat calls are harmless, and on a moved-from or default object, with no flag and no joinable
// thread, this does nothing.
void StatsSampler::stop() {
  if (stop_) stop_->store(true);
  if (thread_.joinable()) (void)thread_.join();
}

std::expected<StatsSampler, std::string> start_stats_sampler(EventSender events, std::uint32_t cores) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The lambda holds its own copy of the flag pointer, so the flag stays alive for the thread
  // however long the sampler keeps its share.
  auto thread = runtime::Thread::spawn("cpu-usage", runtime::kDefaultStackSize,
                                       [events = std::move(events), stop, cores]() mutable {
                                         process_stats_thread(std::move(events), stop, cores);
                                       });
  // If the spawn fails, the fresh flag is discarded and only the error text is returned.
  if (!thread) return std::unexpected(std::move(thread.error()));
  return StatsSampler(std::move(stop), std::move(*thread));
}

}  // namespace zyr::engine
