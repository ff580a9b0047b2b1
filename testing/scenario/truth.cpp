/*
 * Serialises a GroundTruth to indented JSON through json::Writer: the recording's facts first,
 * then one object per channel holding arrays of its calls, unit names and control messages. Absent
 * optional values are written as null rather than left out, so each object always has the same
 * keys. The text ends with a newline.
 */
#include "testing/scenario/truth.hpp"

#include <fmt/format.h>

#include "platform/json/writer.hpp"

namespace zyr::testing::scenario {
namespace {

// Writes the four bytes as eight lowercase hex digits, e.g. {0x0a, 0xff, 0x00, 0x12} gives
// "0aff0012"; an absent tag gives null.
void tag(json::Writer& w, const std::optional<std::array<std::uint8_t, 4>>& t) {
  if (!t) {
    w.null();
    return;
  }
  w.string(fmt::format("{:02x}{:02x}{:02x}{:02x}", (*t)[0], (*t)[1], (*t)[2], (*t)[3]));
}

// Takes any optional integer (uint8_t or uint32_t here) and widens it to a JSON unsigned number,
// or writes null.
template <class T>
void optional_u64(json::Writer& w, const std::optional<T>& v) {
  if (v) {
    w.u64(*v);
  } else {
    w.null();
  }
}

// Keys are written with the timing first, then the parties, names, cipher and frame counts.
void call(json::Writer& w, const TruthCall& c) {
  w.begin_object();
  w.key("start_s");
  w.f64(c.start_s);
  w.key("end_s");
  w.f64(c.end_s);
  // Derived, not stored: start 1.25 s and end 3.75 s give 2.5.
  w.key("duration_s");
  w.f64(c.end_s - c.start_s);
  w.key("start_sample");
  w.u64(c.start_sample);
  w.key("end_sample");
  w.u64(c.end_sample);
  w.key("caller");
  w.u64(c.caller);
  w.key("destination");
  w.u64(c.destination);
  w.key("caller_name");
  if (c.caller_name) {
    w.string(*c.caller_name);
  } else {
    w.null();
  }
  w.key("caller_tag");
  tag(w, c.caller_tag);
  w.key("cipher_mode");
  optional_u64(w, c.cipher_mode);
  w.key("key_number");
  optional_u64(w, c.key_number);
  w.key("key_known");
  if (c.key_known) {
    w.boolean(*c.key_known);
  } else {
    w.null();
  }
  w.key("voice_frames");
  w.u64(c.voice_frames);
  w.key("voice_words");
  optional_u64(w, c.voice_words);
  w.key("frames");
  optional_u64(w, c.frames);
  w.key("lost_frames");
  optional_u64(w, c.lost_frames);
  w.end_object();
}

}  // namespace

std::string truth_json(const GroundTruth& truth) {
  json::Writer w(json::Style::pretty);
  w.begin_object();
  w.key("sample_rate");
  w.u64(truth.sample_rate);
  w.key("center_hz");
  w.u64(truth.center_hz);
  w.key("samples");
  w.u64(truth.samples);
  w.key("started_utc");
  w.string(truth.started_utc);
  w.key("clipped");
  w.u64(truth.clipped);
  w.key("channels");
  w.begin_array();
  for (const TruthChannel& ch : truth.channels) {
    w.begin_object();
    w.key("id");
    w.string(ch.id);
    w.key("name");
    w.string(ch.name);
    w.key("freq_hz");
    w.u64(ch.freq_hz);
    w.key("standard");
    w.string(ch.standard);
    w.key("kind");
    w.string(ch.kind);
    w.key("offset_hz");
    w.i64(ch.offset_hz);
    w.key("carrier_offset_hz");
    w.f64(ch.carrier_offset_hz);
    w.key("level_dbfs");
    w.f64(ch.level_dbfs);
    w.key("calls");
    w.begin_array();
    for (const TruthCall& c : ch.calls) call(w, c);
    w.end_array();
    w.key("unit_names");
    w.begin_array();
    for (const TruthUnitName& u : ch.unit_names) {
      w.begin_object();
      w.key("caller");
      w.u64(u.caller);
      w.key("name");
      w.string(u.name);
      w.key("tag");
      tag(w, u.tag);
      w.end_object();
    }
    w.end_array();
    w.key("controls");
    w.begin_array();
    for (const TruthMessage& m : ch.controls) {
      w.begin_object();
      w.key("t_s");
      w.f64(m.t_s);
      w.key("sample");
      w.u64(m.sample);
      w.key("channel");
      w.string(m.channel);
      w.key("raw_hex");
      w.string(m.raw_hex);
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.end_object();
  // The newline is added so the written file ends with one.
  std::string out = w.take();
  out.push_back('\n');
  return out;
}

}  // namespace zyr::testing::scenario
