#pragma once
// UTF-8 checks for texts that must become JSON strings (paths, error texts built from input).

#include <cstddef>
#include <string>
#include <string_view>

namespace zyr::json {

// Length of the well-formed UTF-8 sequence at the start of `s` (1 to 4), or 0 when the
// first bytes are not one (overlong forms, surrogates and values above U+10FFFF included).
std::size_t utf8_sequence_length(std::string_view s);
bool is_valid_utf8(std::string_view s);
// `s` with every ill-formed byte replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);

}  // namespace zyr::json
