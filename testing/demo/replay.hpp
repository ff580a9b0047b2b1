#pragma once
// A recording through the whole engine: one `.cu8` radio with a standard preset, the real
// input opener and decode threads, run until the replay has been decoded to its end.
// The demonstration (`make run`) and the end-to-end tests drive the engine this way.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "zyr-engine/config/records.hpp"
#include "zyr-engine/events.hpp"
#include "zyr-engine/preset.hpp"

namespace zyr::testing::demo {

inline constexpr const char* kRadioId = "demo";

struct ReplayRun {
  std::filesystem::path recording;   // the .cu8 file; its sidecar beside it
  std::filesystem::path output_dir;  // the configuration's output folder
  std::filesystem::path preset_dir;  // the standard presets
  std::string preset_id = "demo";
  float speed = 0.0f;  // as the replay command takes it: 0 is as fast as possible
  std::chrono::seconds timeout{900};
  // Sees every event the bus carried, on the calling thread (lagged events are not seen).
  std::function<void(const engine::EngineEvent&)> on_event;
};

struct ReplayOutcome {
  std::filesystem::path radio_dir;  // where the radio's files went
  std::vector<std::string> writer_errors;
  std::uint64_t dropped = 0;  // blocks the reader had to discard
};

// The configuration of the run: the preset's centre, the recording's rate, every channel of the
// preset monitored, no gain control, output to `run.output_dir`.
engine::AppConfig replay_config(const ReplayRun& run, const engine::Preset& preset, std::uint32_t sample_rate);

// Loads the presets, applies the configuration, sets the speed and waits until the decode thread
// has processed the end of the file; then stops the engine (which closes every file). The error
// text names what went wrong: presets, configuration, the radio's failure or the timeout.
std::expected<ReplayOutcome, std::string> replay_recording(const ReplayRun& run);

}  // namespace zyr::testing::demo
