/*
 * Reads the argument record of each remote method from a call's arguments object. Each
 * `deserialize` default-builds its record, binds the record's members to keys through a
 * `json::Field` array (key, presence, reader), and passes both to `finish`, which runs
 * `json::read_record` and moves the filled record out or returns the first mismatch's text. A name
 * table indexed by `RemoteMethod` maps enumerators to method names and back.
 * `read_method_arguments` switches on the method, reads the matching record through
 * `shapes::read_arguments` into the `MethodArguments` variant, and answers `monostate` for methods
 * without a record. Unknown names become a 404 `ApiError`.
 */
#include "zyr-app-core/rpc_args/records.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "platform/json/read.hpp"
#include "zyr-app-core/config_args/read.hpp"
#include "zyr-app-core/rpc_args/presets.hpp"
#include "zyr-app-core/shapes/replay.hpp"

namespace zyr::app_core::rpc_args {

using json::field;
using json::Presence;

namespace {

// Reads `v` as the record `name` with `fields`, then hands back `out`.
template <class T, std::size_t N>
Read<T> finish(const Value& v, std::string_view name, const json::Field (&fields)[N], T& out) {
  // The fields were built over members of `out`, so `read_record` fills `out` in place and nothing
  // else needs copying. On failure the first mismatch's text is moved into the error; on success
  // the whole record is moved out, so `out` is left moved-from.
  if (auto s = json::read_record(v, name, fields); !s) return std::unexpected(std::move(s.error()));
  return std::move(out);
}

}  // namespace

// One required string key; the tests show other keys, such as "x", are ignored and "00000001"
// keeps its leading zeros.
Read<Serial> Serial::deserialize(const Value& v) {
  Serial r;
  const json::Field fields[] = {field("serial", Presence::required, r.serial, json::read_string)};
  return finish(v, "Serial", fields, r);
}

// All three keys are required; `args` must be an object whose values are all strings, but `{}` is
// accepted and gives an empty map.
Read<SoapyCaps> SoapyCaps::deserialize(const Value& v) {
  SoapyCaps r;
  const json::Field fields[] = {
      field("driver", Presence::required, r.driver, json::read_string),
      field("serial", Presence::required, r.serial, json::read_string),
      field("args", Presence::required, r.args, json::read_string_map),
  };
  return finish(v, "SoapyCaps", fields, r);
}

// `id` may be absent or null, and both leave it empty; `body` takes either the object or the
// three-element array form of `read_preset_body`.
Read<SavePreset> SavePreset::deserialize(const Value& v) {
  SavePreset r;
  const json::Field fields[] = {
      field("id", Presence::optional, r.id, json::read_optional_string),
      field("body", Presence::required, r.body, read_preset_body),
  };
  return finish(v, "SavePreset", fields, r);
}

// Shared by delete_preset and export_preset_text; an empty string is accepted here.
Read<Id> Id::deserialize(const Value& v) {
  Id r;
  const json::Field fields[] = {field("id", Presence::required, r.id, json::read_string)};
  return finish(v, "Id", fields, r);
}

// `overwrite` is required and must be a JSON boolean; the string "false" is refused.
Read<ImportPresetText> ImportPresetText::deserialize(const Value& v) {
  ImportPresetText r;
  const json::Field fields[] = {
      field("fileName", Presence::required, r.file_name, json::read_string),
      field("text", Presence::required, r.text, json::read_string),
      field("overwrite", Presence::required, r.overwrite, json::read_bool),
  };
  return finish(v, "ImportPresetText", fields, r);
}

// The top-level key is camelCase, while the keys inside `config` (such as `center_hz`,
// `sample_rate`) are those `AppConfig::deserialize` reads.
Read<Config> Config::deserialize(const Value& v) {
  Config r;
  const json::Field fields[] = {field("config", Presence::required, r.config, engine::AppConfig::deserialize)};
  return finish(v, "Config", fields, r);
}

// Only `radioId` is required; `monitored` and `gain` read absent or null as none, which leaves
// them unchanged, and `monitored` keeps order and duplicates, e.g. ["c2","c1","c2"].
Read<ApplyPatch> ApplyPatch::deserialize(const Value& v) {
  ApplyPatch r;
  const json::Field fields[] = {
      field("radioId", Presence::required, r.radio_id, json::read_string),
      field("monitored", Presence::optional, r.monitored, config_args::read_optional_text_list),
      field("gain", Presence::optional, r.gain, config_args::read_optional_gain),
  };
  return finish(v, "ApplyPatch", fields, r);
}

Read<RadioId> RadioId::deserialize(const Value& v) {
  RadioId r;
  const json::Field fields[] = {field("radioId", Presence::required, r.radio_id, json::read_string)};
  return finish(v, "RadioId", fields, r);
}

Read<SetIqRecording> SetIqRecording::deserialize(const Value& v) {
  SetIqRecording r;
  const json::Field fields[] = {
      field("radioId", Presence::required, r.radio_id, json::read_string),
      field("on", Presence::required, r.on, json::read_bool),
  };
  return finish(v, "SetIqRecording", fields, r);
}

// `command` is read by `cu8_command::deserialize`, which picks the command by its "type" key, e.g.
// {"type":"seek","samples":48000}.
Read<Cu8Control> Cu8Control::deserialize(const Value& v) {
  Cu8Control r;
  const json::Field fields[] = {
      field("radioId", Presence::required, r.radio_id, json::read_string),
      field("command", Presence::required, r.command, shapes::cu8_command::deserialize),
  };
  return finish(v, "Cu8Control", fields, r);
}

Read<SetVoiceTuning> SetVoiceTuning::deserialize(const Value& v) {
  SetVoiceTuning r;
  const json::Field fields[] = {field("params", Presence::required, r.params, read_params)};
  return finish(v, "SetVoiceTuning", fields, r);
}

Read<TuningPreview> TuningPreview::deserialize(const Value& v) {
  TuningPreview r;
  const json::Field fields[] = {field("req", Presence::required, r.req, read_preview_request)};
  return finish(v, "TuningPreview", fields, r);
}

Read<CheckPath> CheckPath::deserialize(const Value& v) {
  CheckPath r;
  const json::Field fields[] = {
      field("path", Presence::required, r.path, json::read_string),
      field("kind", Presence::required, r.kind, shapes::check_path_kind::deserialize),
  };
  return finish(v, "CheckPath", fields, r);
}

// Both numbers go through `read_u64`: negative, fractional, 2.0 and values above
// 18446744073709551615 are refused; 0 and the maximum itself are accepted.
Read<ReadJsonl> ReadJsonl::deserialize(const Value& v) {
  ReadJsonl r;
  const json::Field fields[] = {
      field("name", Presence::required, r.name, json::read_string),
      field("offset", Presence::required, r.offset, json::read_u64),
      field("maxBytes", Presence::required, r.max_bytes, json::read_u64),
  };
  return finish(v, "ReadJsonl", fields, r);
}

Read<ListCalls> ListCalls::deserialize(const Value& v) {
  ListCalls r;
  const json::Field fields[] = {
      field("businessDay", Presence::required, r.business_day, json::read_string),
      field("replay", Presence::required, r.replay, json::read_bool),
  };
  return finish(v, "ListCalls", fields, r);
}

namespace {

// The order must match the `RemoteMethod` enumerators one for one: `method_name` indexes this
// array by the enumerator's value and `find_method` casts the index back, so index 2 must be
// "save_preset" for `RemoteMethod::save_preset`.
constexpr std::array<std::string_view, kRemoteMethodCount> kMethodNames{
    "rtl_gains", "soapy_caps", "save_preset", "delete_preset", "export_preset_text", "import_preset_text",
    "apply_config", "save_config_cmd", "apply_patch", "restart_radio", "set_iq_recording", "cu8_control",
    "set_voice_tuning", "tuning_preview", "check_path", "read_jsonl", "list_calls",
    "list_devices", "soapy_status", "get_presets", "load_config_cmd", "stop_all", "states",
    "voice_component_status", "voice_component_fetch", "get_voice_tuning", "clear_caller_gains",
    "app_version", "server_info", "list_output_files", "update_check", "update_install",
};
// Ties the array length to the enum: the last enumerator plus one must equal `kRemoteMethodCount`,
// which sizes the array.
static_assert(static_cast<std::size_t>(RemoteMethod::update_install) + 1 == kRemoteMethodCount);

template <class T>
std::expected<MethodArguments, ApiError> read_as(Value&& arguments) {
  // Consumes the arguments object; an error is already the full `ApiError` (status 400 with the
  // refusal text) and is passed on unchanged.
  auto r = shapes::read_arguments<T>(std::move(arguments));
  if (!r) return std::unexpected(std::move(r.error()));
  // `in_place_type<T>` selects the variant alternative explicitly, so the caller can `get_if<T>`
  // the record the method reads.
  return MethodArguments(std::in_place_type<T>, std::move(*r));
}

}  // namespace

// Valid for each of the 32 enumerators, whose values run 0 to 31.
std::string_view method_name(RemoteMethod method) { return kMethodNames[static_cast<std::size_t>(method)]; }

// Linear search with exact byte comparison: "States", "state" or "list_devices " with a trailing
// space match nothing. Because the names are distinct, the first match is the only one.
std::optional<RemoteMethod> find_method(std::string_view name) {
  for (std::size_t i = 0; i < kMethodNames.size(); ++i) {
    if (kMethodNames[i] == name) return static_cast<RemoteMethod>(i);
  }
  return std::nullopt;
}

std::expected<MethodArguments, ApiError> read_method_arguments(RemoteMethod method, Value&& arguments) {
  using M = RemoteMethod;
  // The 17 methods with records; delete_preset and export_preset_text share `Id`, and apply_config
  // and save_config_cmd share `Config`.
  switch (method) {
    case M::rtl_gains: return read_as<Serial>(std::move(arguments));
    case M::soapy_caps: return read_as<SoapyCaps>(std::move(arguments));
    case M::save_preset: return read_as<SavePreset>(std::move(arguments));
    case M::delete_preset:
    case M::export_preset_text: return read_as<Id>(std::move(arguments));
    case M::import_preset_text: return read_as<ImportPresetText>(std::move(arguments));
    case M::apply_config:
    case M::save_config_cmd: return read_as<Config>(std::move(arguments));
    case M::apply_patch: return read_as<ApplyPatch>(std::move(arguments));
    case M::restart_radio: return read_as<RadioId>(std::move(arguments));
    case M::set_iq_recording: return read_as<SetIqRecording>(std::move(arguments));
    case M::cu8_control: return read_as<Cu8Control>(std::move(arguments));
    case M::set_voice_tuning: return read_as<SetVoiceTuning>(std::move(arguments));
    case M::tuning_preview: return read_as<TuningPreview>(std::move(arguments));
    case M::check_path: return read_as<CheckPath>(std::move(arguments));
    case M::read_jsonl: return read_as<ReadJsonl>(std::move(arguments));
    case M::list_calls: return read_as<ListCalls>(std::move(arguments));
    // The other 15 methods leave the switch without touching `arguments`, so any object, even one
    // with unknown keys, gives `monostate`.
    default: break;
  }
  return MethodArguments(std::monostate{});
}

// The name is formatted as sent, with no trimming or case change, so "list_devices " keeps its
// trailing space in the message.
std::string unknown_method_error(std::string_view name) { return fmt::format("知らないコマンドです: {}", name); }

ApiError unknown_method(std::string_view name) { return ApiError{kUnknownMethodStatus, unknown_method_error(name)}; }

}  // namespace zyr::app_core::rpc_args
