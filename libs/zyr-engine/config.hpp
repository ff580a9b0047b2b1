/*
 * Describes the problems that keep a configuration from being applied or saved as plain value
 * structs, one per kind, each holding only the radio id, channel, preset labels, number or message
 * its text needs. ConfigError wraps them in one variant whose alternative index picks both the
 * stable code string and the Japanese message, so the variant order and the code table in the
 * source must stay aligned. Defaulted equality on every struct lets whole issues and issue lists
 * be compared directly.
 */
#pragma once
// Configuration issues: the coded, Japanese-worded problems that keep a configuration from
// being applied or saved, each with the fields it concerns.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zyr::engine {

struct UnknownPreset {
  std::string radio;
  bool operator==(const UnknownPreset&) const = default;
};
// Reports one channel id whose name or frequency differs between two presets that are in use
// together.
struct ChannelConflict {
  std::string channel;
  std::string name;
  // In hertz; the message shows it in MHz.
  std::uint64_t freq_hz = 0;
  std::string preset_a;  // preset labels
  std::string preset_b;
  bool operator==(const ChannelConflict&) const = default;
};
struct UnknownChannel {
  std::string radio;
  std::string channel;
  bool operator==(const UnknownChannel&) const = default;
};
struct OutsideWindow {
  std::string radio;
  std::string channel;
  bool operator==(const OutsideWindow&) const = default;
};
struct BadSampleRate {
  std::string radio;
  std::uint32_t sample_rate = 0;
  bool operator==(const BadSampleRate&) const = default;
};
struct BadPpm {
  std::string radio;
  double ppm = 0.0;
  bool operator==(const BadPpm&) const = default;
};
struct BadRtlTcpAddress {
  std::string radio;
  bool operator==(const BadRtlTcpAddress&) const = default;
};
struct BadSpyServerAddress {
  std::string radio;
  bool operator==(const BadSpyServerAddress&) const = default;
};
struct BadTcpSinkAddress {
  bool operator==(const BadTcpSinkAddress&) const = default;
};
struct BadBoundaryHour {
  // The rejected hour as given; the message asks for 0 to 23.
  std::uint8_t hour = 0;
  bool operator==(const BadBoundaryHour&) const = default;
};
struct DuplicateRadioId {
  std::string radio;
  bool operator==(const DuplicateRadioId&) const = default;
};
struct BadOutputDir {
  bool operator==(const BadOutputDir&) const = default;
};
struct BadCu8Path {
  std::string radio;
  bool operator==(const BadCu8Path&) const = default;
};
struct SaveFailed {
  std::string message;
  bool operator==(const SaveFailed&) const = default;
};

// One issue; the variant order is the declared order of the kinds.
struct ConfigError {
  // code() indexes its table by value.index(), so this order is part of the code mapping.
  std::variant<UnknownPreset, ChannelConflict, UnknownChannel, OutsideWindow, BadSampleRate, BadPpm,
               BadRtlTcpAddress, BadSpyServerAddress, BadTcpSinkAddress, BadBoundaryHour, DuplicateRadioId,
               BadOutputDir, BadCu8Path, SaveFailed>
      value;

  // "unknown_preset", "channel_conflict", ... "save".
  std::string_view code() const;
  // The Japanese text.
  std::string message() const;
  // Equal only when both hold the same kind and all of that kind's fields match.
  bool operator==(const ConfigError&) const = default;
};

using ConfigErrors = std::vector<ConfigError>;

}  // namespace zyr::engine
