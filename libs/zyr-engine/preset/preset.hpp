#pragma once
// Channel presets as plain records: a band's channels, the body a preset file holds, and the
// loaded presets with the folder each came from. Light on purpose: configuration checks use it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zyr::engine {

// The air interface of a channel: "t102-s" or "t61-n".
enum class Standard : std::uint8_t { T102S, T61N };
// "voice", "traffic" or "control".
enum class ChannelKind : std::uint8_t { Voice, Traffic, Control };
// "down" (the default) or "up".
enum class Direction : std::uint8_t { Down, Up };

constexpr std::string_view standard_text(Standard s) { return s == Standard::T102S ? "t102-s" : "t61-n"; }
constexpr std::string_view kind_text(ChannelKind k) {
  return k == ChannelKind::Voice ? "voice" : k == ChannelKind::Traffic ? "traffic" : "control";
}
constexpr std::string_view direction_text(Direction d) { return d == Direction::Down ? "down" : "up"; }

// One channel of a preset. A radio's monitored list names channels by id.
struct Channel {
  std::string id;
  std::string name;
  std::uint64_t freq_hz = 0;
  Standard standard = Standard::T102S;
  ChannelKind kind = ChannelKind::Voice;
  Direction direction = Direction::Down;
  std::string group;
  std::optional<std::string> note;  // an empty note is still a note
  bool operator==(const Channel&) const = default;
};

// What one preset file holds (its id is the file's name).
struct PresetBody {
  std::string label;
  std::uint64_t center_hz = 0;
  std::vector<Channel> channels;
  bool operator==(const PresetBody&) const = default;
};

// Which folder a preset was found in; standard presets list before user presets.
enum class PresetOrigin : std::uint8_t { Standard, User };
constexpr std::string_view origin_text(PresetOrigin o) { return o == PresetOrigin::Standard ? "standard" : "user"; }

struct Preset {
  std::string id;  // the file name without ".toml"; unique within a list
  PresetOrigin origin = PresetOrigin::Standard;
  std::string label;
  std::uint64_t center_hz = 0;
  std::vector<Channel> channels;  // in file order
  bool operator==(const Preset&) const = default;
};

// A user preset file that could not be used.
struct SkippedFile {
  std::string file;  // the file name with ".toml", or the user folder when it cannot be listed
  std::string reason;
  bool operator==(const SkippedFile&) const = default;
};

// Both folders loaded: usable presets in list order, then the user files left out.
struct PresetList {
  std::vector<Preset> presets;
  std::vector<SkippedFile> skipped;
  bool operator==(const PresetList&) const = default;
};

}  // namespace zyr::engine
