// .cu8 replay as fast as possible, from a 64 MiB recording in the page cache, in samples per
// second; the end of the file seeks back to the start as the replay controls would.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "zyr-sdr/cu8.hpp"

namespace {

namespace fs = std::filesystem;

struct Recording {
  fs::path dir;
  fs::path cu8;
  Recording() {
    std::string tmpl = (fs::temp_directory_path() / "zyr-sdr-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    cu8 = dir / "bench.cu8";
    std::vector<char> bytes(std::size_t(64) << 20);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 31 + 7);
    std::ofstream(cu8, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    std::ofstream(dir / "bench.cu8.json") << R"({"sample_rate": 2400000, "center_hz": 429000000})";
  }
  ~Recording() { fs::remove_all(dir); }
};

void BM_Cu8Replay(benchmark::State& state) {
  Recording rec;
  auto opened = zyr::sdr::Cu8Source::open(rec.cu8);
  if (!opened) {
    state.SkipWithError(opened.error().message.c_str());
    return;
  }
  auto& src = *opened;
  auto control = std::make_shared<zyr::sdr::ReplayControl>();
  control->state.length = src->length_samples();
  control->state.speed = 0.0f;  // as fast as possible
  src->install_control(control);
  src->set_anchor_now();
  zyr::sdr::SampleBlock block;
  std::int64_t samples = 0;
  for (auto _ : state) {
    auto n = src->read_block(block);
    if (!n) {
      state.SkipWithError(n.error().message.c_str());
      return;
    }
    samples += std::int64_t(*n);
    if (*n == 0) {
      (void)src->take_replay_event();
      control->with([](zyr::sdr::ReplayState& st) {
        st.seek = 0;
        st.paused = false;
        st.ended = false;
      });
    }
    benchmark::DoNotOptimize(block.data());
  }
  state.SetItemsProcessed(samples);
  state.SetBytesProcessed(2 * samples);
}
BENCHMARK(BM_Cu8Replay)->Unit(benchmark::kMicrosecond);

}  // namespace
