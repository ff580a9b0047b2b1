// Throughput of the T102 receive path: demodulation of a full 4 s window and decoding of
// every frame in it, in channel samples per second (real time is 38400), on the channel
// frequency and 700 Hz off it (where the carrier offset is removed).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>

#include "testing/channel/impair.hpp"
#include "testing/t102/tx.hpp"
#include "zyr-core/dsp/bench/avx512_off.hpp"
#include "zyr-core/dsp/lanes.hpp"
#include "zyr-core/t102/demod.hpp"
#include "zyr-core/t102/frame.hpp"

namespace {

using zyr::dsp::bench::avx512_off;

namespace tx = zyr::testing::t102;

std::vector<zyr::t102::Sample> window(double offset_hz = 0.0) {
  std::mt19937_64 rng(1);
  std::vector<tx::FrameBits> frames;
  for (int i = 0; i < 52; ++i) frames.push_back(tx::frame_bits(tx::random_frame(i % 4 ? tx::LICH_VOICE : tx::LICH_CONTROL, rng)));
  auto sig = tx::transmit(frames).samples;
  if (offset_hz != 0.0) zyr::testing::shift_frequency(sig, offset_hz, tx::SAMPLE_RATE);
  zyr::testing::add_noise(sig, 12.0, rng);
  sig.resize(zyr::t102::MAX_WINDOW);
  return sig;
}

void report(benchmark::State& state, std::size_t samples) {
  const double total = static_cast<double>(state.iterations()) * static_cast<double>(samples);
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
  state.counters["x_realtime"] = benchmark::Counter(total / 38400.0, benchmark::Counter::kIsRate);
}

void BM_DemodulateAndDecode(benchmark::State& state) {
  const auto w = window(static_cast<double>(state.range(0)));
  std::size_t frames = 0;
  for (auto _ : state) {
    for (auto& raw : zyr::t102::demodulate(w)) {
      auto f = zyr::t102::decode_frame(std::move(raw));
      benchmark::DoNotOptimize(f);
      ++frames;
    }
  }
  report(state, w.size());
  state.counters["frames"] = static_cast<double>(frames) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DemodulateAndDecode)->Arg(0)->Arg(700)->Unit(benchmark::kMillisecond);

void BM_DemodulateOnly(benchmark::State& state) {
  const auto w = window();
  for (auto _ : state) benchmark::DoNotOptimize(zyr::t102::demodulate(w));
  report(state, w.size());
  // 1 when the AVX-512 forms ran, 0 on the AVX2 ones.
  state.counters["avx512"] = zyr::dsp::has_avx512() && !avx512_off ? 1.0 : 0.0;
}
BENCHMARK(BM_DemodulateOnly)->Unit(benchmark::kMillisecond);

void BM_DecodeFramesOnly(benchmark::State& state) {
  const auto raws = zyr::t102::demodulate(window());
  for (auto _ : state) {
    for (const auto& raw : raws) benchmark::DoNotOptimize(zyr::t102::decode_frame(raw));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * raws.size()));
}
BENCHMARK(BM_DecodeFramesOnly)->Unit(benchmark::kMillisecond);

}  // namespace
