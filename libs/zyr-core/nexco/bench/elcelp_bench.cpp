// Speed of the EL-CELP voice path: error correction of one frame pair and decoding of one
// 40-ms frame, also as a share of real time (goal: under 1 %).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "testing/t61/voice_tx.hpp"
#include "zyr-core/nexco/elcelp_codec.hpp"
#include "zyr-core/nexco/elcelp_fec.hpp"

namespace {

using namespace zyr::nexco;
namespace tx = zyr::testing::t61;

constexpr double kFrameSeconds = 0.04;

std::vector<tx::VoiceCodecFrame> random_codec_frames(std::size_t n) {
  std::mt19937_64 rng(0xBE7C);
  std::vector<tx::VoiceCodecFrame> frames(n);
  for (auto& f : frames) {
    for (auto& b : f) b = static_cast<std::uint8_t>(rng() & 1u);
    f[0] = 0;
  }
  return frames;
}

// Wall time of the timed loop over the speech it covers (iterations * 40 ms), in percent.
class RealtimeShare {
 public:
  RealtimeShare() : start_(std::chrono::steady_clock::now()) {}
  void report(benchmark::State& state) const {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start_;
    const double speech = static_cast<double>(state.iterations()) * kFrameSeconds;
    state.counters["pct_of_realtime"] = speech > 0.0 ? 100.0 * took.count() / speech : 0.0;
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

void BM_ElcelpFecDecode(benchmark::State& state) {
  std::mt19937_64 rng(3);
  std::vector<std::array<float, 256>> soft;
  for (const auto& f : random_codec_frames(64)) {
    auto s = tx::voice_soft(tx::encode_voice_pair(f));
    std::normal_distribution<float> noise(0.0f, 0.4f);
    for (auto& v : s) v += noise(rng);
    soft.push_back(s);
  }
  // The argument picks the form of the trellis search: 0 SSE2, 1 AVX2, 2 AVX-512.
  const auto width = static_cast<zyr::dsp::SimdWidth>(state.range(0));
  const auto widths = zyr::dsp::simd_widths();
  if (std::find(widths.begin(), widths.end(), width) == widths.end()) {
    state.SkipWithError("this processor lacks that form");
    return;
  }
  std::size_t i = 0;
  const RealtimeShare share;
  for (auto _ : state) {
    auto r = elcelp_fec::decode(soft[i++ % soft.size()], width);
    benchmark::DoNotOptimize(r);
  }
  share.report(state);
}
BENCHMARK(BM_ElcelpFecDecode)->DenseRange(0, 2);

void BM_ElcelpDecoderFrame(benchmark::State& state) {
  std::vector<ElcelpCodecBits> frames;
  for (const auto& f : random_codec_frames(64)) {
    ElcelpCodecBits b;
    b.bits = f;
    frames.push_back(b);
  }
  ElcelpDecoder dec;
  std::size_t samples = 0;
  const ElcelpSink sink = [&samples](ElcelpBlock b) { samples += b.size(); };
  // Past the lookahead, every pushed frame releases one block.
  for (std::size_t k = 0; k < 3; ++k) dec.push_frame(ElcelpFrameKind::Received, frames[k], sink);
  std::size_t i = 3;
  const RealtimeShare share;
  for (auto _ : state) {
    dec.push_frame(ElcelpFrameKind::Received, frames[i++ % frames.size()], sink);
  }
  benchmark::DoNotOptimize(samples);
  share.report(state);
}
BENCHMARK(BM_ElcelpDecoderFrame);

// The whole voice path of one 40-ms slot: correction, codec order, decoding.
void BM_ElcelpVoicePathFrame(benchmark::State& state) {
  std::vector<std::array<float, 256>> soft;
  for (const auto& f : random_codec_frames(64)) soft.push_back(tx::voice_soft(tx::encode_voice_pair(f)));
  ElcelpDecoder dec;
  std::size_t samples = 0;
  const ElcelpSink sink = [&samples](ElcelpBlock b) { samples += b.size(); };
  std::size_t i = 0;
  const RealtimeShare share;
  for (auto _ : state) {
    const auto [res, ok] = elcelp_fec::decode(soft[i++ % soft.size()]);
    dec.push_frame(ok ? ElcelpFrameKind::Received : ElcelpFrameKind::Lost,
                   elcelp_fec::to_codec_order(res), sink);
  }
  benchmark::DoNotOptimize(samples);
  share.report(state);
}
BENCHMARK(BM_ElcelpVoicePathFrame);

}  // namespace
