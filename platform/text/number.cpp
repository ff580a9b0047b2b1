/*
 * Formats floats from their shortest round-trip digits. shortest() parses to_chars' scientific
 * output into a Shortest, and plain() and exponential() lay those digits out. display() and
 * debug() pick one of the two layouts after non_finite() has caught NaN and the infinities.
 * fixed() uses snprintf instead.
 */
#include "platform/text/number.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace zyr::text {
namespace {

// Reads to_chars' scientific form "-d.ddde±xx" into digits and exponent.
template <class F>
Shortest shortest_of(F value) {
  // Without a precision, to_chars in scientific form writes the shortest digits that read back at
  // F's own width; for example, 49.6f gives "4.96e+01".
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  Shortest s;
  const char* p = buf;
  const char* end = res.ptr;
  if (p < end && *p == '-') {
    s.negative = true;
    ++p;
  }
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') s.digits.push_back(*p);
  }
  if (p < end && *p == 'e') {
    ++p;
    // from_chars accepts a leading minus but not a plus, so the plus is skipped here.
    if (p < end && *p == '+') ++p;
    std::from_chars(p, end, s.exponent);
  }
  while (s.digits.size() > 1 && s.digits.back() == '0') s.digits.pop_back();
  // Zero is written as "0e+00" or "-0e+00", so -0.0 ends up negative with digits "0" and exponent
  // 0.
  if (s.digits == "0") s.exponent = 0;
  return s;
}

template <class F>
const char* non_finite(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return nullptr;
}

// Exponent notation below 1e-4 and from 1e16 up, at the value's own width.
template <class F>
std::string debug_of(F value) {
  if (const char* t = non_finite(value)) return t;
  const F a = std::fabs(value);
  const Shortest s = shortest(value);
  // Zero is kept out of exponent notation so it prints as "0.0"; both bounds are compared at F's
  // width.
  if (a != F(0) && (a < F(1e-4) || a >= F(1e16))) return exponential(s, false);
  // A min_fraction of 1 gives whole values their ".0".
  return plain(s, 1);
}

template <class F>
std::string display_of(F value) {
  if (const char* t = non_finite(value)) return t;
  return plain(shortest(value), 0);
}

}  // namespace

Shortest shortest(double value) { return shortest_of(value); }
Shortest shortest(float value) { return shortest_of(value); }

std::string plain(const Shortest& s, int min_fraction) {
  std::string out;
  if (s.negative) out.push_back('-');
  const int n = int(s.digits.size());
  // For digits "15" and exponent -4, int_digits is -3, so the first branch writes "0.", then three
  // zeros, then "15", giving "0.00015".
  const int int_digits = s.exponent + 1;  // digits before the point (may be <= 0)
  int frac_digits = 0;
  if (int_digits <= 0) {
    out += "0";
    frac_digits = -int_digits + n;
    if (frac_digits > 0 || min_fraction > 0) out.push_back('.');
    out.append(std::size_t(-int_digits), '0');
    out += s.digits;
  } else if (int_digits >= n) {
    out += s.digits;
    out.append(std::size_t(int_digits - n), '0');
    if (min_fraction > 0) out.push_back('.');
  } else {
    out.append(s.digits, 0, std::size_t(int_digits));
    out.push_back('.');
    out.append(s.digits, std::size_t(int_digits), std::string::npos);
    frac_digits = n - int_digits;
  }
  if (frac_digits < min_fraction) out.append(std::size_t(min_fraction - frac_digits), '0');
  return out;
}

std::string exponential(const Shortest& s, bool plus_sign) {
  std::string out;
  if (s.negative) out.push_back('-');
  out.push_back(s.digits.empty() ? '0' : s.digits[0]);
  if (s.digits.size() > 1) {
    out.push_back('.');
    out.append(s.digits, 1, std::string::npos);
  }
  out.push_back('e');
  if (s.exponent < 0) {
    out.push_back('-');
  } else if (plus_sign) {
    out.push_back('+');
  }
  out += std::to_string(std::abs(s.exponent));
  return out;
}

std::string display(double value) { return display_of(value); }
std::string display(float value) { return display_of(value); }
std::string debug(double value) { return debug_of(value); }
std::string debug(float value) { return debug_of(value); }

std::string fixed(double value, int precision) {
  if (const char* t = non_finite(value)) return t;
  // A negative precision is treated as zero decimals.
  if (precision < 0) precision = 0;
  // glibc prints the exact binary value and rounds ties to even, as the "{:.N}" form does.
  char small[64];
  // snprintf returns the length the full text needs, so a result of 64 or more means the text was
  // cut off; it is then printed again into a buffer of that length plus the terminator.
  const int len = std::snprintf(small, sizeof small, "%.*f", precision, value);
  // A negative return from snprintf means an encoding error and gives an empty string.
  if (len < 0) return {};
  if (std::size_t(len) < sizeof small) return std::string(small, std::size_t(len));
  std::vector<char> big(std::size_t(len) + 1);
  std::snprintf(big.data(), big.size(), "%.*f", precision, value);
  return std::string(big.data(), std::size_t(len));
}

}  // namespace zyr::text
