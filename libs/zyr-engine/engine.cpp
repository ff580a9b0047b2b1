// The engine: the registry of configured radios and what is done to it (applying a
// configuration, starting, stopping and patching radios, listing states, asking for captures).

#include "zyr-engine/engine.hpp"

#include <algorithm>
#include <cmath>
#include <ios>

#include "platform/log/log.hpp"
#include "platform/runtime/heap.hpp"
#include "platform/runtime/panic.hpp"
#include "platform/text/number.hpp"
#include "zyr-engine/recording/jsonl.hpp"
#include "zyr-engine/recording/tcp_sink.hpp"
#include "zyr-engine/validate.hpp"
#include "zyr-sdr/cu8.hpp"

namespace zyr::engine {
namespace {

// The components of a path: "/" and "\" separate alike, empty parts do not count; an
// absolute path keeps a leading root marker.
std::vector<std::string_view> path_components(std::string_view p) {
  // Splits on runs of separators and keeps ".." and other parts as written: "a//b/" gives "a","b";
  // "/a/./b" gives "/","a","b"; "./a" gives ".","a", so "./a" and "a" differ.
  std::vector<std::string_view> out;
  const auto sep = [](char c) { return c == '/' || c == '\\'; };
  // The "/" marker makes "/a" and "a" differ, and makes "\a" equal "/a".
  if (!p.empty() && sep(p.front())) out.emplace_back("/");
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && sep(p[i])) ++i;
    std::size_t j = i;
    while (j < p.size() && !sep(p[j])) ++j;
    if (j > i) {
      const std::string_view part = p.substr(i, j - i);
      // A "." inside the path adds nothing; one at its start does.
      if (part != "." || out.empty()) out.push_back(part);
    }
    i = j;
  }
  return out;
}

// Compares every output field; the directories go through same_path, so "out/" and "out" match.
// Any difference makes apply_config restart every radio that already has an entry.
bool same_output(const OutputConfig& a, const OutputConfig& b) {
  return same_path(a.dir, b.dir) && a.write_frames == b.write_frames && a.write_events == b.write_events &&
         a.write_audio == b.write_audio && a.iq_on_voice == b.iq_on_voice &&
         a.day_boundary_hour == b.day_boundary_hour;
}

bool same_device(const DeviceSelector& a, const DeviceSelector& b) {
  // Comparing the alternative index first lets std::get on the cu8 branch assume b holds a Cu8.
  if (a.value.index() != b.value.index()) return false;
  if (const auto* ca = std::get_if<DeviceSelector::Cu8>(&a.value)) {
    return same_path(ca->path, std::get<DeviceSelector::Cu8>(b.value).path);
  }
  return a == b;
}

// Same kind and the same switches; the gain values themselves travel as SetGain.
bool same_gain_kind(const GainConfig& a, const GainConfig& b) {
  // The index check guarantees that std::get<T>(b.value) below holds a T.
  if (a.value.index() != b.value.index()) return false;
  // RtlSdr compares bias_t and direct_sampling, other kinds that have a bias_t compare only that,
  // and kinds with neither are always equal. A change of gain figures alone therefore never
  // restarts a radio.
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b.value);
        if constexpr (std::is_same_v<T, GainConfig::RtlSdr>) {
          return x.bias_t == y.bias_t && x.direct_sampling == y.direct_sampling;
        } else if constexpr (requires { x.bias_t; }) {
          return x.bias_t == y.bias_t;
        } else {
          return true;
        }
      },
      a.value);
}

// Linear scan that returns the first preset with the id. The pointer points into the shared
// vector.
const Preset* find_preset(const SharedPresets& presets, const std::optional<std::string>& id) {
  if (!presets || !id) return nullptr;
  for (const Preset& p : *presets) {
    if (p.id == *id) return &p;
  }
  return nullptr;
}

// The sink of the TCP sink unit behind the engine's handle.
class RunningTcpSink final : public TcpSinkHandle {
 public:
  explicit RunningTcpSink(TcpSink sink) : sink_(std::move(sink)) {}
  void stop() override { sink_.stop(); }

 private:
  TcpSink sink_;
};

// Exact float comparisons: 1.5 or NaN are refused. 0 stands for as fast as possible.
bool supported_speed(float v) { return v == 0.0f || v == 0.5f || v == 1.0f || v == 2.0f || v == 4.0f; }

}  // namespace

bool same_path(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

// ---- the engine ------------------------------------------------------------------------------------

struct Engine::OpenedInput {
  std::unique_ptr<sdr::IqSource> source;
  std::optional<Playback> playback;
};

// The hooks left empty are filled in below, so later code calls validate, start_tcp_sink and the
// presets without null checks.
Engine::Engine(EventSender events, EngineHooks hooks, SharedPresets presets, std::shared_ptr<const time::Clock> clock,
               RadioShares shares)
    : presets_(std::move(presets)),
      clock_(std::move(clock)),
      events_(std::move(events)),
      config_(AppConfig::default_config()),
      shares_(std::move(shares)),
      hooks_(std::move(hooks)) {
  invariant(bool(hooks_.open_source) && bool(hooks_.decode_main), "engine built without an input opener or decode loop");
  if (!presets_) presets_ = std::make_shared<const std::vector<Preset>>();
  if (!shares_.tcp_slot) shares_.tcp_slot = std::make_shared<TcpSinkSlot>();
  if (!hooks_.validate) hooks_.validate = validate_config;
  if (!hooks_.start_tcp_sink) {
    hooks_.start_tcp_sink = [](const TcpSinkConfig& config, const std::shared_ptr<TcpSinkSlot>& slot,
                               const EventSender& events) -> std::unique_ptr<TcpSinkHandle> {
      return std::make_unique<RunningTcpSink>(TcpSink::start(config, slot, events));
    };
  }
}

// stop_all signals and joins every worker and stops the sink. The entries are dropped only after
// that, and the statistics sampler stops last.
Engine::~Engine() {
  stop_all();
  radios_.clear();
  tcp_sink_.reset();
  stats_sampler_.stop();
}

void Engine::set_presets(SharedPresets presets) {
  // A null set becomes an empty vector, so *presets_ in apply_config always dereferences. Running
  // radios keep the channels they started with until their next start.
  presets_ = presets ? std::move(presets) : std::make_shared<const std::vector<Preset>>();
}

RadioEntry* Engine::find(std::string_view id) {
  auto it = radios_.find(std::string(id));
  return it == radios_.end() ? nullptr : &it->second;
}

const RadioEntry* Engine::entry(std::string_view id) const {
  auto it = radios_.find(std::string(id));
  return it == radios_.end() ? nullptr : &it->second;
}

void Engine::publish_status(const std::string& id, const RadioState& state) {
  // A bare status: zero queue fill and counters, and no playback.
  events_.send(EngineEvent{RadioStatus{id, state, 0.0f, 0, 0, std::nullopt}});
}

void Engine::stop_tcp_sink() {
  // Tolerates having no sink, so it can be called on every apply and at shutdown.
  if (!tcp_sink_) return;
  tcp_sink_->stop();
  tcp_sink_.reset();
}

// A radio is kept running only when it is live, the output is unchanged, and its device, preset
// id, tuning, ppm and gain kind match. Its preset's current channels must also still equal the
// channels saved at its last start, so editing a preset restarts its radios. Idle and failed
// radios always count as changed.
bool Engine::unchanged(const RadioEntry& e, const RadioConfig& next, bool output_changed) const {
  if (!e.worker || !e.worker->state().is_live()) return false;
  if (output_changed) return false;
  const RadioConfig& cur = e.config;
  if (!same_device(cur.device, next.device)) return false;
  if (cur.preset != next.preset) return false;
  if (cur.center_hz != next.center_hz || cur.sample_rate != next.sample_rate) return false;
  if (!(cur.ppm == next.ppm)) return false;  // a non-number never equals
  if (!same_gain_kind(cur.gain, next.gain)) return false;
  const Preset* preset = find_preset(presets_, next.preset);
  return preset != nullptr && preset->channels == e.channels;
}

// Validation comes first, so a rejected configuration leaves radios, sink and config_ as they
// were.
std::expected<void, ConfigErrors> Engine::apply_config(AppConfig next) {
  if (ConfigErrors issues = hooks_.validate(next, *presets_); !issues.empty()) {
    return std::unexpected(std::move(issues));
  }

  // The sink is stopped and, if enabled, started again on every successful apply, whether or not
  // its settings changed.
  stop_tcp_sink();
  if (next.output.tcp.enabled) {
    tcp_sink_ = hooks_.start_tcp_sink(next.output.tcp, shares_.tcp_slot, events_);
  }

  // Compared against the old config_, which is replaced only after the radios have stopped.
  const bool output_changed = !same_output(config_.output, next.output);
  const auto in_next = [&](const std::string& id) {
    return std::any_of(next.radios.begin(), next.radios.end(), [&](const RadioConfig& r) { return r.id == id; });
  };
  std::vector<std::string> removed;
  for (const auto& [id, e] : radios_) {
    if (!in_next(id)) removed.push_back(id);
  }
  // Only ids that already have an entry can be restarted; new ids have no entry and are started in
  // the loop further down.
  std::vector<std::string> restarted;
  for (const RadioConfig& r : next.radios) {
    const RadioEntry* e = entry(r.id);
    if (e && !unchanged(*e, r, output_changed)) restarted.push_back(r.id);
  }

  // Every radio is signalled before the first join, so they stop side by side.
  for (const auto* list : {&removed, &restarted}) {
    for (const std::string& id : *list) {
      if (RadioEntry* e = find(id); e && e->worker) e->worker->signal_stop();
    }
  }
  bool stopped = false;
  for (const auto* list : {&removed, &restarted}) {
    // halt_radio is called before the ||, so it runs for every id even after one has returned
    // true.
    for (const std::string& id : *list) stopped = halt_radio(id) || stopped;
  }
  // Entries are erased only after halting, because halt_radio finds the radio by id.
  for (const std::string& id : removed) radios_.erase(id);
  // What the stopped radios' threads freed, before the new ones allocate theirs.
  if (stopped) runtime::return_free_heap();

  config_ = std::move(next);
  for (const RadioConfig& r : config_.radios) {
    RadioEntry* e = find(r.id);
    if (!e) {
      // A new entry starts idle with no channels; start_radio fills the channels from the preset.
      radios_.emplace(r.id, RadioEntry{std::nullopt, RadioState::idle(), r, {}});
      start_radio(r.id);
    } else if (std::find(restarted.begin(), restarted.end(), r.id) != restarted.end()) {
      // The config is stored before start_radio, which reads e->config and the preset it names.
      e->config = r;
      start_radio(r.id);
    } else {
      // An unchanged radio only gets commands for what differs from its stored config. A radio
      // without a worker just takes the new config.
      if (e->worker) {
        if (r.monitored != e->config.monitored) e->worker->send(RadioCommand{RadioCommand::SetMonitored{r.monitored}});
        if (!(r.gain == e->config.gain)) e->worker->send(RadioCommand{RadioCommand::SetGain{r.gain}});
      }
      e->config = r;
    }
  }
  return {};
}

namespace {

// A rate as a message shows it: whole rates plainly, fractions and huge values in the short
// exponent-capable form (1e308 rather than 309 digits).
std::string rate_text(double rate) {
  // Example: 2048000.0 is whole and under 1e16, so it goes through text::display; 0.5, 1e308 and
  // NaN (trunc(NaN) never equals NaN) go through text::debug.
  return rate == std::trunc(rate) && std::fabs(rate) < 1e16 ? text::display(rate) : text::debug(rate);
}

}  // namespace

std::expected<Engine::OpenedInput, std::string> Engine::open_input(const RadioEntry& e) {
  // Every device except cu8 goes to the open_source hook and carries no playback.
  const auto* cu8 = std::get_if<DeviceSelector::Cu8>(&e.config.device.value);
  if (!cu8) {
    auto source = hooks_.open_source(e.config);
    if (!source) return std::unexpected(std::move(source.error()));
    return OpenedInput{std::move(*source), std::nullopt};
  }

  const std::filesystem::path path(cu8->path);
  std::unique_ptr<sdr::Cu8Source> source;
  bool with_sidecar = false;
  // With a readable sidecar, the file's own rate and stamp are used. Without one,
  // open_without_sidecar gets the radio's configured rate and centre.
  if (auto opened = sdr::Cu8Source::open(path)) {
    // Every filter of the radio is designed from this rate: one the engine does not run at
    // is refused here, before any design (a stray value could ask for terabytes).
    if (!sample_rate_supported((*opened)->sample_rate())) {
      return std::unexpected(
          fmt::format("{} のサイドカーのサンプルレート {} は使えない（256k / 1.024M / 1.536M / 2.048M）",
                      cu8->path, rate_text((*opened)->sample_rate())));
    }
    source = std::move(*opened);
    with_sidecar = true;
  } else {
    // The sidecar's error is dropped: the file replays with the radio's own settings.
    auto plain = sdr::Cu8Source::open_without_sidecar(path, double(e.config.sample_rate), double(e.config.center_hz));
    if (!plain) return std::unexpected(plain.error().text());
    source = std::move(*plain);
  }

  if (hooks_.pace_clock) source->set_pace_clock(hooks_.pace_clock);
  // The control is shared by the source and the worker. Its length and position are seeded here,
  // so the first status shows the total and Seek can clamp to it.
  auto control = std::make_shared<sdr::ReplayControl>();
  control->state.length = source->length_samples();
  control->state.position = source->position();
  source->install_control(control);

  Playback playback;
  playback.control = std::move(control);
  playback.sample_rate = source->sample_rate();
  // Only a sidecar stamp yields a wall clock and start time; otherwise those Playback fields keep
  // their defaults.
  if (with_sidecar && source->started_utc()) {
    if (auto start = replay_start_from_stamp(*source->started_utc(), source->preroll_samples(), source->sample_rate())) {
      playback.clock = std::move(start->clock);
      playback.started_utc = std::move(start->started_utc);
    }
  }
  // Paced from now: without an anchor every replay would run as fast as the disk allows.
  source->set_anchor_now();
  return OpenedInput{std::move(source), std::move(playback)};
}

// The channels are refreshed from the preset on every start, since unchanged() compares them. A
// missing preset fails before anything is opened or published as opening.
void Engine::start_radio(std::string_view id_view) {
  RadioEntry* e = find(id_view);
  if (!e) return;
  const std::string id(id_view);

  std::string failure;
  const Preset* preset = find_preset(presets_, e->config.preset);
  e->channels = preset ? preset->channels : std::vector<Channel>{};
  if (!preset) {
    failure = "プリセットが見つからない";
  } else {
    publish_status(id, RadioState::opening());
    log::info(kWorkerTarget, "{}: デバイスを開いている", id);
    auto input = open_input(*e);
    if (!input) {
      log::error(kWorkerTarget, "{}: デバイスを開けなかった: {}", id, input.error());
      failure = std::move(input.error());
    } else {
      OutputConfig output = config_.output;
      // A replay writes under the directory radio_output_dir gives for the replay flag, not under
      // the configured dir.
      if (input->playback) output.dir = radio_output_dir(config_.output, true);
      RadioSpawn spawn{e->config,          std::move(input->source),  e->channels,
                       std::move(output),  clock_,                    events_,
                       shares_,            std::move(input->playback), hooks_.decode_main,
                       hooks_.iq_capture};
      auto worker = spawn_radio_threads(std::move(spawn));
      if (worker) {
        e->worker = std::move(*worker);  // an older worker would be shut down here
        // Once a worker exists, radio_states reports the worker's own state; this stored status is
        // shown only after the worker is gone.
        e->status = RadioState::idle();
        return;
      }
      failure = std::move(worker.error());
    }
  }
  // Every failure path ends here: the error is stored and published.
  e->status = RadioState::error(failure);
  publish_status(id, e->status);
}

// The worker is moved out of the entry before shutdown, so the entry already shows no worker while
// the join runs. The status becomes idle either way, clearing an earlier error.
bool Engine::halt_radio(std::string_view id) {
  RadioEntry* e = find(id);
  if (!e) return false;
  const bool had_worker = e->worker.has_value();
  if (had_worker) {
    std::optional<RadioWorker> worker = std::move(e->worker);
    e->worker.reset();
    worker->shutdown();
  }
  e->status = RadioState::idle();
  return had_worker;
}

void Engine::stop_radio(std::string_view id) {
  // Stopping a single radio returns the freed heap right away, since there are no others to batch
  // with.
  if (halt_radio(id)) runtime::return_free_heap();
}

// All workers are signalled before any join, as in apply_config. The entries stay in the registry
// as idle, so start_radio can bring them back.
void Engine::stop_all() {
  for (auto& [id, e] : radios_) {
    if (e.worker) e.worker->signal_stop();
  }
  std::vector<std::string> ids;
  for (const auto& [id, e] : radios_) ids.push_back(id);
  bool stopped = false;
  for (const std::string& id : ids) stopped = halt_radio(id) || stopped;
  stop_tcp_sink();
  if (stopped) runtime::return_free_heap();
}

// An unknown id is ignored. The entry and the matching radio in config_ are both updated, so the
// next apply_config compares against the patched monitored and gain values and sends no duplicate
// commands.
void Engine::apply_patch(std::string_view id, const RadioPatch& patch) {
  RadioEntry* e = find(id);
  if (!e) return;
  if (patch.monitored) {
    e->config.monitored = *patch.monitored;
    if (e->worker) e->worker->send(RadioCommand{RadioCommand::SetMonitored{*patch.monitored}});
  }
  if (patch.gain) {
    e->config.gain = *patch.gain;
    if (e->worker) e->worker->send(RadioCommand{RadioCommand::SetGain{*patch.gain}});
  }
  for (RadioConfig& r : config_.radios) {
    if (r.id != id) continue;
    if (patch.monitored) r.monitored = *patch.monitored;
    if (patch.gain) r.gain = *patch.gain;
    break;
  }
}

std::vector<RadioStateItem> Engine::radio_states() const {
  std::vector<RadioStateItem> out;
  out.reserve(radios_.size());
  // A worker's live state is preferred over the stored status.
  for (const auto& [id, e] : radios_) out.push_back({id, e.worker ? e.worker->state() : e.status});
  // Sorted because unordered_map iteration order is unspecified.
  std::sort(out.begin(), out.end(), [](const RadioStateItem& a, const RadioStateItem& b) { return a.id < b.id; });
  return out;
}

// The checks run in order: the radio exists, it is live, it has a replay control, and the speed is
// supported. Only then is the shared state changed, inside control->with.
std::expected<void, std::string> Engine::cu8_control(std::string_view id, const Cu8Command& command) {
  RadioEntry* e = find(id);
  if (!e) return std::unexpected(fmt::format("無線機 {} が無い", id));
  if (!e->worker || !e->worker->state().is_live()) return std::unexpected("受信していないので操作できません");
  const auto control = e->worker->replay_control();
  if (!control) return std::unexpected("cu8 の再生ではありません");
  if (const auto* s = std::get_if<Cu8Command::Speed>(&command.value); s && !supported_speed(s->speed)) {
    return std::unexpected(
        fmt::format("再生速度 {} には対応していない（0.5 / 1 / 2 / 4 倍か最速）", text::display(s->speed)));
  }
  control->with([&](sdr::ReplayState& st) {
    std::visit(
        [&](const auto& c) {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, Cu8Command::Pause>) {
            st.paused = true;
          } else if constexpr (std::is_same_v<T, Cu8Command::Resume>) {
            st.paused = false;
            if (st.ended) {  // a resume after the end starts from the first sample
              st.seek = 0;
              st.position = 0;
            }
          } else if constexpr (std::is_same_v<T, Cu8Command::Seek>) {
            // Clamped to the file: a seek to 10^12 samples in a 4,000,000-sample file lands at
            // 4,000,000. Clearing ended lets a finished replay move again.
            const std::uint64_t target = std::min(c.samples, st.length);
            st.position = target;
            st.ended = false;
            st.seek = target;
          } else {
            // The remaining alternative is Speed, already checked by supported_speed.
            st.speed = c.speed;
          }
        },
        command.value);
  });
  // Published at once, so front ends see the change without waiting for the worker's next status.
  publish_current_status(e->worker->context());
  return {};
}

std::expected<void, std::string> Engine::set_iq_recording(std::string_view id, bool on) {
  RadioEntry* e = find(id);
  if (!e) return std::unexpected(fmt::format("無線機 {} が無い", id));
  if (e->worker && e->worker->state().is_live()) {
    e->worker->set_manual_request(on);
    return {};
  }
  // Turning capture off on a radio that is not receiving is a no-op success; only turning it on
  // fails.
  if (!on) return {};
  return std::unexpected("受信していないので録音できません");
}

}  // namespace zyr::engine
