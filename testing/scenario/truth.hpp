#pragma once
// What a generated recording carries, for comparison with what a receiver makes of it: per
// channel every call (parties, names, cipher, timing, voice frames), announced unit names and
// the control messages of no known type.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zyr::testing::scenario {

struct TruthCall {
  std::uint16_t caller = 0;
  std::uint16_t destination = 0;
  // T102 call information as the receiver should report it (none on T61, which carries the
  // parties only in its set-up control word).
  std::optional<std::string> caller_name;
  std::optional<std::array<std::uint8_t, 4>> caller_tag;
  std::optional<std::uint8_t> cipher_mode;
  std::optional<std::uint8_t> key_number;
  std::optional<bool> key_known;
  // From the first voice frame to the end of the last voice: T61 the last traffic frame's end,
  // T102 the end of the last voice word. Seconds and samples from the start of the recording,
  // dated like the receivers date frames (the sync word's first symbol).
  double start_s = 0.0;
  double end_s = 0.0;
  std::uint64_t start_sample = 0;
  std::uint64_t end_sample = 0;
  // T61: speech frames carried (the last traffic frame holds only the tail of the one before,
  // so a receiver counts voice_frames good frames and one lost); T102: voice frames.
  std::uint32_t voice_frames = 0;
  std::optional<std::uint32_t> voice_words;  // T102: 4 a frame
  std::optional<std::uint32_t> frames;       // T61: traffic frames on air, voice_frames + 1
  std::optional<std::uint32_t> lost_frames;  // T61: 1
};

// A control message on air: T61 control words (header and 12 bytes), and T102 messages of no
// known type (which a receiver reports as control events). A T61 receiver whose frame search
// noise holds just before a burst may miss the burst's first two words; calls are shielded
// from that by their three set-up words.
struct TruthMessage {
  double t_s = 0.0;  // the (first) frame carrying it
  std::uint64_t sample = 0;
  std::string channel;  // "facch" or "sacch"
  std::string raw_hex;
};

struct TruthUnitName {
  std::uint16_t caller = 0;
  std::string name;
  std::optional<std::array<std::uint8_t, 4>> tag;
};

struct TruthChannel {
  std::string id;
  std::string name;
  std::uint64_t freq_hz = 0;
  std::string standard;  // "t61-n" or "t102-s"
  std::string kind;      // "traffic", "control" or "voice"
  std::int64_t offset_hz = 0;
  double carrier_offset_hz = 0.0;
  double level_dbfs = 0.0;
  std::vector<TruthCall> calls;
  std::vector<TruthUnitName> unit_names;  // in the order the receiver should first announce them
  std::vector<TruthMessage> controls;
};

struct GroundTruth {
  std::uint32_t sample_rate = 0;
  std::uint64_t center_hz = 0;
  std::uint64_t samples = 0;
  std::string started_utc;
  std::uint64_t clipped = 0;  // I or Q values that hit 0 or 255 before rounding
  std::vector<TruthChannel> channels;
};

// The truth as indented JSON, members in the order declared above, absent values as null.
std::string truth_json(const GroundTruth& truth);

}  // namespace zyr::testing::scenario
