#pragma once
// A running radio: its shared cells and state rules, the reader thread that takes blocks from
// the input and queues them for the decode thread, and the worker handle that stops both.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runtime/queue.hpp"
#include "platform/runtime/thread.hpp"
#include "platform/time/clock.hpp"
#include "zyr-engine/clock.hpp"
#include "zyr-engine/config/records.hpp"
#include "zyr-engine/events.hpp"
#include "zyr-engine/preset.hpp"
#include "zyr-engine/voice/decoder.hpp"
#include "zyr-sdr/cu8.hpp"
#include "zyr-sdr/source.hpp"

namespace zyr::engine {

inline constexpr std::string_view kWorkerTarget = "zyr_engine::worker";

// Shared states owned by other units; the engine only hands them on to every radio.
class VoiceTuning;  // voice-tuning settings and learned caller gains
class TcpSinkSlot;  // the running TCP sink's line queue, empty while none runs

// The installed voice-decoder factory, if any, behind a reader-writer lock.
class VoiceDecoderSlot {
 public:
  // A clone of the installed factory (none when the slot is empty), taken under the read lock.
  SharedVoiceDecoderFactory get() const {
    std::shared_lock lock(mutex_);
    return factory_;
  }
  void set(SharedVoiceDecoderFactory factory) {
    std::unique_lock lock(mutex_);
    factory_ = std::move(factory);
  }

 private:
  mutable std::shared_mutex mutex_;
  SharedVoiceDecoderFactory factory_;
};

// What every radio's threads receive from the engine besides their own settings.
struct RadioShares {
  std::shared_ptr<VoiceDecoderSlot> voice_decoder = std::make_shared<VoiceDecoderSlot>();
  std::shared_ptr<VoiceTuning> voice_tuning;
  std::shared_ptr<TcpSinkSlot> tcp_slot;
};

// ---- the radio's shared cells ----------------------------------------------------------------

// Present while a radio replays a `.cu8` capture.
struct Playback {
  std::optional<std::string> started_utc;  // the derived start, RFC 3339; none when unknown
  std::shared_ptr<sdr::ReplayControl> control;
  // Set by the decode thread once it has processed the end of the file, cleared on a seek.
  std::shared_ptr<std::atomic<bool>> drained = std::make_shared<std::atomic<bool>>(false);
  double sample_rate = 0.0;
  std::shared_ptr<ReplayClock> clock;  // none without a usable start stamp
};

struct RadioCells {
  // Held across storing a state and publishing it, so the bus carries the states in the order
  // they were stored (a late "running" report never follows the "error" it lost to).
  std::mutex publish_mutex;
  std::mutex state_mutex;
  RadioState state = RadioState::opening();
  std::atomic<std::uint64_t> dropped{0};   // blocks the reader discarded (decode queue full)
  std::atomic<std::uint64_t> overflow{0};  // the input's own lost count, as last read
  std::atomic<bool> link_down{false};
  std::atomic<float> last_fill{0.0f};  // last reported decode-queue fill
};

// The per-radio context; copies share the cells.
struct RadioContext {
  std::string id;
  std::optional<Playback> playback;
  EventSender events;
  std::shared_ptr<RadioCells> cells = std::make_shared<RadioCells>();
};

// The one path by which a running radio's state changes: an error stays, a conditional change
// never revives a stopped or failed radio, a decoder's running report does not end a
// reconnection the link has not confirmed. Logs on a real change; always publishes.
void log_radio_state(const RadioContext& ctx, RadioState state, float queue_fill, bool conditional);
// Publishes radio_status with the counters and, for a replay, the playback figures.
void send_radio_status(const RadioContext& ctx, const RadioState& state, float queue_fill);
// Publishes the radio's current state with the last reported queue fill.
void publish_current_status(const RadioContext& ctx);
RadioState radio_state_snapshot(const RadioContext& ctx);
// What a network input's link callback does: lost (with its reason) or back.
void report_link_event(const RadioContext& ctx, const sdr::LinkEvent& event);

// ---- queues --------------------------------------------------------------------------------

struct ReaderBlock {
  sdr::SampleBlock samples;
};
struct ReaderSeeked {
  std::uint64_t position = 0;
};
struct ReaderEnded {};

// The item of the reader-to-decoder queue.
struct ReaderMessage {
  using Block = ReaderBlock;
  using Seeked = ReaderSeeked;
  using Ended = ReaderEnded;
  std::variant<Block, Seeked, Ended> value;
};

struct SetGainCommand {
  GainConfig gain;
};
struct SetMonitoredCommand {
  std::vector<std::string> ids;
};
struct StopCommand {};

// What the engine sends a running radio: SetGain goes to the reader, the others to the
// decode thread (which drops a SetGain that reaches it).
struct RadioCommand {
  using SetGain = SetGainCommand;
  using SetMonitored = SetMonitoredCommand;
  using Stop = StopCommand;
  std::variant<SetGain, SetMonitored, Stop> value;
};

// About four seconds of 262144-sample blocks at the input's rate, at least 2.
std::size_t decode_queue_capacity(double sample_rate);

// ---- raw I/Q capture seam -------------------------------------------------------------------

// Sizes of a radio's raw I/Q capture, from its rate r = max(rate, 1).
struct CaptureSizes {
  std::uint64_t preroll_bytes = 0;          // 2 × trunc(5 r)
  std::uint64_t max_bytes = 0;              // 2 × trunc(600 r)
  std::uint64_t status_interval_bytes = 0;  // 2 × trunc(r)
  std::size_t queue_capacity = 0;           // max(2, ceil(2 r / 262144))
};
CaptureSizes capture_sizes(double sample_rate);

// The selector as stored in a capture sidecar; null for a `.cu8` path that is not UTF-8.
json::Value device_json(const DeviceSelector& device);
// The gain settings as stored in a capture sidecar (members in key order).
json::Value gain_settings_json(const GainConfig& gain);

// A capture report: progress, or a writer failure.
using IqReport = std::variant<IqRecordingStatus, WriterError>;
// Turns each report into one iq_recording or writer_error event of the radio.
using IqReportCallback = std::function<void(const IqReport&)>;

struct IqCaptureSettings {
  CaptureSizes sizes;
  std::string radio_id;
  std::string label;
  json::Value device;
  json::Value gain;
  std::uint64_t center_hz = 0;
  double sample_rate = 0.0;
  double ppm = 0.0;
  std::string output_dir;
  bool iq_on_voice = false;
  std::shared_ptr<std::atomic<bool>> manual_request;
  std::shared_ptr<std::atomic<std::int64_t>> last_voice_ms;  // 0: no voice yet
  std::shared_ptr<const time::Clock> clock;
  IqReportCallback report;
};

// The raw I/Q capture of one radio, driven from its reader thread.
class IqCapture {
 public:
  virtual ~IqCapture() = default;
  virtual void push(std::span<const sdr::Sample> block) = 0;
  // The gain value the capture writes into its sidecar.
  virtual const json::Value& gain() const = 0;
  // Replaces it; a capture being recorded notes that the gain changed.
  virtual void set_gain(json::Value gain) = 0;
  // Ends a running capture and joins its writer.
  virtual void stop() = 0;
};
using IqCaptureFactory = std::function<std::unique_ptr<IqCapture>(IqCaptureSettings)>;

// ---- decode thread seam ---------------------------------------------------------------------

// Everything the decode thread of one radio is started with.
struct DecodeThreadArgs {
  runtime::QueueReceiver<ReaderMessage> queue;
  runtime::QueueReceiver<RadioCommand> commands;
  std::string radio_id;
  OutputConfig output;  // for a replay, `dir` already names its "replay" folder
  RadioContext context;
  std::vector<std::string> monitored;
  std::shared_ptr<const time::Clock> clock;  // the replay clock when there is one
  std::vector<Channel> channels;
  RadioShares shares;
  std::shared_ptr<std::atomic<std::int64_t>> last_voice_ms;
  std::shared_ptr<ReplayClock> replay_clock;  // its position is advanced by the decode thread
  std::uint64_t center_hz = 0;
  double sample_rate = 0.0;
  std::size_t capacity = 0;  // of the reader-to-decoder queue
};
// The decode thread's body; runs until its queue closes, it is told to stop, or it fails.
using DecodeThreadMain = std::function<void(DecodeThreadArgs)>;

// ---- the reader -------------------------------------------------------------------------------

// The level and count of what the reader took in one reporting period. The level looks at the
// first 4096 samples of each block.
class ReceptionSummary {
 public:
  static constexpr std::size_t kMeasured = 4096;
  void add(std::span<const sdr::Sample> block);
  // "{id}: {s}s サンプル {n}（{pct}%） 電力 {level} 取りこぼし {overflow} 溢れ {dropped}".
  std::string line(std::string_view id, double seconds, double sample_rate, std::uint64_t overflow_growth,
                   std::uint64_t dropped_growth) const;
  // "なし", "無信号（全サンプル 0）" or "{:.1} dBFS 最大 {:.1} dBFS".
  std::string level_text() const;
  void clear() { *this = ReceptionSummary{}; }
  std::uint64_t samples() const { return samples_; }

 private:
  std::uint64_t samples_ = 0;
  double power_sum_ = 0.0;
  float peak_ = 0.0f;
  std::uint64_t measured_ = 0;
};

struct ReaderArgs {
  runtime::BoundedSender<ReaderMessage> queue;
  std::unique_ptr<IqCapture> capture;  // none: raw I/Q capture is not available
  runtime::QueueReceiver<RadioCommand> commands;
  std::string radio_id;
  RadioContext context;
  sdr::StopFlag stop;
  std::unique_ptr<sdr::IqSource> source;
  double sample_rate = 0.0;
  bool replay = false;
  std::chrono::nanoseconds summary_period = std::chrono::seconds(59);  // a summary line at most this often
  // The monotonic clock the summary periods are measured on; tests replace it.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};
// The reader thread's body.
void run_reader(ReaderArgs args);

// ---- the worker --------------------------------------------------------------------------------

struct RadioSpawn;

// The engine's handle on a running radio. Dropping it stops the radio and returns once both
// threads have ended.
class RadioWorker {
 public:
  RadioWorker(RadioWorker&& o) noexcept;
  RadioWorker& operator=(RadioWorker&& o) noexcept;
  RadioWorker(const RadioWorker&) = delete;
  RadioWorker& operator=(const RadioWorker&) = delete;
  ~RadioWorker();

  // Raises the stop flag and sends Stop to the decode thread, without waiting.
  void signal_stop();
  // signal_stop, then joins the decode thread and then the reader; a second call does nothing.
  void shutdown();
  // Routes a command to the thread that handles it; false when that thread has gone.
  bool send(RadioCommand command);

  const std::string& id() const;
  const RadioContext& context() const;
  RadioState state() const { return radio_state_snapshot(context()); }
  // The replay's control record; none for a live input.
  std::shared_ptr<sdr::ReplayControl> replay_control() const;
  void set_manual_request(bool on);
  bool manual_request() const;

 private:
  friend std::expected<RadioWorker, std::string> spawn_radio_threads(RadioSpawn spawn);
  struct Parts;
  explicit RadioWorker(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

struct RadioSpawn {
  RadioConfig config;
  std::unique_ptr<sdr::IqSource> source;  // opened; passes to the reader thread
  std::vector<Channel> channels;          // the preset's channels
  OutputConfig output;
  std::shared_ptr<const time::Clock> clock;  // the engine clock
  EventSender events;
  RadioShares shares;
  std::optional<Playback> playback;
  DecodeThreadMain decode_main;
  IqCaptureFactory iq_capture;  // may be empty
};

// Creates the queues and cells and starts "zyr-read-{id}" and "zyr-decode-{id}"; the system's
// error text when a thread cannot be created (a reader already started is stopped first).
std::expected<RadioWorker, std::string> spawn_radio_threads(RadioSpawn spawn);

}  // namespace zyr::engine
