/*
 * A gtest fixture that builds one Engine lazily, on the first engine() call, whose hooks read what
 * the test set beforehand (scripts, open_failures, issues, stall_decoders, decode_start,
 * pace_clock) and record what happened (opens, sources, decoders, tcp_starts, tcp_stops). Hooks
 * run on engine threads, so the shared maps are touched under mu_, and the polling helpers retry
 * every 2 ms for about five seconds. Presets changed later are pushed to a live engine, but
 * pace_clock is copied into the hooks at creation. The EventLog subscribes in the constructor, so
 * it sees every event the engine publishes.
 */
#pragma once
// An engine on fake inputs: every live radio opens a scripted input, every decode thread is the
// stand-in of engine_fakes, and the validator and TCP sink are scripted too.

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "support/engine_fakes.hpp"
#include "platform/log/log.hpp"
#include "zyr-engine/engine.hpp"

namespace zyr::engine::enginetest {

class FakeTcpSink final : public TcpSinkHandle {
 public:
  explicit FakeTcpSink(std::shared_ptr<std::atomic<int>> stops) : stops_(std::move(stops)) {}
  // Only the first stop is counted, so the destructor's own stop() after an explicit stop does not
  // count the same sink twice.
  void stop() override {
    if (!stopped_) stops_->fetch_add(1);
    stopped_ = true;
  }
  ~FakeTcpSink() override { stop(); }

 private:
  std::shared_ptr<std::atomic<int>> stops_;
  bool stopped_ = false;
};

class EngineFixture : public ::testing::Test {
 protected:
  // bus_ is declared before events_, so the bus exists when the log subscribes to it.
  EngineFixture() : bus_(make_event_bus()), events_(bus_.first) {
    set_presets({preset("p1", {channel("c1", 154000000), channel("c2", 154100000)}),
                 preset("p2", {channel("d1", 460000000)})});
  }
  // Hooks capture `this`; destroying the engine first stops its threads before any map, probe list
  // or the temporary folder they use is destroyed.
  ~EngineFixture() override { engine_.reset(); }

  static Channel channel(std::string id, std::uint64_t freq) {
    Channel c;
    // The name is built before `id` is moved into c.id.
    c.name = id + "-name";
    c.id = std::move(id);
    c.freq_hz = freq;
    c.standard = ChannelStandard::T61N;
    c.kind = ChannelKind::Traffic;
    c.group = "g";
    return c;
  }
  static Preset preset(std::string id, std::vector<Channel> channels) {
    return Preset{id, PresetOrigin::Standard, id + " label", 154000000, std::move(channels)};
  }
  void set_presets(std::vector<Preset> presets) {
    presets_ = std::make_shared<const std::vector<Preset>>(std::move(presets));
    if (engine_) engine_->set_presets(presets_);
  }

  static RadioConfig radio(std::string id, std::string preset = "p1") {
    RadioConfig r;
    r.id = std::move(id);
    r.label = r.id + " label";
    r.device = DeviceSelector{DeviceSelector::RtlSdr{"serial-" + r.id}};
    // Midway between c1 (154000000) and c2 (154100000), so both channels of p1 lie inside the
    // band.
    r.center_hz = 154050000;
    r.sample_rate = 262144;
    r.gain = GainConfig{GainConfig::RtlSdr{}};
    r.preset = std::move(preset);
    r.monitored = {"c1"};
    return r;
  }
  AppConfig config(std::vector<RadioConfig> radios) {
    AppConfig c = AppConfig::default_config();
    c.output.dir = (folder / "out").string();
    c.radios = std::move(radios);
    return c;
  }

  Engine& engine() {
    if (!engine_) {
      EngineHooks hooks;
      // Counts every attempt, even failed ones. An id in open_failures fails before any probe is
      // made, so the number of probes in sources can be smaller than opens_of(id).
      hooks.open_source = [this](const RadioConfig& r) -> std::expected<std::unique_ptr<sdr::IqSource>, std::string> {
        std::lock_guard lock(mu_);
        ++opens[r.id];
        if (auto it = open_failures.find(r.id); it != open_failures.end()) return std::unexpected(it->second);
        auto probe = std::make_shared<SourceProbe>();
        sources[r.id].push_back(probe);
        // Without a script for this radio, the input gives 512-sample blocks every 2 ms without
        // end.
        ReadScript script = scripts.count(r.id) ? scripts[r.id] : endless_blocks(512, std::chrono::milliseconds(2));
        return std::make_unique<ScriptedSource>(probe, script, double(r.sample_rate), double(r.center_hz));
      };
      hooks.decode_main = [this](DecodeThreadArgs args) {
        // Runs before the probe is registered, so a test can hold this decode thread back before
        // decoder() can see it.
        if (decode_start) decode_start(args.radio_id);
        auto probe = std::make_shared<DecodeProbe>();
        {
          std::lock_guard lock(mu_);
          // The stall flag is copied when the thread starts; changing stall_decoders later only
          // affects decode threads started afterwards.
          probe->stalled = stall_decoders.load();
          // One probe per decode thread, appended in start order, so index n of decoder(id, n) is
          // the n-th start of that radio.
          decoders[args.radio_id].push_back(probe);
        }
        probe_decoder(probe)(std::move(args));
      };
      hooks.validate = [this](const AppConfig&, const std::vector<Preset>&) { return issues; };
      hooks.start_tcp_sink = [this](const TcpSinkConfig&, const std::shared_ptr<TcpSinkSlot>&, const EventSender&) {
        ++tcp_starts;
        return std::make_unique<FakeTcpSink>(tcp_stops);
      };
      hooks.pace_clock = pace_clock;
      engine_ = std::make_unique<Engine>(bus_.first, std::move(hooks), presets_);
    }
    return *engine_;
  }

  int opens_of(const std::string& id) {
    std::lock_guard lock(mu_);
    // operator[] inserts 0 for a radio that was never opened.
    return opens[id];
  }
  // Waits up to 2500 × 2 ms (about 5 s) for the n-th decode thread of `id`, counting from 0;
  // nullptr if it never started.
  std::shared_ptr<DecodeProbe> decoder(const std::string& id, std::size_t n = 0) {
    for (int i = 0; i < 2500; ++i) {
      {
        std::lock_guard lock(mu_);
        auto& list = decoders[id];
        if (list.size() > n) return list[n];
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return nullptr;
  }
  // Unlike decoder(), does not wait: nullptr if the n-th open has not happened or failed.
  std::shared_ptr<SourceProbe> source(const std::string& id, std::size_t n = 0) {
    std::lock_guard lock(mu_);
    auto& list = sources[id];
    return list.size() > n ? list[n] : nullptr;
  }
  // Creates the engine if needed; a radio the engine does not list reads as idle.
  RadioState state_of(const std::string& id) {
    for (const auto& item : engine().radio_states()) {
      if (item.id == id) return item.state;
    }
    return RadioState::idle();
  }
  bool wait_state(const std::string& id, const std::function<bool(const RadioState&)>& pred) {
    for (int i = 0; i < 2500; ++i) {
      if (pred(state_of(id))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  log::CaptureScope logs;
  TempFolder folder;
  std::pair<EventSender, EventReceiver> bus_;
  EventLog events_;
  SharedPresets presets_;
  // Guards opens, open_failures, scripts, sources and decoders against the engine's threads.
  std::mutex mu_;
  std::map<std::string, int> opens;
  std::map<std::string, std::string> open_failures;
  std::map<std::string, ReadScript> scripts;
  std::map<std::string, std::vector<std::shared_ptr<SourceProbe>>> sources;
  std::map<std::string, std::vector<std::shared_ptr<DecodeProbe>>> decoders;
  std::atomic<bool> stall_decoders{false};
  std::function<void(const std::string& radio_id)> decode_start;  // first in each decode thread; set before engine()
  ConfigErrors issues;
  std::shared_ptr<sdr::PaceClock> pace_clock;  // replays' pacing clock; set before engine()
  int tcp_starts = 0;
  std::shared_ptr<std::atomic<int>> tcp_stops = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<Engine> engine_;
};

}  // namespace zyr::engine::enginetest
