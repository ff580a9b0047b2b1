#pragma once
// The preset file: TOML text to a checked preset body (with the reader's exact refusal texts),
// and a body to the one canonical text that saving writes.

#include <expected>
#include <string>
#include <string_view>

#include "zyr-engine/preset/preset.hpp"

namespace zyr::engine {

// The format version that saving writes.
inline constexpr unsigned kPresetFormat = 2;

// Reads one preset file: leading byte-order marks are skipped, the version is checked, the
// document is read strictly and the body validated. Every input ends in a valid body or one
// text ("TOML: ..." for a document that does not fit; validation messages joined by "; ").
std::expected<PresetBody, std::string> parse_preset_file(std::string_view text);

// The canonical text of a body: "format = 2", label, center_hz, then one [[channels]] table per
// channel, direction only when up and note only when present. Fails only for a frequency
// beyond the TOML integer range or text that is not UTF-8.
std::expected<std::string, std::string> format_preset_file(const PresetBody& body);

}  // namespace zyr::engine
