// The engine events' words, their bus and their compact JSON text.

#include "zyr-engine/events.hpp"

#include <cmath>

#include "platform/json/number.hpp"
#include "platform/json/writer.hpp"
#include "platform/text/number.hpp"

namespace zyr::engine {

std::string_view RadioState::word() const {
  // Indexed by the variant index, so this table must keep the variant's order.
  static constexpr std::string_view kWords[] = {"idle", "opening", "running", "reconnecting", "error"};
  return kWords[value.index()];
}

std::string_view RadioState::message() const {
  if (const auto* r = std::get_if<Reconnecting>(&value)) return r->message;
  if (const auto* e = std::get_if<Error>(&value)) return e->message;
  return {};
}

// Every value other than Manual reads as "voice".
std::string_view trigger_word(IqTrigger trigger) { return trigger == IqTrigger::Manual ? "manual" : "voice"; }

std::string_view EngineEvent::type_word() const {
  // Indexed by EngineEvent's variant index; the order must match the variant.
  static constexpr std::string_view kWords[] = {"waterfall",    "frame",        "event",
                                                "audio",        "radio_status", "writer_error",
                                                "iq_recording", "tcp_sink_status", "process_stats"};
  return kWords[value.index()];
}

std::pair<EventSender, EventReceiver> make_event_bus() {
  return runtime::broadcast<EngineEvent>(kEventBusCapacity);
}

namespace {

// Shortest digits in plain notation while the leading digit's power of ten lies in
// [lowest, highest], exponent notation (no plus sign) outside.
template <class F>
void append_float(std::string& out, F value, int lowest, int highest) {
  // Example at the f32 bounds (-6, 12): 1e13 has exponent 13 and is written in exponent form;
  // 2.5e-7 has exponent -7 and also goes to exponent form; 1e-6 stays plain. A zero stays plain
  // whatever its exponent.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  const text::Shortest s = text::shortest(value);
  const bool zero = s.digits == "0";
  if (zero || (s.exponent >= lowest && s.exponent <= highest)) {
    out += text::plain(s, 1);
  } else {
    out += text::exponential(s, false);
  }
}

// Writes "{" on the first member and "," before the others, then the quoted name and ":".
class Members {
 public:
  // Constructing a Members opens the object, and close() must follow. key() returns the buffer so
  // the caller appends the value itself.
  explicit Members(std::string& out) : out_(out) { out_ += '{'; }
  std::string& key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    json::append_string(out_, name);
    out_ += ':';
    return out_;
  }
  void string(std::string_view name, std::string_view v) { json::append_string(key(name), v); }
  // An absent string is written as null rather than left out, so every key always appears.
  void opt_string(std::string_view name, const std::optional<std::string>& v) {
    if (v) {
      string(name, *v);
    } else {
      key(name) += "null";
    }
  }
  void u64(std::string_view name, std::uint64_t v) { json::append_u64(key(name), v); }
  void boolean(std::string_view name, bool v) { key(name) += v ? "true" : "false"; }
  void f32(std::string_view name, float v) { append_event_f32(key(name), v); }
  void f64(std::string_view name, double v) { append_event_f64(key(name), v); }
  void close() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

// The keys are written in a fixed order.
void write_playback(std::string& out, const PlaybackStatus& p) {
  Members m(out);
  m.u64("pos", p.pos);
  m.u64("total", p.total);
  m.f64("sample_rate", p.sample_rate);
  m.f32("speed", p.speed);
  m.boolean("paused", p.paused);
  m.boolean("ended", p.ended);
  m.opt_string("started_utc", p.started_utc);
  m.close();
}

// m and out write to the same string; arrays are written straight into out after m.key has placed
// the name.
struct Encoder {
  Members& m;
  std::string& out;

  void operator()(const WaterfallEvent& e) {
    m.string("radio_id", e.radio_id);
    m.u64("seq", e.seq);
    m.u64("center_hz", e.center_hz);
    m.u64("span_hz", e.span_hz);
    m.key("bins") += '[';
    for (std::size_t i = 0; i < e.bins.size(); ++i) {
      // A comma goes before every element except the first, so an empty vector gives [].
      if (i) out += ',';
      append_event_f32(out, e.bins[i]);
    }
    out += ']';
  }
  void operator()(const FrameEvent& e) {
    m.string("radio_id", e.radio_id);
    m.string("channel_id", e.channel_id);
    // to_json_line's text is appended as is, unquoted, as the value.
    m.key("rec") += to_json_line(e.rec);
  }
  void operator()(const RecordEvent& e) {
    m.string("radio_id", e.radio_id);
    m.string("channel_id", e.channel_id);
    m.key("rec") += to_json_line(e.rec);
  }
  void operator()(const AudioEvent& e) {
    m.string("radio_id", e.radio_id);
    m.string("channel_id", e.channel_id);
    m.u64("seq", e.seq);
    m.key("pcm") += '[';
    for (std::size_t i = 0; i < e.pcm.size(); ++i) {
      if (i) out += ',';
      json::append_i64(out, e.pcm[i]);
    }
    out += ']';
  }
  void operator()(const RadioStatus& e) {
    m.string("radio_id", e.radio_id);
    // The state is a nested object in the same form as write_radio_state.
    write_radio_state(m.key("state"), e.state);
    m.f32("queue_fill", e.queue_fill);
    m.u64("dropped", e.dropped);
    m.u64("overflow", e.overflow);
    // A live input writes "playback":null.
    if (e.playback) {
      write_playback(m.key("playback"), *e.playback);
    } else {
      m.key("playback") += "null";
    }
  }
  void operator()(const WriterError& e) {
    m.string("path", e.path);
    m.string("message", e.message);
  }
  void operator()(const IqRecordingStatus& e) {
    m.string("radio_id", e.radio_id);
    m.boolean("recording", e.recording);
    if (e.trigger) {
      m.string("trigger", trigger_word(*e.trigger));
    } else {
      m.key("trigger") += "null";
    }
    m.opt_string("path", e.path);
    m.u64("bytes", e.bytes);
    m.u64("dropped_chunks", e.dropped_chunks);
  }
  void operator()(const TcpSinkStatus& e) {
    m.string("target", e.target);
    m.boolean("connected", e.connected);
    m.opt_string("last_error", e.last_error);
    m.u64("dropped", e.dropped);
  }
  void operator()(const ProcessStats& e) {
    m.f32("cpu_percent", e.cpu_percent);
    m.u64("cores", e.cores);
  }
};

}  // namespace

// 32-bit bounds: plain from exponent -6 to 12. 64-bit bounds: -5 to 15.
void append_event_f32(std::string& out, float value) { append_float(out, value, -6, 12); }
void append_event_f64(std::string& out, double value) { append_float(out, value, -5, 15); }

void write_radio_state(std::string& out, const RadioState& state) {
  Members m(out);
  m.string("state", state.word());
  // The message key is present only for reconnecting and error; the other states write the state
  // word alone.
  if (state.is_reconnecting() || state.is_error()) m.string("message", state.message());
  m.close();
}

// "type" is written first, then the payload through Encoder, then the closing brace.
void write_engine_event(std::string& out, const EngineEvent& event) {
  Members m(out);
  m.string("type", event.type_word());
  std::visit(Encoder{m, out}, event.value);
  m.close();
}

std::string to_json(const EngineEvent& event) {
  std::string out;
  // A starting capacity; larger events simply grow the string.
  out.reserve(128);
  write_engine_event(out, event);
  return out;
}

}  // namespace zyr::engine
