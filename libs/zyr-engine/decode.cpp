// The decode thread of a radio: its loop over the reader's blocks, the persistent channel
// workers that push each block through the pipelines, and the ordered recording of results.

#include "zyr-engine/decode.hpp"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/runtime/thread.hpp"
#include "zyr-engine/pipeline/stamp.hpp"
#include "zyr-engine/spectrum.hpp"
#include "zyr-engine/stats.hpp"

namespace zyr::engine {
namespace {

using Steady = std::chrono::steady_clock;
constexpr auto kReceiveWait = std::chrono::milliseconds(200);
constexpr auto kStatusInterval = std::chrono::seconds(1);
constexpr std::string_view kUnknownPanic = "不明な panic";
// One build names at most this many of the ids it cannot monitor, each cut to this many bytes:
// one remote call may carry any number of ids of any length.
constexpr std::size_t kLoggedIds = 5;
constexpr std::size_t kLoggedIdBytes = 64;

// An id as the log shows it: control characters (a line feed would start a line of its own)
// as U+FFFD, and cut at a character boundary after kLoggedIdBytes bytes, marked with "…".
std::string logged_id(std::string_view id) {
  std::size_t end = id.size();
  if (end > kLoggedIdBytes) {
    end = kLoggedIdBytes;
    while (end > 0 && (static_cast<unsigned char>(id[end]) & 0xC0) == 0x80) --end;
  }
  std::string out;
  out.reserve(end + 3);
  for (const char c : id.substr(0, end)) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      out += "\uFFFD";
    } else {
      out += c;
    }
  }
  if (end < id.size()) out += "…";
  return out;
}

// One warning for every id of a build that got no worker: the id itself when there is one,
// else the count and the first few.
void warn_unmonitored(std::string_view radio_id, const std::vector<std::string_view>& ids) {
  if (ids.empty()) return;
  if (ids.size() == 1) {
    log::warn(kWorkerTarget, "{}: チャンネル {} は監視できない（未知・窓外）", radio_id, logged_id(ids.front()));
    return;
  }
  std::string named;
  for (std::size_t i = 0; i < std::min(ids.size(), kLoggedIds); ++i) {
    if (i > 0) named += ", ";
    named += logged_id(ids[i]);
  }
  if (ids.size() > kLoggedIds) named += fmt::format(" ほか {} 件", ids.size() - kLoggedIds);
  log::warn(kWorkerTarget, "{}: チャンネル {} 件（{}）は監視できない（未知・窓外）", radio_id, ids.size(), named);
}

// What one channel's worker gave for a block.
struct JobResult {
  std::optional<ChannelBatch> batch;
  std::string failure;
};

JobResult run_job(ChannelWorker& worker, std::span<const std::complex<float>> block, time::Timestamp base) {
  JobResult r;
  try {
    r.batch = worker.push(block, base);
  } catch (const std::exception& e) {
    r.failure = e.what();
  } catch (...) {
    r.failure = std::string(kUnknownPanic);
  }
  return r;
}

std::uint32_t span_hz(double sample_rate) {
  double r = sample_rate;
  if (!(r > 0.0)) r = 0.0;
  if (r > 4294967295.0) r = 4294967295.0;
  return static_cast<std::uint32_t>(r);
}

std::uint64_t dropped_total(const DecodeContext& ctx) { return ctx.status.cells->dropped.load(); }
std::uint64_t overflow_total(const DecodeContext& ctx) { return ctx.status.cells->overflow.load(); }

void report_running(DecodeContext& ctx, float fill) {
  ctx.status.cells->last_fill.store(fill);
  log_radio_state(ctx.status, RadioState::running(), fill, false);
}

// The processors this process may run on, less the decode thread's own.
std::size_t default_channel_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::size_t cores = 0;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cores = static_cast<std::size_t>(CPU_COUNT(&set));
  if (cores == 0) cores = std::max(1u, std::thread::hardware_concurrency());
  return cores - 1;
}

// The channel jobs of one decode loop: helper threads started as the channels need them and
// kept for the loop's whole run, woken for every block and joined when the loop ends. The
// decode thread takes jobs as well, so every processor works on a block's channels at once
// and a block is done when its last job is. Each job index runs on exactly one thread.
class ChannelJobs {
 public:
  ChannelJobs(const std::string& radio_id, std::size_t max_helpers) : radio_id_(radio_id), max_helpers_(max_helpers) {}
  ChannelJobs(const ChannelJobs&) = delete;
  ChannelJobs& operator=(const ChannelJobs&) = delete;
  ~ChannelJobs() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : helpers_) (void)t.join();
  }

  // Runs job(0) … job(n − 1) and returns when every one has returned.
  void run(std::size_t n, const std::function<void(std::size_t)>& job) {
    if (n == 0) return;
    grow(std::min(n - 1, max_helpers_));
    std::unique_lock lock(mu_);
    job_ = &job;
    count_ = n;
    next_ = 0;
    remaining_ = n;
    ++generation_;
    lock.unlock();
    if (!helpers_.empty()) wake_.notify_all();
    lock.lock();
    take(lock);
    done_.wait(lock, [&] { return remaining_ == 0; });
    job_ = nullptr;
  }

 private:
  // Starts helpers up to `wanted`; a helper the system refuses leaves its jobs to the others.
  void grow(std::size_t wanted) {
    while (helpers_.size() < wanted) {
      // Only this thread moves the generation on, so the helper starts from the current one.
      auto t = runtime::Thread::spawn("", runtime::kDefaultStackSize, [this, seen = generation_] { helper(seen); });
      if (!t) {
        log::warn(kWorkerTarget, "{}: 復号スレッドを作れない（このスレッドで処理する）: {}", radio_id_, t.error());
        return;
      }
      helpers_.push_back(std::move(*t));
    }
  }

  // Takes jobs of the current block until none is left; called and returns with mu_ held.
  void take(std::unique_lock<std::mutex>& lock) {
    while (next_ < count_) {
      const std::size_t i = next_++;
      const std::function<void(std::size_t)>& job = *job_;
      lock.unlock();
      try {
        job(i);
      } catch (...) {
        // A job reports its own failures; this only keeps the block from waiting forever.
      }
      lock.lock();
      if (--remaining_ == 0) done_.notify_all();
    }
  }

  void helper(std::uint64_t seen) {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
      take(lock);
    }
  }

  const std::string& radio_id_;
  const std::size_t max_helpers_;
  std::vector<runtime::Thread> helpers_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  bool stopping_ = false;
  std::uint64_t generation_ = 0;
  const std::function<void(std::size_t)>* job_ = nullptr;
  std::size_t count_ = 0;
  std::size_t next_ = 0;
  std::size_t remaining_ = 0;
};

class Loop {
 public:
  Loop(DecodeContext& ctx, runtime::QueueReceiver<ReaderMessage>& queue, runtime::QueueReceiver<RadioCommand>& commands,
       std::size_t capacity)
      : ctx_(ctx),
        queue_(queue),
        commands_(commands),
        capacity_(static_cast<float>(capacity)),
        jobs_(ctx.radio_id, ctx.channel_threads ? *ctx.channel_threads : default_channel_threads()) {}

  void run() {
    last_status_ = Steady::now();
    report_running(ctx_, 0.0f);
    for (;;) {
      if (take_commands()) {
        finish_decoding(ctx_);
        return;
      }
      auto msg = queue_.recv_until(Steady::now() + kReceiveWait);
      if (!msg) {
        if (msg.error().kind == runtime::RecvError::Closed) {
          finish_decoding(ctx_);
          return;
        }
        housekeeping();
        continue;
      }
      if (auto* block = std::get_if<ReaderMessage::Block>(&msg->value)) {
        if (!process_block(block->samples)) return;
      } else if (auto* seek = std::get_if<ReaderMessage::Seeked>(&msg->value)) {
        if (ctx_.status.playback) ctx_.status.playback->drained->store(false);
        reset_channels(ctx_, seek->position);
        status_report();
      } else {
        reset_channels(ctx_, std::nullopt);
        if (ctx_.status.playback) ctx_.status.playback->drained->store(true);
        last_status_ = Steady::now();
        report_running(ctx_, 0.0f);
      }
    }
  }

 private:
  // Handles every waiting command; true when the loop must end.
  bool take_commands() {
    for (;;) {
      auto cmd = commands_.try_recv();
      if (!cmd) return cmd.error().kind == runtime::RecvError::Closed;
      if (auto* m = std::get_if<RadioCommand::SetMonitored>(&cmd->value)) {
        build_channel_workers(ctx_, m->ids);
      } else if (std::holds_alternative<RadioCommand::Stop>(cmd->value)) {
        return true;
      }
      // SetGain is the reader's business.
    }
  }

  float fill_now() const { return static_cast<float>(queue_.size()) / capacity_; }

  void status_report() {
    last_status_ = Steady::now();
    report_running(ctx_, fill_now());
  }
  void status_report_if_due() {
    if (Steady::now() - last_status_ >= kStatusInterval) status_report();
  }

  void housekeeping() {
    publish_writer_errors(ctx_.status.events, ctx_.recorder->close_idle_wavs());
    publish_writer_errors(ctx_.status.events, ctx_.stats->tick(dropped_total(ctx_), overflow_total(ctx_)));
    status_report_if_due();
  }

  // False when a pipeline failed and the loop has ended.
  bool process_block(sdr::SampleBlock& block) {
    const std::span<const std::complex<float>> samples(block);
    if (ctx_.replay_clock) ctx_.replay_clock->advance(samples.size());
    const time::Timestamp base = ctx_.clock->now();
    ++block_seq_;
    ctx_.stats->note_queue_fill(fill_now());

    const SharedVoiceDecoderFactory factory = ctx_.voice_factory();
    for (auto& p : ctx_.pipelines) p->set_voice_factory(factory);

    std::vector<float> bins = spectrum_.compute_spectrum(samples);
    const float reference = noise_reference(bins);
    for (auto& p : ctx_.pipelines) {
      if (!p->wants_level()) continue;
      p->note_level(channel_level(bins, p->channel().freq_hz, ctx_.center_hz, ctx_.sample_rate, reference));
    }
    ctx_.status.events.send(EngineEvent{
        WaterfallEvent{ctx_.radio_id, block_seq_, ctx_.center_hz, span_hz(ctx_.sample_rate), std::move(bins)}});

    std::vector<JobResult>& results = run_jobs(samples, base);

    for (std::size_t i = 0; i < results.size(); ++i) {
      if (!results[i].batch) continue;
      const Channel& ch = ctx_.pipelines[i]->channel();
      ctx_.recorder->write_records(ch.id, ch.name, std::move(*results[i].batch));
    }
    std::vector<std::pair<std::size_t, std::string>> failed;
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (!results[i].batch) failed.emplace_back(i, std::move(results[i].failure));
    }
    if (!failed.empty()) {
      fail_channels(std::move(failed));
      return false;
    }

    publish_writer_errors(ctx_.status.events, ctx_.stats->tick(dropped_total(ctx_), overflow_total(ctx_)));
    publish_writer_errors(ctx_.status.events, ctx_.recorder->close_idle_wavs());
    status_report_if_due();
    return true;
  }

  // Every pipeline's push for this block, in parallel; the results in channel order.
  std::vector<JobResult>& run_jobs(std::span<const std::complex<float>> samples, time::Timestamp base) {
    const std::size_t n = ctx_.pipelines.size();
    // Kept between blocks: clearing an empty batch frees nothing, so the slots are reused.
    std::vector<JobResult>& results = results_;
    results.clear();
    results.resize(n);
    const std::function<void(std::size_t)> job = [&](std::size_t i) {
      try {
        results[i] = run_job(*ctx_.pipelines[i], samples, base);
      } catch (...) {
        results[i].failure = std::string(kUnknownPanic);
      }
    };
    jobs_.run(n, job);
    return results;
  }

  void fail_channels(std::vector<std::pair<std::size_t, std::string>> failed) {
    std::sort(failed.begin(), failed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::string> descriptions;
    for (auto& [index, text] : failed) {
      const std::string name = ctx_.pipelines[index]->channel().name;
      ctx_.pipelines.erase(ctx_.pipelines.begin() + static_cast<std::ptrdiff_t>(index));
      log::error(kWorkerTarget, "{}: チャンネル {} の復号処理が panic した: {}", ctx_.radio_id, name, text);
      descriptions.push_back(fmt::format("{}（{}）", name, text));
    }
    std::reverse(descriptions.begin(), descriptions.end());
    const std::string message = fmt::format("復号処理が異常終了した: {}", fmt::join(descriptions, "、"));
    ctx_.status.cells->last_fill.store(0.0f);
    log_radio_state(ctx_.status, RadioState::error(message), 0.0f, false);
    finish_decoding(ctx_);
  }

  DecodeContext& ctx_;
  runtime::QueueReceiver<ReaderMessage>& queue_;
  runtime::QueueReceiver<RadioCommand>& commands_;
  float capacity_;
  Spectrum spectrum_;
  ChannelJobs jobs_;
  std::vector<JobResult> results_;
  std::uint64_t block_seq_ = 0;
  Steady::time_point last_status_;
};

}  // namespace

// ---- workers and statistics ---------------------------------------------------------------------

void PipelineWorker::note_level(std::optional<float> level) {
  auto* p = std::get_if<NexcoPipeline>(&pipeline_.value);
  if (!p) return;
  p->level_known = true;
  if (level_is_active(level)) p->activity_seen = true;
}

std::unique_ptr<ChannelWorker> make_pipeline_worker(const Channel& channel, const std::string& radio_id,
                                                    std::uint64_t center_hz, double sample_rate,
                                                    const SharedVoiceDecoderFactory& factory) {
  auto p = make_channel_pipeline(channel, radio_id, center_hz, sample_rate, factory);
  if (!p) return nullptr;
  return std::make_unique<PipelineWorker>(std::move(*p));
}

// ---- the context ----------------------------------------------------------------------------------

DecodeContext make_decode_context(DecodeThreadArgs& args, const DecodeHooks& hooks) {
  DecodeContext ctx{.radio_id = args.radio_id, .status = args.context};
  ctx.clock = args.clock ? args.clock : time::system_clock();
  DecodeStatsSettings ss{args.radio_id, args.output, ctx.clock, truncate_to_minute(ctx.clock->now())};
  ctx.stats = hooks.make_stats ? hooks.make_stats(std::move(ss)) : std::make_unique<StatsWriter>(std::move(ss));
  ctx.recorder = std::make_unique<Recorder>(RecorderSettings{
      .radio_id = args.radio_id,
      .events = args.context.events,
      .output = args.output,
      .clock = ctx.clock,
      .tcp = args.shares.tcp_slot,
      .tuning = args.shares.voice_tuning,
      .last_voice_ms = args.last_voice_ms,
      .counts = ctx.stats->counts(),
  });
  ctx.channels = args.channels;
  ctx.voice_slot = args.shares.voice_decoder;
  ctx.replay_clock = args.replay_clock;
  ctx.center_hz = args.center_hz;
  ctx.sample_rate = args.sample_rate;
  ctx.make_pipeline = hooks.make_pipeline ? hooks.make_pipeline : PipelineMaker(make_pipeline_worker);
  ctx.channel_threads = hooks.channel_threads;
  build_channel_workers(ctx, args.monitored);
  return ctx;
}

void build_channel_workers(DecodeContext& ctx, const std::vector<std::string>& wanted_ids) {
  std::vector<std::unique_ptr<ChannelWorker>> all = std::exchange(ctx.pipelines, {});
  std::vector<std::unique_ptr<ChannelWorker>> removed;
  for (auto& p : all) {
    const bool wanted = std::find(wanted_ids.begin(), wanted_ids.end(), p->channel().id) != wanted_ids.end();
    (wanted ? ctx.pipelines : removed).push_back(std::move(p));
  }
  if (!removed.empty()) {
    const time::Timestamp now = ctx.clock->now();
    for (auto& p : removed) {
      ChannelBatch batch = p->flush(now);
      const Channel& ch = p->channel();
      ctx.recorder->write_records(ch.id, ch.name, std::move(batch));
      p.reset();
    }
  }
  std::vector<std::string_view> unmonitored;
  for (const std::string& id : wanted_ids) {
    const bool present = std::any_of(ctx.pipelines.begin(), ctx.pipelines.end(),
                                     [&](const auto& p) { return p->channel().id == id; });
    if (present) continue;
    const auto ch = std::find_if(ctx.channels.begin(), ctx.channels.end(), [&](const Channel& c) { return c.id == id; });
    std::unique_ptr<ChannelWorker> worker;
    if (ch != ctx.channels.end()) {
      worker = ctx.make_pipeline(*ch, ctx.radio_id, ctx.center_hz, ctx.sample_rate, ctx.voice_factory());
    }
    if (!worker) {
      unmonitored.push_back(id);
      continue;
    }
    ctx.pipelines.push_back(std::move(worker));
  }
  warn_unmonitored(ctx.radio_id, unmonitored);
}

void flush_channel_workers(DecodeContext& ctx) {
  const time::Timestamp now = ctx.clock->now();
  struct Flushed {
    std::string id;
    std::string name;
    ChannelBatch batch;
  };
  std::vector<Flushed> flushed;
  for (auto& p : ctx.pipelines) flushed.push_back({p->channel().id, p->channel().name, p->flush(now)});
  for (Flushed& f : flushed) ctx.recorder->write_records(f.id, f.name, std::move(f.batch));
  publish_writer_errors(ctx.status.events, ctx.stats->write_line(truncate_to_minute(ctx.clock->now()),
                                                                 dropped_total(ctx), overflow_total(ctx)));
  publish_writer_errors(ctx.status.events, ctx.recorder->finish_all_wavs());
  ctx.recorder->clear_pending_calls();
}

void reset_channels(DecodeContext& ctx, std::optional<std::uint64_t> position) {
  flush_channel_workers(ctx);
  if (position && ctx.replay_clock) ctx.replay_clock->set_position(*position);
  std::vector<std::string> ids;
  for (const auto& p : ctx.pipelines) ids.push_back(p->channel().id);
  ctx.pipelines.clear();
  build_channel_workers(ctx, ids);
}

void finish_decoding(DecodeContext& ctx) {
  flush_channel_workers(ctx);
  if (radio_state_snapshot(ctx.status).is_error()) return;
  ctx.status.cells->last_fill.store(0.0f);
  log_radio_state(ctx.status, RadioState::idle(), 0.0f, false);
}

void run_decode_loop(DecodeContext& ctx, runtime::QueueReceiver<ReaderMessage>& queue,
                     runtime::QueueReceiver<RadioCommand>& commands, std::size_t capacity) {
  Loop(ctx, queue, commands, capacity).run();
}

void decode_thread_main(DecodeThreadArgs args, const DecodeHooks& hooks) {
  try {
    DecodeContext ctx = make_decode_context(args, hooks);
    run_decode_loop(ctx, args.queue, args.commands, args.capacity);
  } catch (const std::exception& e) {
    // A failure outside the channel workers (a flush, a file) still leaves the radio's state right.
    log::error(kWorkerTarget, "{}: 復号処理が異常終了した: {}", args.radio_id, e.what());
    log_radio_state(args.context, RadioState::error(fmt::format("復号処理が異常終了した: {}", e.what())), 0.0f, false);
  }
}

DecodeThreadMain make_decode_thread_main(DecodeHooks hooks) {
  return [hooks = std::move(hooks)](DecodeThreadArgs args) { decode_thread_main(std::move(args), hooks); };
}

}  // namespace zyr::engine
