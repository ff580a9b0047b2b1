#pragma once
// The output folder as the front ends see it: listing the day files and call recordings the
// system names, paging through JSON Lines files and fetching WAV files, refusing anything else.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/fs/regular.hpp"
#include "platform/json/fwd.hpp"
#include "platform/runtime/budget.hpp"
#include "zyr-engine/config/records.hpp"

namespace zyr::app_core::files {

enum class OutputFileKind { Frames, Events, Wav, Stats };
// "frames", "events", "wav", "stats".
std::string_view kind_word(OutputFileKind kind);

struct ClassifiedName {
  std::string business_day;        // YYYY-MM-DD
  std::optional<std::string> channel;  // none for stats
  std::string time;                // HHMMSS of a WAV, else empty
  std::optional<std::uint16_t> caller;
  std::optional<std::uint16_t> destination;
  bool replay = false;
  OutputFileKind kind = OutputFileKind::Frames;
  bool operator==(const ClassifiedName&) const = default;
};

struct OutputFileEntry {
  std::string name;  // "replay/..." for the replay folder
  OutputFileKind kind = OutputFileKind::Frames;
  std::string business_day;
  std::optional<std::string> channel;
  std::uint64_t size = 0;
  std::uint64_t modified = 0;  // ms since the epoch of the last write; 0 before 1970
  bool replay = false;
  bool operator==(const OutputFileEntry&) const = default;
};

struct CallEntry {
  std::string name;
  std::string channel;
  std::string started_at;  // local "%Y-%m-%dT%H:%M:%S%:z"
  double duration_sec = 0.0;
  std::optional<std::uint16_t> caller;
  std::optional<std::uint16_t> destination;
  bool operator==(const CallEntry&) const = default;
};

struct JsonlChunk {
  std::vector<std::string> lines;
  std::optional<std::uint64_t> next_offset;
  bool operator==(const JsonlChunk&) const = default;
};

inline constexpr std::uint64_t kMaxReadBytes = 16777216;
// Most bytes read_wav answers: about 70 minutes of a call at 8000 16-bit samples a second
// (downloads stream any length).
inline constexpr std::uint64_t kMaxWavBytes = std::uint64_t(64) << 20;
inline constexpr std::string_view kNotReadable = "このファイルは読めません";

// ---- names --------------------------------------------------------------------------------

// A listed name (optionally "replay/" first) as the writers make them; none for anything else.
std::optional<ClassifiedName> classify_name(std::string_view name);
// A WAV name body "{channel}_voice_{rest}" split at its last "_voice_" (a channel name may
// itself hold "_voice_"); none when there is none or the channel part is empty.
std::optional<std::pair<std::string_view, std::string_view>> split_voice_name(std::string_view body);
// Reads `tag` and at least one digit from the front of `text`; the number must fit 16 bits.
// No value (and `text` untouched) when the tag is absent; an error when it does not fit.
std::expected<std::optional<std::uint16_t>, std::monostate> parse_tagged_number(std::string_view& text,
                                                                                std::string_view tag);

// ---- the operations -----------------------------------------------------------------------
// `output` is the output settings of the configuration as currently saved (its `dir` and
// `day_boundary_hour` are read). A read given a share of the read budget (zyr-app-core/reads.hpp)
// cuts it to the bytes it expects once it knows the file's length.

using ReadShare = runtime::Budget::Share;

// The listed files of a folder and its "replay" subfolder, sorted by name: regular files only,
// neither links nor files with a second name (hard links). Never fails.
std::vector<OutputFileEntry> scan_output_dir(const std::string& dir);
std::vector<OutputFileEntry> list_output_files(const engine::OutputConfig& output);
// The calls recorded on one business day, by start time. Never fails.
std::vector<CallEntry> list_calls(const engine::OutputConfig& output, std::string_view business_day, bool replay);
// Whole lines from `offset`, at most `max_bytes` (1 to 16 MiB) of them.
std::expected<JsonlChunk, std::string> read_jsonl(const engine::OutputConfig& output, std::string_view name,
                                                  std::uint64_t offset, std::uint64_t max_bytes,
                                                  ReadShare* share = nullptr);
// The same page written straight as the text of its reply, to_json of the JsonlChunk: the lines
// are never held apart, so the call holds the bytes it read and, once written, only the text.
std::expected<std::string, std::string> read_jsonl_json(const engine::OutputConfig& output, std::string_view name,
                                                        std::uint64_t offset, std::uint64_t max_bytes,
                                                        ReadShare* share = nullptr);
// The whole recording, at most kMaxWavBytes of it ("ファイルを読めませんでした: {}" beyond).
std::expected<std::vector<std::uint8_t>, std::string> read_wav(const engine::OutputConfig& output,
                                                               std::string_view name, ReadShare* share = nullptr);

// A listed call recording opened for a download that reads it piece by piece.
struct OpenedWav {
  zyr::fs::File file;
  std::uint64_t size = 0;  // when it was opened
};
std::expected<OpenedWav, std::string> open_wav(const engine::OutputConfig& output, std::string_view name);
// Up to `length` bytes at `offset` ("ファイルを読めませんでした: {}" when reading fails).
std::expected<std::string, std::string> read_wav_piece(const OpenedWav& wav, std::uint64_t offset,
                                                       std::size_t length);

// Opens a listed file for reading, under the folder's handle and without following links; the
// descriptor of a regular file with no second name (hard link), or the refusal text.
std::expected<int, std::string> resolve_listed_file(const std::string& dir, std::string_view name,
                                                    std::initializer_list<OutputFileKind> readable);

// ---- replies ----------------------------------------------------------------------------

void write_json(json::Writer& w, const OutputFileEntry& e);
// One call entry: "caller" and "destination" are left out when the call has none. The one
// writer of call entries, for the desktop command and the remote call alike.
void write_json(json::Writer& w, const CallEntry& e);
void write_json(json::Writer& w, const JsonlChunk& c);
std::string to_json(const std::vector<OutputFileEntry>& list);
std::string to_json(const std::vector<CallEntry>& list);
std::string to_json(const JsonlChunk& chunk);

}  // namespace zyr::app_core::files
