#pragma once
// Channel presets at the front-end boundary: the preset content a caller sends (body, channels
// and their tags) and the JSON members the preset replies are built from.

#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/fwd.hpp"
#include "zyr-app-core/shapes/read.hpp"
#include "zyr-app-core/shapes/reply.hpp"
#include "zyr-app-core/state.hpp"
#include "zyr-engine/preset/preset.hpp"
#include "zyr-engine/preset/validate.hpp"

namespace zyr::app_core::rpc_args {

using shapes::Read;
using shapes::Value;

inline constexpr std::array<std::string_view, 2> kStandardTags{"t102-s", "t61-n"};
inline constexpr std::array<std::string_view, 3> kChannelKindTags{"voice", "traffic", "control"};
inline constexpr std::array<std::string_view, 2> kDirectionTags{"down", "up"};

Read<engine::Standard> read_standard(const Value& v);
Read<engine::ChannelKind> read_channel_kind(const Value& v);
Read<engine::Direction> read_direction(const Value& v);

// One channel: an object (direction absent: "down"; note absent or null: none), or the array
// id, name, freq_hz, standard, kind, direction, group, note, whose last value may be left off.
Read<engine::Channel> read_channel(const Value& v);
// The `channels` array, element by element.
Read<std::vector<engine::Channel>> read_channels(const Value& v);
// The preset content of a save: an object, or the array label, center_hz, channels.
Read<engine::PresetBody> read_preset_body(const Value& v);

// Channel object in declared order; `note` only when there is one.
void write_channel(json::Writer& w, const engine::Channel& channel);
void write_preset(json::Writer& w, const engine::Preset& preset);
// The members `presets` and `skipped` of an object being written (a list, or a saved preset).
void write_preset_list(json::Writer& w, const std::vector<engine::Preset>& presets);
void write_skipped_files(json::Writer& w, const std::vector<engine::SkippedFile>& skipped);
// One flat object: `id`, `presets`, `skipped`.
void write_saved_preset(json::Writer& w, const state::SavedPreset& saved);
// {"channel": position or null, "message": ...}
void write_preset_issue(json::Writer& w, const engine::PresetIssue& issue);

// {"code":"exists","id":...} or {"code":"invalid","message":...}
void write_import_refusal(json::Writer& w, const state::ImportRefusal& refusal);

// ---- replies -------------------------------------------------------------------------------

// get_presets and delete_preset: 200 with {"presets","skipped"}, or 422 with the text.
shapes::Reply reply_get_presets(std::expected<engine::PresetList, std::string> outcome);
// 200 with the saved preset, or 422 with the array of issues in the order found.
shapes::Reply reply_save_preset(std::expected<state::SavedPreset, std::vector<engine::PresetIssue>> outcome);
// 200 with the saved preset, or 422 with the refusal object.
shapes::Reply write_import_result(std::expected<state::SavedPreset, state::ImportRefusal> outcome);
// 200 with {"fileName","text"}, or 422 with the text.
shapes::Reply reply_export_preset_text(std::expected<state::ExportedPreset, std::string> outcome);

}  // namespace zyr::app_core::rpc_args
