// The shared voice tuning: its file "voice_tuning.json", reading, saving and learning a caller's gain.

#include "zyr-engine/voice_tuning/voice_tuning.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/fs/atomic.hpp"
#include "platform/fs/error.hpp"
#include "platform/fs/regular.hpp"
#include "platform/json/parse.hpp"
#include "platform/json/read.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"
#include "zyr-engine/engine.hpp"
#include "zyr-engine/recording/jsonl.hpp"
#include "zyr-engine/recording/recorder.hpp"

namespace zyr::engine::voice_tuning {

namespace fs = std::filesystem;

namespace {

// Parameters and a gain for every caller take far less.
constexpr std::uint64_t kTuningFileLimit = std::uint64_t(4) << 20;

constexpr std::string_view kSpeedNames[] = {"slow", "normal", "fast"};


json::Read<audio_dsp::Speed> read_speed(const json::Value& v) {
  auto i = json::read_enum(v, kSpeedNames);
  if (!i) return std::unexpected(std::move(i.error()));
  return static_cast<audio_dsp::Speed>(*i);
}

// The "params" member as an object by name or an array by position; missing members keep
// their defaults, and any faulty member fails the whole record.
json::Read<Params> read_params(const json::Value& v) {
  using json::Presence;
  Params p;
  const json::Field fields[] = {
      json::field("auto", Presence::defaulted, p.auto_, json::read_bool),
      json::field("agc_enabled", Presence::defaulted, p.agc_enabled, json::read_bool),
      json::field("target_dbfs", Presence::defaulted, p.target_dbfs, json::read_f32),
      json::field("max_boost_db", Presence::defaulted, p.max_boost_db, json::read_f32),
      json::field("speed", Presence::defaulted, p.speed, read_speed),
      json::field("gate_dbfs", Presence::defaulted, p.gate_dbfs, json::read_f32),
      json::field("fixed_gain_db", Presence::defaulted, p.fixed_gain_db, json::read_f32),
      json::field("noise_reduction", Presence::defaulted, p.noise_reduction, json::read_f32),
      json::field("low_cut_hz", Presence::defaulted, p.low_cut_hz, json::read_f32),
      json::field("high_cut_hz", Presence::defaulted, p.high_cut_hz, json::read_f32),
      json::field("presence_db", Presence::defaulted, p.presence_db, json::read_f32),
      json::field("compression", Presence::defaulted, p.compression, json::read_f32),
  };
  if (auto s = json::read_record(v, "Params", fields); !s) return std::unexpected(std::move(s.error()));
  return p;
}

// Decimal digits after at most one "+", at most 65535; leading zeros are fine.
std::optional<std::uint16_t> caller_number(std::string_view name) {
  if (!name.empty() && name.front() == '+') name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + std::uint32_t(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

float clamp_gain(float gain_db) { return std::clamp(gain_db, MIN_CALLER_GAIN_DB, MAX_CALLER_GAIN_DB); }

// Members that are not a caller number with a number value are skipped. The value tree keeps
// members in byte order of their names, so of several names for one caller ("07", "7") the
// one that sorts last is kept.
CallerGains read_caller_gains(const json::Value& v) {
  CallerGains out;
  if (!v.is_object()) return out;
  for (const auto& [name, value] : v.get_ref<const json::Value::object_t&>()) {
    const auto caller = caller_number(name);
    if (!caller || !value.is_number()) continue;
    if (auto g = json::read_f32(value)) out[*caller] = clamp_gain(*g);
  }
  return out;
}

// The recorder publishes every call's audio; it has no switch that holds audio events back.
bool audio_events_on(const Recorder&) { return true; }

}  // namespace

fs::path file_path(const fs::path& data_dir) { return data_dir / FILE_NAME; }

std::string to_json(const Params& p, const CallerGains& caller_gains) {
  json::Writer w(json::Style::pretty);
  w.begin_object();
  w.key("params");
  w.begin_object();
  w.key("auto");
  w.boolean(p.auto_);
  w.key("agc_enabled");
  w.boolean(p.agc_enabled);
  w.key("target_dbfs");
  w.f32(p.target_dbfs);
  w.key("max_boost_db");
  w.f32(p.max_boost_db);
  w.key("speed");
  w.string(audio_dsp::speed_name(p.speed));
  w.key("gate_dbfs");
  w.f32(p.gate_dbfs);
  w.key("fixed_gain_db");
  w.f32(p.fixed_gain_db);
  w.key("noise_reduction");
  w.f32(p.noise_reduction);
  w.key("low_cut_hz");
  w.f32(p.low_cut_hz);
  w.key("high_cut_hz");
  w.f32(p.high_cut_hz);
  w.key("presence_db");
  w.f32(p.presence_db);
  w.key("compression");
  w.f32(p.compression);
  w.end_object();
  w.key("caller_gains");
  w.begin_object();
  for (const auto& [caller, gain] : caller_gains) {
    w.key(std::to_string(caller));
    w.f32(gain);
  }
  w.end_object();
  w.end_object();
  return w.take();
}

VoiceTuning::VoiceTuning(Token, std::optional<fs::path> path, Params params, CallerGains caller_gains)
    : path_(std::move(path)), params_(params), caller_gains_(std::move(caller_gains)) {}

std::shared_ptr<VoiceTuning> VoiceTuning::load(std::optional<fs::path> path) {
  const auto defaults = [&] {
    return std::make_shared<VoiceTuning>(Token{}, std::move(path), Params{}, CallerGains{});
  };
  if (!path) return defaults();
  const std::string shown = path->string();

  // Only a regular file of a tuning file's size: a pipe there would hold the start for ever.
  auto bytes = zyr::fs::read_regular_file(*path, kTuningFileLimit);
  if (!bytes) {
    const auto& e = bytes.error();
    if (e.kind != zyr::fs::FileError::Kind::os || e.os_error != ENOENT)
      log::warn(LOG_TARGET, "{}: 読めないので初期値で始める: {}", shown, e.text());
    return defaults();
  }
  auto value = json::parse(*bytes);
  if (!value) {
    log::warn(LOG_TARGET, "{}: 壊れているので初期値で始める: {}", shown, value.error().message());
    return defaults();
  }
  if (!value->is_object()) {
    log::warn(LOG_TARGET, "{}: 形が違うので初期値で始める", shown);
    return defaults();
  }

  Params params;
  if (auto it = value->find("params"); it != value->end()) {
    if (auto read = read_params(*it)) {
      params = *read;
    } else {
      log::warn(LOG_TARGET, "{}: 設定が読めないので初期値にする: {}", shown, read.error());
    }
  }
  CallerGains gains;
  if (auto it = value->find("caller_gains"); it != value->end()) gains = read_caller_gains(*it);
  return std::make_shared<VoiceTuning>(Token{}, std::move(path), params.sanitized(), std::move(gains));
}

std::expected<void, std::string> VoiceTuning::save(const std::optional<fs::path>& path, const Params& params,
                                                   const CallerGains& caller_gains) {
  if (!path) return {};
  const fs::path parent = path->parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", path->string(), zyr::fs::os_error_text(ec)));
  }
  if (auto written = zyr::fs::write_atomic(*path, to_json(params, caller_gains)); !written)
    return std::unexpected(fmt::format("{}: {}", path->string(), written.error().message));
  return {};
}

Params VoiceTuning::params() const {
  std::lock_guard lock(mu_);
  return params_;
}

std::optional<float> VoiceTuning::caller_gain(std::optional<std::uint16_t> caller) const {
  std::lock_guard lock(mu_);
  if (!params_.auto_ || !caller) return std::nullopt;
  const auto it = caller_gains_.find(*caller);
  if (it == caller_gains_.end()) return std::nullopt;
  return it->second;
}

void VoiceTuning::learn_gain(std::uint16_t caller, float gain_db) {
  if (!std::isfinite(gain_db)) return;
  std::lock_guard lock(mu_);
  float g = clamp_gain(gain_db);
  // A stored gain enters as it is; it already lies within the limits.
  if (auto it = caller_gains_.find(caller); it != caller_gains_.end()) g = (g + it->second) * 0.5f;
  caller_gains_[caller] = g;
  if (auto saved = save(path_, params_, caller_gains_); !saved)
    log::warn(LOG_TARGET, "発信者ごとの倍率を保存できなかった: {}", saved.error());
}

void VoiceTuning::finish_call(Recorder& recorder, std::string_view channel_id) {
  if (bypass() || recorder.find_voice(channel_id) == nullptr) return;
  // Through voice_chain, so parameters stored during the call reach the chain before the
  // flush and before the learning test.
  ChannelVoice& cv = recorder.voice_chain(channel_id);
  const std::optional<std::uint16_t> caller = cv.caller;
  const bool audio_seen = cv.active;
  cv.caller.reset();
  cv.gain_set = false;
  cv.active = false;
  if (!audio_seen) return;

  std::vector<std::int16_t> tail = cv.chain.process(std::vector<std::int16_t>(FLUSH_SAMPLES, 0));
  std::optional<float> learned;
  if (cv.chain.applied_params().auto_ && static_cast<float>(cv.chain.speech_blocks()) * 20.0f >= MIN_SPEECH_MS)
    learned = cv.chain.current_gain_db();
  if (audio_events_on(recorder)) recorder.send_audio(channel_id, std::move(tail));
  if (learned && caller) learn_gain(*caller, *learned);
}

}  // namespace zyr::engine::voice_tuning
