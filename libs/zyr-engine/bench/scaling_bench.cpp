// Cost per channel: one 2048000 Hz stream carrying 32 calls (T102 and T61 alternating), decoded
// with the first N channels monitored, N = 1 … 32. Reported as CPU seconds per second of signal
// (every thread of the process; run it pinned to one core, e.g. `taskset -c 3`), the median and
// the fastest of several runs, and the frames the channels recorded, which shows that every call
// decoded. Each run starts a new engine and gives it the stream twice: once untimed, which fills
// its buffers for the first time, then once measured, so that the figures are those of an engine
// that is already running, as a receiver's is after its first seconds.
// ZYR_BENCH_NO_AVX512=1 measures the AVX2 forms on a processor that has AVX-512.
// ZYR_BENCH_KEEP=DIR keeps each channel count's last output folder as DIR/N, so that two builds'
// records can be compared (apart from their time stamps).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "testing/t102/tx.hpp"
#include "testing/t61/tx.hpp"
#include "testing/t61/voice_tx.hpp"
#include "zyr-engine/bench/calls.hpp"
#include "zyr-engine/decode.hpp"
#include "zyr-engine/tests/support/wideband.hpp"

namespace {

using namespace zyr;
using namespace zyr::engine;
namespace t61 = zyr::testing::t61;
namespace t102tx = zyr::testing::t102;

constexpr double kRate = 2'048'000.0;
constexpr std::uint64_t kCenter = 150'000'000;
constexpr double kSeconds = 12.0;
constexpr int kMaxChannels = 32;
constexpr float kCallAmplitude = 0.1f;

using bench::cpu_seconds;
using bench::minor_faults;
using bench::peak_rss_mib;
using bench::reset_peak_rss;
using bench::t102_call;
using bench::t61_call;

struct Stream {
  std::vector<sdr::SampleBlock> blocks;
  std::vector<Channel> channels;  // ch0 … ch31; even ones T102
};

const Stream& stream() {
  static const Stream s = [] {
    Stream out;
    std::mt19937_64 rng(32);
    std::vector<widetest::Placement> parts;
    const double first = -900'000.0;
    const double step = 1'800'000.0 / (kMaxChannels - 1);
    for (int i = 0; i < kMaxChannels; ++i) {
      const bool is_t102 = i % 2 == 0;
      // Spread the first channels over the band so that every N samples it evenly.
      const int slot = static_cast<int>((static_cast<unsigned>(i) * 13u) % kMaxChannels);
      const double offset = std::round(first + step * slot);
      Channel c;
      c.id = fmt::format("ch{}", i);
      c.name = c.id;
      c.freq_hz = static_cast<std::uint64_t>(static_cast<double>(kCenter) + offset);
      c.standard = is_t102 ? ChannelStandard::T102S : ChannelStandard::T61N;
      c.kind = is_t102 ? ChannelKind::Voice : ChannelKind::Traffic;
      out.channels.push_back(c);
      std::vector<widetest::Cf> call = is_t102 ? t102_call(rng) : t61_call(rng);
      for (auto& v : call) v *= kCallAmplitude;
      const auto start = static_cast<std::size_t>((0.5 + 0.8 * (i % 8)) * kRate);
      parts.push_back({std::move(call), offset, start});
    }
    const widetest::WidebandStream wide(kRate, std::move(parts), 0.02, 5);
    const auto total = static_cast<std::size_t>(kSeconds * kRate);
    for (std::size_t at = 0; at < total; at += sdr::kBlockSamples) {
      const std::vector<widetest::Cf> b = wide.block(at, std::min(sdr::kBlockSamples, total - at));
      out.blocks.emplace_back(b.begin(), b.end());
    }
    return out;
  }();
  return s;
}

std::size_t frame_lines(const std::filesystem::path& dir) {
  std::size_t lines = 0;
  if (!std::filesystem::exists(dir)) return 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file() || e.path().filename().string().find("frames") == std::string::npos) continue;
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) ++lines;
  }
  return lines;
}

// Waits until the decode thread has handled every block queued before it started: a status
// report with the queue empty after the first waterfall (reports come only between blocks, and
// at least once a second while the queue stays empty).
bool wait_until_drained(EventReceiver& events) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(30);
  bool decoding = false;
  for (;;) {
    auto got = events.recv_until(deadline);
    if (!got) {
      if (got.error().kind == runtime::RecvError::Lagged) continue;
      return false;
    }
    if (std::holds_alternative<WaterfallEvent>(got->value)) {
      decoding = true;
    } else if (const auto* status = std::get_if<RadioStatus>(&got->value)) {
      if (decoding && status->queue_fill == 0.0f) return true;
    }
  }
}

void BM_DecodeChannels(benchmark::State& state) {
  const Stream& s = stream();
  const auto n_channels = static_cast<std::size_t>(state.range(0));
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < n_channels; ++i) ids.push_back(s.channels[i].id);
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("zyr-scaling-bench-{}", ::getpid());
  double cpu = 0.0, signal = 0.0, faults = 0.0, peak_rss = 0.0;
  std::size_t frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    auto [bus_tx, bus_rx] = make_event_bus();
    auto [queue_tx, queue_rx] = runtime::bounded<ReaderMessage>(s.blocks.size() + 1);
    auto [cmd_tx, cmd_rx] = runtime::unbounded<RadioCommand>();
    DecodeThreadArgs args =
        bench::decode_args(std::move(queue_rx), std::move(cmd_rx), bus_tx, dir, ids, s.channels, kCenter, kRate);
    // The untimed first pass, queued before the decode thread starts.
    for (const auto& b : s.blocks) (void)queue_tx.send(ReaderMessage{ReaderBlock{b}});
    std::thread decoder([&] { decode_thread_main(std::move(args)); });
    if (!wait_until_drained(bus_rx)) {
      state.SkipWithError("the first pass did not end");
      { auto gone = std::move(queue_tx); }
      decoder.join();
      break;
    }
    const std::size_t frames_before = frame_lines(dir);
    std::vector<sdr::SampleBlock> blocks = s.blocks;
    std::size_t total = 0;
    for (const auto& b : blocks) total += b.size();
    state.ResumeTiming();
    reset_peak_rss();
    const double cpu0 = cpu_seconds();
    const long faults0 = minor_faults();
    for (auto& b : blocks) (void)queue_tx.send(ReaderMessage{ReaderBlock{std::move(b)}});
    { auto gone = std::move(queue_tx); }
    decoder.join();
    cpu += cpu_seconds() - cpu0;
    faults += static_cast<double>(minor_faults() - faults0);
    peak_rss = std::max(peak_rss, peak_rss_mib());
    signal += static_cast<double>(total) / kRate;
    state.PauseTiming();
    frames = frame_lines(dir) - frames_before;
    if (const char* keep = std::getenv("ZYR_BENCH_KEEP"); keep != nullptr && *keep != '\0') {
      const std::filesystem::path kept = std::filesystem::path(keep) / std::to_string(n_channels);
      std::filesystem::remove_all(kept);
      std::filesystem::create_directories(kept.parent_path());
      std::filesystem::copy(dir, kept, std::filesystem::copy_options::recursive);
    }
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.counters["cpu_s_per_signal_s"] = cpu / signal;
  // Written during the measured pass: its own, and the few of the first pass's last seconds that
  // the channels decode only once more samples come.
  state.counters["frames"] = static_cast<double>(frames);
  // What the measured pass still faults in: its buffers are filled by the first pass.
  state.counters["faults_per_signal_s"] = faults / signal;
  // The process's peak resident size during the measured pass: the engine's buffers, and the
  // bench's own two copies of the stream (about 390 MB, the second given to the engine block by
  // block).
  state.counters["max_rss_mb"] = peak_rss;
  // 1 when the AVX-512 forms ran, 0 on the AVX2 ones (ZYR_BENCH_NO_AVX512, see calls.hpp).
  state.counters["avx512"] = dsp::has_avx512() && !bench::avx512_off ? 1.0 : 0.0;
}
BENCHMARK(BM_DecodeChannels)
    ->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(16)->Arg(32)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    // Other work on a shared machine only ever adds time: the fastest run is the steadiest
    // figure to compare two builds by.
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
    ->ReportAggregatesOnly(true);

}  // namespace
