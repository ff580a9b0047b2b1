// Voice-chain throughput at 8000 Hz in samples per second; `x_realtime` is how many calls one
// core could carry (goal: at least 500).

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "zyr-audio-dsp/chain.hpp"

namespace {

using zyr::audio_dsp::Params;
using zyr::audio_dsp::VoiceChain;

std::vector<std::int16_t> speechlike(std::size_t n) {
  std::mt19937_64 rng(1);
  std::normal_distribution<double> noise(0.0, 300.0);
  std::vector<std::int16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    // A 4-Hz syllable envelope over a few harmonics, with background noise.
    const double t = static_cast<double>(i) / 8000.0;
    const double env = 0.5 + 0.5 * std::sin(2.0 * 3.14159265 * 4.0 * t);
    double s = 0.0;
    for (int h = 1; h <= 5; ++h) s += std::sin(2.0 * 3.14159265 * 180.0 * h * t) / h;
    v[i] = static_cast<std::int16_t>(std::lround(4000.0 * env * s + noise(rng)));
  }
  return v;
}

// Arg 0: default settings; 1: every stage on (denoiser, compressor, presence, low-pass).
void BM_VoiceChain(benchmark::State& state) {
  Params p;
  if (state.range(0) == 1) {
    p.noise_reduction = 60;
    p.compression = 50;
    p.presence_db = 4;
    p.high_cut_hz = 3400;
    p.fixed_gain_db = 3;
  }
  VoiceChain ch(p.sanitized());
  const auto in = speechlike(8000);  // one second, pushed in 20-ms blocks as the decoders do
  for (auto _ : state) {
    for (std::size_t at = 0; at < in.size(); at += 160) {
      auto out = ch.process(std::span(in).subspan(at, 160));
      benchmark::DoNotOptimize(out.data());
    }
  }
  const auto samples = static_cast<double>(state.iterations() * in.size());
  state.SetItemsProcessed(static_cast<std::int64_t>(samples));
  state.counters["x_realtime"] = benchmark::Counter(samples / 8000.0, benchmark::Counter::kIsRate);
  state.SetLabel(state.range(0) == 1 ? "all stages" : "defaults");
}
BENCHMARK(BM_VoiceChain)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
