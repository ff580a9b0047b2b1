/*
 * Implements the voice boundary between front-end JSON and the voice chain. Each reader lays out
 * its record as a table of json::Field entries over the members of a local value, hands the table
 * to json::read_record with a type name, and returns the filled value or the error text. The
 * writers emit members in declared order through a json::Writer. The reply functions run a writer
 * inside built, which turns the compact text into a shapes::Reply.
 */
#include "zyr-app-core/rpc_args/voice.hpp"

#include <utility>

#include "platform/json/read.hpp"
#include "platform/json/writer.hpp"

namespace zyr::app_core::rpc_args {

using json::field;
using json::Presence;

// The tags come from kSpeedTags. The tests show that both the bare string and the one-key map with
// a null value are accepted.
Read<audio_dsp::Speed> read_speed(const Value& v) {
  return shapes::read_plain_enum<audio_dsp::Speed>(v, kSpeedTags);
}

Read<audio_dsp::Params> read_params(const Value& v) {
  // Fields start at Params{}, so any key left out keeps the chain's default rather than a stored
  // setting.
  audio_dsp::Params p;  // the chain's defaults
  // Table order is also the positional order for the array form, and it matches the key order of
  // write_params.
  const json::Field fields[] = {
      field("auto", Presence::defaulted, p.auto_, json::read_bool),
      field("agc_enabled", Presence::defaulted, p.agc_enabled, json::read_bool),
      field("target_dbfs", Presence::defaulted, p.target_dbfs, json::read_f32),
      field("max_boost_db", Presence::defaulted, p.max_boost_db, json::read_f32),
      field("speed", Presence::defaulted, p.speed, read_speed),
      field("gate_dbfs", Presence::defaulted, p.gate_dbfs, json::read_f32),
      field("fixed_gain_db", Presence::defaulted, p.fixed_gain_db, json::read_f32),
      field("noise_reduction", Presence::defaulted, p.noise_reduction, json::read_f32),
      field("low_cut_hz", Presence::defaulted, p.low_cut_hz, json::read_f32),
      field("high_cut_hz", Presence::defaulted, p.high_cut_hz, json::read_f32),
      field("presence_db", Presence::defaulted, p.presence_db, json::read_f32),
      field("compression", Presence::defaulted, p.compression, json::read_f32),
  };
  // On failure the error text is passed on unchanged, and the partly filled p is dropped.
  if (auto s = json::read_record(v, "Params", fields); !s) return std::unexpected(std::move(s.error()));
  return p;
}

namespace {

// null gives an empty optional. Any other value must be an integer that fits in u16.
Read<std::optional<std::uint16_t>> read_caller(const Value& v) { return json::read_optional(v, json::read_u16); }
// Each element must be an integer that fits in i16, and an empty array gives empty pcm.
Read<std::vector<std::int16_t>> read_pcm(const Value& v) { return json::read_list(v, json::read_i16); }

}  // namespace

Read<PreviewRequest> read_preview_request(const Value& v) {
  PreviewRequest r;
  // caller alone is optional. A missing required field is refused with a message that names it.
  const json::Field fields[] = {
      field("session", Presence::required, r.session, json::read_string),
      field("reset", Presence::required, r.reset, json::read_bool),
      field("caller", Presence::optional, r.caller, read_caller),
      field("pcm", Presence::required, r.pcm, read_pcm),
      field("bypass", Presence::required, r.bypass, json::read_bool),
      field("last", Presence::required, r.last, json::read_bool),
  };
  if (auto s = json::read_record(v, "PreviewRequest", fields); !s) return std::unexpected(std::move(s.error()));
  return r;
}

// Writes only the key and its value, so it must be called inside an object the caller has opened.
void write_agc_speed(json::Writer& w, audio_dsp::Speed speed) {
  w.key("speed");
  w.string(audio_dsp::speed_name(speed));
}

void write_params(json::Writer& w, const audio_dsp::Params& p) {
  // Writes a key and a 32-bit float. Per the tests, non-finite values come out as null.
  const auto number = [&](std::string_view key, float value) {
    w.key(key);
    w.f32(value);
  };
  w.begin_object();
  w.key("auto");
  w.boolean(p.auto_);
  w.key("agc_enabled");
  w.boolean(p.agc_enabled);
  number("target_dbfs", p.target_dbfs);
  number("max_boost_db", p.max_boost_db);
  // speed sits between max_boost_db and gate_dbfs so the keys follow declared order.
  write_agc_speed(w, p.speed);
  number("gate_dbfs", p.gate_dbfs);
  number("fixed_gain_db", p.fixed_gain_db);
  number("noise_reduction", p.noise_reduction);
  number("low_cut_hz", p.low_cut_hz);
  number("high_cut_hz", p.high_cut_hz);
  number("presence_db", p.presence_db);
  number("compression", p.compression);
  w.end_object();
}

void write_preview_result(json::Writer& w, const PreviewResult& r) {
  w.begin_object();
  w.key("pcm");
  w.begin_array();
  // Samples are widened to i64 because they go through the writer's integer call.
  for (std::int16_t s : r.pcm) w.i64(s);
  w.end_array();
  w.key("inputDb");
  w.f32(r.inputDb);
  w.key("gainDb");
  w.f32(r.gainDb);
  w.key("outputDb");
  w.f32(r.outputDb);
  w.end_object();
}

void write_voice_component_status(json::Writer& w, const voice::VoiceComponentStatus& status) {
  voice::write_json(w, status);
}

namespace {

// Uses compact style so bodies match the golden texts byte for byte. The tests show these replies
// with status 200.
template <class F>
shapes::Reply built(F&& write) {
  json::Writer w(json::Style::compact);
  write(w);
  return shapes::reply_json(w.take());
}

}  // namespace

shapes::Reply write_voice_tuning(const audio_dsp::Params& params) {
  return built([&](json::Writer& w) { write_params(w, params); });
}

// result is taken by value and ends here, so its samples are released along with it.
shapes::Reply reply_tuning_preview(PreviewResult result) {
  return built([&](json::Writer& w) { write_preview_result(w, result); });
}

shapes::Reply reply_voice_component_status(const voice::VoiceComponentStatus& status) {
  return built([&](json::Writer& w) { write_voice_component_status(w, status); });
}

shapes::Reply reply_voice_component_fetch(std::expected<voice::VoiceComponentStatus, std::string> outcome) {
  // A failed fetch becomes a refusal, which the tests show as 422 with the text as a JSON string.
  if (!outcome) return shapes::reply_refusal(outcome.error());
  return reply_voice_component_status(*outcome);
}

}  // namespace zyr::app_core::rpc_args
