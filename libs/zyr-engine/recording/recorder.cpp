// Where every pass's output goes: day files, TCP sink, call WAV files, event bus, voice chains.

#include "zyr-engine/recording/recorder.hpp"

#include <utility>

#include "platform/json/utf8.hpp"
#include "zyr-engine/recording/tcp_sink.hpp"

namespace zyr::engine {

namespace {

constexpr std::string_view kFrames = "frames";
constexpr std::string_view kEvents = "events";

// The detail member `key` when it is a whole number from 0 to 65535; floats and texts are not.
std::optional<std::uint16_t> party_number(const json::Value& detail, const char* key) {
  // Example: caller 1234 gives 1234, while -1, 70000 or 12.0 give none. An unsigned JSON number
  // also counts as an integer, so it is tested first.
  if (!detail.is_object()) return std::nullopt;
  auto it = detail.find(key);
  if (it == detail.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v < 65536) return static_cast<std::uint16_t>(v);
  } else if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    if (v >= 0 && v < 65536) return static_cast<std::uint16_t>(v);
  }
  return std::nullopt;
}

// The standard is told apart by the held part here, not by the standard string as in
// is_voice_activity.
bool counts_as_received(const FrameRecord& rec) {
  if (std::holds_alternative<T61Part>(rec.part)) return rec.kind == "traffic";
  return rec.kind != "unknown";
}

bool is_voice_activity(const FrameRecord& rec) {
  return (rec.standard == "t102-s" && rec.kind == "voice") || (rec.standard == "t61-n" && rec.kind == "traffic");
}

}  // namespace

// Paths may hold raw non-UTF-8 bytes (file_safe_name keeps them), so each is converted before
// being sent.
void publish_writer_errors(const EventSender& events, std::vector<WriterError> errors) {
  for (auto& e : errors) {
    e.path = json::to_valid_utf8(e.path);
    events.send(EngineEvent{std::move(e)});
  }
}

namespace voice_tuning {

void finish_call(Recorder& recorder, std::string_view channel_id) {
  if (VoiceTuning* t = recorder.tuning()) t->finish_call(recorder, channel_id);
}

}  // namespace voice_tuning

// s.output and s.clock are copied, not moved, because jsonl_ and wavs_ are built from them after
// config_ and clock_.
Recorder::Recorder(RecorderSettings s)
    : radio_id_(std::move(s.radio_id)),
      events_(std::move(s.events)),
      config_(s.output),
      clock_(s.clock),
      jsonl_(s.output, s.output.dir, s.clock),
      wavs_(s.output, s.output.dir, s.clock),
      tcp_(std::move(s.tcp)),
      tuning_(std::move(s.tuning)),
      last_voice_ms_(std::move(s.last_voice_ms)),
      counts_(s.counts) {}

// The first count for a channel id creates its entry through operator[].
ChannelCounts* Recorder::counts_for(const std::string& ch) { return counts_ ? &(*counts_)[ch] : nullptr; }

void Recorder::note_voice_now() {
  if (last_voice_ms_) last_voice_ms_->store(clock_->now().millis());
}

// Frames go first, then outputs in their yielded order, so voice and events keep their relative
// order.
void Recorder::write_records(std::string_view channel_id, std::string_view channel_name, ChannelBatch batch) {
  for (auto& rec : batch.frames) write_frame(channel_id, channel_name, std::move(rec));
  for (auto& out : batch.outputs) {
    if (auto* pcm = std::get_if<std::vector<std::int16_t>>(&out.value))
      write_voice(channel_id, channel_name, std::move(*pcm));
    else
      write_event(channel_id, channel_name, std::move(std::get<EventRecord>(out.value)));
  }
}

void Recorder::write_frame(std::string_view, std::string_view channel_name, FrameRecord rec) {
  const bool to_file = config_.write_frames;
  // The line is built once, and only when the file or the sink wants it. The sink still gets it
  // when the file append failed, and the error is published after sending.
  if (to_file || (tcp_ && TcpSink::wants(*tcp_, kFrames))) {
    const std::string line = to_json_line(rec);
    std::optional<WriterError> error;
    if (to_file) error = jsonl_.append(channel_name, kFrames, line);
    if (tcp_) TcpSink::send_line(*tcp_, kFrames, line);
    if (error) publish_writer_errors(events_, {std::move(*error)});
  }
  // Counts are keyed by the record's channel id, not by channel_name.
  if (ChannelCounts* c = counts_for(rec.ch)) {
    c->frames += 1;
    if (counts_as_received(rec)) c->received += 1;
  }
  if (is_voice_activity(rec)) note_voice_now();
  // The id is copied out before the record is handed over.
  std::string ch = rec.ch;
  events_.send(EngineEvent{FrameEvent{radio_id_, std::move(ch), std::move(rec)}});
}

void Recorder::write_voice(std::string_view channel_id, std::string_view channel_name,
                           std::vector<std::int16_t> pcm) {
  // An empty block changes no file, chain or sequence number.
  if (pcm.empty()) return;
  const std::string name(channel_name);
  // The first voice after a call_start replaces any open file with one labelled with the call's
  // parties. A failure here is kept for housekeeping instead of published.
  if (auto it = pending_calls_.find(name); it != pending_calls_.end()) {
    const PendingCall call = it->second;
    pending_calls_.erase(it);
    (void)wavs_.close_wav(name);
    if (auto error = WavWriter::create(wavs_, name, call.caller, call.destination)) wavs_.keep(std::move(*error));
  }
  if (config_.write_audio) {
    // With no call-labelled file open, a file without party numbers is started. is_open is checked
    // again because create may have failed.
    if (!wavs_.is_open(name)) {
      if (auto error = WavWriter::create(wavs_, name, std::nullopt, std::nullopt))
        publish_writer_errors(events_, {std::move(*error)});
    }
    if (wavs_.is_open(name)) {
      if (auto error = wavs_.append_samples(name, pcm)) publish_writer_errors(events_, {std::move(*error)});
    }
  }
  std::vector<std::int16_t> out;
  if (!tuning_ || tuning_->bypass()) {
    out = std::move(pcm);
  } else {
    ChannelVoice& cv = voice_chain(channel_id);
    // No call_start set a gain for this chain, so it runs without a caller gain.
    if (!cv.gain_set) {
      cv.chain.set_caller_gain(std::nullopt);
      cv.caller = std::nullopt;
      cv.gain_set = true;
    }
    // Tells the next call_start that this call's voice went through the chain.
    cv.active = true;
    out = cv.chain.process(pcm);
  }
  send_audio(channel_id, std::move(out));
}

void Recorder::write_event(std::string_view channel_id, std::string_view channel_name, EventRecord rec) {
  const std::string name(channel_name);
  if (rec.kind == "call_end") {
    pending_calls_.erase(name);
    // The closed WAV's name joins detail before the line is built, so the file, sink and bus all
    // see it. A detail that is not an object is left unchanged.
    if (auto wav = wavs_.close_wav(name); wav && rec.detail.is_object()) rec.detail["wav"] = *wav;
    voice_tuning::finish_call(*this, channel_id);
  } else if (rec.kind == "call_start") {
    (void)wavs_.close_wav(name);
    const PendingCall call{party_number(rec.detail, "caller"), party_number(rec.detail, "destination")};
    pending_calls_[name] = call;
    if (tuning_ && !tuning_->bypass()) {
      // A previous call that had voice but no call_end is finished before the new caller's gain
      // replaces it.
      if (ChannelVoice* cv = find_voice(channel_id); cv && cv->gain_set && cv->active)
        voice_tuning::finish_call(*this, channel_id);
      const std::optional<float> gain = tuning_->caller_gain(call.caller);
      ChannelVoice& cv = voice_chain(channel_id);
      cv.chain.set_caller_gain(gain);
      cv.caller = call.caller;
      cv.gain_set = true;
      cv.active = false;
    }
  }

  const bool to_file = config_.write_events;
  // Same handling as frames: one line for file and sink, with the file error published after
  // sending.
  if (to_file || (tcp_ && TcpSink::wants(*tcp_, kEvents))) {
    const std::string line = to_json_line(rec);
    std::optional<WriterError> error;
    if (to_file) error = jsonl_.append(channel_name, kEvents, line);
    if (tcp_) TcpSink::send_line(*tcp_, kEvents, line);
    if (error) publish_writer_errors(events_, {std::move(*error)});
  }
  if (ChannelCounts* c = counts_for(rec.ch)) c->events += 1;
  std::string ch = rec.ch;
  events_.send(EngineEvent{RecordEvent{radio_id_, std::move(ch), std::move(rec)}});
}

ChannelVoice* Recorder::find_voice(std::string_view channel_id) {
  auto it = voices_.find(std::string(channel_id));
  return it == voices_.end() ? nullptr : &it->second;
}

ChannelVoice& Recorder::voice_chain(std::string_view channel_id) {
  // The chain is brought up to date only when the tuning change counter moved: stored 3 and
  // current 4 applies the parameters once and stores 4.
  const std::uint64_t counter = tuning_ ? tuning_->change_counter() : 0;
  auto params = [&] { return (tuning_ ? tuning_->params() : audio_dsp::Params{}).sanitized(); };
  if (ChannelVoice* cv = find_voice(channel_id)) {
    if (cv->params_version != counter) {
      cv->chain.apply_params(params(), false);
      cv->params_version = counter;
    }
    return *cv;
  }
  auto [it, inserted] =
      voices_.emplace(std::string(channel_id), ChannelVoice{audio_dsp::VoiceChain(params()), counter, {}, false, false});
  return it->second;
}

void Recorder::send_audio(std::string_view channel_id, std::vector<std::int16_t> pcm) {
  // operator[] starts each channel's counter at 0, so its first block gets sequence 1. Every block
  // sent also updates the last-voice time.
  const std::uint64_t seq = ++audio_seq_[std::string(channel_id)];
  note_voice_now();
  events_.send(EngineEvent{AudioEvent{radio_id_, std::string(channel_id), seq, std::move(pcm)}});
}

}  // namespace zyr::engine
