/*
 * Reads a replay control command from JSON, tagged by the "type" member, in either object or array
 * form. deserialize first splits the input through read_tag into the tag's index and the rest: the
 * remaining members, or the elements after the tag. It then switches on that index, reads the
 * alternative's fields from the rest through read_rest, and builds the engine command. The tag
 * order in kCu8CommandTags and the switch cases both follow the alternatives' order, so index 0 is
 * pause and index 3 is speed.
 */
#include "zyr-app-core/shapes/replay.hpp"

#include <span>
#include <string>
#include <utility>
#include <variant>

namespace zyr::app_core::shapes::cu8_command {
namespace {

constexpr std::string_view kTagKey = "type";
// These names are indexed by the same variant number as the tags and are used only to phrase
// array-form refusals.
constexpr std::string_view kVariantNames[] = {"Cu8Command::Pause", "Cu8Command::Resume", "Cu8Command::Seek",
                                              "Cu8Command::Speed"};

// What follows the tag: the other members of the object, or the elements after the tag.
using Rest = std::variant<std::vector<json::Member>, std::span<const Value>>;

// Reads the alternative's fields from what followed the tag. Unit alternatives ignore every
// other member of the object form but take no element after the tag in the array form.
Status read_rest(const Rest& rest, std::size_t variant, std::span<const Field> fields) {
  // Object form: the leftover members are matched against the fields by key.
  if (const auto* members = std::get_if<std::vector<json::Member>>(&rest)) {
    return json::read_members(*members, fields);
  }
  const auto& elements = std::get<std::span<const Value>>(rest);
  // Array form: elements are matched by position, with a phrase built from the alternative's name
  // and its field count.
  return json::read_elements(elements, fields,
                             json::Positions{json::variant_phrase(kVariantNames[variant], fields.size()), true});
}

}  // namespace

Read<std::size_t> read_tag(const Value& v) {
  return json::read_variant_tag(v, std::span<const std::string_view>(kCu8CommandTags));
}

Read<engine::Cu8Command> deserialize(const Value& v) {
  std::size_t variant = 0;
  Rest rest;
  if (v.is_object()) {
    auto split = json::split_tagged_object(v, kTagKey, read_tag);
    // A refusal from splitting, such as a missing or unknown tag, is passed up unchanged.
    if (!split) return std::unexpected(std::move(split.error()));
    variant = split->variant;
    rest = std::move(split->rest);
  } else if (v.is_array()) {
    auto split = json::split_tagged_array(v, kTagKey, read_tag);
    if (!split) return std::unexpected(std::move(split.error()));
    variant = split->variant;
    // The span is copied rather than moved; it views the elements of v, which stays alive for this
    // whole call.
    rest = split->rest;
  } else {
    // Anything other than an object or an array is refused before any tag is looked for.
    return std::unexpected(json::invalid_type(v, "internally tagged enum Cu8Command"));
  }

  switch (variant) {
    case 0:
    case 1: {
      // Pause and resume have no fields, but an empty field list still checks the rest, so the
      // array form refuses any element after the tag.
      if (auto s = read_rest(rest, variant, {}); !s) return std::unexpected(std::move(s.error()));
      if (variant == 0) return engine::Cu8Command{engine::Cu8Command::Pause{}};
      return engine::Cu8Command{engine::Cu8Command::Resume{}};
    }
    case 2: {
      engine::Cu8Command::Seek seek;
      // samples is required and read as u64 straight into seek through the field binding; seek is
      // then copied into the command.
      const Field fields[] = {json::field("samples", Presence::required, seek.samples, json::read_u64)};
      if (auto s = read_rest(rest, variant, fields); !s) return std::unexpected(std::move(s.error()));
      return engine::Cu8Command{seek};
    }
    // Reached for index 3, speed, the last of the four tags that read_tag accepts.
    default: {
      engine::Cu8Command::Speed speed;
      const Field fields[] = {json::field("speed", Presence::required, speed.speed, json::read_f32)};
      if (auto s = read_rest(rest, variant, fields); !s) return std::unexpected(std::move(s.error()));
      return engine::Cu8Command{speed};
    }
  }
}

}  // namespace zyr::app_core::shapes::cu8_command
