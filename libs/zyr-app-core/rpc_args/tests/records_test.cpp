// The argument records of the remote methods: every record's keys, the 400 refusal texts, the
// method table and the unknown-method refusal.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "support/json.hpp"
#include "zyr-app-core/rpc_args/records.hpp"

namespace zyr::app_core::rpc_args {
namespace {

using testing::J;

// Reads `args` for `method`, which must exist, and hands back the outcome.
std::expected<MethodArguments, ApiError> call(std::string_view method, std::string_view args) {
  // The method must exist; if it does not, the test records a failure and returns the 404 refusal,
  // so the caller checks a value instead of dereferencing an empty optional.
  auto m = find_method(method);
  EXPECT_TRUE(m.has_value()) << method;
  if (!m) return std::unexpected(unknown_method(method));
  return read_method_arguments(*m, J(args));
}

struct Refused {
  std::string method;
  std::string args;
  // Only the inner text; the loop adds the fixed prefix before comparing.
  std::string text;  // the first failure's text inside "引数が合いません: {}"
};

// Keys are exact camelCase, so "radio_id" counts as missing `radioId`. A null for a required
// string is a type error, not a missing key.
TEST(MethodArguments, RefusalsAreStatus400WithTheFirstFailure) {
  const std::vector<Refused> cases = {
      // Missing keys: the first in declaration order.
      {"restart_radio", "{}", "missing field `radioId`"},
      {"restart_radio", R"({"radio_id":"r1"})", "missing field `radioId`"},
      {"restart_radio", R"({"radioId":3})", "invalid type: integer `3`, expected a string"},
      {"restart_radio", R"({"radioId":null})", "invalid type: null, expected a string"},
      {"rtl_gains", R"({"serial":true})", "invalid type: boolean `true`, expected a string"},
      {"soapy_caps", "{}", "missing field `driver`"},
      {"soapy_caps", R"({"driver":"d"})", "missing field `serial`"},
      {"soapy_caps", R"({"driver":"d","serial":""})", "missing field `args`"},
      {"soapy_caps", R"({"driver":"d","serial":"","args":null})", "invalid type: null, expected a map"},
      {"soapy_caps", R"({"driver":"d","serial":"","args":{"a":1}})", "invalid type: integer `1`, expected a string"},
      {"save_preset", R"({"id":"x"})", "missing field `body`"},
      {"save_preset", R"({"id":5,"body":["a",1,[]]})", "invalid type: integer `5`, expected a string"},
      {"save_preset", R"({"body":{"label":3}})", "invalid type: integer `3`, expected a string"},
      {"save_preset", R"({"body":"b"})", "invalid type: string \"b\", expected struct PresetBody"},
      {"delete_preset", "{}", "missing field `id`"},
      {"export_preset_text", R"({"id":[]})", "invalid type: sequence, expected a string"},
      {"import_preset_text", R"({"fileName":"a.toml","text":""})", "missing field `overwrite`"},
      {"import_preset_text", R"({"text":"","overwrite":false})", "missing field `fileName`"},
      {"import_preset_text", R"({"fileName":"a.toml","text":"","overwrite":"false"})",
       "invalid type: string \"false\", expected a boolean"},
      {"apply_config", "{}", "missing field `config`"},
      {"save_config_cmd", R"({"config":"c"})", "invalid type: string \"c\", expected struct AppConfig"},
      {"save_config_cmd", R"({"config":{"radios":[{}]}})", "missing field `id`"},
      {"apply_patch", "{}", "missing field `radioId`"},
      {"apply_patch", R"({"radioId":"r","monitored":"c1"})", "invalid type: string \"c1\", expected a sequence"},
      {"apply_patch", R"({"radioId":"r","monitored":["c1",2]})", "invalid type: integer `2`, expected a string"},
      {"set_iq_recording", R"({"radioId":"r"})", "missing field `on`"},
      // Two wrong values: the key sorting first, whatever the declaration order; a wrong value
      // comes before a missing key.
      {"set_iq_recording", R"({"radioId":1,"on":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {"set_iq_recording", R"({"on":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {"cu8_control", R"({"radioId":"r"})", "missing field `command`"},
      {"cu8_control", R"({"command":{"type":"pause"}})", "missing field `radioId`"},
      {"cu8_control", R"({"radioId":"r","command":{"type":"stop"}})",
       "unknown variant `stop`, expected one of `pause`, `resume`, `seek`, `speed`"},
      {"set_voice_tuning", "{}", "missing field `params`"},
      {"set_voice_tuning", R"({"params":"p"})", "invalid type: string \"p\", expected struct Params"},
      {"set_voice_tuning", R"({"params":{"speed":"Fast"}})",
       "unknown variant `Fast`, expected one of `slow`, `normal`, `fast`"},
      {"tuning_preview", "{}", "missing field `req`"},
      {"tuning_preview", R"({"req":{"session":"s","reset":true,"pcm":[],"bypass":false}})", "missing field `last`"},
      {"check_path", "{}", "missing field `path`"},
      {"check_path", R"({"path":"/tmp"})", "missing field `kind`"},
      {"check_path", R"({"path":"/tmp","kind":"file"})", "unknown variant `file`, expected `dir` or `cu8`"},
      {"read_jsonl", R"({"name":"a","offset":-1,"maxBytes":1})", "invalid value: integer `-1`, expected u64"},
      {"read_jsonl", R"({"name":"a","offset":1.5,"maxBytes":1})", "invalid type: floating point `1.5`, expected u64"},
      {"read_jsonl", R"({"name":"a","offset":2.0,"maxBytes":1})", "invalid type: floating point `2.0`, expected u64"},
      {"read_jsonl", R"({"name":"a","offset":18446744073709551616,"maxBytes":1})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"read_jsonl", R"({"name":"a","offset":0})", "missing field `maxBytes`"},
      {"read_jsonl", R"({"name":"a","offset":0,"max_bytes":5})", "missing field `maxBytes`"},
      {"list_calls", R"({"businessDay":"2026-12-15","replay":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {"list_calls", R"({"businessDay":"2026-12-15"})", "missing field `replay`"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.args);
    ASSERT_FALSE(r.has_value()) << c.method << " " << c.args;
    // Every record mismatch answers 400, unlike the 404 for an unknown method name.
    EXPECT_EQ(r.error().status, 400) << c.method << " " << c.args;
    EXPECT_EQ(r.error().message, "引数が合いません: " + c.text) << c.method << " " << c.args;
  }
}

// Fetches the record alternative `T` from a successful read. If the read fails or picks another
// alternative, it records a failure and returns a default `T`, so the test's later checks still
// run.
template <class T>
T read_ok(std::string_view method, std::string_view args) {
  auto r = call(method, args);
  EXPECT_TRUE(r.has_value()) << method << " " << args << ": " << (r ? "" : r.error().message);
  if (!r) return T{};
  // `get_if` confirms that `read_method_arguments` chose the record this method is expected to
  // read.
  T* t = std::get_if<T>(&*r);
  EXPECT_NE(t, nullptr) << method;
  return t ? std::move(*t) : T{};
}

TEST(MethodArguments, SerialAndSoapyCaps) {
  EXPECT_EQ(read_ok<Serial>("rtl_gains", R"({"serial":"00000001","x":1})").serial, "00000001");
  auto caps = read_ok<SoapyCaps>("soapy_caps", R"({"driver":"lime","serial":"","args":{}})");
  EXPECT_EQ(caps.driver, "lime");
  EXPECT_TRUE(caps.args.empty());
  // `std::map` orders by key, so {"z":"1","a":"2"} compares equal regardless of JSON order.
  auto full = read_ok<SoapyCaps>("soapy_caps", R"({"driver":"d","serial":"s","args":{"z":"1","a":"2"}})");
  EXPECT_EQ(full.args, (std::map<std::string, std::string>{{"a", "2"}, {"z", "1"}}));
}

TEST(MethodArguments, PresetRecords) {
  // The id is absent, so it stays none; the positional body form is accepted inside the record.
  auto none = read_ok<SavePreset>("save_preset", R"({"body":["L",1,[]]})");
  EXPECT_FALSE(none.id.has_value());
  EXPECT_EQ(none.body.label, "L");
  // An explicit null id reads the same as an absent one.
  auto nulled = read_ok<SavePreset>("save_preset", R"({"id":null,"body":{"label":"L","center_hz":1,"channels":[]}})");
  EXPECT_FALSE(nulled.id.has_value());
  auto named = read_ok<SavePreset>("save_preset", R"({"id":"mine","body":["L",1,[]]})");
  EXPECT_EQ(named.id, std::optional<std::string>("mine"));
  EXPECT_EQ(read_ok<Id>("delete_preset", R"({"id":"mine"})").id, "mine");
  EXPECT_EQ(read_ok<Id>("export_preset_text", R"({"id":""})").id, "");
  auto import = read_ok<ImportPresetText>("import_preset_text",
                                          R"({"fileName":"東京.toml","text":"label = \"x\"","overwrite":true})");
  EXPECT_EQ(import.file_name, "東京.toml");
  EXPECT_EQ(import.text, "label = \"x\"");
  EXPECT_TRUE(import.overwrite);
}

TEST(MethodArguments, ConfigAndRadioRecords) {
  // An empty config object is accepted and gives no radios.
  auto cfg = read_ok<Config>("apply_config", R"({"config":{}})");
  EXPECT_TRUE(cfg.config.radios.empty());
  // The nested radio uses snake_case keys (`center_hz`, `sample_rate`), while the argument key
  // itself is camelCase.
  auto saved = read_ok<Config>("save_config_cmd", R"({"config":{"radios":[{"id":"r1","device":{"type":"cu8","path":"/x.cu8"},
      "center_hz":154000000,"sample_rate":2400000,"gain":{"type":"none"}}]}})");
  ASSERT_EQ(saved.config.radios.size(), 1u);
  EXPECT_EQ(saved.config.radios[0].id, "r1");

  auto bare = read_ok<ApplyPatch>("apply_patch", R"({"radioId":"r1"})");
  EXPECT_EQ(bare.radio_id, "r1");
  EXPECT_FALSE(bare.monitored.has_value());
  EXPECT_FALSE(bare.gain.has_value());
  // Null reads the same as absent: both members stay none, meaning unchanged.
  auto nulls = read_ok<ApplyPatch>("apply_patch", R"({"radioId":"r1","monitored":null,"gain":null})");
  EXPECT_FALSE(nulls.monitored.has_value());
  EXPECT_FALSE(nulls.gain.has_value());
  auto full = read_ok<ApplyPatch>("apply_patch", R"({"radioId":"r1","monitored":["c2","c1","c2"],"gain":{"type":"none"}})");
  EXPECT_EQ(full.monitored, (std::optional<std::vector<std::string>>{{"c2", "c1", "c2"}}));
  EXPECT_TRUE(full.gain.has_value());

  EXPECT_EQ(read_ok<RadioId>("restart_radio", R"({"radioId":"r2"})").radio_id, "r2");
  // The unknown key "other" with nested content is skipped.
  auto iq = read_ok<SetIqRecording>("set_iq_recording", R"({"radioId":"r1","on":true,"other":{"x":[]}})");
  EXPECT_EQ(iq.radio_id, "r1");
  EXPECT_TRUE(iq.on);
  // A key written twice keeps its later value.
  EXPECT_FALSE(read_ok<SetIqRecording>("set_iq_recording", R"({"radioId":"r1","on":true,"on":false})").on);

  // The command variant holds `Cu8Seek` with its sample count, 48000.
  auto seek = read_ok<Cu8Control>("cu8_control", R"({"radioId":"r1","command":{"type":"seek","samples":48000}})");
  EXPECT_EQ(seek.radio_id, "r1");
  ASSERT_TRUE(std::holds_alternative<engine::Cu8Seek>(seek.command.value));
  EXPECT_EQ(std::get<engine::Cu8Seek>(seek.command.value).samples, 48000u);
}

TEST(MethodArguments, VoiceRecords) {
  // An empty params object gives exactly the default `Params`.
  auto defaults = read_ok<SetVoiceTuning>("set_voice_tuning", R"({"params":{}})");
  EXPECT_EQ(defaults.params, audio_dsp::Params{});
  // `speed` is given in single-key map form, and the integer -20 is accepted for the float
  // `target_dbfs`.
  auto fast = read_ok<SetVoiceTuning>("set_voice_tuning", R"({"params":{"speed":{"fast":null},"target_dbfs":-20}})");
  EXPECT_EQ(fast.params.speed, audio_dsp::Speed::Fast);
  EXPECT_EQ(fast.params.target_dbfs, -20.0f);
  // The request in array form: session "s", caller 7 as an optional u16, pcm [1,-1] as int16
  // samples, and `last` true as the final element.
  auto step = read_ok<TuningPreview>("tuning_preview", R"({"req":["s",true,7,[1,-1],false,true]})");
  EXPECT_EQ(step.req.session, "s");
  EXPECT_EQ(step.req.caller, std::optional<std::uint16_t>(7));
  EXPECT_EQ(step.req.pcm, (std::vector<std::int16_t>{1, -1}));
  EXPECT_TRUE(step.req.last);
}

TEST(MethodArguments, FileRecords) {
  auto dir = read_ok<CheckPath>("check_path", R"({"path":"","kind":"dir"})");
  EXPECT_EQ(dir.kind, shapes::CheckPathKind::Dir);
  EXPECT_EQ(read_ok<CheckPath>("check_path", R"({"path":"/a.cu8","kind":"cu8"})").path, "/a.cu8");
  // `offset` at the u64 maximum and `maxBytes` of 0 are both accepted by the reader.
  auto page = read_ok<ReadJsonl>("read_jsonl", R"({"name":"frames.jsonl","offset":18446744073709551615,"maxBytes":0})");
  EXPECT_EQ(page.name, "frames.jsonl");
  EXPECT_EQ(page.offset, 18446744073709551615ULL);
  EXPECT_EQ(page.max_bytes, 0u);
  // `businessDay` is read as a plain string; only its type is checked.
  auto calls = read_ok<ListCalls>("list_calls", R"({"businessDay":"2026-12-15","replay":false})");
  EXPECT_EQ(calls.business_day, "2026-12-15");
  EXPECT_FALSE(calls.replay);
}

// Walks every enumerator value 0 to 31, checking that name lookup round-trips and which methods
// read a record.
TEST(MethodTable, ThirtyTwoMethodsSeventeenWithRecords) {
  std::set<std::string_view> names;
  std::size_t with_record = 0;
  for (std::size_t i = 0; i < kRemoteMethodCount; ++i) {
    const auto m = static_cast<RemoteMethod>(i);
    names.insert(method_name(m));
    EXPECT_EQ(find_method(method_name(m)), m);
    // An object of keys that no record knows: a method with a record refuses it, the others
    // run with it.
    auto r = read_method_arguments(m, J(R"({"zzz":1,"RadioId":"x"})"));
    // Only record-reading methods can refuse, because none of their required keys is "zzz" or
    // "RadioId", which differs in case from `radioId`.
    if (!r) {
      ++with_record;
      EXPECT_EQ(r.error().status, 400);
    } else {
      // A method without a record must accept both the unknown-key object and an empty one and
      // give `monostate`.
      EXPECT_TRUE(std::holds_alternative<std::monostate>(*r)) << method_name(m);
      EXPECT_TRUE(read_method_arguments(m, J("{}")).has_value());
    }
  }
  // 32 distinct names, so `find_method` never returns the wrong enumerator.
  EXPECT_EQ(names.size(), kRemoteMethodCount);
  EXPECT_EQ(with_record, 17u);
}

TEST(MethodTable, UnknownMethodIs404WithTheNameAsSent) {
  // Case changes, a prefix, the empty name, a trailing space and non-ASCII names are all unknown,
  // and each message repeats the name byte for byte.
  for (std::string_view name : {"States", "state", "", "list_devices ", "知らない"}) {
    EXPECT_FALSE(find_method(name).has_value()) << name;
    const ApiError e = unknown_method(name);
    EXPECT_EQ(e.status, 404);
    EXPECT_EQ(e.message, fmt::format("知らないコマンドです: {}", name));
  }
  EXPECT_EQ(unknown_method_error("States"), "知らないコマンドです: States");
}

}  // namespace
}  // namespace zyr::app_core::rpc_args
