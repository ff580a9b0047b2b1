// The T102 channel pipeline: a decoding step every two seconds of input and the call, unit-name
// and voice records it gives.

#include "zyr-engine/pipeline/t102.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "platform/text/cast.hpp"
#include "zyr-engine/pipeline/nexco.hpp"
#include "zyr-engine/pipeline/output.hpp"
#include "zyr-engine/pipeline/stamp.hpp"

namespace zyr::engine {
namespace {

// The standard tag written on every record this pipeline produces.
constexpr std::string_view kStandard = "t102-s";

// A time in stream seconds becomes the record's `si` in units of 1/2400 s, rounded. For example,
// 1.5 s gives 3600.
std::uint64_t symbol_index(double t_s) { return text::round_cast<std::uint64_t>(t_s * 2400.0); }

template <class T>
json::Value or_null(const std::optional<T>& v) {
  // An absent value becomes JSON null, so every detail key is present even when it was not heard.
  return v ? json::Value(*v) : json::Value(nullptr);
}

json::Value tag_or_null(const std::optional<std::array<std::uint8_t, 4>>& tag) {
  // A tag is written as the eight hex digits of caller_tag_text.
  return tag ? json::Value(caller_tag_text(*tag)) : json::Value(nullptr);
}

// Returns null for a non-object detail or a missing key, so summaries can be built from any detail
// value without throwing.
const json::Value* member(const json::Value& detail, const char* key) {
  if (!detail.is_object()) return nullptr;
  const auto it = detail.find(key);
  return it == detail.end() ? nullptr : &*it;
}

// Hands the step the record builders of this pipeline at this block's time.
class PassRecords final : public t102::StepRecords {
 public:
  // Holds a reference to the pipeline and the block's receive time. It is built per pass, so every
  // record of one step is dated against the same `base`.
  PassRecords(T102Pipeline& p, time::Timestamp base) : p_(p), base_(base) {}
  // The step gives an age in seconds before the newest sample, not a stream time.
  std::string event_time(double age_s) override { return engine::event_time(base_, age_s); }
  EventRecord event_record(std::string kind, double t, double end, std::string summary, json::Value detail) override {
    return p_.t102_event_record(std::move(kind), t, base_, end, std::move(summary), std::move(detail));
  }
  void track_call(std::vector<t102::CallItem> items, double end, ChannelBatch& out) override {
    p_.t102_track_call(std::move(items), base_, end, out);
  }

 private:
  T102Pipeline& p_;
  time::Timestamp base_;
};

}  // namespace

// For example, a 48000 Hz input gives 96000 wideband samples per pass.
std::uint64_t t102_pass_interval(double sample_rate) { return text::round_cast<std::uint64_t>(sample_rate * 2.0); }

T102Pipeline T102Pipeline::create(const Channel& channel, std::string radio, float offset_hz, float input_rate,
                                  double sample_rate, SharedVoiceDecoderFactory factory) {
  T102Pipeline p;
  p.channel = channel;
  p.radio = std::move(radio);
  p.state.ch = channel.id;
  p.state.radio = p.radio;
  p.state.freq_hz = channel.freq_hz;
  // Frequencies above 32 bits saturate: 5,000,000,000 Hz is handed to the tracker as 4294967295.
  const auto freq32 = static_cast<std::uint32_t>(std::min<std::uint64_t>(channel.freq_hz, 0xFFFFFFFFull));
  p.state.calls = t102::T102Calls(freq32, std::move(factory));
  p.channelizer = std::make_unique<dsp::Channelizer>(offset_hz, input_rate);
  // The pass cadence counts wideband input samples (`sample_rate`), not channelized ones.
  p.pass_interval = t102_pass_interval(sample_rate);
  // The buffer peaks at the kept 8 s plus what arrives until the next pass; reserving that
  // once spares the copies (and fresh pages) of growing into it.
  p.state.samples.reserve(t102::BUFFER_LIMIT + 2 * kNexcoPassSamples);
  // Likewise the demodulator's arrays, sized by the first window, would grow at the second.
  p.state.demod_reuse.work.reserve(t102::demod_work_floats(t102::STEP_WINDOW));
  return p;
}

// Every block is channelized into the buffer right away. Decoding runs at most once per push,
// after `pass_interval` wideband samples have accumulated.
ChannelBatch T102Pipeline::push(std::span<const std::complex<float>> block, time::Timestamp base) {
  channelizer->process_into(block, state.samples);
  pending_input += block.size();
  ChannelBatch batch;
  if (pending_input >= pass_interval) {
    // The remainder is carried over rather than reset, so the cadence does not drift. With an
    // interval of 96000, 90000 pending plus a block of 8192 runs a pass and leaves 2192.
    pending_input -= pass_interval;
    pass(base, batch);
  }
  return batch;
}

ChannelBatch T102Pipeline::flush(time::Timestamp base) {
  ChannelBatch batch;
  // Drains whatever the channelizer still holds, so the last samples reach the buffer before the
  // final pass.
  const std::vector<std::complex<float>> out = channelizer->flush();
  state.samples.insert(state.samples.end(), out.begin(), out.end());
  // A final pass runs only when input arrived since the last pass or the drain produced samples.
  if (pending_input != 0 || !out.empty()) {
    pending_input = 0;
    pass(base, batch);
  }
  // Advancing to infinity lets the tracker close what it holds by time. Its still-pending items
  // are appended after those.
  std::vector<t102::CallItem> items = state.calls.advance(std::numeric_limits<double>::infinity());
  for (t102::CallItem& item : state.calls.take_pending()) items.push_back(std::move(item));
  // The stream time just past the buffer's last sample. For example, a base_time of 10 s with
  // 76800 samples gives 12 s.
  const double end_s = state.base_time + static_cast<double>(state.samples.size()) / kChannelRate;
  t102_track_call(std::move(items), base, end_s, batch);
  return batch;
}

void T102Pipeline::pass(time::Timestamp base, ChannelBatch& batch) {
  PassRecords records(*this, base);
  t102::process_channel(state, records, batch);
}

// Items are turned into outputs in the order given, so voice blocks stay between their call's
// start and end events. Empty voice blocks are dropped.
void T102Pipeline::t102_track_call(std::vector<t102::CallItem> items, time::Timestamp base, double end_s,
                                   ChannelBatch& batch) {
  for (t102::CallItem& item : items) {
    if (auto* start = std::get_if<t102::CallStart>(&item)) {
      // A unit name is announced before the call that carries it.
      unit_name_event(*start, start->start, base, end_s, batch);
      json::Value detail = json::Value::object();
      detail["caller"] = or_null(start->caller);
      detail["caller_name"] = or_null(start->caller_name);
      detail["caller_tag"] = tag_or_null(start->caller_tag);
      detail["destination"] = or_null(start->destination);
      detail["cipher_mode"] = or_null(start->cipher_mode);
      detail["key_number"] = or_null(start->key_number);
      detail["key_known"] = start->key_known;
      // With a unit name, the summary uses the name and "不明" for an unknown destination.
      // Otherwise, the generic summary is built from the detail.
      std::string summary =
          start->caller_name
              ? fmt::format("{} → 宛先{}{}", *start->caller_name,
                            start->destination ? std::to_string(*start->destination) : std::string("不明"),
                            cipher_text(detail))
              : t102_event_summary("call_start", detail);
      push_event(batch, t102_event_record("call_start", start->start, base, end_s, std::move(summary), std::move(detail)));
    } else if (auto* audio = std::get_if<t102::Audio>(&item)) {
      if (!audio->pcm.empty()) push_pcm(batch, std::move(audio->pcm));
    } else if (auto* end = std::get_if<t102::CallEnd>(&item)) {
      // The name is checked again at call end, where it may have been heard only after the start.
      unit_name_event(end->call, end->end, base, end_s, batch);
      json::Value detail = json::Value::object();
      detail["caller"] = or_null(end->call.caller);
      detail["caller_name"] = or_null(end->call.caller_name);
      detail["caller_tag"] = tag_or_null(end->call.caller_tag);
      detail["destination"] = or_null(end->call.destination);
      // A non-finite duration, such as one involving an infinite end, is written as null.
      detail["duration_s"] = finite_or_null(end->end - end->call.start);
      detail["voice_words"] = end->voice_words;
      detail["gap_words"] = end->gap_words;
      detail["inferred_phase_words"] = end->inferred_phase_words;
      detail["mean_errors"] = finite_or_null(end->mean_errors);
      detail["uncorrectable_words"] = end->uncorrectable_words;
      std::string summary = t102_event_summary("call_end", detail);
      push_event(batch, t102_event_record("call_end", end->end, base, end_s, std::move(summary), std::move(detail)));
    }
  }
}

// Needs both a number and a name. The set holds (caller, name) pairs, so each pair is announced
// once per pipeline, and a new name for the same caller is announced again.
void T102Pipeline::unit_name_event(const t102::CallStart& info, double t_s, time::Timestamp base, double end_s,
                                   ChannelBatch& batch) {
  if (!info.caller_name || !info.caller) return;
  if (!unit_names.emplace(*info.caller, *info.caller_name).second) return;
  json::Value detail = json::Value::object();
  detail["caller"] = *info.caller;
  detail["name"] = *info.caller_name;
  detail["tag"] = tag_or_null(info.caller_tag);
  push_event(batch, t102_event_record("unit_name", t_s, base, end_s,
                                      fmt::format("ユニット名 {} = {}", *info.caller, *info.caller_name),
                                      std::move(detail)));
}

EventRecord T102Pipeline::t102_event_record(std::string kind, double t_s, time::Timestamp base, double end_s,
                                            std::string summary, json::Value detail) const {
  EventRecord rec;
  // `end_s` is the stream time of the sample received at `base`, so the record is dated `end_s -
  // t_s` seconds earlier. An end of 12.0 and a t of 10.5 give 1.5 s before `base`.
  rec.ts = event_time(base, end_s - t_s);
  rec.radio = radio;
  rec.ch = channel.id;
  rec.standard = std::string(kStandard);
  rec.si = symbol_index(t_s);
  rec.kind = std::move(kind);
  rec.summary = std::move(summary);
  rec.detail = std::move(detail);
  return rec;
}

std::string value_text(const json::Value* v) {
  if (!v || v->is_null()) return "不明";
  // Strings are returned without JSON quotes; numbers and other values are returned in their JSON
  // text.
  if (v->is_string()) return v->get<std::string>();
  return v->dump();
}

std::string cipher_text(const json::Value& detail) {
  const json::Value* mode = member(detail, "cipher_mode");
  // No cipher mode heard: nothing is said about the cipher.
  if (!mode || mode->is_null()) return "";
  // Only a numeric 0 counts as plain text. Any other present mode, even a non-number, is reported
  // as ciphered.
  if (mode->is_number() && *mode == 0) return "（平文）";
  const json::Value* known = member(detail, "key_known");
  const std::string key = value_text(member(detail, "key_number"));
  // "未知" is shown only when key_known is explicitly false. A missing or non-boolean value reads as
  // known.
  if (known && known->is_boolean() && !known->get<bool>()) return fmt::format("（秘話 鍵{} 未知）", key);
  return fmt::format("（秘話 鍵{}）", key);
}

std::string t102_event_summary(std::string_view kind, const json::Value& detail) {
  if (kind == "call_start") {
    return fmt::format("発信者{} → 宛先{}{}", value_text(member(detail, "caller")),
                       value_text(member(detail, "destination")), cipher_text(detail));
  }
  if (kind == "call_end") {
    const json::Value* d = member(detail, "duration_s");
    // A missing or non-numeric duration prints as 0.0 seconds.
    const double duration = d && d->is_number() ? d->get<double>() : 0.0;
    return fmt::format("通話終了 発信者{} {:.1f} 秒", value_text(member(detail, "caller")), duration);
  }
  // Kinds without a summary of their own are summarized by their name alone.
  return std::string(kind);
}

std::string caller_tag_text(const std::array<std::uint8_t, 4>& tag) {
  // Two lowercase hex digits per byte: {0x0a, 0xff, 0x00, 0x01} gives "0aff0001".
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", tag[0], tag[1], tag[2], tag[3]);
}

}  // namespace zyr::engine
