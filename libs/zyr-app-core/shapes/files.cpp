/*
 * Turns file-browsing results, call lists and the self-update check into complete replies, and
 * reads the path kind that a path check names. Lists go through reply_list. Single records go
 * through a compact json::Writer and reply_json. An error in any std::expected input becomes a 422
 * refusal through reply_refusal before anything is written. The path-kind tags live in
 * kCheckPathKindTags, whose order matches CheckPathKind's enumerators, so writing a tag and
 * reading one both index that single array.
 */
#include "zyr-app-core/shapes/files.hpp"

#include <span>
#include <utility>

namespace zyr::app_core::shapes {

Reply write_output_files(std::vector<files::OutputFileEntry> entries) {
  return reply_list(entries, [](json::Writer& w, const files::OutputFileEntry& e) { files::write_json(w, e); });
}

Reply reply_read_jsonl(std::expected<files::JsonlChunk, std::string> chunk) {
  // An error text short-circuits to a 422 whose body is the text as a JSON string; no writer is
  // created.
  if (!chunk) return reply_refusal(chunk.error());
  json::Writer w(json::Style::compact);
  files::write_json(w, *chunk);
  return reply_json(w.take());
}

Reply reply_read_jsonl_text(std::expected<std::string, std::string> text) {
  if (!text) return reply_refusal(text.error());
  // The text is already a compact JSON body, so it is sent as it is, without being parsed or
  // escaped again.
  return reply_json(std::move(*text));
}

void write_call_entry(json::Writer& w, const files::CallEntry& e) { files::write_json(w, e); }

Reply write_calls(std::vector<files::CallEntry> entries) { return reply_list(entries, write_call_entry); }

Reply write_update_info(std::string current, UpdateCheckOutcome outcome) {
  if (!outcome) return reply_refusal(outcome.error());
  json::Writer w(json::Style::compact);
  w.begin_object();
  w.key("current");
  w.string(current);
  w.key("latest");
  // The outer expected holds a value at this point; c is the optional inside it, and an empty
  // optional gives "latest":null.
  if (const auto& c = *outcome) {
    w.begin_object();
    w.key("version");
    w.string(c->version);
    w.key("notes");
    w.string(c->notes);
    w.end_object();
  } else {
    w.null();
  }
  w.end_object();
  return reply_json(w.take());
}

std::string_view check_path_kind_tag(CheckPathKind kind) {
  // Indexes the tag array by the enumerator's value, so Dir gives "dir" and Cu8 gives "cu8"; the
  // array's order must follow the enum's.
  return kCheckPathKindTags[static_cast<std::size_t>(kind)];
}

namespace check_path_kind {

Read<CheckPathKind> deserialize(const Value& v) { return read_plain_enum<CheckPathKind>(v, kCheckPathKindTags); }

Read<CheckPathKind> from_tag(std::string_view tag, const Value& value) {
  // The same checks as the one-member object form: the tag first, then its unit value.
  const std::span<const std::string_view> tags(kCheckPathKindTags);
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (tag != tags[i]) continue;
    // A matching tag must come with null; any other value is refused as not a unit, even for a
    // known tag, for example "dir" with 1.
    if (!value.is_null()) return std::unexpected(json::invalid_type(value, "unit"));
    // The tag's position in the array is the enumerator's value.
    return static_cast<CheckPathKind>(i);
  }
  // Reached only when no tag matches, so an unknown tag is reported before its value is looked at.
  return std::unexpected(json::unknown_variant(tag, tags));
}

}  // namespace check_path_kind
}  // namespace zyr::app_core::shapes
