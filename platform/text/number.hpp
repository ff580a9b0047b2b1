#pragma once
// Text forms of numbers as log lines and messages print them: the display ("{}") and debug
// ("{:?}") forms of 32- and 64-bit floats, fixed decimals, and the shortest digits under both.

#include <cstdint>
#include <string>

namespace zyr::text {

// The shortest decimal digits that read back as the same value at the value's own width
// (a float is not widened first, so 0.1f gives "1" and not the digits of its double).
// value = digits[0].digits[1..] × 10^exponent; `digits` has no leading or trailing zeros,
// except that zero is "0" with exponent 0. Defined for finite values only.
struct Shortest {
  bool negative = false;  // also set for -0.0
  std::string digits;
  int exponent = 0;  // power of ten of the first digit
};
Shortest shortest(double value);
Shortest shortest(float value);

// Plain notation of `s` with at least `min_fraction` fractional digits (no exponent ever):
// ("15", 0) → "1.5"; ("1", 21) → "1000000000000000000000"; ("1", -7) → "0.0000001".
std::string plain(const Shortest& s, int min_fraction);
// Exponent notation: the first digit, a point and the rest when there is more than one digit,
// then "e", "-" for a negative power, "+" for a positive one only when `plus_sign`, the power.
std::string exponential(const Shortest& s, bool plus_sign);

// Display form: shortest digits in plain notation, whole values without a fraction
// (3.0 → "3", 1.5 → "1.5", 1e21 → "1000000000000000000000", -0.0 → "-0"), "NaN", "inf", "-inf".
std::string display(double value);
std::string display(float value);

// Debug form: like display, but whole values keep ".0" (1.0 → "1.0", 0.0 → "0.0") and
// magnitudes below 1e-4 (zero aside) or from 1e16 up use exponent notation (1e16, 1.5e-5).
std::string debug(double value);
std::string debug(float value);

// Exactly `precision` decimals of the exact binary value, ties to even ("{:.6}"):
// fixed(154.5, 6) → "154.500000", fixed(0.25, 1) → "0.2"; "NaN", "inf", "-inf" as in display.
// (fmt's "{:.6}" without the `f` type counts significant digits and writes "nan": use this.)
std::string fixed(double value, int precision);

}  // namespace zyr::text
