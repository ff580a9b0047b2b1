// zyr-demo: the demonstration `make run` gives until the desktop application exists. Generates
// the demonstration recording, replays it through the engine with the standard preset "demo",
// prints the call and control events as they come and then where every file went.

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "testing/demo/replay.hpp"
#include "testing/scenario/recording.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUsage =
    "usage: zyr-demo --presets DIR --work DIR [--speed 0|0.5|1|2|4]\n"
    "  writes DIR/demo.cu8 (with its sidecar and ground truth) and replays it into DIR/output;\n"
    "  speed 0 is as fast as possible (the default is 1, real time).\n";

int usage(std::string_view problem) {
  fmt::print(stderr, "zyr-demo: {}\n{}", problem, kUsage);
  return 2;
}

void print_event(const zyr::engine::EngineEvent& event) {
  using namespace zyr::engine;
  if (const auto* e = std::get_if<RecordEvent>(&event.value)) {
    // Local time of day with milliseconds is enough on a terminal.
    const std::string& ts = e->rec.ts;
    const std::string clock = ts.size() >= 23 ? ts.substr(11, 12) : ts;
    fmt::print("{} {:<8} {:<10} {}\n", clock, e->channel_id, e->rec.kind, e->rec.summary);
  } else if (const auto* w = std::get_if<WriterError>(&event.value)) {
    fmt::print("書き込みに失敗: {}: {}\n", w->path, w->message);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zyr::testing;
  // Events and the engine's log lines (standard error) interleave as they happen.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  fs::path presets, work;
  float speed = 1.0f;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--help" || arg == "-h") {
      fmt::print("{}", kUsage);
      return 0;
    }
    if (!value) return usage(fmt::format("{} needs a value", arg));
    ++i;
    if (arg == "--presets") {
      presets = value;
    } else if (arg == "--work") {
      work = value;
    } else if (arg == "--speed") {
      char* end = nullptr;
      speed = std::strtof(value, &end);
      if (*end != '\0') return usage(fmt::format("not a speed: {}", value));
    } else {
      return usage(fmt::format("unknown option {}", arg));
    }
  }
  if (presets.empty() || work.empty()) return usage("--presets and --work are needed");

  std::error_code ec;
  fs::create_directories(work, ec);
  if (ec) {
    fmt::print(stderr, "zyr-demo: {}: {}\n", work.string(), ec.message());
    return 1;
  }
  work = fs::absolute(work);
  const fs::path recording = work / "demo.cu8";
  const fs::path truth_file = work / "demo.truth.json";
  const fs::path output = work / "output";
  // A fresh output folder each time, so what is listed at the end is this run's.
  fs::remove_all(output, ec);

  fmt::print("デモ録音を生成: {}\n", recording.string());
  const auto truth = scenario::write_recording(scenario::demo_scenario(), recording);
  if (!truth) {
    fmt::print(stderr, "zyr-demo: {}\n", truth.error());
    return 1;
  }
  if (auto written = scenario::write_text_file(truth_file, scenario::truth_json(*truth)); !written) {
    fmt::print(stderr, "zyr-demo: {}\n", written.error());
    return 1;
  }

  demo::ReplayRun run;
  run.recording = recording;
  run.output_dir = output;
  run.preset_dir = presets;
  run.speed = speed;
  run.on_event = print_event;
  fmt::print("エンジンで再生（{}）: プリセット {}、{} チャネル\n",
             speed == 0.0f ? std::string("最速") : fmt::format("{} 倍速", speed), run.preset_id,
             truth->channels.size());
  const auto outcome = demo::replay_recording(run);
  if (!outcome) {
    fmt::print(stderr, "zyr-demo: {}\n", outcome.error());
    return 1;
  }

  fmt::print("\n出力先: {}\n", outcome->radio_dir.string());
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(output)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    fmt::print("  {} ({} バイト)\n", fs::relative(f, output).string(), fs::file_size(f));
  }
  fmt::print("録音の中身（正解）: {}\n", truth_file.string());
  if (outcome->dropped > 0) fmt::print("取りこぼしたブロック: {}\n", outcome->dropped);
  return outcome->writer_errors.empty() ? 0 : 1;
}
