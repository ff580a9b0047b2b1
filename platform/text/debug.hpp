#pragma once
// Debug ("{:?}") forms of texts and records for log lines and error messages: quoted and
// escaped strings, quoted header bytes, "Name { field: value }" records and optional values.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/text/number.hpp"

namespace zyr::text {

// The text between double quotes: \" and \\, the escapes \0 \t \r \n, and \u{hex} (lower case,
// no leading zeros) for every other character that does not print: controls (C0, DEL, C1),
// separators other than the blank (U+00A0, U+3000, U+2028 ...), format characters (U+200B,
// U+FEFF ...), private-use and non-characters, and combining marks (U+0301, U+3099, U+FE0F).
// Bytes that are not valid UTF-8 are shown as \u{fffd}. Japanese text prints unchanged.
std::string debug(std::string_view text);
inline std::string debug(const char* text) { return debug(std::string_view(text)); }
inline std::string debug(const std::string& text) { return debug(std::string_view(text)); }

// A byte string the way a received header value is shown: between double quotes, the double
// quote as \" and every byte outside visible ASCII (tab counts as visible) as \x and its
// lower-case hex digits without padding ("a\x1b", "\xe3\x81\x82"). Backslashes stay as they are.
std::string debug_ascii(std::string_view bytes);

// Integers and booleans print as in their display form.
template <class I>
  requires std::is_integral_v<I>
std::string debug(I value) {
  if constexpr (std::is_same_v<I, bool>) {
    return value ? "true" : "false";
  } else {
    return std::to_string(value);
  }
}

// "None", or "Some(" + the debug form of the value + ")".
template <class T>
std::string debug(const std::optional<T>& value) {
  if (!value) return "None";
  return "Some(" + debug(*value) + ")";
}

// Builds "Name { a: 1, b: true }" from debug texts of the fields; "Name" without fields.
class DebugStruct {
 public:
  explicit DebugStruct(std::string_view name) : out_(name) {}
  // `value` is already in debug form (use debug(...) for numbers and texts).
  DebugStruct& field(std::string_view name, std::string_view value);
  std::string finish() const { return fields_ ? out_ + " }" : out_; }

 private:
  std::string out_;
  bool fields_ = false;
};

}  // namespace zyr::text
