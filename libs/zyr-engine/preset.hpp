#pragma once
// The channel presets as the engine receives them from the application state: one shared,
// immutable list (the records are the preset unit's), with the names the engine code uses.

#include <memory>
#include <string_view>
#include <vector>

#include "zyr-engine/preset/preset.hpp"

namespace zyr::engine {

using ChannelStandard = Standard;
using ChannelDirection = Direction;

inline std::string_view standard_word(ChannelStandard s) { return standard_text(s); }
inline std::string_view kind_word(ChannelKind k) { return kind_text(k); }
inline std::string_view direction_word(ChannelDirection d) { return direction_text(d); }

// Replaced as a whole, never edited in place.
using SharedPresets = std::shared_ptr<const std::vector<Preset>>;

}  // namespace zyr::engine
