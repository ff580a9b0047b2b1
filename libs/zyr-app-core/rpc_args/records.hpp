#pragma once
// The argument records of the remote methods (and the desktop commands of the same names):
// which method reads which record, each record's reader, and the unknown-method refusal.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zyr-app-core/rpc_args/voice.hpp"
#include "zyr-app-core/shapes/files.hpp"
#include "zyr-app-core/shapes/read.hpp"
#include "zyr-engine/engine.hpp"
#include "zyr-engine/config/records.hpp"
#include "zyr-engine/preset/preset.hpp"

namespace zyr::app_core::rpc_args {

using shapes::ApiError;

// Every reader below takes the call's arguments object and returns the record or the first
// mismatch's text; `shapes::read_arguments<T>` turns that text into the 400 refusal.
// Argument keys are camelCase; the values nested in them keep their own keys.

struct Serial {
  std::string serial;
  bool operator==(const Serial&) const = default;
  static Read<Serial> deserialize(const Value& v);
};

struct SoapyCaps {
  std::string driver;
  std::string serial;
  std::map<std::string, std::string> args;  // required, may be empty
  bool operator==(const SoapyCaps&) const = default;
  static Read<SoapyCaps> deserialize(const Value& v);
};

struct SavePreset {
  std::optional<std::string> id;  // none: the save picks a new id from the label
  engine::PresetBody body;
  bool operator==(const SavePreset&) const = default;
  static Read<SavePreset> deserialize(const Value& v);
};

// The preset of delete_preset and export_preset_text.
struct Id {
  std::string id;
  bool operator==(const Id&) const = default;
  static Read<Id> deserialize(const Value& v);
};

struct ImportPresetText {
  std::string file_name;  // "fileName"
  std::string text;
  bool overwrite = false;
  bool operator==(const ImportPresetText&) const = default;
  static Read<ImportPresetText> deserialize(const Value& v);
};

// The whole configuration of apply_config and save_config_cmd.
struct Config {
  engine::AppConfig config;
  bool operator==(const Config&) const = default;
  static Read<Config> deserialize(const Value& v);
};

struct ApplyPatch {
  std::string radio_id;                                 // "radioId"
  std::optional<std::vector<std::string>> monitored;    // none: unchanged
  std::optional<engine::GainConfig> gain;               // none: unchanged
  bool operator==(const ApplyPatch&) const = default;
  static Read<ApplyPatch> deserialize(const Value& v);
};

struct RadioId {
  std::string radio_id;  // "radioId"
  bool operator==(const RadioId&) const = default;
  static Read<RadioId> deserialize(const Value& v);
};

struct SetIqRecording {
  std::string radio_id;  // "radioId"
  bool on = false;
  bool operator==(const SetIqRecording&) const = default;
  static Read<SetIqRecording> deserialize(const Value& v);
};

struct Cu8Control {
  std::string radio_id;  // "radioId"
  engine::Cu8Command command;
  static Read<Cu8Control> deserialize(const Value& v);
};

struct SetVoiceTuning {
  audio_dsp::Params params;
  static Read<SetVoiceTuning> deserialize(const Value& v);
};

struct TuningPreview {
  PreviewRequest req;
  static Read<TuningPreview> deserialize(const Value& v);
};

struct CheckPath {
  std::string path;
  shapes::CheckPathKind kind = shapes::CheckPathKind::Dir;
  bool operator==(const CheckPath&) const = default;
  static Read<CheckPath> deserialize(const Value& v);
};

struct ReadJsonl {
  std::string name;
  std::uint64_t offset = 0;
  std::uint64_t max_bytes = 0;  // "maxBytes"
  bool operator==(const ReadJsonl&) const = default;
  static Read<ReadJsonl> deserialize(const Value& v);
};

struct ListCalls {
  std::string business_day;  // "businessDay"
  bool replay = false;
  bool operator==(const ListCalls&) const = default;
  static Read<ListCalls> deserialize(const Value& v);
};

// ---- methods -------------------------------------------------------------------------------

// The 32 remote methods; the first 17 read an argument record, the others ignore the arguments.
enum class RemoteMethod {
  rtl_gains, soapy_caps, save_preset, delete_preset, export_preset_text, import_preset_text,
  apply_config, save_config_cmd, apply_patch, restart_radio, set_iq_recording, cu8_control,
  set_voice_tuning, tuning_preview, check_path, read_jsonl, list_calls,
  list_devices, soapy_status, get_presets, load_config_cmd, stop_all, states,
  voice_component_status, voice_component_fetch, get_voice_tuning, clear_caller_gains,
  app_version, server_info, list_output_files, update_check, update_install,
};
inline constexpr std::size_t kRemoteMethodCount = 32;

std::string_view method_name(RemoteMethod method);
// The method of that exact name, letter case included.
std::optional<RemoteMethod> find_method(std::string_view name);

// A method's read arguments: its record, or nothing for a method without one.
using MethodArguments =
    std::variant<std::monostate, Serial, SoapyCaps, SavePreset, Id, ImportPresetText, Config, ApplyPatch,
                 RadioId, SetIqRecording, Cu8Control, SetVoiceTuning, TuningPreview, CheckPath, ReadJsonl,
                 ListCalls>;

// Reads the arguments object (consumed) into the method's record; a mismatch is the 400
// refusal and the operation must not run. A method without a record never looks at them.
std::expected<MethodArguments, ApiError> read_method_arguments(RemoteMethod method, Value&& arguments);

// "知らないコマンドです: {}" with the name exactly as it stood in the path; answered with 404.
std::string unknown_method_error(std::string_view name);
inline constexpr std::uint16_t kUnknownMethodStatus = 404;
ApiError unknown_method(std::string_view name);

}  // namespace zyr::app_core::rpc_args
