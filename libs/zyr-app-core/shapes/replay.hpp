#pragma once
// Reading the replay control command of a `.cu8` radio: tagged by "type" (pause, resume,
// seek with "samples", speed with "speed"), as an object or as an array led by the tag.

#include <array>
#include <cstddef>
#include <string_view>

#include "zyr-app-core/shapes/read.hpp"
#include "zyr-engine/engine.hpp"

namespace zyr::app_core::shapes {

// The command's tags in declared order, the order of the variant's alternatives.
inline constexpr std::array<std::string_view, 4> kCu8CommandTags{"pause", "resume", "seek", "speed"};

namespace cu8_command {
// The alternative a tag value names: a string among the four tags, else "variant identifier".
Read<std::size_t> read_tag(const Value& v);
// The whole command; any refusal text becomes the call's argument refusal.
Read<engine::Cu8Command> deserialize(const Value& v);
}  // namespace cu8_command

}  // namespace zyr::app_core::shapes
