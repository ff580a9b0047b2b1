// Encoding the largest engine events as the front ends receive them: a waterfall of 1024 bins
// (one per block and radio) and an audio block of 20 ms.

#include <benchmark/benchmark.h>

#include <cmath>

#include "zyr-engine/events.hpp"

namespace zyr::engine {
namespace {

// Bins follow -90 + 40·sin(0.01·i), so they stay within -130…-50.
void BM_WaterfallJson(benchmark::State& state) {
  WaterfallEvent w{"radio-1", 12345, 154050000, 2048000, std::vector<float>(1024)};
  for (std::size_t i = 0; i < w.bins.size(); ++i) w.bins[i] = -90.0f + 40.0f * std::sin(float(i) * 0.01f);
  const EngineEvent e{std::move(w)};
  std::size_t bytes = 0;
  for (auto _ : state) {
    // A new string each iteration, with only 128 bytes reserved, so the encoder's own growth of
    // the buffer is part of the measured cost.
    std::string out;
    out.reserve(128);
    write_engine_event(out, e);
    // The summed output sizes feed `SetBytesProcessed`, which turns them into bytes per second.
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(std::int64_t(bytes));
}
BENCHMARK(BM_WaterfallJson);

void BM_AudioJson(benchmark::State& state) {
  // 160 samples in 20 ms means 8000 samples a second. The values, 8000·sin(i), stay within ±8000.
  AudioEvent a{"radio-1", "ch-1", 7, std::vector<std::int16_t>(160)};
  for (std::size_t i = 0; i < a.pcm.size(); ++i) a.pcm[i] = std::int16_t(std::lround(8000.0 * std::sin(double(i))));
  const EngineEvent e{std::move(a)};
  for (auto _ : state) {
    std::string out = to_json(e);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_AudioJson);

void BM_RadioStatusJson(benchmark::State& state) {
  // This event also carries a playback status, so the nested object and its time text are encoded
  // too.
  const EngineEvent e{RadioStatus{"radio-1", RadioState::running(), 0.125f, 3, 0,
                                  PlaybackStatus{1000, 2000, 2048000.0, 1.0f, false, false, "2024-05-01T02:03:03.5Z"}}};
  for (auto _ : state) {
    std::string out = to_json(e);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_RadioStatusJson);

}  // namespace
}  // namespace zyr::engine
