// Throughput of the decimator and the rational resampler on full input blocks, in input
// samples per second.

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "zyr-sdr/decim.hpp"
#include "zyr-sdr/resample.hpp"

namespace {

using zyr::sdr::Sample;

std::vector<Sample> input_block() {
  // A fixed seed gives every run and every argument the same input.
  std::mt19937 rng(7);
  std::normal_distribution<float> d(0.0f, 0.3f);
  std::vector<Sample> in(zyr::sdr::kBlockSamples);
  for (auto& s : in) s = Sample(d(rng), d(rng));
  return in;
}

template <class R>
void run(benchmark::State& state, R r) {
  const std::vector<Sample> in = input_block();
  std::vector<Sample> out;
  for (auto _ : state) {
    // Clearing keeps the output's capacity, so later iterations time processing rather than
    // growth.
    out.clear();
    r.process(in, out);
    benchmark::DoNotOptimize(out.data());
  }
  // The items counted are input samples: iterations × kBlockSamples.
  state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(in.size()));
}

// The argument is passed as the Decimator's factor.
void BM_Decimator(benchmark::State& state) { run(state, zyr::sdr::Decimator(std::uint32_t(state.range(0)))); }
BENCHMARK(BM_Decimator)->Arg(2)->Arg(4)->Arg(8)->Arg(42)->Unit(benchmark::kMillisecond);

void BM_Rational(benchmark::State& state) {
  // The two values of each Args pair go, in order, as the resampler's two constructor arguments.
  run(state, zyr::sdr::RationalResampler(std::uint32_t(state.range(0)), std::uint32_t(state.range(1))));
}
// 2.5 MHz → 1 MHz, 2.5 MHz → 2.4 MHz, 10 MHz → 2.4 MHz.
BENCHMARK(BM_Rational)->Args({2, 5})->Args({24, 25})->Args({6, 25})->Unit(benchmark::kMillisecond);

}  // namespace
