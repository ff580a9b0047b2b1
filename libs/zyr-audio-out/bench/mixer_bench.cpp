// The mixer's device-thread cost: ten sounding tracks rendered into 48000 Hz stereo float
// buffers of 10 ms (and of other lengths), as a device callback asks for them.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "zyr-audio-out/mixer.hpp"

namespace ao = zyr::audio_out;

namespace {

constexpr int kTracks = 10;

void refill(ao::Mixer& m, const std::vector<std::int16_t>& speech) {
  for (int t = 0; t < kTracks; ++t) {
    const std::string name = "radio-" + std::to_string(t);
    const auto* track = m.find_track(name);
    if (!track || track->queued() < 4000) m.push(name, speech);
  }
}

void BM_MixerRender10Tracks48kStereo(benchmark::State& state) {
  const auto frames = static_cast<std::size_t>(state.range(0));
  ao::Mixer m(ao::ResamplerTable::standard());
  std::vector<std::int16_t> speech(40000);
  for (std::size_t i = 0; i < speech.size(); ++i) speech[i] = static_cast<std::int16_t>((int(i) * 7919) % 16000 - 8000);
  std::map<std::string, ao::TrackMix, std::less<>> gains;
  for (int t = 0; t < kTracks; ++t) {
    gains["radio-" + std::to_string(t)] = ao::TrackMix{0.8f, t % 3 == 0 ? ao::Pan::left : ao::Pan::both};
  }
  m.set_gains(gains);
  refill(m, speech);
  std::vector<float> out(frames * 2);
  // Past the start delay, so that every track sounds.
  for (int i = 0; i < 10; ++i) m.render(out, 2, 48000);
  std::size_t rendered = 0;
  for (auto _ : state) {
    m.render(out, 2, 48000);
    benchmark::DoNotOptimize(out.data());
    rendered += frames;
    if (rendered >= 48000) {  // one second of output consumes 8000 samples per track
      state.PauseTiming();
      refill(m, speech);
      state.ResumeTiming();
      rendered = 0;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(frames));
  state.counters["realtime_x"] = benchmark::Counter(double(frames) / 48000.0 * double(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MixerRender10Tracks48kStereo)->Arg(480)->Arg(1024)->Arg(4800);

}  // namespace
