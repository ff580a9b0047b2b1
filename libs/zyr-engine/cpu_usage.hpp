#pragma once
// The processor-load sampler ("cpu-usage" thread, a process_stats event every two seconds)
// and the start-up check for the instruction-set extensions the build needs.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/runtime/thread.hpp"
#include "zyr-engine/events.hpp"

namespace zyr::engine {

// ---- processor features ------------------------------------------------------------------

// What the extension check reads of the processor.
struct CpuIdWords {
  std::uint32_t leaf1_ecx = 0;  // CPUID function 1, ECX
  std::uint32_t leaf7_ebx = 0;  // CPUID function 7 sub-function 0, EBX
  // XCR0 as XGETBV reports it; only read (and only meaningful) when leaf1_ecx has OSXSAVE.
  std::uint64_t xcr0 = 0;
};

// The missing extensions among AVX, FMA, AVX2 and BMI2, in that order, joined by ", "; none
// when all are there. AVX, FMA and AVX2 also count as missing when the operating system has
// not enabled the SSE and AVX register state (OSXSAVE clear, or XCR0 bits 1 and 2 not both set).
std::optional<std::string> cpu_features(const CpuIdWords& words);
// This processor's words.
CpuIdWords read_cpuid_words();
// cpu_features of this processor.
std::optional<std::string> missing_cpu_features();

// ---- processor load --------------------------------------------------------------------------

// The system's number of logical processors, at least 1.
std::uint32_t logical_processors();
// `reported`, or 1 when it is 0.
inline std::uint32_t processor_count(unsigned reported) { return reported == 0 ? 1u : std::uint32_t(reported); }

// The process's kernel plus user time; none when the query fails.
std::optional<std::chrono::nanoseconds> process_cpu_time();

// The monotonic clock and the sleep the sampler uses; tests replace them.
struct SamplerTicker {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::nanoseconds)> sleep = [](std::chrono::nanoseconds d) {
    std::this_thread::sleep_for(d);
  };
};

class CpuUsage {
 public:
  using CpuTime = std::function<std::optional<std::chrono::nanoseconds>()>;

  using Ticker = SamplerTicker;

  static constexpr std::chrono::seconds kPeriod{2};
  static constexpr std::chrono::milliseconds kNap{100};  // longest sleep between stop-flag tests

  CpuUsage(EventSender events, std::shared_ptr<std::atomic<bool>> stop, std::uint32_t cores,
           CpuTime cpu_time = process_cpu_time, Ticker ticker = {});

  // Publishes process_stats on a fixed two-second schedule until the stop flag is set.
  void sample();

 private:
  EventSender events_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::uint32_t cores_;
  CpuTime cpu_time_;
  Ticker ticker_;
};

// The body of the "cpu-usage" thread.
void process_stats_thread(EventSender events, std::shared_ptr<std::atomic<bool>> stop, std::uint32_t cores);

// The running sampler: its stop flag and thread. Stopping (or dropping) raises the flag and
// joins the thread.
class StatsSampler {
 public:
  StatsSampler() = default;
  StatsSampler(std::shared_ptr<std::atomic<bool>> stop, runtime::Thread thread)
      : stop_(std::move(stop)), thread_(std::move(thread)) {}
  StatsSampler(StatsSampler&&) noexcept = default;
  StatsSampler& operator=(StatsSampler&& o) noexcept;
  ~StatsSampler() { stop(); }

  void stop();
  bool running() const { return thread_.joinable(); }

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  runtime::Thread thread_;
};

// Starts the thread "cpu-usage" with a fresh stop flag; the system's error text on failure.
std::expected<StatsSampler, std::string> start_stats_sampler(EventSender events,
                                                              std::uint32_t cores = logical_processors());

}  // namespace zyr::engine
