/*
 * Reads parsed JSON values into typed fields and records, and builds every refusal text from a
 * found phrase (describe) and an expected phrase. Scalar readers check the kind of value they are
 * given; integer readers then check the range by value through integer_of. read_record sends an
 * object to read_members over members_of and an array to read_elements, and each Field writes its
 * own target through its read function. Tagged unions have their tag split off first by
 * split_tagged_object or split_tagged_array, and the caller reads the rest. read_enum accepts a
 * bare tag string or a single-key object whose value is null.
 */
#include "platform/json/read.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>

#include "platform/json/number.hpp"
#include "platform/json/utf8.hpp"

namespace zyr::json {
namespace {

// The text of a found string, quoted, with what would not print escaped.
std::string quote_debug(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    const std::size_t n = utf8_sequence_length(s);
    if (n == 0) {
      out += "\\u{fffd}";
      s.remove_prefix(1);
      continue;
    }
    if (n > 1) {
      // C1 controls (U+0080..U+009F) are two bytes: C2 80..C2 9F.
      const auto b1 = static_cast<unsigned char>(s[1]);
      if (n == 2 && static_cast<unsigned char>(s[0]) == 0xC2 && b1 < 0xA0) {
        out += fmt::format("\\u{{{:x}}}", b1);
      } else {
        out.append(s.substr(0, n));
      }
      s.remove_prefix(n);
      continue;
    }
    const auto c = static_cast<unsigned char>(s[0]);
    s.remove_prefix(1);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\0': out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// plural(1, "element") gives "1 element", and plural(3, "element") gives "3 elements".
std::string plural(std::size_t n, std::string_view word) {
  return fmt::format("{} {}{}", n, word, n == 1 ? "" : "s");
}

// An integer value's number whatever kind holds it: parsed text keeps non-negative numbers
// unsigned, but a value built in code may hold 40000 as a signed number. None for a
// non-integer.
struct Integer {
  bool negative = false;
  std::uint64_t magnitude = 0;  // for a negative number: -(value + 1), so INT64_MIN fits
};
std::optional<Integer> integer_of(const Value& v) {
  if (v.is_number_unsigned()) return Integer{false, v.get<std::uint64_t>()};
  if (v.is_number_integer()) {
    const auto x = v.get<std::int64_t>();
    if (x >= 0) return Integer{false, static_cast<std::uint64_t>(x)};
    // Writing -(x + 1) keeps clear of overflow: INT64_MIN gives 2^63 - 1, and -1 gives 0.
    return Integer{true, static_cast<std::uint64_t>(-(x + 1))};
  }
  return std::nullopt;
}

// An integer field of type T named `expected`, range-checked by value.
template <class T>
Read<T> read_integer(const Value& v, std::string_view expected) {
  const auto n = integer_of(v);
  if (!n) return std::unexpected(invalid_type(v, expected));
  // A negative value can fit only a signed T; an unsigned target falls through to "invalid value"
  // rather than "invalid type".
  if (n->negative) {
    // For int16_t the bound is 32767, so -32768 (magnitude 32767) is rebuilt as -32767 - 1, while
    // -32769 (magnitude 32768) is refused.
    if constexpr (std::is_signed_v<T>) {
      // -(magnitude + 1) >= min  <=>  magnitude <= -(min + 1)
      if (n->magnitude <= static_cast<std::uint64_t>(-(static_cast<std::int64_t>(std::numeric_limits<T>::min()) + 1)))
        return static_cast<T>(-static_cast<std::int64_t>(n->magnitude) - 1);
    }
    return std::unexpected(invalid_value(v, expected));
  }
  // A value that is too large is an "invalid value", not an "invalid type": 256 read as u8 gives
  // "invalid value: integer `256`, expected u8".
  if (n->magnitude > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
    return std::unexpected(invalid_value(v, expected));
  return static_cast<T>(n->magnitude);
}

// This is a linear search by key; if two fields share a key, the first one is always the one
// found.
const Field* find_field(std::span<const Field> fields, std::string_view key) {
  for (const Field& f : fields) {
    if (f.key == key) return &f;
  }
  return nullptr;
}

}  // namespace

// ---- Texts -------------------------------------------------------------------------------

std::string describe_float(double value) {
  // Non-finite values get fixed spellings here, because format_f64 would write them as null; a
  // finite value prints in the writer's form, so 1 prints as `1.0`.
  if (std::isnan(value)) return "floating point `NaN`";
  if (std::isinf(value)) return value > 0 ? "floating point `inf`" : "floating point `-inf`";
  return fmt::format("floating point `{}`", format_f64(value));
}

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      return "null";
    case Value::value_t::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Value::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Value::value_t::number_float:
      return describe_float(v.get<double>());
    case Value::value_t::string:
      return "string " + quote_debug(v.get_ref<const std::string&>());
    case Value::value_t::array:
    // Binary values are described as "sequence", the same as arrays.
    case Value::value_t::binary:
      return "sequence";
    case Value::value_t::object:
      return "map";
  }
  // This line is reached only by a type value that none of the cases above matches.
  return "null";
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string invalid_type(const Value& found, std::string_view expected) {
  return invalid_type_phrase(describe(found), expected);
}

std::string invalid_type_phrase(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value(const Value& found, std::string_view expected) {
  return invalid_value_phrase(describe(found), expected);
}

std::string invalid_value_phrase(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string unknown_variant(std::string_view tag, std::span<const std::string_view> tags) {
  std::string expected;
  if (tags.empty()) {
    expected = "there are no variants";
  } else if (tags.size() == 1) {
    expected = fmt::format("`{}`", tags[0]);
  } else if (tags.size() == 2) {
    expected = fmt::format("`{}` or `{}`", tags[0], tags[1]);
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < tags.size(); ++i) {
      if (i > 0) expected += ", ";
      expected += fmt::format("`{}`", tags[i]);
    }
  }
  return fmt::format("unknown variant `{}`, expected {}", tag, expected);
}

std::string record_phrase(std::string_view name, std::size_t fields) {
  return fmt::format("struct {} with {}", name, plural(fields, "element"));
}

std::string variant_phrase(std::string_view name, std::size_t fields) {
  return fmt::format("struct variant {} with {}", name, plural(fields, "element"));
}

std::string elements_in_sequence(std::size_t n) {
  return fmt::format("{} in sequence", plural(n, "element"));
}

std::string rpc_argument_refusal(std::string_view text) {
  return fmt::format("引数が合いません: {}", text);
}

std::string command_argument_refusal(std::string_view argument, std::string_view command,
                                     std::string_view text) {
  return fmt::format("invalid args `{}` for command `{}`: {}", argument, command, text);
}

// ---- Field readers -----------------------------------------------------------------------

Read<std::string> read_string(const Value& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Read<std::string> read_path(const Value& v) {
  // This makes the same check as read_string; only the expected phrase differs.
  if (!v.is_string()) return std::unexpected(invalid_type(v, "path string"));
  return v.get<std::string>();
}

Read<std::optional<std::string>> read_optional_string(const Value& v) {
  return read_optional(v, read_string);
}

Read<bool> read_bool(const Value& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

Read<std::uint8_t> read_u8(const Value& v) { return read_integer<std::uint8_t>(v, "u8"); }
Read<std::uint16_t> read_u16(const Value& v) { return read_integer<std::uint16_t>(v, "u16"); }
Read<std::uint32_t> read_u32(const Value& v) { return read_integer<std::uint32_t>(v, "u32"); }
Read<std::uint64_t> read_u64(const Value& v) { return read_integer<std::uint64_t>(v, "u64"); }
Read<std::int16_t> read_i16(const Value& v) { return read_integer<std::int16_t>(v, "i16"); }

Read<double> read_f64(const Value& v) {
  // Integers of either kind convert to the nearest double, so one above 2^53 may round: 2^53 + 1
  // becomes 2^53.
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  if (v.is_number_float()) return v.get<double>();
  return std::unexpected(invalid_type(v, "f64"));
}

namespace {

// A double to the nearest float as IEEE rounding gives it, the values beyond the float range
// included (to the largest float, or from half a unit past it to infinity), without the cast
// that the language leaves undefined out there.
float narrow_to_f32(double d) {
  constexpr double kToInfinity = 0x1.ffffffp127;  // the largest float and half its last unit
  constexpr float kLargest = std::numeric_limits<float>::max();
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
  // At or beyond the midpoint between the largest float and the next step up, round-to-nearest
  // gives infinity.
  if (std::fabs(d) >= kToInfinity) return d > 0 ? kInfinity : -kInfinity;
  // Between the largest float and that midpoint, the value rounds down to the largest float.
  if (std::fabs(d) > double(kLargest)) return d > 0 ? kLargest : -kLargest;
  return static_cast<float>(d);
}

}  // namespace

Read<float> read_f32(const Value& v) {
  // Every 64-bit integer lies within float range, so this conversion only rounds; it never
  // overflows.
  if (v.is_number_unsigned()) return static_cast<float>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<float>(v.get<std::int64_t>());
  if (v.is_number_float()) return narrow_to_f32(v.get<double>());
  return std::unexpected(invalid_type(v, "f32"));
}

Read<float> read_f32_finite(const Value& v) {
  auto r = read_f32(v);
  // The refusal names the original double: 1e39 gives "invalid value: floating point `1e+39`,
  // expected f32".
  if (r && !std::isfinite(*r)) return std::unexpected(invalid_value(v, "f32"));
  return r;
}

Read<std::map<std::string, std::string>> read_string_map(const Value& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
  std::map<std::string, std::string> out;
  // Object members arrive in ascending key order, the same order the std::map uses, so each insert
  // lands at the end and the hint keeps it cheap.
  for (const auto& [k, member] : v.get_ref<const Value::object_t&>()) {
    auto s = read_string(member);
    // The first member that is not a string ends the read, and the refusal names its value, not
    // its key.
    if (!s) return std::unexpected(std::move(s.error()));
    out.emplace_hint(out.end(), k, std::move(*s));
  }
  return out;
}

Read<std::map<std::string, double>> read_f64_map(const Value& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
  std::map<std::string, double> out;
  for (const auto& [k, member] : v.get_ref<const Value::object_t&>()) {
    auto x = read_f64(member);
    if (!x) return std::unexpected(std::move(x.error()));
    out.emplace_hint(out.end(), k, *x);
  }
  return out;
}

Read<std::vector<std::string>> read_string_list(const Value& v) { return read_list(v, read_string); }

// ---- Records -----------------------------------------------------------------------------

std::vector<Member> members_of(const Value& object) {
  std::vector<Member> out;
  // The caller must pass an object, since get_ref throws for any other kind. Each Member points
  // into `object`, so `object` must outlive the returned vector.
  const auto& map = object.get_ref<const Value::object_t&>();
  out.reserve(map.size());
  for (const auto& [k, v] : map) out.push_back(Member{k, &v});
  return out;
}

Status read_members(std::span<const Member> members, std::span<const Field> fields) {
  std::vector<bool> seen(fields.size(), false);
  for (const Member& m : members) {
    // A member whose key matches no field is skipped without its value being read.
    const Field* f = find_field(fields, m.key);
    if (f == nullptr) continue;
    // The first failing field ends the read, and fields read earlier in key order have already
    // written their targets.
    if (auto s = f->read(*m.value); !s) return s;
    seen[static_cast<std::size_t>(f - fields.data())] = true;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // Optional and defaulted fields may stay unseen; their targets are left untouched.
    if (!seen[i] && fields[i].presence == Presence::required) {
      return std::unexpected(missing_field(fields[i].key));
    }
  }
  return {};
}

Status read_elements(std::span<const Value> elements, std::span<const Field> fields,
                     const Positions& positions) {
  // With two required fields and the array [1], field 0 reads 1, and field 1 gives "invalid length
  // 1, expected struct X with 2 elements".
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i < elements.size()) {
      if (auto s = fields[i].read(elements[i]); !s) return s;
    } else if (fields[i].presence != Presence::defaulted) {
      return std::unexpected(invalid_length(i, positions.too_short));
    }
  }
  // Extra length is checked only after every field has read, so a bad early element is reported
  // first. With two fields, [1,2,3] gives "invalid length 3, expected fewer elements in array", or
  // "2 elements in sequence" for a variant.
  if (elements.size() > fields.size()) {
    if (positions.variant) {
      return std::unexpected(invalid_length(elements.size(), elements_in_sequence(fields.size())));
    }
    return std::unexpected(invalid_length(elements.size(), kFewerElements));
  }
  return {};
}

Status read_record(const Value& v, std::string_view name, std::span<const Field> fields) {
  if (v.is_object()) return read_members(members_of(v), fields);
  if (v.is_array()) {
    const auto& array = v.get_ref<const Value::array_t&>();
    // The array form reports a missing element with record_phrase; `variant` stays false, so extra
    // elements give kFewerElements.
    return read_elements(array, fields, Positions{record_phrase(name, fields.size())});
  }
  return std::unexpected(invalid_type(v, fmt::format("struct {}", name)));
}

// ---- Tagged unions and enumerations ------------------------------------------------------

Read<std::size_t> read_variant_tag(const Value& v, std::span<const std::string_view> tags) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "variant identifier"));
  const auto& s = v.get_ref<const std::string&>();
  for (std::size_t i = 0; i < tags.size(); ++i) {
    // The tags are searched in order, and the index of the first equal tag is returned.
    if (s == tags[i]) return i;
  }
  return std::unexpected(unknown_variant(s, tags));
}

Read<std::size_t> read_variant_tag_or_index(const Value& v, std::span<const std::string_view> tags) {
  // A negative integer or a float passes on to read_variant_tag and is refused there: -1 gives
  // "invalid type: integer `-1`, expected variant identifier".
  if (const auto n = integer_of(v); n && !n->negative) {
    const std::uint64_t i = n->magnitude;
    // With the tags a and b, 2 gives "invalid value: integer `2`, expected variant index 0 <= i <
    // 2".
    if (i >= tags.size()) {
      return std::unexpected(
          invalid_value(v, fmt::format("variant index 0 <= i < {}", tags.size())));
    }
    return static_cast<std::size_t>(i);
  }
  return read_variant_tag(v, tags);
}

Read<TaggedMembers> split_tagged_object(const Value& object, std::string_view tag_key,
                                        const TagReader& tag) {
  TaggedMembers out{0, {}};
  bool found = false;
  // Other members are only held, never read here, so a bad tag fails before any other member's
  // value is looked at.
  for (const auto& [k, v] : object.get_ref<const Value::object_t&>()) {
    if (k == tag_key) {
      auto t = tag(v);
      if (!t) return std::unexpected(std::move(t.error()));
      out.variant = *t;
      found = true;
    } else {
      out.rest.push_back(Member{k, &v});
    }
  }
  if (!found) return std::unexpected(missing_field(tag_key));
  return out;
}

Read<TaggedElements> split_tagged_array(const Value& array, std::string_view tag_key,
                                        const TagReader& tag) {
  const auto& elements = array.get_ref<const Value::array_t&>();
  // An empty array has no element that could be the tag.
  if (elements.empty()) return std::unexpected(missing_field(tag_key));
  auto t = tag(elements.front());
  if (!t) return std::unexpected(std::move(t.error()));
  // `rest` views the array's own storage, so the array must outlive the result.
  return TaggedElements{*t, std::span<const Value>(elements).subspan(1)};
}

Read<std::size_t> read_enum(const Value& v, std::span<const std::string_view> tags) {
  const auto match = [&](const std::string& s) -> Read<std::size_t> {
    for (std::size_t i = 0; i < tags.size(); ++i) {
      if (s == tags[i]) return i;
    }
    return std::unexpected(unknown_variant(s, tags));
  };
  if (v.is_string()) return match(v.get_ref<const std::string&>());
  if (v.is_object()) {
    const auto& map = v.get_ref<const Value::object_t&>();
    // An object with no members or with several fails here: {} gives "invalid value: map, expected
    // map with a single key".
    if (map.size() != 1) return std::unexpected(invalid_value_phrase("map", "map with a single key"));
    const auto& [k, member] = *map.begin();
    auto i = match(k);
    if (!i) return i;
    // The tag is checked before the value: {"x":1} with an unknown x gives "unknown variant",
    // while a known tag with 1 gives "invalid type: integer `1`, expected unit".
    if (!member.is_null()) return std::unexpected(invalid_type(member, "unit"));
    return i;
  }
  // Null, booleans, numbers and arrays all end here: null gives "invalid type: null, expected
  // string or map".
  return std::unexpected(invalid_type(v, "string or map"));
}

}  // namespace zyr::json
