// The waterfall spectrum of one 262144-sample block, and the levels of eight channels.

#include <benchmark/benchmark.h>

#include <random>

#include "zyr-engine/spectrum.hpp"

namespace {

void BM_Spectrum(benchmark::State& state) {
  std::mt19937_64 rng(1);
  std::normal_distribution<float> g(0.0f, 0.3f);
  std::vector<std::complex<float>> block(262144);
  for (auto& v : block) v = {g(rng), g(rng)};
  zyr::engine::Spectrum s;
  for (auto _ : state) {
    auto bins = s.compute_spectrum(block);
    const float ref = zyr::engine::noise_reference(bins);
    for (int c = 0; c < 8; ++c) {
      benchmark::DoNotOptimize(zyr::engine::channel_level(bins, 150'000'000 + 100'000 * c, 150'000'000, 2'048'000.0, ref));
    }
    benchmark::DoNotOptimize(bins.data());
  }
  // A 2048000 Hz input brings 7.8125 blocks a second: percent of one core = seconds per block × 781.25.
  state.counters["core_pct_at_2048000"] = benchmark::Counter(static_cast<double>(state.iterations()) / 781.25,
                                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(block.size()));
}
BENCHMARK(BM_Spectrum)->Unit(benchmark::kMicrosecond);

}  // namespace
