// Costs of the channels on the hot paths: engine events on the broadcast bus (one send, every
// receiver takes its copy) and blocks through the bounded reader-to-decoder queue.

#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "platform/runtime/broadcast.hpp"
#include "platform/runtime/queue.hpp"

namespace zyr::runtime {
namespace {

// One waterfall-sized event (1024 floats) sent and taken by `range(0)` receivers.
void BM_BroadcastWaterfall(benchmark::State& state) {
  const auto receivers = std::size_t(state.range(0));
  auto [tx, rx0] = broadcast<std::vector<float>>(16384);
  std::vector<BroadcastReceiver<std::vector<float>>> rx;
  rx.push_back(std::move(rx0));
  while (rx.size() < receivers) rx.push_back(tx.subscribe());
  const std::vector<float> bins(1024, -80.0f);
  for (auto _ : state) {
    tx.send(bins);
    for (auto& r : rx) benchmark::DoNotOptimize(r.try_recv());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BroadcastWaterfall)->Arg(1)->Arg(2)->Arg(4);

// A small event through the bus with one receiver.
void BM_BroadcastSmall(benchmark::State& state) {
  auto [tx, rx] = broadcast<std::uint64_t>(16384);
  std::uint64_t n = 0;
  for (auto _ : state) {
    tx.send(n++);
    benchmark::DoNotOptimize(rx.try_recv());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BroadcastSmall);

// Blocks of 262144 samples (moved, not copied) from a reader thread to this thread through a
// queue of 16, as a 1024000 Hz radio has.
void BM_ReaderToDecoderQueue(benchmark::State& state) {
  auto [tx, rx] = bounded<std::vector<float>>(16);
  std::jthread reader([tx = std::move(tx)](std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::vector<float> block(2);  // the payload is moved; its size does not matter here
      if (!tx.send_for(std::move(block), std::chrono::milliseconds(200))) {
        if (tx.is_closed()) return;
      }
    }
  });
  for (auto _ : state) benchmark::DoNotOptimize(rx.recv());
  state.SetItemsProcessed(state.iterations());
  reader.request_stop();
  { auto gone = std::move(rx); }
}
BENCHMARK(BM_ReaderToDecoderQueue)->UseRealTime();

}  // namespace
}  // namespace zyr::runtime
