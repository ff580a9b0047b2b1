#pragma once
// Replies of the output-folder browsing calls and of the update check, and the path kind that
// the path check takes.

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zyr-app-core/files.hpp"
#include "zyr-app-core/shapes/read.hpp"
#include "zyr-app-core/shapes/reply.hpp"

namespace zyr::app_core::shapes {

// [{"name","kind","business_day","channel","size","modified","replay"}...]
Reply write_output_files(std::vector<files::OutputFileEntry> entries);
// {"lines":[...],"next_offset":n|null}, or 422.
Reply reply_read_jsonl(std::expected<files::JsonlChunk, std::string> chunk);
// The same reply from the page's text as files::read_jsonl_json wrote it.
Reply reply_read_jsonl_text(std::expected<std::string, std::string> text);
// One call entry: "caller" and "destination" are left out when the call has none.
void write_call_entry(json::Writer& w, const files::CallEntry& entry);
// [{"name","channel","started_at","duration_sec",("caller"),("destination")}...]
Reply write_calls(std::vector<files::CallEntry> entries);

// A newer version that the self-update check found.
struct UpdateCandidate {
  std::string version;
  std::string notes;  // may be empty
  bool operator==(const UpdateCandidate&) const = default;
};
// The check's outcome: a candidate, none when nothing is newer, or the refusal text.
using UpdateCheckOutcome = std::expected<std::optional<UpdateCandidate>, std::string>;
// {"current","latest":{"version","notes"}|null}, or 422.
Reply write_update_info(std::string current, UpdateCheckOutcome outcome);

// What the path of a path check has to name: a folder, or a recorded I/Q file to replay.
enum class CheckPathKind { Dir, Cu8 };
inline constexpr std::array<std::string_view, 2> kCheckPathKindTags{"dir", "cu8"};
// "dir", "cu8".
std::string_view check_path_kind_tag(CheckPathKind kind);

namespace check_path_kind {
// A plain enumeration: "dir" or "cu8", or an object whose one member is the tag with null.
Read<CheckPathKind> deserialize(const Value& v);
// The variant of a tag and the value that came with it (null when given as a string).
Read<CheckPathKind> from_tag(std::string_view tag, const Value& value);
}  // namespace check_path_kind

}  // namespace zyr::app_core::shapes
