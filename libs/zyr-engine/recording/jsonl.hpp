#pragma once
// Frame and event records with their one compact JSON line, the per-day JSON Lines files they
// are appended to, the writer failure value shared by every output file, and file-safe names.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "zyr-engine/config/records.hpp"
#include "platform/json/fwd.hpp"
#include "platform/time/clock.hpp"

namespace zyr::engine {

// ---- records ------------------------------------------------------------------------------

struct RichRecord {
  std::optional<std::uint8_t> mode;  // none: the RICH mode is not known (written as null)
  bool crc_ok = false;
  std::string raw_hex;
  bool operator==(const RichRecord&) const = default;
};

struct ElcelpRecord {
  bool ok = false;
  std::string hex;
  std::uint16_t corrected = 0;
  bool operator==(const ElcelpRecord&) const = default;
};

struct FacchRecord {
  bool ok = false;
  std::string hex;
  bool operator==(const FacchRecord&) const = default;
};

// The members only records of T61 (`t61-n`) channels carry.
struct T61Part {
  std::uint8_t sw_hd = 0;  // bit errors of the sync word
  RichRecord rich;
  std::string tch_hex;
  std::optional<ElcelpRecord> elcelp;
  std::optional<FacchRecord> facch;
  bool operator==(const T61Part&) const = default;
};

struct SacchRecord {
  std::uint32_t info = 0;
  bool crc_ok = false;
  std::uint8_t s = 0;
  std::uint8_t user = 0;
  bool operator==(const SacchRecord&) const = default;
};

// The members only records of T102 (`t102-s`) channels carry.
struct T102Part {
  std::uint8_t sync_errors = 0;
  SacchRecord sacch;
  std::optional<std::string> facch_hex;
  std::optional<std::array<std::uint32_t, 4>> voice_errors;
  std::optional<std::uint8_t> uncorrectable;
  bool operator==(const T102Part&) const = default;
};

// One decoded frame of a channel.
struct FrameRecord {
  std::string ts;        // local time stamp with milliseconds and offset
  std::string radio;     // radio id
  std::string ch;        // channel id
  std::string standard;  // "t102-s" or "t61-n"
  std::uint64_t freq_hz = 0;
  std::uint64_t si = 0;  // stream position in the standard's bit or symbol steps
  std::string kind;      // "traffic", "voice", "unknown", ...
  std::variant<T61Part, T102Part> part;
  bool operator==(const FrameRecord&) const = default;
};

// One call or control event of a channel.
struct EventRecord {
  std::string ts;
  std::string radio;
  std::string ch;
  std::string standard;
  std::uint64_t si = 0;
  std::string kind;  // "call_start", "call_end", ...
  std::string summary;
  json::Value detail;  // usually an object; written with its keys in ascending byte order
  bool operator==(const EventRecord&) const = default;
};

// What one pass of a channel pipeline yields, in order: its frames, then its events and blocks
// of decoded voice (signed 16-bit, 8000 Hz mono).
struct PipelineOutput {
  std::variant<EventRecord, std::vector<std::int16_t>> value;
  bool operator==(const PipelineOutput&) const = default;
};
struct ChannelBatch {
  std::vector<FrameRecord> frames;
  std::vector<PipelineOutput> outputs;
  bool empty() const { return frames.empty() && outputs.empty(); }
  bool operator==(const ChannelBatch&) const = default;
};

// The record as one JSON object into `w` (which may be inside an outer object or array).
void write_json(json::Writer& w, const FrameRecord& rec);
void write_json(json::Writer& w, const EventRecord& rec);
// The record's line: compact JSON without the line feed, detail floats with bare exponents
// (1e21). Cannot fail.
std::string to_json_line(const FrameRecord& rec);
std::string to_json_line(const EventRecord& rec);

// ---- writer failures and file-safe names ----------------------------------------------------

// The failure value of every output writer; published as one writer_error engine event.
struct WriterError {
  std::string path;     // the file (or folder) concerned
  std::string message;  // the I/O error's text

  // The system's description followed by its numeric code in parentheses.
  static WriterError from_io(std::string path, const std::error_code& error);
  static WriterError from_errno(std::string path, int error_number);
  bool operator==(const WriterError&) const = default;
};

// The name-part sanitiser for channel names, radio labels and ids: drops the characters that
// are unsafe in file names and the control characters, turns white space into "_".
std::string file_safe_name(std::string_view text);

// Writes every byte to `fd` (continuing short writes, retrying interruptions): 0 when done, an
// errno value on failure, -1 for a write the system took with zero bytes.
int write_fully(int fd, const void* data, std::size_t size);
// The same at byte `offset`, leaving the file position alone.
int pwrite_fully(int fd, const void* data, std::size_t size, std::int64_t offset);
// The WriterError for a result of the two above.
WriterError write_error(std::string path, int result);

// ---- business day -----------------------------------------------------------------------------

// The local date (YYYY-MM-DD) of the moment `day_boundary_hour` hours before `t`.
std::string business_day(time::Timestamp t, std::uint8_t day_boundary_hour);

// The output folder of a radio: `dir`, or its "replay" folder for a radio replaying a capture.
// Empty when `dir` is empty (not set).
std::string radio_output_dir(const OutputConfig& config, bool replay);

// ---- day files ----------------------------------------------------------------------------

// The per-day frames and events files of one radio's channels; owned by one decode thread.
class JsonlWriter {
 public:
  // `output_dir` is the radio's folder (see radio_output_dir); empty means not set.
  JsonlWriter(OutputConfig config, std::string output_dir, std::shared_ptr<const time::Clock> clock);
  ~JsonlWriter();
  JsonlWriter(const JsonlWriter&) = delete;
  JsonlWriter& operator=(const JsonlWriter&) = delete;

  // Appends `line` and a line feed to the day file of (channel name, kind); kind is "frames"
  // or "events". After a failure the pair is not tried again for 30 s (or until the day
  // changes) and its lines are dropped without a further error.
  std::optional<WriterError> append(std::string_view channel_name, std::string_view kind, std::string_view line);

  const OutputConfig& config() const { return config_; }

 private:
  struct KeyHash {
    std::size_t operator()(const std::pair<std::string, std::string>& k) const noexcept;
  };
  struct OpenJsonl {
    std::string day;
    std::string path;
    int fd = -1;
  };
  struct Failed {
    time::Timestamp when;
    std::string day;
  };
  using Key = std::pair<std::string, std::string>;

  OutputConfig config_;
  std::string dir_;
  std::shared_ptr<const time::Clock> clock_;
  std::unordered_map<Key, OpenJsonl, KeyHash> open_;
  std::unordered_map<Key, Failed, KeyHash> failed_;
};

}  // namespace zyr::engine
