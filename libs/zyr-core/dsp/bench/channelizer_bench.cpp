// Speed of one channelizer per input rate and kernel (input samples per second; one channel
// at 2048000 Hz must stay under 3% of a core) and of the dot-product variants against a plain
// scalar loop (floats per second), and of the mixing oscillator alone (samples per second).
// Dot-product lengths: stage-2 branches at 2048000 Hz (160), a stage-1 window (510), the
// longest branches at 2400000 and 250000 Hz (4000, 20000), and one past L2.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "zyr-core/dsp/bench/avx512_off.hpp"
#include "zyr-core/dsp/channelizer.hpp"
#include "zyr-core/dsp/kernel.hpp"
#include "zyr-core/dsp/lanes.hpp"
#include "zyr-core/dsp/nco.hpp"
#include "zyr-core/dsp/polyphase.hpp"

namespace {

using zyr::dsp::Channelizer;
using zyr::dsp::KernelKind;

constexpr std::size_t kBlock = 262144;

// Each benchmark that picks its own width puts back the one ZYR_BENCH_NO_AVX512 asks for,
// which those that pick none (BM_Mix) then run.
using zyr::dsp::bench::avx512_off;

std::vector<std::complex<float>> block() {
  std::mt19937_64 rng(42);
  std::normal_distribution<float> d(0.0f, 0.3f);
  std::vector<std::complex<float>> v(kBlock);
  for (auto& x : v) x = {d(rng), d(rng)};
  return v;
}

std::vector<float> floats(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// Args: input rate in Hz, kernel value, 0 to run the AVX kernel's 256-bit forms where the
// processor has AVX-512 (1 otherwise).
void BM_Channelizer(benchmark::State& state) {
  const auto rate = static_cast<float>(state.range(0));
  const auto kind = static_cast<KernelKind>(state.range(1));
  // ZYR_BENCH_NO_AVX512 makes every row narrow.
  const bool narrow = state.range(2) == 0 || avx512_off;
  const auto input = block();
  zyr::dsp::avx512_allowed() = !narrow;
  Channelizer ch(-187500.0f, rate, kind);
  for (auto _ : state) {
    auto out = ch.process(input);
    benchmark::DoNotOptimize(out.data());
  }
  zyr::dsp::avx512_allowed() = !avx512_off;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
  state.SetLabel(std::string(zyr::dsp::kernel::name(kind)) + (narrow && kind == KernelKind::Avx ? " (256-bit)" : ""));
  // Share of one core that one channel at this input rate takes, in percent.
  state.counters["core_pct"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kBlock) / rate / 100.0,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Channelizer)
    ->ArgsProduct({{2048000, 1536000, 1920000, 2400000}, {0, 1, 2}, {1}})
    ->ArgsProduct({{2048000, 1920000, 2400000}, {2}, {0}})
    ->Unit(benchmark::kMillisecond);

// Args: 0 for the scalar form or 1 for the AVX form, block length (16384: the channelizer's
// slice), where the samples lie, and the offset. The length is cut a little short of a whole
// number of runs, so that calls start and end inside runs as on a radio. Placement 0:
// std::vectors, as the blocks used to be; 1: input and output on 64-byte lines; 2: input on
// lines and the output 56 bytes past one, as the channelizer writes its mixed buffer. Offset 0
// takes its anchor phasors from the table, offset 1 (1 Hz off the raster, as most are)
// computes them every 64 samples.
void BM_Mix(benchmark::State& state) {
  const bool wide = state.range(0) == 1;
  if (wide && !__builtin_cpu_supports("avx")) {
    state.SkipWithError("no AVX");
    return;
  }
  const auto input = block();
  const std::size_t n = static_cast<std::size_t>(state.range(1)) - 37;
  const auto placement = state.range(2);
  std::vector<float> in_vector;
  std::vector<float> out_vector(2 * n);
  // 64-byte lines, and room for the output's 56 bytes.
  std::vector<float> lined(2 * n + 16 + 2 * n + 16 + 16);
  float* const base = lined.data() + (16 - (reinterpret_cast<std::uintptr_t>(lined.data()) % 64) / 4) % 16;
  const float* x = reinterpret_cast<const float*>(input.data());
  float* y = out_vector.data();
  if (placement != 0) {
    std::copy_n(reinterpret_cast<const float*>(input.data()), 2 * n, base);
    x = base;
    y = base + 2 * n + 16 + (placement == 2 ? 14 : 0);
  }
  zyr::dsp::Nco nco = zyr::dsp::Nco::for_offset(state.range(3) == 0 ? -187500.0f : -187501.0f, 2048000.0f);
  for (auto _ : state) {
    if (wide) {
      nco.mix_avx(x, y, n);
    } else {
      nco.mix(x, y, n);
    }
    benchmark::DoNotOptimize(y);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
  const char* where = placement == 0 ? "" : placement == 1 ? ", lined" : ", out +56";
  const char* form = !wide ? "scalar" : zyr::dsp::has_avx512() ? "avx512" : "avx";
  state.SetLabel(std::string(form) + where + (state.range(3) == 0 ? "" : ", computed anchors"));
}
BENCHMARK(BM_Mix)->ArgsProduct({{0, 1}, {8192, 16384, static_cast<std::int64_t>(kBlock)}, {0, 1, 2}, {0, 1}});

// Args: length in floats, kernel value.
void BM_DotComplex(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto kind = static_cast<KernelKind>(state.range(1));
  const auto a = floats(n, 1);
  const auto b = floats(n, 2);
  for (auto _ : state) {
    benchmark::DoNotOptimize(a.data());
    auto r = zyr::dsp::kernel::dot_complex(kind, a, b);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
  state.SetLabel(std::string(zyr::dsp::kernel::name(kind)));
}
BENCHMARK(BM_DotComplex)->ArgsProduct({{160, 510, 4000, 20000, 65536}, {0, 1, 2}});

// Args: taps in floats, stride in floats, first window's offset from a cache line in floats,
// 1 for the AVX-512 form or 0 for the 256-bit one. The AVX kernel over one slice's windows:
// stage 1 at 2048000 Hz (510 taps, 64 floats apart, aligned), stage 2 (162 taps 10 apart,
// 802 taps 50 apart, 4002 taps 250 apart, at any alignment), with the taps on cache lines as
// in the channelizer. Windows per second.
void BM_DotStrided(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto stride = static_cast<std::size_t>(state.range(1));
  const auto offset = static_cast<std::size_t>(state.range(2));
  const bool wide = state.range(3) == 1;
  if (wide && !__builtin_cpu_supports("avx512f")) {
    state.SkipWithError("no AVX-512");
    return;
  }
  // About one slice's worth of data (stage 1 takes 512 windows per slice), within L2.
  const std::size_t count = std::max<std::size_t>(64, 32768 / stride);
  const std::size_t need = (count - 1) * stride + n;
  const auto line = [](float* p) {
    return reinterpret_cast<float*>((reinterpret_cast<std::uintptr_t>(p) + 63) & ~std::uintptr_t{63});
  };
  auto storage = floats(need + offset + 16, 1);
  auto tap_storage = floats(n + 16, 2);
  const std::span<const float> a(line(storage.data()) + offset, need);
  const std::span<const float> b(line(tap_storage.data()), n);
  std::vector<std::pair<float, float>> out(count);
  zyr::dsp::avx512_allowed() = wide;
  for (auto _ : state) {
    zyr::dsp::kernel::dot_complex_strided(KernelKind::Avx, a, stride, b, out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  zyr::dsp::avx512_allowed() = !avx512_off;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
  state.SetLabel(wide ? "avx512" : "avx");
}
BENCHMARK(BM_DotStrided)
    ->ArgsProduct({{510}, {64}, {0}, {0, 1}})
    ->ArgsProduct({{162}, {10}, {0, 6}, {0, 1}})
    ->ArgsProduct({{802}, {50}, {6}, {0, 1}})
    ->ArgsProduct({{4002}, {250}, {6}, {0, 1}});

// Args: input rate in Hz, form: 0 the strided kernel per branch, 1 the far-lanes form, each
// with the 256-bit forms (2, 3: the AVX-512 ones). Stage 2 of one 262144-sample block at that
// rate: its history and channel samples as the channelizer has them. Channel samples per second.
void BM_Stage2(benchmark::State& state) {
  const auto rate = static_cast<float>(state.range(0));
  const bool lanes = state.range(1) % 2 == 1;
  const bool wide = state.range(1) >= 2;
  if (wide && !__builtin_cpu_supports("avx512f")) {
    state.SkipWithError("no AVX-512");
    return;
  }
  const Channelizer ch(0.0f, rate, KernelKind::Avx);
  const std::int64_t l = ch.l();
  const std::int64_t m = ch.m();
  const auto fresh = static_cast<std::int64_t>(kBlock / ch.c());
  const std::int64_t position = 16 * l * m;  // the first sample's: its window starts the history
  const auto count = static_cast<std::size_t>((l * fresh) / m);
  const auto history = floats(static_cast<std::size_t>(2 * (fresh + 16 * m + 1)), 3);
  std::vector<std::span<const float>> branches;
  for (std::int64_t p = 0; p < l; ++p) branches.push_back(ch.branch(static_cast<std::size_t>(p)));
  const zyr::dsp::polyphase::Plan plan{l, m, branches};
  std::vector<std::complex<float>> out(count);
  std::vector<std::pair<float, float>> outputs(count);
  zyr::dsp::avx512_allowed() = wide;
  for (auto _ : state) {
    std::size_t done = 0;
    auto* dst = reinterpret_cast<float*>(out.data());
    if (lanes) {
      done = wide ? zyr::dsp::polyphase::run_avx512(plan, history.data(), position, dst, count)
                  : zyr::dsp::polyphase::run_avx(plan, history.data(), position, dst, count);
    }
    const auto rest = static_cast<std::int64_t>(count - done);
    for (std::int64_t r = 0; r < std::min(l, rest); ++r) {
      const std::int64_t pos = position + (static_cast<std::int64_t>(done) + r) * m;
      const auto br = branches[static_cast<std::size_t>(pos % l)];
      const auto taps = static_cast<std::int64_t>(br.size() / 2);
      const std::size_t n = static_cast<std::size_t>((rest - r + l - 1) / l);
      const std::size_t stride = 2 * static_cast<std::size_t>(m);
      const std::size_t off = static_cast<std::size_t>(2 * (pos / l - taps + 1));
      const std::span<std::pair<float, float>> o(outputs.data(), n);
      zyr::dsp::kernel::dot_complex_strided(KernelKind::Avx,
                                            std::span<const float>(history).subspan(off, (n - 1) * stride + br.size()),
                                            stride, br, o);
      std::complex<float>* dst = out.data() + done + static_cast<std::size_t>(r);
      for (std::size_t q = 0; q < n; ++q) dst[q * static_cast<std::size_t>(l)] = {o[q].first, o[q].second};
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  zyr::dsp::avx512_allowed() = !avx512_off;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
  state.SetLabel(std::string(lanes ? "lanes " : "strided ") + (wide ? "avx512" : "avx"));
}
BENCHMARK(BM_Stage2)->ArgsProduct({{2048000, 1920000, 2400000}, {0, 1, 2, 3}})->Unit(benchmark::kMicrosecond);

// The obvious loop, one accumulator per component, for comparison.
void BM_ScalarLoop(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto a = floats(n, 1);
  const auto b = floats(n, 2);
  for (auto _ : state) {
    benchmark::DoNotOptimize(a.data());
    float re = 0.0f;
    float im = 0.0f;
    for (std::size_t i = 0; i + 1 < n; i += 2) {
      re += a[i] * b[i];
      im += a[i + 1] * b[i + 1];
    }
    benchmark::DoNotOptimize(re);
    benchmark::DoNotOptimize(im);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_ScalarLoop)->Arg(160)->Arg(510)->Arg(4000)->Arg(20000)->Arg(65536);

}  // namespace
