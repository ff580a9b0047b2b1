// Throughput of the T61 demodulator on the engine's 4-second window (153600 samples).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>

#include "testing/t61/tx.hpp"
#include "zyr-core/dsp/bench/avx512_off.hpp"
#include "zyr-core/dsp/lanes.hpp"
#include "zyr-core/nexco/demod.hpp"

namespace {

using zyr::dsp::bench::avx512_off;

namespace t61 = zyr::testing::t61;

constexpr std::size_t WINDOW = 153600;

// Seed 7 makes every run build the same window: 52 rounds of two control frames each, 104 frames
// in all, each round with its own random 12-byte payload.
std::vector<zyr::nexco::Cf> engine_window() {
  std::mt19937_64 rng(7);
  std::vector<t61::TxFrame> frames;
  const auto rich = t61::rich_fields(1, 2, 3, 4, 5);
  for (int i = 0; i < 52; ++i) {
    std::array<std::uint8_t, 12> payload{};
    for (auto& b : payload) b = std::uint8_t(rng());
    const auto pair = t61::control_frames(std::uint8_t(rng()), payload, rich, rng);
    frames.push_back(pair[0]);
    frames.push_back(pair[1]);
  }
  const t61::Transmission tx = t61::transmit(frames, rng);
  std::vector<zyr::nexco::Cf> rx = t61::impair(tx.samples, {0.37, 250.0, 10.0}, rng);
  // Cuts the impaired signal to the window, or pads it with value-initialised samples if it is
  // shorter.
  rx.resize(WINDOW);
  return rx;
}

void BM_Demodulate(benchmark::State& state) {
  // Built once, outside the timed loop, so only demodulation is measured.
  const std::vector<zyr::nexco::Cf> samples = engine_window();
  const zyr::nexco::DemodParams params;
  std::size_t frames = 0;
  for (auto _ : state) {
    auto out = zyr::nexco::demodulate(samples, params);
    // Only the last iteration's frame count survives for the counter below.
    frames = out.size();
    benchmark::DoNotOptimize(out);
  }
  // Items are samples, so the items rate reads as samples per second.
  state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(WINDOW));
  state.counters["frames"] = double(frames);
  // 1 when the AVX-512 forms ran, 0 on the AVX2 ones.
  state.counters["avx512"] = zyr::dsp::has_avx512() && !avx512_off ? 1.0 : 0.0;
  // Seconds of channel signal handled per second of processing (goal: at least 50).
  state.counters["x_realtime"] = benchmark::Counter(double(state.iterations()) * double(WINDOW) / 38400.0,
                                                    benchmark::Counter::kIsRate);
}
// Times are shown in milliseconds per 153600-sample window.
BENCHMARK(BM_Demodulate)->Unit(benchmark::kMillisecond);

}  // namespace
