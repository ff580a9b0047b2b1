#pragma once
// T102 control messages (SACCH superframes and FACCH blocks, sorted into classes) and the
// call tracker that follows one channel's calls, feeds the voice decoder and votes names.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zyr-core/t102/frame.hpp"
#include "zyr-core/t102/voice.hpp"
#include "zyr-engine/voice/decoder.hpp"

namespace zyr::t102 {

// ---- control messages -----------------------------------------------------------------

struct NameSegment {
  std::array<std::uint8_t, 6> bytes{};
  bool operator==(const NameSegment&) const = default;
};
struct NameTail {
  std::vector<std::uint8_t> bytes;  // 0 to 2 bytes, trailing zeros dropped
  bool operator==(const NameTail&) const = default;
};
struct UnitTag {
  std::array<std::uint8_t, 4> bytes{};
  bool operator==(const UnitTag&) const = default;
};
struct CallInfo {
  std::optional<std::uint8_t> cipher_mode;
  std::optional<std::uint8_t> key_number;
  std::uint16_t caller = 0;
  std::uint16_t destination = 0;
  bool operator==(const CallInfo&) const = default;
};
struct CallClear {
  std::optional<std::uint8_t> cipher_mode;  // never present
  std::optional<std::uint8_t> key_number;   // never present
  std::uint16_t caller = 0;
  std::uint16_t destination = 0;
  bool operator==(const CallClear&) const = default;
};
struct Other {
  bool operator==(const Other&) const = default;
};

using ControlClass = std::variant<NameSegment, NameTail, UnitTag, CallInfo, CallClear, Other>;

struct ControlMessage {
  std::vector<std::uint8_t> raw;  // 9 bytes from a SACCH superframe, 10 from a FACCH block
  ControlClass class_;
  double time = 0.0;  // channel time; a superframe's is that of its first segment
  bool from_facch = false;
};

// One SACCH segment waiting for the rest of its superframe.
struct SacchSegment {
  double time = 0.0;
  std::uint32_t data = 0;  // 18 bits
  std::uint8_t s = 0;
  std::uint8_t user = 0;
};

// Collects the segments 3, 2, 1, 0 of one superframe from consecutive frames.
struct SacchAssembler {
  std::vector<SacchSegment> segments;
};

// Classifies message bytes (fewer than 9 bytes are `Other`).
ControlClass classify_message(std::span<const std::uint8_t> raw);

// Feeds one decoded frame's SACCH to the assembler; a completed superframe gives a
// message (at most one per frame).
std::optional<ControlMessage> parse_control(SacchAssembler& assembler, double t, const T102Frame& frame);

// ---- unit-name text -------------------------------------------------------------------

struct DecodedText {
  std::string text;  // UTF-8; malformed input replaced by U+FFFD
  bool malformed = false;
};

// Decodes name bytes: UTF-8, UTF-16LE or UTF-16BE after their byte-order mark (which is
// removed), Shift_JIS otherwise.
DecodedText decode_unit_text(std::span<const std::uint8_t> bytes);

// ---- call tracker ---------------------------------------------------------------------

// One voice word waiting in the tracker.
struct PendingVoice {
  VoiceBlock block;
  std::uint8_t word_index = 0;  // 0..15 in the 16-word superframe
  bool inferred = false;        // superframe phase voted, not read from the frame's SACCH
};

struct PendingItem {
  double time = 0.0;
  std::variant<ControlClass, PendingVoice> content;
  bool is_voice() const { return std::holds_alternative<PendingVoice>(content); }
};

struct CallStart {
  double start = 0.0;
  std::optional<std::uint16_t> caller;
  std::optional<std::string> caller_name;
  std::optional<std::array<std::uint8_t, 4>> caller_tag;
  std::optional<std::uint16_t> destination;
  std::optional<std::uint8_t> cipher_mode;
  std::optional<std::uint8_t> key_number;
  bool key_known = true;
  std::uint32_t freq_hz = 0;
};

struct Audio {
  engine::Pcm pcm;
};

struct CallEnd {
  CallStart call;  // name and tag looked up again at the end
  double end = 0.0;
  std::uint64_t voice_words = 0;
  std::uint64_t gap_words = 0;
  std::uint64_t inferred_phase_words = 0;
  double mean_errors = 0.0;
  std::uint64_t uncorrectable_words = 0;
};

using CallItem = std::variant<CallStart, Audio, CallEnd>;

struct T102Call {
  double start = 0.0;
  std::optional<std::uint16_t> caller;
  std::optional<std::uint16_t> destination;
  std::optional<std::string> caller_name;
  std::optional<std::array<std::uint8_t, 4>> caller_tag;
  std::optional<std::uint8_t> cipher_mode;
  std::optional<std::uint8_t> key_number;
  bool key_known = true;
  std::uint32_t freq_hz = 0;
  std::unique_ptr<engine::VoiceDecoder> decoder;  // absent without a factory
  engine::Pcm pcm;                                // held until the call is announced
  double last = 0.0;
  std::uint64_t voice_words = 0;
  std::uint64_t gap_words = 0;
  std::uint64_t inferred_phase_words = 0;
  std::uint64_t uncorrectable_words = 0;
  std::uint64_t info_bit_changes_sum = 0;
  std::uint64_t correctable_words = 0;
  bool announced = false;
};

// Per-unit vote counts, keyed by the byte strings heard.
struct UnitVotes {
  std::map<std::array<std::uint8_t, 6>, std::uint32_t> name_votes;
  std::map<std::vector<std::uint8_t>, std::uint32_t> tail_votes;
  std::map<std::array<std::uint8_t, 4>, std::uint32_t> tag_votes;
};

class T102Calls {
 public:
  explicit T102Calls(std::uint32_t freq_hz = 0, engine::SharedVoiceDecoderFactory factory = nullptr);

  // The tracker's own superframe assembler, fed by the channel step.
  SacchAssembler sacch;

  // The messages of one frame's FACCH blocks: CRC-valid, not idle, not repeated.
  static std::vector<ControlMessage> push_messages(double t, std::span<const FacchMessage> messages);

  // Queues a control or voice item; items are put in time order when advancing.
  void push(PendingItem item);
  // Works through every pending item not later than `cutoff`.
  std::vector<CallItem> advance(double cutoff);
  // Ends the call in progress: one CallEnd when it was announced, else nothing.
  std::vector<CallItem> take_pending();

  std::optional<std::string> decode_text(std::uint16_t unit) const;
  std::optional<std::array<std::uint8_t, 4>> best_tag(std::uint16_t unit) const;

  // The factory that later calls take their decoders from (none: calls without audio); the
  // call in progress keeps the decoder it has.
  void set_factory(engine::SharedVoiceDecoderFactory factory) { factory_ = std::move(factory); }
  const engine::SharedVoiceDecoderFactory& factory() const { return factory_; }

  bool has_pending_voice() const;
  std::size_t pending_count() const { return pending_.size(); }
  const std::optional<T102Call>& call() const { return call_; }

 private:
  void take_control(const ControlClass& cls);
  void take_voice(double t, const PendingVoice& v, std::vector<CallItem>& out);
  void open_call(double t);

  std::vector<PendingItem> pending_;
  std::optional<T102Call> call_;
  std::optional<CallInfo> call_info_;
  engine::SharedVoiceDecoderFactory factory_;
  std::map<std::uint16_t, UnitVotes> units_;
  std::optional<std::uint16_t> text_unit_;
  std::uint32_t freq_hz_ = 0;
};

}  // namespace zyr::t102
