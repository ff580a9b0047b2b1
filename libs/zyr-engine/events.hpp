#pragma once
// What the engine tells the front ends: every `EngineEvent` variant with its payload, the bus
// that carries them, and their one compact JSON text form.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/runtime/broadcast.hpp"
#include "zyr-engine/recording/jsonl.hpp"

namespace zyr::engine {

// ---- radio states -------------------------------------------------------------------------

struct RadioIdle {
  bool operator==(const RadioIdle&) const = default;
};
struct RadioOpening {
  bool operator==(const RadioOpening&) const = default;
};
struct RadioRunning {
  bool operator==(const RadioRunning&) const = default;
};
struct RadioReconnecting {
  std::string message;  // why the link was lost
  bool operator==(const RadioReconnecting&) const = default;
};
struct RadioFailed {
  std::string message;  // the failure
  bool operator==(const RadioFailed&) const = default;
};

// What the user sees of one radio. The variant order is the tag order.
struct RadioState {
  using Idle = RadioIdle;
  using Opening = RadioOpening;
  using Running = RadioRunning;
  using Reconnecting = RadioReconnecting;
  using Error = RadioFailed;
  std::variant<Idle, Opening, Running, Reconnecting, Error> value;

  static RadioState idle() { return {Idle{}}; }
  static RadioState opening() { return {Opening{}}; }
  static RadioState running() { return {Running{}}; }
  static RadioState reconnecting(std::string message) { return {Reconnecting{std::move(message)}}; }
  static RadioState error(std::string message) { return {Error{std::move(message)}}; }

  bool is_idle() const { return value.index() == 0; }
  bool is_opening() const { return value.index() == 1; }
  bool is_running() const { return value.index() == 2; }
  bool is_reconnecting() const { return value.index() == 3; }
  bool is_error() const { return value.index() == 4; }
  // Opening, running or reconnecting: the radio is receiving (or about to).
  bool is_live() const { return is_opening() || is_running() || is_reconnecting(); }
  // "idle", "opening", "running", "reconnecting", "error".
  std::string_view word() const;
  // The reason or failure text of reconnecting and error; empty for the others.
  std::string_view message() const;

  bool operator==(const RadioState&) const = default;
};

// Replay progress of a radio that plays a `.cu8` capture.
struct PlaybackStatus {
  std::uint64_t pos = 0;    // samples
  std::uint64_t total = 0;  // samples in the file
  double sample_rate = 0.0;
  float speed = 1.0f;  // 0: as fast as possible
  bool paused = false;
  bool ended = false;  // the end was reached and the decode thread has processed it
  std::optional<std::string> started_utc;
  bool operator==(const PlaybackStatus&) const = default;
};

struct RadioStatus {
  std::string radio_id;
  RadioState state;
  float queue_fill = 0.0f;  // 0 to 1 of the reader-to-decoder queue
  std::uint64_t dropped = 0;   // blocks the reader discarded because that queue was full
  std::uint64_t overflow = 0;  // losses the input reported itself
  std::optional<PlaybackStatus> playback;  // none for a live input
  bool operator==(const RadioStatus&) const = default;
};

// ---- the other payloads --------------------------------------------------------------------

struct WaterfallEvent {
  std::string radio_id;
  std::uint64_t seq = 0;  // blocks processed
  std::uint64_t center_hz = 0;
  std::uint32_t span_hz = 0;
  std::vector<float> bins;  // dB, lowest frequency first
  bool operator==(const WaterfallEvent&) const = default;
};

struct FrameEvent {
  std::string radio_id;
  std::string channel_id;
  FrameRecord rec;
  bool operator==(const FrameEvent&) const = default;
};

// A call or control event of a channel.
struct RecordEvent {
  std::string radio_id;
  std::string channel_id;
  EventRecord rec;
  bool operator==(const RecordEvent&) const = default;
};

struct AudioEvent {
  std::string radio_id;
  std::string channel_id;
  std::uint64_t seq = 0;  // per channel
  std::vector<std::int16_t> pcm;  // 8000 Hz mono
  bool operator==(const AudioEvent&) const = default;
};

enum class IqTrigger : std::uint8_t { Manual, Voice };
// "manual" or "voice".
std::string_view trigger_word(IqTrigger trigger);

struct IqRecordingStatus {
  std::string radio_id;
  bool recording = false;
  std::optional<IqTrigger> trigger;
  std::optional<std::string> path;
  std::uint64_t bytes = 0;
  std::uint64_t dropped_chunks = 0;
  bool operator==(const IqRecordingStatus&) const = default;
};

struct TcpSinkStatus {
  std::string target;  // host, a colon, port
  bool connected = false;
  std::optional<std::string> last_error;
  std::uint64_t dropped = 0;  // lines
  bool operator==(const TcpSinkStatus&) const = default;
};

struct ProcessStats {
  float cpu_percent = 0.0f;  // of one processor: 250 is two and a half busy
  std::uint32_t cores = 1;   // logical processors
  bool operator==(const ProcessStats&) const = default;
};

// ---- the event -------------------------------------------------------------------------------

// The engine bus message; the variant order is the order of the "type" words.
struct EngineEvent {
  using Waterfall = WaterfallEvent;
  using Frame = FrameEvent;
  using Event = RecordEvent;
  using Audio = AudioEvent;
  using Status = engine::RadioStatus;
  using WriterFailure = engine::WriterError;
  using IqRecording = IqRecordingStatus;
  using TcpSink = engine::TcpSinkStatus;
  using Process = ProcessStats;
  std::variant<Waterfall, Frame, Event, Audio, Status, WriterFailure, IqRecording, TcpSink, Process> value;

  // "waterfall", "frame", "event", "audio", "radio_status", "writer_error", "iq_recording",
  // "tcp_sink_status", "process_stats".
  std::string_view type_word() const;
  bool operator==(const EngineEvent&) const = default;
};

// ---- the bus -------------------------------------------------------------------------------

inline constexpr std::size_t kEventBusCapacity = 16384;
using EventSender = runtime::BroadcastSender<EngineEvent>;
using EventReceiver = runtime::BroadcastReceiver<EngineEvent>;

// A bus of kEventBusCapacity events with its first receiver.
std::pair<EventSender, EventReceiver> make_event_bus();

// ---- JSON text form ------------------------------------------------------------------------

// Appends the event's compact JSON object to `out`: "type" first, then the payload in its fixed
// order; texts escaped, floats in their shortest form at their own width (null when not
// finite), absent values as null. Cannot fail.
void write_engine_event(std::string& out, const EngineEvent& event);
std::string to_json(const EngineEvent& event);

// The radio state object: {"state":"error","message":"..."}; also used by replies that list
// the radios.
void write_radio_state(std::string& out, const RadioState& state);

// The number forms of the event text: the shortest digits that read back at the value's own
// width, ".0" on whole values, plain notation from 1e-6 to below 1e13 (32-bit) or from 1e-5
// to below 1e16 (64-bit), otherwise "1.5e13" / "1e-7"; "null" when not finite.
void append_event_f32(std::string& out, float value);
void append_event_f64(std::string& out, double value);

}  // namespace zyr::engine
