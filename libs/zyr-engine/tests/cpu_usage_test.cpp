// The processor-feature check over CPUID words, and the processor-load sampler on a virtual
// clock (and once on the real one, for how fast it stops).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/runtime/thread.hpp"
#include "zyr-engine/cpu_usage.hpp"

namespace zyr::engine {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kAvx = 1u << 28, kFma = 1u << 12, kOsxsave = 1u << 27;
constexpr std::uint32_t kAvx2 = 1u << 5, kBmi2 = 1u << 8;
constexpr std::uint64_t kOsState = 0x7;  // x87, SSE and AVX state enabled

TEST(CpuFeatures, TableOfProcessors) {
  const struct {
    CpuIdWords words;
    std::optional<std::string> missing;
  } cases[] = {
      {{kAvx | kFma | kOsxsave, kAvx2 | kBmi2, kOsState}, std::nullopt},
      {{kAvx | kFma | kOsxsave, 0, kOsState}, "AVX2, BMI2"},
      {{0, 0, 0}, "AVX, FMA, AVX2, BMI2"},
      {{kFma | kOsxsave, kAvx2 | kBmi2, kOsState}, "AVX"},
      {{kAvx | kOsxsave, kAvx2, kOsState}, "FMA, BMI2"},
      // The system has not enabled the AVX state: everything that needs it is missing.
      {{kAvx | kFma, kAvx2 | kBmi2, kOsState}, "AVX, FMA, AVX2"},       // OSXSAVE clear
      {{kAvx | kFma | kOsxsave, kAvx2 | kBmi2, 0x3}, "AVX, FMA, AVX2"},  // XCR0 without AVX
      {{kAvx | kFma | kOsxsave, kAvx2 | kBmi2, 0x5}, "AVX, FMA, AVX2"},  // XCR0 without SSE
      {{kAvx | kFma | kOsxsave, kAvx2, 0x1}, "AVX, FMA, AVX2, BMI2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cpu_features(c.words), c.missing)
        << std::hex << c.words.leaf1_ecx << " " << c.words.leaf7_ebx << " " << c.words.xcr0;
  }
}

// The flags the kernel reports for the first processor; none when it reports none. The
// kernel lists avx, fma and avx2 only when it has enabled their register state.
std::optional<std::set<std::string>> kernel_cpu_flags() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream words(line.substr(colon + 1));
    std::set<std::string> flags;
    for (std::string w; words >> w;) flags.insert(w);
    return flags;
  }
  return std::nullopt;
}

TEST(CpuFeatures, ThisProcessorAgreesWithTheKernel) {
  const auto flags = kernel_cpu_flags();
  if (!flags) GTEST_SKIP() << "/proc/cpuinfo has no flags line here";
  std::string want;
  const std::pair<const char*, const char*> named[] = {{"avx", "AVX"}, {"fma", "FMA"}, {"avx2", "AVX2"}, {"bmi2", "BMI2"}};
  for (const auto& [flag, name] : named) {
    if (flags->contains(flag)) continue;
    if (!want.empty()) want += ", ";
    want += name;
  }
  EXPECT_EQ(missing_cpu_features().value_or(""), want);
}

TEST(ProcessorCount, ZeroCountsAsOne) {
  EXPECT_EQ(processor_count(0), 1u);
  EXPECT_EQ(processor_count(12), 12u);
  EXPECT_GE(logical_processors(), 1u);
  EXPECT_TRUE(process_cpu_time().has_value());
}

// A virtual monotonic clock: sleeping advances it at once.
struct VirtualTime {
  std::chrono::steady_clock::time_point now{};
  SamplerTicker ticker() {
    return SamplerTicker{[this] { return now; }, [this](std::chrono::nanoseconds d) { now += d; }};
  }
};

class CpuSampler : public ::testing::Test {
 protected:
  // Runs the sampler over the scripted CPU times (none: a failed query); it stops once the
  // script is used up.
  std::vector<ProcessStats> run(std::vector<std::optional<std::chrono::nanoseconds>> script) {
    auto [tx, rx] = make_event_bus();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::size_t i = 0;
    CpuUsage usage(
        tx, stop, 4,
        [&]() -> std::optional<std::chrono::nanoseconds> {
          const auto v = script[i++];
          if (i == script.size()) stop->store(true);
          return v;
        },
        clock.ticker());
    usage.sample();
    std::vector<ProcessStats> out;
    while (auto e = rx.try_recv()) out.push_back(std::get<ProcessStats>(e->value));
    return out;
  }
  VirtualTime clock;
};

TEST_F(CpuSampler, PublishesEveryTwoSecondsOnAFixedSchedule) {
  const auto stats = run({0s, 1s, 5s, 5s});
  ASSERT_EQ(stats.size(), 3u);
  EXPECT_EQ(stats[0].cpu_percent, 50.0f);   // 1 s of processor time in 2 s
  EXPECT_EQ(stats[1].cpu_percent, 200.0f);  // two processors busy
  EXPECT_EQ(stats[2].cpu_percent, 0.0f);
  EXPECT_EQ(stats[0].cores, 4u);
  EXPECT_EQ(clock.now.time_since_epoch(), 6s);
}

TEST_F(CpuSampler, AFailedQueryRestartsTheComparison) {
  // Start, fail at 2 s, restart at 4 s, publish at 6 s against the 4 s reading.
  const auto stats = run({0s, std::nullopt, 10s, 11s});
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].cpu_percent, 50.0f);
}

TEST_F(CpuSampler, AFailedFirstReadingDelaysTheFirstEvent) {
  const auto stats = run({std::nullopt, 1s, 2s});
  ASSERT_EQ(stats.size(), 1u);  // at 4 s
  EXPECT_EQ(stats[0].cpu_percent, 50.0f);
}

TEST_F(CpuSampler, TimeGoingBackwardsCountsAsNoUse) {
  const auto stats = run({5s, 3s});
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].cpu_percent, 0.0f);
}

TEST(CpuSamplerThread, StopsWithinAboutOneNap) {
  auto [tx, rx] = make_event_bus();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> queries{0};
  auto thread = runtime::Thread::spawn("cpu-usage", runtime::kDefaultStackSize, [&, tx = tx] {
    CpuUsage(tx, stop, 1, [&]() -> std::optional<std::chrono::nanoseconds> {
      ++queries;
      return 1s;
    }).sample();
  });
  ASSERT_TRUE(thread.has_value());
  std::this_thread::sleep_for(30ms);
  const auto t0 = std::chrono::steady_clock::now();
  stop->store(true);
  ASSERT_TRUE(thread->join().has_value());
  // Well within the two-second period, with room for a loaded machine's late wake-ups.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
  EXPECT_EQ(queries.load(), 1);
  EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(CpuSamplerThread, StartedSamplerIsNamedAndJoinedOnStop) {
  auto [tx, rx] = make_event_bus();
  auto sampler = start_stats_sampler(tx, 2);
  ASSERT_TRUE(sampler.has_value());
  EXPECT_TRUE(sampler->running());
  const auto t0 = std::chrono::steady_clock::now();
  sampler->stop();
  EXPECT_FALSE(sampler->running());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 150ms);
}

}  // namespace
}  // namespace zyr::engine
