// zyr-demo-setup: the first-start configuration `make run` gives the desktop program, written
// into its (private) data folder. Generates the demonstration recording when it is missing,
// then writes what is missing of:
//   config.json  one replay radio on the recording at real time, the standard preset "demo"
//                with every channel monitored, output into the given folder;
//   web.json     the web console enabled, listening on 127.0.0.1 only.
// Files already there are kept: what the user changed in the program stays changed.
//
//   zyr-demo-setup --data DIR --presets DIR --recording FILE.cu8 --output DIR [--port N]

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "testing/demo/replay.hpp"
#include "testing/scenario/recording.hpp"
#include "testing/scenario/scenario.hpp"
#include "zyr-app-core/state.hpp"
#include "zyr-engine/preset/load.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zyr;

constexpr std::string_view kUsage =
    "usage: zyr-demo-setup --data DIR --presets DIR --recording FILE.cu8 --output DIR [--port N]\n"
    "  writes the demonstration recording when it is missing, and DIR/config.json and DIR/web.json\n"
    "  when they are missing (the web console on 127.0.0.1, port 35263 unless told).\n";

int usage(std::string_view problem) {
  fmt::print(stderr, "zyr-demo-setup: {}\n{}", problem, kUsage);
  return 2;
}

int fail(std::string_view problem) {
  fmt::print(stderr, "zyr-demo-setup: {}\n", problem);
  return 1;
}

// The ground truth is written after the recording is complete, so a run cut short while
// generating is generated again.
std::expected<bool, std::string> ensure_recording(const fs::path& recording) {
  const fs::path truth = fs::path(recording).replace_extension(".truth.json");
  std::error_code ec;
  if (fs::exists(recording, ec) && fs::exists(testing::scenario::sidecar_path(recording), ec) && fs::exists(truth, ec)) return false;
  fs::create_directories(recording.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", recording.parent_path().string(), ec.message()));
  fs::remove(truth, ec);
  const auto written = testing::scenario::write_recording(testing::scenario::demo_scenario(), recording);
  if (!written) return std::unexpected(written.error());
  if (auto t = testing::scenario::write_text_file(truth, testing::scenario::truth_json(*written)); !t) {
    return std::unexpected(t.error());
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;  // here, not the zyr::fs that `using namespace zyr` also shows
  fs::path data, presets, recording, output;
  long port = 35263;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      fmt::print("{}", kUsage);
      return 0;
    }
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (!value) return usage(fmt::format("{} needs a value", arg));
    ++i;
    if (arg == "--data") {
      data = value;
    } else if (arg == "--presets") {
      presets = value;
    } else if (arg == "--recording") {
      recording = value;
    } else if (arg == "--output") {
      output = value;
    } else if (arg == "--port") {
      char* end = nullptr;
      port = std::strtol(value, &end, 10);
      if (*end != '\0' || port < 1024 || port > 65535) return usage(fmt::format("not a port of 1024..65535: {}", value));
    } else {
      return usage(fmt::format("unknown option {}", arg));
    }
  }
  if (data.empty() || presets.empty() || recording.empty() || output.empty()) {
    return usage("--data, --presets, --recording and --output are needed");
  }
  data = fs::absolute(data);
  recording = fs::absolute(recording);
  output = fs::absolute(output);

  auto generated = ensure_recording(recording);
  if (!generated) return fail(generated.error());
  if (*generated) fmt::print("デモ録音を生成した: {}\n", recording.string());

  std::error_code ec;
  fs::create_directories(data, ec);
  if (ec) return fail(fmt::format("{}: {}", data.string(), ec.message()));

  const fs::path config_file = data / "config.json";
  if (!fs::exists(config_file, ec)) {
    const auto list = engine::load_preset_dirs(presets, presets / ".no-user-presets");
    if (!list) return fail(list.error());
    const auto preset = std::find_if(list->presets.begin(), list->presets.end(),
                                     [](const engine::Preset& p) { return p.id == "demo"; });
    if (preset == list->presets.end()) return fail(fmt::format("プリセット demo が {} にない", presets.string()));
    testing::demo::ReplayRun run;
    run.recording = recording;
    run.output_dir = output;
    const engine::AppConfig config = testing::demo::replay_config(run, *preset, testing::scenario::kSampleRate);
    if (auto saved = app_core::state::save_app_config(config_file, config); !saved) {
      return fail(fmt::format("{}: {}", config_file.string(), saved.error().message));
    }
  }

  const fs::path web_file = data / "web.json";
  if (!fs::exists(web_file, ec)) {
    const std::string text = fmt::format(R"({{"enabled":true,"port":{},"hosts":["127.0.0.1"]}})", port);
    if (auto saved = testing::scenario::write_text_file(web_file, text); !saved) return fail(saved.error());
  }
  return 0;
}
