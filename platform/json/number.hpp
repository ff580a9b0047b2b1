#pragma once
// The JSON number forms: shortest round-trip digits at 32- or 64-bit width, ".0" on whole
// values, exponent form outside 1e-5 .. 1e16 (with or without "+"), and integers in plain decimal.

#include <cstdint>
#include <string>
#include <string_view>

namespace zyr::json {

// How a positive power of ten is written once the form switches to an exponent: the remote
// calls' replies write "1e+16", the frame and event records and the capture sidecars "1e16".
// A negative power always has its minus sign ("1.5e-7").
enum class Exponent : std::uint8_t { signed_plus, bare };

// Appends the shortest decimal text that reads back as `value` at 64-bit width: plain notation
// while the power of ten of the leading digit lies in -5..15 (an integral value keeps ".0"),
// otherwise "1e+16" (or "1e16"), "1.5e-7". A value that is not finite appends "null".
void append_f64(std::string& out, double value, Exponent exponent = Exponent::signed_plus);
// The same at 32-bit width: the digits are those of the 32-bit value (49.6f gives 49.6).
void append_f32(std::string& out, float value, Exponent exponent = Exponent::signed_plus);
void append_i64(std::string& out, std::int64_t value);
void append_u64(std::string& out, std::uint64_t value);

std::string format_f64(double value, Exponent exponent = Exponent::signed_plus);
std::string format_f32(float value, Exponent exponent = Exponent::signed_plus);

}  // namespace zyr::json
