#pragma once
// The one JSON writer: a streaming writer that puts members in the order they are handed over
// (compact or indented), and printers for value trees, whose objects come out in key order.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/fwd.hpp"
#include "platform/json/number.hpp"

namespace zyr::json {

enum class Style {
  compact,  // no white space between tokens
  pretty,   // two spaces per level, one member or element per line, "[]" and "{}" when empty
};

// Writes one JSON value into a growing text buffer, members in the order the caller gives.
// Strings: \" \\ \b \t \n \f \r, other control characters as \u00xx, everything else (non-ASCII
// included) unchanged; ill-formed UTF-8 bytes become U+FFFD so the output is always valid.
// Floats: the forms of number.hpp (positive exponents as `exponent` says), null when not finite.
class Writer {
 public:
  explicit Writer(Style style = Style::compact, Exponent exponent = Exponent::signed_plus);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // Inside an object: the key of the next value.
  void key(std::string_view key);

  void null();
  void boolean(bool value);
  void i64(std::int64_t value);
  void u64(std::uint64_t value);
  void f32(float value);
  void f64(double value);
  void string(std::string_view value);
  // A whole value tree: objects in their (ascending key) order, floats at 64-bit width.
  void value(const Value& value);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  struct Level {
    bool object;
    bool empty = true;
  };
  void before_value();
  void newline_indent(std::size_t depth);
  void close(char c);

  Style style_;
  Exponent exponent_;
  std::string out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

// Appends `value` as a quoted JSON string with the escapes described above.
void append_string(std::string& out, std::string_view value);
// The bytes append_string(out, value) adds, quotes included: room for a large text reserved
// once instead of grown step by step.
std::size_t string_size(std::string_view value);

// A value tree as compact text, objects in ascending key order.
std::string write_compact(const Value& value, Exponent exponent = Exponent::signed_plus);
// A value tree indented by two spaces, objects in ascending key order, no final newline.
std::string write_pretty(const Value& value, Exponent exponent = Exponent::signed_plus);

}  // namespace zyr::json
