/*
 * Turns JSON into channel and preset-body records, and presets, channels, skipped files, issues
 * and import outcomes back into JSON. Readers fill a default record through a table of fields, and
 * a failed field hands back the reader's error instead of the record. The reply_* functions and
 * write_import_result build a compact body through one helper that also sets the status, while
 * plain-text refusals go through shapes::reply_refusal.
 */
#include "zyr-app-core/rpc_args/presets.hpp"

#include <span>
#include <utility>
#include <variant>

#include "platform/json/read.hpp"
#include "platform/json/writer.hpp"

namespace zyr::app_core::rpc_args {

using json::field;
using json::Presence;

// Accepts only the tags in kStandardTags; the other two enum readers work the same way with their
// own tables.
Read<engine::Standard> read_standard(const Value& v) {
  return shapes::read_plain_enum<engine::Standard>(v, kStandardTags);
}

Read<engine::ChannelKind> read_channel_kind(const Value& v) {
  return shapes::read_plain_enum<engine::ChannelKind>(v, kChannelKindTags);
}

Read<engine::Direction> read_direction(const Value& v) {
  return shapes::read_plain_enum<engine::Direction>(v, kDirectionTags);
}

Read<engine::Channel> read_channel(const Value& v) {
  engine::Channel c;  // direction "down", no note
  // `note` is marked defaulted so that a seven-value array leaves it empty; in the keyed
  // form an absent note is none either way.
  const json::Field fields[] = {
      field("id", Presence::required, c.id, json::read_string),
      field("name", Presence::required, c.name, json::read_string),
      field("freq_hz", Presence::required, c.freq_hz, json::read_u64),
      field("standard", Presence::required, c.standard, read_standard),
      field("kind", Presence::required, c.kind, read_channel_kind),
      field("direction", Presence::defaulted, c.direction, read_direction),
      field("group", Presence::required, c.group, json::read_string),
      field("note", Presence::defaulted, c.note, json::read_optional_string),
  };
  // read_record fills c through the table's references; on failure the error is passed on and the
  // partly filled c is dropped.
  if (auto s = json::read_record(v, "Channel", fields); !s) return std::unexpected(std::move(s.error()));
  return c;
}

// Each element is read with read_channel, so an element may take either form read_channel accepts.
Read<std::vector<engine::Channel>> read_channels(const Value& v) { return json::read_list(v, read_channel); }

// All three fields are required; the body carries neither id nor origin, unlike the Preset that
// write_preset emits.
Read<engine::PresetBody> read_preset_body(const Value& v) {
  engine::PresetBody b;
  const json::Field fields[] = {
      field("label", Presence::required, b.label, json::read_string),
      field("center_hz", Presence::required, b.center_hz, json::read_u64),
      field("channels", Presence::required, b.channels, read_channels),
  };
  if (auto s = json::read_record(v, "PresetBody", fields); !s) return std::unexpected(std::move(s.error()));
  return b;
}

// Direction is always written, even though the reader defaults it; note is left out when absent,
// which the reader also reads as none.
void write_channel(json::Writer& w, const engine::Channel& c) {
  w.begin_object();
  w.key("id");
  w.string(c.id);
  w.key("name");
  w.string(c.name);
  w.key("freq_hz");
  w.u64(c.freq_hz);
  w.key("standard");
  w.string(engine::standard_text(c.standard));
  w.key("kind");
  w.string(engine::kind_text(c.kind));
  w.key("direction");
  w.string(engine::direction_text(c.direction));
  w.key("group");
  w.string(c.group);
  if (c.note) {
    w.key("note");
    w.string(*c.note);
  }
  w.end_object();
}

// Channels nest inside the preset object in list order.
void write_preset(json::Writer& w, const engine::Preset& p) {
  w.begin_object();
  w.key("id");
  w.string(p.id);
  w.key("origin");
  w.string(engine::origin_text(p.origin));
  w.key("label");
  w.string(p.label);
  w.key("center_hz");
  w.u64(p.center_hz);
  w.key("channels");
  w.begin_array();
  for (const auto& c : p.channels) write_channel(w, c);
  w.end_array();
  w.end_object();
}

// Writes a key and an array with no enclosing object, so the caller must already be inside one.
void write_preset_list(json::Writer& w, const std::vector<engine::Preset>& presets) {
  w.key("presets");
  w.begin_array();
  for (const auto& p : presets) write_preset(w, p);
  w.end_array();
}

// Also a bare key and array: the caller supplies the surrounding object.
void write_skipped_files(json::Writer& w, const std::vector<engine::SkippedFile>& skipped) {
  w.key("skipped");
  w.begin_array();
  for (const auto& s : skipped) {
    w.begin_object();
    w.key("file");
    w.string(s.file);
    w.key("reason");
    w.string(s.reason);
    w.end_object();
  }
  w.end_array();
}

void write_preset_issue(json::Writer& w, const engine::PresetIssue& issue) {
  w.begin_object();
  w.key("channel");
  // The key is always present; null marks an issue tied to no channel.
  if (issue.channel) {
    w.u64(*issue.channel);
  } else {
    w.null();
  }
  w.key("message");
  w.string(issue.message);
  w.end_object();
}

void write_saved_preset(json::Writer& w, const state::SavedPreset& saved) {
  w.begin_object();
  w.key("id");
  w.string(saved.id);
  write_preset_list(w, saved.presets);
  write_skipped_files(w, saved.skipped);
  w.end_object();
}

void write_import_refusal(json::Writer& w, const state::ImportRefusal& refusal) {
  w.begin_object();
  w.key("code");
  // Any alternative other than ImportExists is taken as ImportInvalid; std::get throws
  // bad_variant_access if the value holds something else.
  if (const auto* exists = std::get_if<state::ImportExists>(&refusal.value)) {
    w.string("exists");
    w.key("id");
    w.string(exists->id);
  } else {
    w.string("invalid");
    w.key("message");
    w.string(std::get<state::ImportInvalid>(refusal.value).message);
  }
  w.end_object();
}

namespace {

// The status is set after reply_json, so it replaces whatever status reply_json gave the reply.
template <class F>
shapes::Reply built(std::uint16_t status, F&& write) {
  json::Writer w(json::Style::compact);
  write(w);
  shapes::Reply reply = shapes::reply_json(w.take());
  reply.status = status;
  return reply;
}

}  // namespace

shapes::Reply reply_get_presets(std::expected<engine::PresetList, std::string> outcome) {
  // Failure text goes out as a plain refusal, not as a JSON body.
  if (!outcome) return shapes::reply_refusal(outcome.error());
  return built(shapes::kOkStatus, [&](json::Writer& w) {
    w.begin_object();
    write_preset_list(w, outcome->presets);
    write_skipped_files(w, outcome->skipped);
    w.end_object();
  });
}

shapes::Reply reply_save_preset(std::expected<state::SavedPreset, std::vector<engine::PresetIssue>> outcome) {
  if (!outcome) {
    // A refused save answers a bare array of issues, one object per issue, with the refusal
    // status.
    return built(shapes::kRefusalStatus, [&](json::Writer& w) {
      w.begin_array();
      for (const auto& issue : outcome.error()) write_preset_issue(w, issue);
      w.end_array();
    });
  }
  return built(shapes::kOkStatus, [&](json::Writer& w) { write_saved_preset(w, *outcome); });
}

shapes::Reply write_import_result(std::expected<state::SavedPreset, state::ImportRefusal> outcome) {
  if (!outcome) {
    // An import refusal is a single object whose code is "exists" or "invalid".
    return built(shapes::kRefusalStatus, [&](json::Writer& w) { write_import_refusal(w, outcome.error()); });
  }
  return built(shapes::kOkStatus, [&](json::Writer& w) { write_saved_preset(w, *outcome); });
}

shapes::Reply reply_export_preset_text(std::expected<state::ExportedPreset, std::string> outcome) {
  if (!outcome) return shapes::reply_refusal(outcome.error());
  return built(shapes::kOkStatus, [&](json::Writer& w) {
    w.begin_object();
    // The key is camelCase, unlike the snake_case keys written elsewhere in this file.
    w.key("fileName");
    w.string(outcome->file_name);
    w.key("text");
    w.string(outcome->text);
    w.end_object();
  });
}

}  // namespace zyr::app_core::rpc_args
