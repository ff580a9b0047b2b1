#pragma once
// The rules every preset body must satisfy, whether it comes from a file or from a front end:
// one pass that lists every problem with its Japanese message and, where it has one, its channel.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zyr-engine/preset/preset.hpp"

namespace zyr::engine {

struct PresetIssue {
  std::optional<std::size_t> channel;  // 0-based position; none for the preset as a whole
  std::string message;
  bool operator==(const PresetIssue&) const = default;
};

// Frequencies (centre and channels) run from 1 Hz to this, both included.
inline constexpr std::uint64_t kMaxPresetFrequencyHz = 100'000'000'000ULL;

// Every problem of the body, in the order found; empty when the body is valid.
std::vector<PresetIssue> validate_preset_body(const PresetBody& body);

// A preset or channel id: one or more of a-z, 0-9, "-" and "_", checked byte by byte.
bool is_valid_preset_id(std::string_view id);

}  // namespace zyr::engine
