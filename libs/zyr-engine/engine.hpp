#pragma once
// The decode engine's entry point: the registry of configured radios and the operations on
// it (apply a configuration, start, stop, patch, list, steer replays, ask for captures).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "platform/fs/atomic.hpp"
#include "platform/time/clock.hpp"
#include "zyr-engine/config.hpp"
#include "zyr-engine/config/records.hpp"
#include "zyr-engine/cpu_usage.hpp"
#include "zyr-engine/events.hpp"
#include "zyr-engine/preset.hpp"
#include "zyr-sdr/cu8.hpp"
#include "zyr-engine/worker.hpp"
#include "zyr-sdr/source.hpp"

namespace zyr::engine {

// ---- what the engine is built with --------------------------------------------------------

// Opens a radio's live input (every device kind but `cu8`): tuned, set up and streaming; the
// Japanese failure text otherwise.
using SourceOpener =
    std::function<std::expected<std::unique_ptr<sdr::IqSource>, std::string>(const RadioConfig& radio)>;
// Checks a configuration against the presets; every issue found, none when it may be applied.
using ConfigValidator = std::function<ConfigErrors(const AppConfig& config, const std::vector<Preset>& presets)>;

// A running TCP sink; stop() waits a bounded time for its thread. Dropping it stops it too.
class TcpSinkHandle {
 public:
  virtual ~TcpSinkHandle() = default;
  virtual void stop() = 0;
};
// Starts a sink on the shared slot; a sink whose thread could not start still returns a handle
// (after logging and emptying the slot).
using TcpSinkStarter = std::function<std::unique_ptr<TcpSinkHandle>(
    const TcpSinkConfig& config, const std::shared_ptr<TcpSinkSlot>& slot, const EventSender& events)>;

// The parts of the engine that other units supply.
struct EngineHooks {
  SourceOpener open_source;
  DecodeThreadMain decode_main;
  IqCaptureFactory iq_capture;     // empty: no raw I/Q capture
  ConfigValidator validate;        // empty: validate_config
  TcpSinkStarter start_tcp_sink;   // empty: the TCP sink unit's TcpSink::start
  std::shared_ptr<sdr::PaceClock> pace_clock;  // empty: replays are paced by the steady clock
};

// ---- records of the operations ----------------------------------------------------------------

struct Cu8Pause {};
struct Cu8Resume {};
struct Cu8Seek {
  std::uint64_t samples = 0;
};
struct Cu8Speed {
  float speed = 1.0f;  // 0: as fast as possible
};
// A replay control command; tag "type": pause, resume, seek, speed.
struct Cu8Command {
  using Pause = Cu8Pause;
  using Resume = Cu8Resume;
  using Seek = Cu8Seek;
  using Speed = Cu8Speed;
  std::variant<Pause, Resume, Seek, Speed> value;
};

// A change of a running radio's monitored channels and gain; either may be absent.
struct RadioPatch {
  std::optional<std::vector<std::string>> monitored;
  std::optional<GainConfig> gain;
};

struct RadioStateItem {
  std::string id;
  RadioState state;
  bool operator==(const RadioStateItem&) const = default;
};

struct RadioEntry {
  std::optional<RadioWorker> worker;  // while the radio's threads exist
  RadioState status;                  // reported while there is no worker
  RadioConfig config;
  std::vector<Channel> channels;  // the preset's channels at the last start
};

// ---- the engine ---------------------------------------------------------------------------------

// One per process, used under its owner's mutex from a blocking worker thread; radio threads
// never call it.
class Engine {
 public:
  // `open_source` and `decode_main` are required; an empty TCP slot in `shares` gets a new one.
  Engine(EventSender events, EngineHooks hooks, SharedPresets presets = nullptr,
         std::shared_ptr<const time::Clock> clock = time::system_clock(), RadioShares shares = {});
  // Stops every radio and the sink, then the statistics sampler.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Validates, then restarts only the radios whose input or output settings changed; label,
  // monitored and gain changes reach running radios. On issues nothing changes.
  std::expected<void, ConfigErrors> apply_config(AppConfig config);
  void start_radio(std::string_view id);
  void stop_radio(std::string_view id);
  void stop_all();

  void apply_patch(std::string_view id, const RadioPatch& patch);
  // Sorted by id.
  std::vector<RadioStateItem> radio_states() const;
  std::expected<void, std::string> cu8_control(std::string_view id, const Cu8Command& command);
  std::expected<void, std::string> set_iq_recording(std::string_view id, bool on);

  void set_presets(SharedPresets presets);
  void set_stats_sampler(StatsSampler sampler) { stats_sampler_ = std::move(sampler); }
  const AppConfig& config() const { return config_; }
  const RadioShares& shares() const { return shares_; }
  const RadioEntry* entry(std::string_view id) const;
  bool tcp_sink_running() const { return tcp_sink_ != nullptr; }

 private:
  struct OpenedInput;
  std::expected<OpenedInput, std::string> open_input(const RadioEntry& entry);
  RadioEntry* find(std::string_view id);
  // Stops the radio's threads and waits for them; true when it had any. The memory they freed
  // is left to the caller to hand back, once for all the radios it stops.
  bool halt_radio(std::string_view id);
  bool unchanged(const RadioEntry& entry, const RadioConfig& next, bool output_changed) const;
  void publish_status(const std::string& id, const RadioState& state);
  void stop_tcp_sink();

  SharedPresets presets_;
  std::shared_ptr<const time::Clock> clock_;
  EventSender events_;
  AppConfig config_;
  std::unordered_map<std::string, RadioEntry> radios_;
  RadioShares shares_;
  std::unique_ptr<TcpSinkHandle> tcp_sink_;
  EngineHooks hooks_;
  StatsSampler stats_sampler_;
};

// Paths compared component by component: "/" and "\" separate alike, repeated separators and
// a trailing one do not count.
bool same_path(std::string_view a, std::string_view b);

// The failure of a file replacement, as the saves of the settings report it.
using IoError = ::zyr::fs::IoError;

}  // namespace zyr::engine
