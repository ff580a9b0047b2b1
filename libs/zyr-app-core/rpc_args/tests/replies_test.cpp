// Golden replies of the preset and voice methods: status, content type and exact bodies.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zyr-app-core/rpc_args/presets.hpp"
#include "zyr-app-core/rpc_args/voice.hpp"

namespace zyr::app_core::rpc_args {
namespace {

using shapes::Reply;

// Checks that each reply builder for the preset and voice methods yields the expected status and
// exact compact JSON body, and expect builds the wanted Reply from an int status and a body.
// Successes are 200 with an object body. Refusals are 422: a plain error text becomes a JSON
// string, while save and import refusals become an array of issues or an object tagged by "code".
// sample_list and kListMembers hold one preset list and its written members, so the get, save and
// empty-list cases share one golden text.
Reply expect(int status, std::string body) { return Reply{static_cast<std::uint16_t>(status), std::move(body)}; }

// One preset with one control channel, plus one skipped file. The non-ASCII name and reason show
// that such text is written as is, not as escape sequences.
engine::PresetList sample_list() {
  engine::Channel c;
  c.id = "ch1";
  c.name = "一";
  c.freq_hz = 150000000;
  c.standard = engine::Standard::T102S;
  c.kind = engine::ChannelKind::Control;
  c.group = "g";
  engine::PresetList list;
  list.presets.push_back(engine::Preset{"a", engine::PresetOrigin::Standard, "A", 150000000, {c}});
  list.skipped.push_back(engine::SkippedFile{"x.toml", "壊れている"});
  return list;
}

// The list's members without the outer braces, so get wraps them in braces and save puts "id" in
// front of them. "direction":"down" appears even though sample_list never sets a direction.
constexpr const char* kListMembers =
    R"("presets":[{"id":"a","origin":"standard","label":"A","center_hz":150000000,"channels":[{"id":"ch1",)"
    R"("name":"一","freq_hz":150000000,"standard":"t102-s","kind":"control","direction":"down","group":"g"}]}],)"
    R"("skipped":[{"file":"x.toml","reason":"壊れている"}])";

TEST(PresetReplies, GetAndDelete) {
  EXPECT_EQ(reply_get_presets(sample_list()), expect(200, std::string("{") + kListMembers + "}"));
  // An empty list still writes both arrays rather than leaving them out.
  EXPECT_EQ(reply_get_presets(engine::PresetList{}), expect(200, R"({"presets":[],"skipped":[]})"));
  // A load error is a bare string, so the 422 body is that text as one JSON string, not an object.
  EXPECT_EQ(reply_get_presets(std::unexpected(std::string("/opt/presets: プリセットがありません"))),
            expect(422, R"("/opt/presets: プリセットがありません")"));
  // The content type is checked once here, on the shared JSON reply path.
  EXPECT_EQ(reply_get_presets(engine::PresetList{}).content_type, "application/json");
}

TEST(PresetReplies, Save) {
  const engine::PresetList list = sample_list();
  // The saved id comes first, then the same members as the get reply.
  EXPECT_EQ(reply_save_preset(state::SavedPreset{"user-x", list.presets, list.skipped}),
            expect(200, std::string(R"({"id":"user-x",)") + kListMembers + "}"));
  // An issue with no channel index is written with "channel":null, not with the key left out.
  const std::vector<engine::PresetIssue> rule = {
      {std::nullopt, "ID（ファイル名）は小文字の英数字、-、_ で指定してください"}};
  EXPECT_EQ(reply_save_preset(std::unexpected(rule)),
            expect(422, R"([{"channel":null,"message":"ID（ファイル名）は小文字の英数字、-、_ で指定してください"}])"));
  // Issues keep their given order, and a channel index is written as a plain integer.
  const std::vector<engine::PresetIssue> findings = {{std::nullopt, "whole"}, {2, "third"}};
  EXPECT_EQ(reply_save_preset(std::unexpected(findings)),
            expect(422, R"([{"channel":null,"message":"whole"},{"channel":2,"message":"third"}])"));
}

TEST(PresetReplies, Import) {
  // Both import refusals are 422 and differ by "code": exists carries the clashing id, and invalid
  // carries the message.
  EXPECT_EQ(write_import_result(std::unexpected(state::ImportRefusal{state::ImportExists{"tokyo"}})),
            expect(422, R"({"code":"exists","id":"tokyo"})"));
  // Quotes inside the message come back escaped as \" in the body.
  EXPECT_EQ(write_import_result(std::unexpected(state::ImportRefusal{state::ImportInvalid{"行 1: \"x\""}})),
            expect(422, R"({"code":"invalid","message":"行 1: \"x\""})"));
  // A successful import has the same shape as a save reply.
  EXPECT_EQ(write_import_result(state::SavedPreset{"tokyo", {}, {}}),
            expect(200, R"({"id":"tokyo","presets":[],"skipped":[]})"));
}

TEST(PresetReplies, Export) {
  // The exported text keeps its newline as the escape \n inside the JSON string.
  EXPECT_EQ(reply_export_preset_text(state::ExportedPreset{"tokyo.toml", "label = \"東京\"\n"}),
            expect(200, R"({"fileName":"tokyo.toml","text":"label = \"東京\"\n"})"));
  EXPECT_EQ(reply_export_preset_text(std::unexpected(std::string("tokyo.toml: 読めません"))),
            expect(422, R"("tokyo.toml: 読めません")"));
}

TEST(VoiceReplies, TuningAndPreview) {
  // Params{} written here must match the kDefaults text in the voice tests.
  EXPECT_EQ(write_voice_tuning(audio_dsp::Params{}),
            expect(200, R"({"auto":true,"agc_enabled":true,"target_dbfs":-20.0,"max_boost_db":24.0,"speed":"normal",)"
                        R"("gate_dbfs":-55.0,"fixed_gain_db":0.0,"noise_reduction":0.0,"low_cut_hz":200.0,)"
                        R"("high_cut_hz":4000.0,"presence_db":0.0,"compression":0.0})"));
  // 0.1f is printed as 0.1 because floats are written at 32-bit width, and -240.0f keeps its ".0".
  PreviewResult r;
  r.pcm = {-3, 0, 12};
  r.inputDb = -42.5f;
  r.gainDb = 0.1f;
  r.outputDb = -240.0f;
  EXPECT_EQ(reply_tuning_preview(std::move(r)),
            expect(200, R"({"pcm":[-3,0,12],"inputDb":-42.5,"gainDb":0.1,"outputDb":-240.0})"));
}

TEST(VoiceReplies, ComponentStatusAndFetch) {
  using S = voice::VoiceComponentStatus;
  EXPECT_EQ(reply_voice_component_status(S{S::Missing{}}), expect(200, R"({"state":"missing"})"));
  // A finished fetch answers with the status it ended in, written just as the status reply writes
  // it.
  EXPECT_EQ(reply_voice_component_fetch(S{S::Ready{"1.2.0"}}), expect(200, R"({"state":"ready","version":"1.2.0"})"));
  // A fetch that fails gives 422, with the failure text as a JSON string.
  EXPECT_EQ(reply_voice_component_fetch(std::unexpected(std::string("署名の鍵がありません"))),
            expect(422, R"("署名の鍵がありません")"));
}

}  // namespace
}  // namespace zyr::app_core::rpc_args
