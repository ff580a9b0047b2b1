#pragma once
// The decode thread of one radio: takes the reader's blocks, publishes the spectrum, pushes
// every block through the channel pipelines on parallel workers and records what they find.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/runtime/queue.hpp"
#include "platform/time/clock.hpp"
#include "zyr-engine/clock.hpp"
#include "zyr-engine/recording/jsonl.hpp"
#include "zyr-engine/pipeline/channel.hpp"
#include "zyr-engine/preset.hpp"
#include "zyr-engine/recording/recorder.hpp"
#include "zyr-engine/voice/decoder.hpp"
#include "zyr-engine/worker.hpp"

namespace zyr::engine {

// One monitored channel as the decode loop drives it.
class ChannelWorker {
 public:
  virtual ~ChannelWorker() = default;
  virtual const Channel& channel() const = 0;
  virtual ChannelBatch push(std::span<const std::complex<float>> block, time::Timestamp base) = 0;
  virtual ChannelBatch flush(time::Timestamp base) = 0;
  // T102 channels take their call decoders from `factory` from now on.
  virtual void set_voice_factory(const SharedVoiceDecoderFactory& factory) { (void)factory; }
  // T61 channels learn the block's level (none: outside the spectrum) to tell quiet passes.
  virtual bool wants_level() const { return false; }
  virtual void note_level(std::optional<float> level) { (void)level; }
};

// The worker of a real pipeline.
class PipelineWorker final : public ChannelWorker {
 public:
  explicit PipelineWorker(ChannelPipeline pipeline) : pipeline_(std::move(pipeline)) {}
  const Channel& channel() const override { return pipeline_.channel(); }
  ChannelBatch push(std::span<const std::complex<float>> block, time::Timestamp base) override {
    return channel_job(block, base, pipeline_);
  }
  ChannelBatch flush(time::Timestamp base) override { return pipeline_.flush(base); }
  void set_voice_factory(const SharedVoiceDecoderFactory& factory) override { pipeline_.set_voice_factory(factory); }
  bool wants_level() const override { return !pipeline_.is_t102(); }
  void note_level(std::optional<float> level) override;
  ChannelPipeline& pipeline() { return pipeline_; }

 private:
  ChannelPipeline pipeline_;
};

// Builds the worker of an accepted channel; none when the channel lies outside the window.
using PipelineMaker = std::function<std::unique_ptr<ChannelWorker>(
    const Channel& channel, const std::string& radio_id, std::uint64_t center_hz, double sample_rate,
    const SharedVoiceDecoderFactory& factory)>;
std::unique_ptr<ChannelWorker> make_pipeline_worker(const Channel& channel, const std::string& radio_id,
                                                    std::uint64_t center_hz, double sample_rate,
                                                    const SharedVoiceDecoderFactory& factory);

// The statistics side of the decode thread: record counts, the queue-fill maximum and the
// per-minute lines.
class DecodeStats {
 public:
  virtual ~DecodeStats() = default;
  // Where the recorder counts each channel's records.
  virtual ChannelCountMap* counts() = 0;
  virtual void note_queue_fill(float fill) = 0;
  // Writes the period's lines when the clock has moved into a later minute.
  virtual std::vector<WriterError> tick(std::uint64_t dropped_total, std::uint64_t overflow_total) = 0;
  // Writes the period's lines now and starts the next period at `period_start`.
  virtual std::vector<WriterError> write_line(time::Timestamp period_start, std::uint64_t dropped_total,
                                              std::uint64_t overflow_total) = 0;
};

struct DecodeStatsSettings {
  std::string radio_id;
  OutputConfig output;
  std::shared_ptr<const time::Clock> clock;
  time::Timestamp first_period;  // the minute the decode thread started in
};
using DecodeStatsFactory = std::function<std::unique_ptr<DecodeStats>(DecodeStatsSettings)>;

// What the decode thread is built with besides its arguments; empty members take the
// defaults (real pipelines, the statistics writer).
struct DecodeHooks {
  PipelineMaker make_pipeline;
  DecodeStatsFactory make_stats;
  // Helper threads for the channel jobs besides the decode thread; none: one per further
  // processor the process may run on.
  std::optional<std::size_t> channel_threads{};
};

// Everything one decode thread owns.
struct DecodeContext {
  std::string radio_id;
  RadioContext status;  // state cell, counters, playback, event bus
  std::unique_ptr<DecodeStats> stats{};
  std::unique_ptr<Recorder> recorder{};
  std::vector<std::unique_ptr<ChannelWorker>> pipelines{};  // position = channel index
  std::vector<Channel> channels{};                         // the preset's
  std::shared_ptr<const time::Clock> clock{};
  std::shared_ptr<VoiceDecoderSlot> voice_slot{};
  std::shared_ptr<ReplayClock> replay_clock{};  // a replay's position; none for live inputs
  std::uint64_t center_hz = 0;
  double sample_rate = 0.0;
  PipelineMaker make_pipeline{};
  std::optional<std::size_t> channel_threads{};

  // The installed voice-decoder factory, cloned under the slot's read lock.
  SharedVoiceDecoderFactory voice_factory() const { return voice_slot ? voice_slot->get() : nullptr; }
};

// Builds the context of `args` (statistics, recorder, pipelines of the monitored channels).
DecodeContext make_decode_context(DecodeThreadArgs& args, const DecodeHooks& hooks);

// Brings the pipelines in line with `wanted_ids`: removed channels are flushed and recorded,
// new ones built in list order after the kept ones.
void build_channel_workers(DecodeContext& ctx, const std::vector<std::string>& wanted_ids);
// Flushes every pipeline, records the results, writes a statistics line, finishes every call
// WAV file and forgets pending calls. The pipelines stay.
void flush_channel_workers(DecodeContext& ctx);
// Flushes, then rebuilds every pipeline empty (replay seek or end); `position` moves a replay.
void reset_channels(DecodeContext& ctx, std::optional<std::uint64_t> position);
// Flushes everything and reports idle unless the radio is in error.
void finish_decoding(DecodeContext& ctx);

// The loop: until Stop, the command channel closing, the queue closing or a pipeline panic.
void run_decode_loop(DecodeContext& ctx, runtime::QueueReceiver<ReaderMessage>& queue,
                     runtime::QueueReceiver<RadioCommand>& commands, std::size_t capacity);

// The decode thread's body.
void decode_thread_main(DecodeThreadArgs args, const DecodeHooks& hooks = {});
// The body as the engine takes it.
DecodeThreadMain make_decode_thread_main(DecodeHooks hooks = {});

}  // namespace zyr::engine
