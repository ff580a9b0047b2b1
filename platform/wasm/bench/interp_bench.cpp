// Interpreter speed: instructions per second on tight integer loops, and a
// floating-point DSP guest against its native build.

#include "guests.h"
#include "platform/wasm/wasm.hpp"

#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace zyr::wasm {
namespace {

// Holds the engine, store and instance of one loaded guest together, so that a benchmark keeps all
// three alive for as long as it calls the guest.
struct Loaded {
  Engine engine;
  Store store;
  Instance instance;
};

// Reads ZYR_WASM_GUEST_DIR/<name>.wasm, compiles it and instantiates it with an empty linker. A
// compile or instantiate failure throws with the engine's error text, which aborts that benchmark.
Loaded load(const std::string& name) {
  std::ifstream in(std::string(ZYR_WASM_GUEST_DIR) + "/" + name + ".wasm", std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Engine e = *Engine::create();
  auto m = Module::compile(e, bytes);
  if (!m) throw std::runtime_error(m.error().text());
  Store s(e);
  auto i = Linker(e).instantiate(s, *m);
  if (!i) throw std::runtime_error(i.error().text());
  return Loaded{e, std::move(s), *i};
}

constexpr int32_t kIterations = 10'000'000;

void BM_CountLoop(benchmark::State& state) {
  auto g = load("loop");
  auto count = *g.instance.get_typed_func<int32_t(int32_t)>("count");
  // The counter gives 14 × kIterations = 140,000,000 counted instructions per iteration.
  // kIsIterationInvariantRate multiplies that by the number of iterations and divides by the
  // elapsed time, which yields instructions per second.
  for (auto _ : state) benchmark::DoNotOptimize(*count.call(kIterations));
  state.counters["wasm_instr/s"] =
      benchmark::Counter(14.0 * kIterations, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_CountLoop)->Unit(benchmark::kMillisecond);

void BM_SumLoop(benchmark::State& state) {
  auto g = load("loop");
  auto sum = *g.instance.get_typed_func<int32_t(int32_t, int32_t)>("sum");
  constexpr int32_t kWords = 16000;
  for (auto _ : state) {
    // Each iteration makes 100 calls over kWords * 4 = 64,000 bytes. The counter below states 12 ×
    // 16,000 × 100 = 19,200,000 instructions per iteration.
    for (int rep = 0; rep < 100; ++rep) benchmark::DoNotOptimize(*sum.call(0, kWords * 4));
  }
  state.counters["wasm_instr/s"] =
      benchmark::Counter(12.0 * kWords * 100, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SumLoop)->Unit(benchmark::kMillisecond);

constexpr int kFrames = 200;

void BM_DspNative(benchmark::State& state) {
  // Uses the same init argument, 7, as the wasm variants, so the native and wasm runs work on the
  // same input.
  g_dsp_init(7);
  for (auto _ : state) {
    for (int f = 0; f < kFrames; ++f) benchmark::DoNotOptimize(g_dsp_frame(uint32_t(f)));
  }
  state.counters["frames/s"] = benchmark::Counter(kFrames, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DspNative)->Unit(benchmark::kMillisecond);

// Loads dsp-<variant>.wasm and runs init once outside the timed loop; init's result is ignored.
// Each iteration then times kFrames frame calls, the same count as the native benchmark.
void dsp_wasm(benchmark::State& state, const char* variant) {
  auto g = load(std::string("dsp-") + variant);
  auto init = *g.instance.get_typed_func<void(int32_t)>("g_dsp_init");
  auto frame = *g.instance.get_typed_func<int32_t(int32_t)>("g_dsp_frame");
  (void)init.call(7);
  for (auto _ : state) {
    for (int f = 0; f < kFrames; ++f) benchmark::DoNotOptimize(*frame.call(f));
  }
  state.counters["frames/s"] = benchmark::Counter(kFrames, benchmark::Counter::kIsIterationInvariantRate);
}
void BM_DspWasmMvp(benchmark::State& state) { dsp_wasm(state, "mvp"); }
void BM_DspWasmPost(benchmark::State& state) { dsp_wasm(state, "post"); }
BENCHMARK(BM_DspWasmMvp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DspWasmPost)->Unit(benchmark::kMillisecond);

// What one frame of the DSP guest costs in counted instructions: the smallest per-call
// budget under which the first frame after initialisation completes. This is the figure a
// per-call bound must stay far above.
void BM_DspFrameInstructions(benchmark::State& state) {
  std::ifstream in(std::string(ZYR_WASM_GUEST_DIR) + "/dsp-post.wasm", std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Each probe builds a fresh engine with the given per-call budget, so no state carries over from
  // earlier probes. Init runs under the same budget, so the figure found is at least what init
  // needs as well. A failed instantiation, init or frame call counts as not completing.
  const auto completes = [&](uint64_t budget) {
    Config c;
    c.max_instructions_per_call = budget;
    Engine e = *Engine::create(c);
    Store s(e);
    auto i = Linker(e).instantiate(s, *Module::compile(e, bytes));
    if (!i || !i->get_typed_func<void(int32_t)>("g_dsp_init")->call(7)) return false;
    return bool(i->get_typed_func<int32_t(int32_t)>("g_dsp_frame")->call(0));
  };
  uint64_t needed = 0;
  for (auto _ : state) {
    // Binary search over [1, 2^32], assuming that any budget above a completing one also
    // completes. lo ends at the smallest completing budget; if no budget below 2^32 completes, it
    // ends at 2^32, which is never tested.
    uint64_t lo = 1, hi = uint64_t(1) << 32;
    while (lo < hi) {
      const uint64_t mid = lo + (hi - lo) / 2;
      if (completes(mid)) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    needed = lo;
  }
  state.counters["instructions/frame"] = double(needed);
}
BENCHMARK(BM_DspFrameInstructions)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CompileAndInstantiate(benchmark::State& state) {
  std::ifstream in(std::string(ZYR_WASM_GUEST_DIR) + "/dsp-mvp.wasm", std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The engine is built once. Each iteration compiles the module and instantiates it into a fresh
  // store, so both steps are timed together.
  Engine e = *Engine::create();
  for (auto _ : state) {
    auto m = Module::compile(e, bytes);
    Store s(e);
    benchmark::DoNotOptimize(Linker(e).instantiate(s, *m));
  }
}
BENCHMARK(BM_CompileAndInstantiate)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zyr::wasm
