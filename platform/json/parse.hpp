#pragma once
// The one JSON reader: text to a value tree with the rules every stored file and request shares
// (no byte-order mark, bounded nesting, numbers that fit, a chosen rule for repeated keys).

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/json/fwd.hpp"

namespace zyr::json {

enum class DuplicateKeys {
  last_wins,  // a key written twice in one object keeps its later value
  refuse,     // a key written twice fails with "duplicate field `{}`"
};

struct ParseOptions {
  // Arrays and objects may nest this deep; one more level fails with "recursion limit exceeded".
  std::size_t max_depth = 128;
  DuplicateKeys duplicate_keys = DuplicateKeys::last_wins;
};

struct ParseError {
  std::string description;
  std::size_t line = 0;    // 1-based
  std::size_t column = 0;  // bytes into the line up to where reading stopped
  // "{description} at line {line} column {column}".
  std::string message() const;
};

// Parses one JSON value with white space (blank, tab, line feed, carriage return) around it
// and nothing else. Numbers: without fraction or exponent, an integer when it lies from
// -9223372036854775808 to 18446744073709551615 (but -0); every other number a 64-bit float;
// a number too large for a 64-bit float fails with "number out of range". A text that begins
// with a byte-order mark fails ("expected value" at line 1 column 1).
std::expected<Value, ParseError> parse(std::string_view text, const ParseOptions& options = {});

}  // namespace zyr::json
