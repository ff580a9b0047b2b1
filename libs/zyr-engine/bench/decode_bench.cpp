// One radio at 2048000 Hz with eight monitored channels (four T102, four T61, each carrying a
// call) decoded from a generated 8-bit replay as fast as possible: multiples of real time and
// CPU seconds per second of signal (all threads of the process).

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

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

// The channels sit at offsets of -875000 + 250000 × i Hz from the centre, so ch0 is at -875 kHz
// and ch7 at +875 kHz. All eight lie inside the ±1024 kHz that this rate spans.
constexpr double kRate = 2'048'000.0;
constexpr std::uint64_t kCenter = 150'000'000;
constexpr double kSeconds = 12.0;

using bench::cpu_seconds;
using bench::t102_call;
using bench::t61_call;

// `cu8` holds interleaved 8-bit I/Q, two bytes per sample. `channels` and `ids` are index-aligned,
// one entry per channel.
struct Replay {
  std::vector<std::uint8_t> cu8;
  std::vector<Channel> channels;
  std::vector<std::string> ids;
};

// The replay is built once, on the first call, with the fixed seed 11. Every iteration, and every
// run, therefore decodes the same bytes.
const Replay& replay() {
  static const Replay r = [] {
    Replay out;
    std::mt19937_64 rng(11);
    std::vector<widetest::Placement> parts;
    for (int i = 0; i < 8; ++i) {
      const bool is_t102 = i % 2 == 0;
      const double offset = -875'000.0 + 250'000.0 * i;
      Channel c;
      c.id = fmt::format("ch{}", i);
      c.name = c.id;
      c.freq_hz = static_cast<std::uint64_t>(static_cast<double>(kCenter) + offset);
      c.standard = is_t102 ? ChannelStandard::T102S : ChannelStandard::T61N;
      c.kind = is_t102 ? ChannelKind::Voice : ChannelKind::Traffic;
      out.channels.push_back(c);
      out.ids.push_back(c.id);
      // Calls start staggered by 0.9 s from 0.5 s in: ch7 starts at 6.8 s, which is sample
      // 13926400.
      const auto start = static_cast<std::size_t>((0.5 + 0.9 * i) * kRate);
      parts.push_back({is_t102 ? t102_call(rng) : t61_call(rng), offset, start});
    }
    const widetest::WidebandStream stream(kRate, std::move(parts), 0.05, 3);
    const auto total = static_cast<std::size_t>(kSeconds * kRate);
    // Two bytes per sample, so 12 s at this rate reserves 49152000 bytes.
    out.cu8.reserve(2 * total);
    for (std::size_t at = 0; at < total; at += sdr::kBlockSamples) {
      widetest::WidebandStream::to_cu8(stream.block(at, std::min(sdr::kBlockSamples, total - at)), out.cu8);
    }
    return out;
  }();
  return r;
}

void BM_DecodeEightChannels(benchmark::State& state) {
  const Replay& r = replay();
  // The process id in the name keeps two bench processes from sharing an output folder.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / fmt::format("zyr-decode-bench-{}", ::getpid());
  double wall = 0.0, cpu = 0.0, signal = 0.0;
  for (auto _ : state) {
    auto [bus_tx, bus_rx] = make_event_bus();
    auto [queue_tx, queue_rx] = runtime::bounded<ReaderMessage>(decode_queue_capacity(kRate));
    auto [cmd_tx, cmd_rx] = runtime::unbounded<RadioCommand>();
    DecodeThreadArgs args =
        bench::decode_args(std::move(queue_rx), std::move(cmd_rx), bus_tx, dir, r.ids, r.channels, kCenter, kRate);
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    // The lambda captures `args` by reference. This is sound only because `decoder` is joined
    // before `args` leaves scope at the end of the iteration.
    std::thread decoder([&] { decode_thread_main(std::move(args)); });
    const std::size_t total = r.cu8.size() / 2;
    for (std::size_t at = 0; at < total; at += sdr::kBlockSamples) {
      const std::size_t n = std::min(sdr::kBlockSamples, total - at);
      sdr::SampleBlock block(n);
      for (std::size_t k = 0; k < n; ++k) {
        // Maps each byte 0…255 onto -1…+1: 0 gives -1, 255 gives +1, and 128 gives about +0.0039.
        block[k] = {(static_cast<float>(r.cu8[2 * (at + k)]) - 127.5f) / 127.5f,
                    (static_cast<float>(r.cu8[2 * (at + k) + 1]) - 127.5f) / 127.5f};
      }
      (void)queue_tx.send(ReaderMessage{ReaderBlock{std::move(block)}});
    }
    { auto gone = std::move(queue_tx); }
    // The scope above destroys the sender before this wait, so the queue has no sender left while
    // the thread finishes its input.
    decoder.join();
    // The wall time includes starting the thread and converting the bytes to floats on this
    // thread.
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += cpu_seconds() - cpu0;
    signal += static_cast<double>(total) / kRate;
    // With `UseManualTime`, this is the time reported per iteration. It is read after `wall`, and
    // it leaves out removing the folder.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    std::filesystem::remove_all(dir);
  }
  // For example, three iterations of 12 s of signal each (36 s) decoded in 9 s of wall time give
  // 4.
  state.counters["x_realtime"] = signal / wall;
  state.counters["cpu_s_per_signal_s"] = cpu / signal;
}
BENCHMARK(BM_DecodeEightChannels)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
