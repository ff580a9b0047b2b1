#pragma once
// The JSON number forms: shortest round-trip digits at 32- or 64-bit width, ".0" on whole
// values, exponent form outside 1e-5 .. 1e16, and integers in plain decimal.

#include <cstdint>
#include <string>
#include <string_view>

namespace zyr::json {

// Appends the shortest decimal text that reads back as `value` at 64-bit width: plain notation
// while the power of ten of the leading digit lies in -5..15 (an integral value keeps ".0"),
// otherwise "1e+16", "1.5e-7". A value that is not finite appends "null".
void append_f64(std::string& out, double value);
// The same at 32-bit width: the digits are those of the 32-bit value (49.6f gives 49.6).
void append_f32(std::string& out, float value);
void append_i64(std::string& out, std::int64_t value);
void append_u64(std::string& out, std::uint64_t value);

std::string format_f64(double value);
std::string format_f32(float value);

}  // namespace zyr::json
