/*
 * Runs one recording through the full engine and reports the result. replay_config builds a
 * single-radio configuration from a preset. replay_recording loads the presets, applies that
 * configuration, sets the replay speed, and then reads the event bus until the radio reports an
 * error, playback ends, or the deadline passes. After stopping the engine it drains the bus again,
 * because stopping closes the output files and any writer errors raised then arrive as events.
 */
#include "testing/demo/replay.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "testing/scenario/scenario.hpp"
#include "zyr-engine/decode.hpp"
#include "zyr-engine/engine.hpp"
#include "zyr-engine/recording/jsonl.hpp"
#include "zyr-engine/open_input.hpp"
#include "zyr-engine/preset/load.hpp"

namespace zyr::testing::demo {

engine::AppConfig replay_config(const ReplayRun& run, const engine::Preset& preset, std::uint32_t sample_rate) {
  engine::RadioConfig radio;
  radio.id = kRadioId;
  radio.label = preset.label;
  // The radio reads the recording file rather than a device.
  radio.device = engine::DeviceSelector{engine::DeviceSelector::Cu8{run.recording.string()}};
  radio.center_hz = preset.center_hz;
  radio.sample_rate = sample_rate;
  radio.gain = engine::GainConfig{engine::GainConfig::None{}};
  radio.preset = preset.id;
  // Every channel of the preset is monitored, in the preset's order.
  for (const auto& c : preset.channels) radio.monitored.push_back(c.id);

  // Starts from the default configuration, so every field not set here keeps its usual value.
  engine::AppConfig config = engine::AppConfig::default_config();
  config.output.dir = run.output_dir.string();
  config.radios = {std::move(radio)};
  return config;
}

namespace {

std::string config_issues(const engine::ConfigErrors& issues) {
  // Joins every issue's message after a fixed heading, giving one line of error text.
  std::string text = "設定を適用できない:";
  for (const auto& issue : issues) text += " " + issue.message();
  return text;
}

}  // namespace

std::expected<ReplayOutcome, std::string> replay_recording(const ReplayRun& run) {
  const auto presets = engine::load_preset_dirs(run.preset_dir, run.preset_dir / ".no-user-presets");
  if (!presets) return std::unexpected(presets.error());
  // The preset is chosen by id among those loaded; a missing id becomes an error that names both
  // the id and the folder.
  const auto preset = std::find_if(presets->presets.begin(), presets->presets.end(),
                                   [&](const engine::Preset& p) { return p.id == run.preset_id; });
  if (preset == presets->presets.end()) {
    return std::unexpected(fmt::format("プリセット {} が {} にない", run.preset_id, run.preset_dir.string()));
  }
  const engine::AppConfig config = replay_config(run, *preset, scenario::kSampleRate);

  auto [sender, receiver] = engine::make_event_bus();
  engine::EngineHooks hooks;
  hooks.open_source = engine::default_source_opener();
  hooks.decode_main = engine::make_decode_thread_main();
  // The engine receives its own shared copy of the loaded preset list.
  auto shared = std::make_shared<const std::vector<engine::Preset>>(presets->presets);
  engine::Engine engine(sender, std::move(hooks), shared);

  if (auto applied = engine.apply_config(config); !applied) return std::unexpected(config_issues(applied.error()));
  // The speed command comes after the configuration has started the radio, so a failure here stops
  // the engine before returning.
  if (auto speed = engine.cu8_control(kRadioId, engine::Cu8Command{engine::Cu8Command::Speed{run.speed}}); !speed) {
    engine.stop_all();
    return std::unexpected(speed.error());
  }

  ReplayOutcome outcome;
  outcome.radio_dir = engine::radio_output_dir(config.output, true);
  // One deadline covers the whole wait, so repeated receives do not extend the timeout.
  const auto deadline = std::chrono::steady_clock::now() + run.timeout;
  std::string failure;
  for (bool done = false; !done;) {
    auto got = receiver.recv_until(deadline);
    if (!got) {
      // A lagged receiver has lost events while the bus is still live, so waiting continues; any
      // other receive failure ends the wait with the timeout text.
      if (got.error().kind == runtime::RecvError::Lagged) continue;
      failure = fmt::format("{} 秒以内に再生が終わらなかった", run.timeout.count());
      break;
    }
    const engine::EngineEvent& event = *got;
    if (run.on_event) run.on_event(event);
    if (const auto* w = std::get_if<engine::WriterError>(&event.value)) {
      outcome.writer_errors.push_back(fmt::format("{}: {}", w->path, w->message));
    } else if (const auto* s = std::get_if<engine::RadioStatus>(&event.value); s && s->radio_id == kRadioId) {
      outcome.dropped = s->dropped;
      if (s->state.is_error()) {
        failure = std::string(s->state.message());
        done = true;
      } else if (s->playback && s->playback->ended) {
        done = true;
      }
    }
  }
  engine.stop_all();
  // Stopping finishes the files; what went wrong there comes on the bus too.
  for (;;) {
    auto got = receiver.try_recv();
    if (!got) {
      if (got.error().kind == runtime::RecvError::Lagged) continue;
      // try_recv does not wait, so the first failure other than lag means nothing is queued and
      // draining stops.
      break;
    }
    if (run.on_event) run.on_event(*got);
    if (const auto* w = std::get_if<engine::WriterError>(&got->value)) {
      outcome.writer_errors.push_back(fmt::format("{}: {}", w->path, w->message));
    }
  }
  // A failure is reported only after the engine has been stopped and the bus drained.
  if (!failure.empty()) return std::unexpected(failure);
  return outcome;
}

}  // namespace zyr::testing::demo
