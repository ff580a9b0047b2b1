// Cost of T102 voice through the component: 1000 voice words of one call through the test
// guest (the lost-word call and the word itself, as the call tracking drives them), a call
// start from the pool, and compilation.

#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/log/log.hpp"
#include "zyr-engine/voice/voice_component.hpp"

namespace {

using zyr::engine::ComponentFactory;
using zyr::engine::VoiceComponent;

std::vector<std::uint8_t> voice_guest(const std::string& name = "voice") {
  const std::string path = std::string(ZYR_VOICE_GUEST_DIR) + "/" + name + ".wasm";
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing test guest " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::shared_ptr<VoiceComponent> compiled(const std::string& name = "voice") {
  auto c = VoiceComponent::compile(voice_guest(name));
  if (!c) throw std::runtime_error(c.error().text());
  return *c;
}

constexpr int kWords = 1000;

void BM_Decode1000Words(benchmark::State& state) {
  ComponentFactory factory(compiled());
  auto decoder = factory.new_decoder();
  std::uint64_t word = 0x9E3779B97F4A7C15ull;
  std::size_t samples = 0;
  for (auto _ : state) {
    for (int i = 0; i < kWords; ++i) {
      word = word * 6364136223846793005ull + 1442695040888963407ull;
      // The top bit clear: never one of the guest's command words.
      const std::uint64_t w = word >> 1;
      samples += decoder->decode_lost(0).size();
      samples += decoder->decode_word(w, std::uint8_t(i & 15), std::nullopt, std::nullopt, 0).size();
    }
  }
  if (samples != std::size_t(state.iterations()) * kWords * 160) state.SkipWithError("the guest gave no audio");
  state.SetItemsProcessed(state.iterations() * kWords);
  state.counters["per_word"] =
      benchmark::Counter(double(state.iterations()) * kWords, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Decode1000Words)->Unit(benchmark::kMicrosecond);

// A call start and end with an idle instance in the pool.
void BM_CallFromPool(benchmark::State& state) {
  ComponentFactory factory(compiled());
  for (auto _ : state) {
    auto decoder = factory.new_decoder();
    benchmark::DoNotOptimize(decoder.get());
  }
}
BENCHMARK(BM_CallFromPool);

// A fresh instance, as the second of two simultaneous calls needs.
void BM_Instantiate(benchmark::State& state) {
  auto component = compiled();
  for (auto _ : state) {
    auto instance = component->instantiate();
    if (!instance) state.SkipWithError("instantiation failed");
  }
}
BENCHMARK(BM_Instantiate);

void BM_Compile(benchmark::State& state) {
  const auto bytes = voice_guest();
  for (auto _ : state) {
    auto c = VoiceComponent::compile(bytes);
    if (!c) state.SkipWithError("compilation failed");
  }
}
BENCHMARK(BM_Compile);

// How long a guest call that never returns holds its thread: one voice word into a guest that
// loops there, ended by the component's per-call instruction bound.
void BM_WordThatNeverReturns(benchmark::State& state) {
  ComponentFactory factory(compiled("spin_word"));
  for (auto _ : state) {
    auto decoder = factory.new_decoder();
    benchmark::DoNotOptimize(decoder->decode_word(1, 0, std::nullopt, std::nullopt, 0));
  }
}
BENCHMARK(BM_WordThatNeverReturns)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
