#pragma once
// The record reading kit: found/expected phrases, field readers, record forms, tag-first unions,
// plain enumerations and the final wrappers; every refusal text of the readers comes from here.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/fwd.hpp"

namespace zyr::json {

// A reader's result: the value or the one refusal text.
template <class T>
using Read = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

// ---- Texts -------------------------------------------------------------------------------

// The found phrase: "null", "boolean `true`", "integer `-3`", "floating point `1.0`",
// "string \"a\\\"b\"", "sequence", "map".
std::string describe(const Value& value);
std::string describe_float(double value);

// "missing field `{}`"
std::string missing_field(std::string_view key);
// "invalid type: {}, expected {}" with the found phrase of `found`.
std::string invalid_type(const Value& found, std::string_view expected);
// "invalid type: {}, expected {}" with a found phrase given as text ("sequence").
std::string invalid_type_phrase(std::string_view found, std::string_view expected);
// "invalid value: {}, expected {}" with the found phrase of `found`.
std::string invalid_value(const Value& found, std::string_view expected);
std::string invalid_value_phrase(std::string_view found, std::string_view expected);
// "invalid length {}, expected {}"
std::string invalid_length(std::size_t length, std::string_view expected);
// "unknown variant `{}`, expected {}": "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view tag, std::span<const std::string_view> tags);

// "struct {name} with {n} elements" ("element" for one).
std::string record_phrase(std::string_view name, std::size_t fields);
// "struct variant {name} with {n} elements" ("element" for one).
std::string variant_phrase(std::string_view name, std::size_t fields);
// "{n} elements in sequence" ("1 element in sequence").
std::string elements_in_sequence(std::size_t n);
inline constexpr std::string_view kFewerElements = "fewer elements in array";

// The final wrappers: a remote call's argument refusal, "引数が合いません: {}", and a desktop
// command's, "invalid args `{}` for command `{}`: {}".
std::string rpc_argument_refusal(std::string_view text);
std::string command_argument_refusal(std::string_view argument, std::string_view command,
                                     std::string_view text);

// ---- Field readers -----------------------------------------------------------------------

Read<std::string> read_string(const Value& v);                 // "a string"
Read<std::string> read_path(const Value& v);                   // "path string"
Read<std::optional<std::string>> read_optional_string(const Value& v);  // null or "a string"
Read<bool> read_bool(const Value& v);                          // "a boolean"
Read<std::uint8_t> read_u8(const Value& v);                    // "u8"
Read<std::uint16_t> read_u16(const Value& v);                  // "u16"
Read<std::uint32_t> read_u32(const Value& v);                  // "u32"
Read<std::uint64_t> read_u64(const Value& v);                  // "u64"
Read<std::int16_t> read_i16(const Value& v);                   // "i16"
// Any number, to the nearest 32-bit float; a magnitude beyond the 32-bit range becomes
// infinite (for values that are clamped before use).
Read<float> read_f32(const Value& v);                          // "f32"
// Any number, to the nearest 32-bit float; a value beyond the 32-bit range is refused with
// "invalid value: floating point `{}`, expected f32", since it could not be written back.
Read<float> read_f32_finite(const Value& v);
Read<double> read_f64(const Value& v);                         // "f64"
// An object of strings, kept in key order: "a map", each value "a string".
Read<std::map<std::string, std::string>> read_string_map(const Value& v);
// An object of numbers, kept in key order: "a map", each value "f64".
Read<std::map<std::string, double>> read_f64_map(const Value& v);
// An array of strings: "a sequence", each element "a string".
Read<std::vector<std::string>> read_string_list(const Value& v);

// An array read element by element; the first failing element ends the reading.
template <class F>
auto read_list(const Value& v, F&& element)
    -> Read<std::vector<typename std::invoke_result_t<F&, const Value&>::value_type>> {
  using T = typename std::invoke_result_t<F&, const Value&>::value_type;
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (const Value& e : v.get_ref<const Value::array_t&>()) {
    auto r = element(e);
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

// null is none; any other value goes to `inner`.
template <class F>
auto read_optional(const Value& v, F&& inner)
    -> Read<std::optional<typename std::invoke_result_t<F&, const Value&>::value_type>> {
  if (v.is_null()) return std::nullopt;
  auto r = inner(v);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional(std::move(*r));
}

// ---- Records -----------------------------------------------------------------------------

enum class Presence {
  required,   // absent: "missing field"; the positional form needs its element
  optional,   // absent: none; the positional form still needs its element (null for none)
  defaulted,  // absent: the default the target already holds; may be left off the end
};

// One field of a record: its key, how it may be absent, and what reads its value into the
// record under construction.
struct Field {
  std::string_view key;
  Presence presence;
  std::function<Status(const Value&)> read;
};

// A field whose value `reader` reads into `target`.
template <class T, class F>
Field field(std::string_view key, Presence presence, T& target, F reader) {
  return Field{key, presence, [&target, reader](const Value& v) -> Status {
                 auto r = reader(v);
                 if (!r) return std::unexpected(std::move(r.error()));
                 target = std::move(*r);
                 return {};
               }};
}

// One member of an object: the key and its value.
struct Member {
  std::string_view key;
  const Value* value;
};
// The members of an object in ascending key order.
std::vector<Member> members_of(const Value& object);

// Object form: known members are read in the order given (ascending key order), others are
// skipped unread; then the first absent required field in declared order is reported.
Status read_members(std::span<const Member> members, std::span<const Field> fields);

// How a positional form reports its length.
struct Positions {
  std::string too_short;  // expected phrase when a needed element is missing
  bool variant = false;   // too long: "{n} elements in sequence" rather than "fewer elements in array"
};
// Positional form: element i fills field i; missing needed elements and extra elements fail.
Status read_elements(std::span<const Value> elements, std::span<const Field> fields,
                     const Positions& positions);

// A plain record named `name` ("RadioConfig"): an object, or the array of its fields, else
// "invalid type: {}, expected struct {name}".
Status read_record(const Value& v, std::string_view name, std::span<const Field> fields);

// ---- Tagged unions and enumerations ------------------------------------------------------

// The tag as a string: anything else is "invalid type: {}, expected variant identifier";
// an unknown string is "unknown variant". Returns the variant's index in `tags`.
Read<std::size_t> read_variant_tag(const Value& v, std::span<const std::string_view> tags);
// The same, but a non-negative integer also names a variant by its index; one beyond the
// variants is "invalid value: integer `{}`, expected variant index 0 <= i < {n}".
Read<std::size_t> read_variant_tag_or_index(const Value& v, std::span<const std::string_view> tags);

using TagReader = std::function<Read<std::size_t>(const Value&)>;

struct TaggedMembers {
  std::size_t variant;
  std::vector<Member> rest;  // the other members, in key order, not yet read
};
// Object form of a tagged union: the tag member is read the moment it is met, every other
// member is only held; no tag gives "missing field `{tag_key}`".
Read<TaggedMembers> split_tagged_object(const Value& object, std::string_view tag_key,
                                        const TagReader& tag);

struct TaggedElements {
  std::size_t variant;
  std::span<const Value> rest;  // the elements after the tag
};
// Array form of a tagged union: element 0 is the tag; an empty array gives
// "missing field `{tag_key}`".
Read<TaggedElements> split_tagged_array(const Value& array, std::string_view tag_key,
                                        const TagReader& tag);

// A plain enumeration: its tag as a string, or an object whose single member is the tag with
// the value null. Returns the index in `tags`.
Read<std::size_t> read_enum(const Value& v, std::span<const std::string_view> tags);

}  // namespace zyr::json
