// A running radio: the reader thread, the state it shares with the decode thread, and the
// handle that starts, commands and stops both.

#include "zyr-engine/worker.hpp"

#include <chrono>
#include <cmath>
#include <utility>

#include "platform/log/log.hpp"
#include "platform/text/cast.hpp"
#include "platform/text/number.hpp"
#include "zyr-core/dsp/kernel.hpp"

namespace zyr::engine {

// ---- states ------------------------------------------------------------------------------------

namespace {

void log_change(const std::string& id, const RadioState& previous, const RadioState& next) {
  // Kinds are compared by variant alternative index, so a switch between two states of the same
  // kind with the same message logs nothing.
  const bool kind_changed = previous.value.index() != next.value.index();
  // Only reconnecting and error states carry a reason worth repeating: a second reconnecting
  // report with a new message is logged again, while repeated running reports stay silent.
  const bool text_changed = (next.is_reconnecting() || next.is_error()) && previous.message() != next.message();
  if (!kind_changed && !text_changed) return;
  switch (next.value.index()) {
    case 0:
      log::info(kWorkerTarget, "{}: 停止した", id);
      break;
    case 1:
      log::info(kWorkerTarget, "{}: デバイスを開いている", id);
      break;
    case 2:
      // Reaching running straight from reconnecting is logged as the link coming back; any other
      // entry to running is a first start, and that line also names the dot-product kernel that
      // dsp::kernel::best() picked.
      if (previous.is_reconnecting()) {
        log::info(kWorkerTarget, "{}: 回線が戻った。受信を再開した", id);
      } else {
        log::info(kWorkerTarget, "{}: 受信を開始した（内積の実装 {}）", id, dsp::kernel::name(dsp::kernel::best()));
      }
      break;
    case 3:
      // A new reconnecting message while already reconnecting is logged as a failed retry; a first
      // entry into reconnecting is logged as the link dropping.
      if (previous.is_reconnecting()) {
        log::warn(kWorkerTarget, "{}: つなぎ直せない: {}", id, next.message());
      } else {
        log::warn(kWorkerTarget, "{}: 回線が切れた。つなぎ直している: {}", id, next.message());
      }
      break;
    default:
      log::error(kWorkerTarget, "{}: エラー: {}", id, next.message());
      break;
  }
}

}  // namespace

// publish_mutex is held across storing and publishing, and state_mutex only around the
// read-modify-write, so readers of the state never wait for the event send. Reports dropped by the
// early returns below are neither logged nor published.
void log_radio_state(const RadioContext& ctx, RadioState state, float queue_fill, bool conditional) {
  RadioCells& cells = *ctx.cells;
  std::lock_guard publishing(cells.publish_mutex);
  RadioState previous;
  RadioState stored;
  {
    std::lock_guard lock(cells.state_mutex);
    previous = cells.state;
    // An error is final: once stored, any non-error report is discarded, so a late running report
    // from another thread cannot hide the failure.
    if (previous.is_error() && !state.is_error()) return;
    // A conditional report, from a link event, only replaces a state that is_live accepts, so it
    // cannot revive a radio that has stopped or failed.
    if (conditional && !previous.is_live()) return;
    // A running report while the link is still down keeps the stored reconnecting state, which is
    // then published again unchanged; only report_link_event, which clears link_down first, ends a
    // reconnection.
    if (!conditional && cells.link_down.load() && previous.is_reconnecting() && state.is_running()) {
      state = previous;
    }
    cells.state = state;
    stored = std::move(state);
  }
  // Logging and sending happen outside state_mutex but still under publish_mutex, so events leave
  // in the order the states were stored.
  log_change(ctx.id, previous, stored);
  send_radio_status(ctx, stored, queue_fill);
}

// Taking publish_mutex keeps this snapshot from being sent between another thread's store and its
// publish.
void publish_current_status(const RadioContext& ctx) {
  std::lock_guard publishing(ctx.cells->publish_mutex);
  send_radio_status(ctx, radio_state_snapshot(ctx), ctx.cells->last_fill.load());
}

void send_radio_status(const RadioContext& ctx, const RadioState& state, float queue_fill) {
  RadioStatus status;
  status.radio_id = ctx.id;
  status.state = state;
  status.queue_fill = queue_fill;
  status.dropped = ctx.cells->dropped.load();
  status.overflow = ctx.cells->overflow.load();
  if (ctx.playback) {
    const Playback& p = *ctx.playback;
    PlaybackStatus pb;
    if (p.control) {
      p.control->with([&](const sdr::ReplayState& s) {
        pb.pos = s.position;
        pb.total = s.length;
        pb.speed = s.speed;
        pb.paused = s.paused;
        pb.ended = s.ended;
      });
    }
    // A replay counts as ended only when the replay control says so and the decode thread has
    // drained the file; with no drained flag it stays false.
    pb.ended = pb.ended && p.drained && p.drained->load();
    pb.started_utc = p.started_utc;
    pb.sample_rate = p.sample_rate;
    status.playback = std::move(pb);
  }
  ctx.events.send(EngineEvent{std::move(status)});
}

RadioState radio_state_snapshot(const RadioContext& ctx) {
  std::lock_guard lock(ctx.cells->state_mutex);
  return ctx.cells->state;
}

// link_down is stored before the state changes, so a concurrent running report from the decoder
// already sees the link's status when log_radio_state checks it.
void report_link_event(const RadioContext& ctx, const sdr::LinkEvent& event) {
  const float fill = ctx.cells->last_fill.load();
  if (const auto* broken = std::get_if<sdr::LinkBroken>(&event)) {
    ctx.cells->link_down.store(true);
    log_radio_state(ctx, RadioState::reconnecting(broken->message), fill, true);
  } else {
    ctx.cells->link_down.store(false);
    log_radio_state(ctx, RadioState::running(), fill, true);
  }
}

// ---- sizes and sidecar values ------------------------------------------------------------------

std::size_t decode_queue_capacity(double sample_rate) {
  // Four seconds of blocks, rounded up: at 2.4e6 samples/s, 9.6e6 / 262144 = 36.6, giving 37
  // blocks.
  const double blocks = std::ceil(sample_rate * 4.0 / double(sdr::kBlockSamples));
  return std::max<std::size_t>(2, text::saturating_cast<std::size_t>(blocks));
}

CaptureSizes capture_sizes(double sample_rate) {
  // NaN and rates below 1 become 1. The factor 2 is two bytes per complex sample; at r = 2.4e6 the
  // preroll is 24,000,000 bytes, the cap 2,880,000,000 and the capture queue ceil(4.8e6 / 262144)
  // = 19 blocks.
  const double r = std::isnan(sample_rate) ? 1.0 : std::max(sample_rate, 1.0);
  CaptureSizes s;
  s.preroll_bytes = 2 * text::saturating_cast<std::uint64_t>(5.0 * r);
  s.max_bytes = 2 * text::saturating_cast<std::uint64_t>(600.0 * r);
  s.status_interval_bytes = 2 * text::saturating_cast<std::uint64_t>(r);
  s.queue_capacity =
      std::max<std::size_t>(2, text::saturating_cast<std::size_t>(std::ceil(2.0 * r / double(sdr::kBlockSamples))));
  return s;
}

json::Value device_json(const DeviceSelector& device) {
  auto v = device.serialize();
  // A selector that fails to serialize is written as null rather than failing the capture.
  return v ? std::move(*v) : json::Value(nullptr);
}

json::Value gain_settings_json(const GainConfig& gain) { return gain.serialize(); }

// ---- the reader ----------------------------------------------------------------------------------

void ReceptionSummary::add(std::span<const sdr::Sample> block) {
  // Every sample is counted toward the rate percentage, but only the first kMeasured of a block
  // add to power, which bounds the per-block cost.
  samples_ += block.size();
  const std::size_t n = std::min(block.size(), kMeasured);
  for (std::size_t i = 0; i < n; ++i) {
    // std::norm gives |x|², the sample's power.
    const float p = std::norm(block[i]);
    power_sum_ += double(p);
    if (p > peak_) peak_ = p;
  }
  measured_ += n;
}

std::string ReceptionSummary::level_text() const {
  if (measured_ == 0) return "なし";
  if (power_sum_ == 0.0) return "無信号（全サンプル 0）";
  // Mean power over the measured samples: 4096 samples summing to 40.96 give 0.01, i.e. -20.0
  // dBFS. The peak is never 0 here, because a zero power sum already returned.
  const double mean_db = 10.0 * std::log10(power_sum_ / double(measured_));
  const double peak_db = 10.0 * std::log10(double(peak_));
  return fmt::format("{} dBFS 最大 {} dBFS", text::fixed(mean_db, 1), text::fixed(peak_db, 1));
}

std::string ReceptionSummary::line(std::string_view id, double seconds, double sample_rate,
                                   std::uint64_t overflow_growth, std::uint64_t dropped_growth) const {
  const double expected = seconds * sample_rate;
  // The share of the samples the rate promises: 59 s at 2.4e6 expects 141.6e6, so 141.6e6 received
  // shows 100.0%. A zero or negative expectation shows 0.
  const double percent = expected > 0.0 ? double(samples_) / expected * 100.0 : 0.0;
  return fmt::format("{}: {}s サンプル {}（{}%） 電力 {} 取りこぼし {} 溢れ {}", id,
                     text::round_cast<std::uint64_t>(seconds), samples_, text::fixed(percent, 1), level_text(),
                     overflow_growth, dropped_growth);
}

namespace {

constexpr auto kQueueWait = std::chrono::milliseconds(200);

// The growth of a counter since the period began, clamped at 0.
std::uint64_t period_growth(std::uint64_t now, std::uint64_t base) { return now > base ? now - base : 0; }

enum class Queued { Yes, Dropped, Closed };

// Offers `msg` to the decode queue: a live input never waits (a full queue loses the block),
// a replay waits for room in 200 ms steps until the radio is stopped.
Queued queue_message(const ReaderArgs& a, ReaderMessage msg, bool wait) {
  // Live input: a full queue loses the block at once and counts it in dropped, so a slow decoder
  // never stalls the device read.
  if (!wait) {
    auto r = a.queue.try_send(std::move(msg));
    if (r) return Queued::Yes;
    if (r.error().kind == runtime::SendError<ReaderMessage>::Closed) return Queued::Closed;
    a.context.cells->dropped.fetch_add(1);
    return Queued::Dropped;
  }
  for (;;) {
    // Replay: the stop flag is checked between 200 ms waits. Giving up on stop returns Dropped
    // without counting, because nothing was lost from a file.
    if (a.stop.is_set()) return Queued::Dropped;
    auto r = a.queue.send_for(std::move(msg), kQueueWait);
    if (r) return Queued::Yes;
    if (r.error().kind == runtime::SendError<ReaderMessage>::Closed) return Queued::Closed;
    // A timed-out send hands the message back, so the same block is offered again.
    msg = std::move(r.error().value);
  }
}

ReaderMessage replay_message(const sdr::ReplayEvent& ev) {
  // Every replay event other than a seek is passed on as the end of the input.
  if (const auto* s = std::get_if<sdr::ReplaySeeked>(&ev)) return {ReaderMessage::Seeked{s->position}};
  return {ReaderMessage::Ended{}};
}

// An unusable gain config changes no device setting but is still recorded in the capture. A failed
// device change returns early, so the sidecar keeps the previous gain.
void apply_gain(ReaderArgs& a, const GainConfig& gain) {
  if (const auto setting = sdr::GainSetting::from_config(gain)) {
    if (auto r = a.source->set_gain(*setting); !r) {
      log::warn(kWorkerTarget, "{}: ゲイン変更に失敗: {}", a.radio_id, r.error().text());
      return;
    }
  }
  if (!a.capture) return;
  json::Value value = gain_settings_json(gain);
  // Set only on a real change, because a capture being recorded notes each gain change.
  if (a.capture->gain() != value) a.capture->set_gain(std::move(value));
}

}  // namespace

void run_reader(ReaderArgs a) {
  // Only a replay waits for queue room; a live input drops instead.
  const bool wait = a.replay;
  RadioCells& cells = *a.context.cells;
  ReceptionSummary summary;
  auto period_start = a.now();
  std::uint64_t base_dropped = cells.dropped.load();
  std::uint64_t base_overflow = cells.overflow.load();
  sdr::SampleBlock buffer;

  for (;;) {
    if (a.stop.is_set()) break;

    // All pending gain commands are applied before each read. Other command kinds never reach this
    // queue (send routes them to the decoder).
    while (auto cmd = a.commands.try_recv()) {
      if (auto* g = std::get_if<RadioCommand::SetGain>(&cmd->value)) apply_gain(a, g->gain);
    }

    auto got = a.source->read_block(buffer);
    if (!got) {
      // A read interrupted because stop was raised is a normal exit and leaves the state alone.
      if (got.error().is_interrupted() && a.stop.is_set()) break;
      // Any other read failure is final: the fill is zeroed and an unconditional error state is
      // stored, which no later report can replace.
      cells.last_fill.store(0.0f);
      log_radio_state(a.context, RadioState::error(got.error().text()), 0.0f, false);
      break;
    }
    const bool delivered = *got > 0;
    // A replay event can come with zero samples (a seek or the end of the file). It is queued
    // first, waiting even for room, and an empty read then just loops. An empty read with no event
    // ends the input.
    if (auto ev = a.source->take_replay_event()) {
      if (queue_message(a, replay_message(*ev), true) == Queued::Closed) break;
      if (!delivered) continue;
    } else if (!delivered) {
      break;  // the input has ended
    }

    // The source's count is absolute, so it is stored rather than added.
    cells.overflow.store(a.source->dropped_count());
    if (a.capture) a.capture->push(buffer);
    summary.add(buffer);
    const auto now = a.now();
    if (now - period_start > a.summary_period) {
      const double seconds = std::chrono::duration<double>(now - period_start).count();
      const std::uint64_t dropped = cells.dropped.load();
      const std::uint64_t overflow = cells.overflow.load();
      // The counters still rebase each period even when info logging is off.
      if (log::enabled(log::Level::Info)) {
        log::info(kWorkerTarget, "{}",
                  summary.line(a.radio_id, seconds, a.sample_rate, period_growth(overflow, base_overflow),
                               period_growth(dropped, base_dropped)));
      }
      // Cleared every period, logged or not, so each line covers one period only.
      summary.clear();
      period_start = now;
      base_dropped = dropped;
      base_overflow = overflow;
    }

    ReaderMessage msg{ReaderMessage::Block{std::move(buffer)}};
    // The moved-from buffer is replaced with a fresh block, so the next read never reuses memory
    // the decoder now owns.
    buffer = sdr::SampleBlock{};
    if (queue_message(a, std::move(msg), wait) == Queued::Closed) break;
  }

  // A last partial-period line covers whatever was read since the previous summary.
  if (log::enabled(log::Level::Info)) {
    const double seconds = std::chrono::duration<double>(a.now() - period_start).count();
    log::info(kWorkerTarget, "{}（読み出しの終わり）",
              summary.line(a.radio_id, seconds, a.sample_rate, period_growth(cells.overflow.load(), base_overflow),
                           period_growth(cells.dropped.load(), base_dropped)));
  }
  // The decode thread sees the queue close, the input's device or connection closes, and a
  // running capture ends, in that order.
  { auto closing = std::move(a.queue); }
  // Destroying the source closes the device or connection only after the decoder can see the queue
  // closed.
  a.source.reset();
  if (a.capture) {
    a.capture->stop();
    a.capture.reset();
  }
}

// ---- the worker ------------------------------------------------------------------------------------

struct RadioWorker::Parts {
  // Separate command channels for the two threads, since SetGain must reach the reader while it is
  // between reads.
  runtime::UnboundedSender<RadioCommand> decode_commands;
  runtime::UnboundedSender<RadioCommand> reader_commands;
  std::string id;
  RadioContext context;
  sdr::StopFlag stop;
  std::shared_ptr<std::atomic<bool>> manual_request;
  std::shared_ptr<std::atomic<std::int64_t>> last_voice_ms;
  runtime::Thread reader;
  runtime::Thread decoder;
};

RadioWorker::RadioWorker(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
RadioWorker::RadioWorker(RadioWorker&& o) noexcept = default;
// A moved-from worker has no parts, so its destructor does nothing.
RadioWorker::~RadioWorker() { shutdown(); }

// Assigning over a running worker first stops and joins that radio.
RadioWorker& RadioWorker::operator=(RadioWorker&& o) noexcept {
  if (this != &o) {
    shutdown();
    parts_ = std::move(o.parts_);
  }
  return *this;
}

void RadioWorker::signal_stop() {
  if (!parts_) return;
  parts_->stop.set();
  (void)parts_->decode_commands.send(RadioCommand{RadioCommand::Stop{}});
}

// Joining the reader first could hang: a replay reader may be blocked waiting for queue room that
// only the decoder frees.
void RadioWorker::shutdown() {
  if (!parts_) return;
  signal_stop();
  // The decode thread first: the reader of a replay may be waiting for room in its queue.
  if (parts_->decoder.joinable()) (void)parts_->decoder.join();
  if (parts_->reader.joinable()) (void)parts_->reader.join();
}

bool RadioWorker::send(RadioCommand command) {
  if (!parts_) return false;
  // Only SetGain goes to the reader; Stop and SetMonitored go to the decode thread.
  const bool to_reader = std::holds_alternative<RadioCommand::SetGain>(command.value);
  auto& channel = to_reader ? parts_->reader_commands : parts_->decode_commands;
  return channel.send(std::move(command)).has_value();
}

// These accessors require a worker that still owns its parts.
const std::string& RadioWorker::id() const { return parts_->id; }
const RadioContext& RadioWorker::context() const { return parts_->context; }

std::shared_ptr<sdr::ReplayControl> RadioWorker::replay_control() const {
  if (!parts_ || !parts_->context.playback) return nullptr;
  return parts_->context.playback->control;
}

void RadioWorker::set_manual_request(bool on) { parts_->manual_request->store(on); }
bool RadioWorker::manual_request() const { return parts_->manual_request->load(); }

std::expected<RadioWorker, std::string> spawn_radio_threads(RadioSpawn spawn) {
  const RadioConfig& config = spawn.config;
  std::shared_ptr<ReplayClock> replay_clock = spawn.playback ? spawn.playback->clock : nullptr;
  // A replay runs on its own replay clock, which the decode thread advances; a live radio uses the
  // engine clock.
  std::shared_ptr<const time::Clock> clock = replay_clock ? replay_clock : spawn.clock;

  // Every copy of ctx shares one RadioCells, so the link callback, the capture reporter and both
  // threads act on the same state.
  RadioContext ctx{.id = config.id, .playback = spawn.playback, .events = spawn.events};

  const double sample_rate = spawn.source->sample_rate();
  const double center_hz = spawn.source->center_hz();
  const std::size_t capacity = decode_queue_capacity(sample_rate);
  // The sample queue is bounded by the four-second capacity; command queues are unbounded so sends
  // never block the engine.
  auto [queue_tx, queue_rx] = runtime::bounded<ReaderMessage>(capacity);
  auto [decode_tx, decode_rx] = runtime::unbounded<RadioCommand>();
  auto [reader_tx, reader_rx] = runtime::unbounded<RadioCommand>();

  sdr::StopFlag stop;
  // The same flag that signal_stop raises is given to the source, so a blocked read can end once
  // the radio is stopped.
  spawn.source->set_stop_flag(stop);
  spawn.source->set_link_callback([link_ctx = ctx](const sdr::LinkEvent& ev) { report_link_event(link_ctx, ev); });

  auto manual_request = std::make_shared<std::atomic<bool>>(false);
  auto last_voice_ms = std::make_shared<std::atomic<std::int64_t>>(0);
  const std::uint64_t center_u64 = text::saturating_cast<std::uint64_t>(center_hz);

  std::unique_ptr<IqCapture> capture;
  if (spawn.iq_capture) {
    IqCaptureSettings cs;
    cs.sizes = capture_sizes(sample_rate);
    cs.radio_id = config.id;
    cs.label = config.label;
    cs.device = device_json(config.device);
    cs.gain = gain_settings_json(config.gain);
    cs.center_hz = center_u64;
    cs.sample_rate = sample_rate;
    cs.ppm = config.ppm;
    cs.output_dir = spawn.output.dir;
    cs.iq_on_voice = spawn.output.iq_on_voice;
    cs.manual_request = manual_request;
    cs.last_voice_ms = last_voice_ms;
    cs.clock = clock;
    // Each capture report is stamped with this radio's id; anything that is not a status must be a
    // WriterError.
    cs.report = [report_ctx = ctx](const IqReport& report) {
      if (const auto* s = std::get_if<IqRecordingStatus>(&report)) {
        IqRecordingStatus status = *s;
        status.radio_id = report_ctx.id;
        report_ctx.events.send(EngineEvent{std::move(status)});
      } else {
        report_ctx.events.send(EngineEvent{std::get<WriterError>(report)});
      }
    };
    capture = spawn.iq_capture(std::move(cs));
  }

  // Aggregate initialization in ReaderArgs declaration order; swapping fields here would silently
  // move values into the wrong members.
  ReaderArgs reader_args{std::move(queue_tx), std::move(capture), std::move(reader_rx), config.id, ctx, stop,
                         std::move(spawn.source), sample_rate, spawn.playback.has_value()};
  auto reader = runtime::Thread::spawn("zyr-read-" + config.id, runtime::kDefaultStackSize,
                                       [args = std::move(reader_args)]() mutable { run_reader(std::move(args)); });
  if (!reader) return std::unexpected(std::move(reader.error()));

  DecodeThreadArgs decode_args{.queue = std::move(queue_rx),
                               .commands = std::move(decode_rx),
                               .radio_id = config.id,
                               .output = spawn.output,
                               .context = ctx,
                               .monitored = config.monitored,
                               .clock = clock,
                               .channels = std::move(spawn.channels),
                               .shares = spawn.shares,
                               .last_voice_ms = last_voice_ms,
                               .replay_clock = replay_clock,
                               .center_hz = center_u64,
                               .sample_rate = sample_rate,
                               .capacity = capacity};
  auto decoder = runtime::Thread::spawn(
      "zyr-decode-" + config.id, runtime::kDefaultStackSize,
      [main = std::move(spawn.decode_main), args = std::move(decode_args)]() mutable { main(std::move(args)); });
  // If the decoder cannot start, the already-running reader is stopped and joined before the error
  // is returned, so no thread outlives the failed spawn.
  if (!decoder) {
    stop.set();
    (void)reader->join();
    return std::unexpected(std::move(decoder.error()));
  }

  // Parts takes both thread handles, so the returned worker's destructor stops and joins them.
  auto parts = std::make_unique<RadioWorker::Parts>(RadioWorker::Parts{
      std::move(decode_tx), std::move(reader_tx), config.id, std::move(ctx), stop, std::move(manual_request),
      std::move(last_voice_ms), std::move(*reader), std::move(*decoder)});
  return RadioWorker(std::move(parts));
}

}  // namespace zyr::engine
