/*
 * Turns numbers into JSON text. Floats take the shortest round-trip digits that std::to_chars
 * finds in scientific form, and append_float lays them out again as plain decimal or exponent
 * notation. Integers are written in plain decimal. The format_ functions run the matching append_
 * function into a fresh string.
 */
#include "platform/json/number.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace zyr::json {
namespace {

// Lays out the shortest digits that std::to_chars found in scientific form.
template <class F>
void append_float(std::string& out, F value, Exponent exponent) {
  // NaN and the infinities have no JSON form, so they are written as null.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  // "-d.ddde+XX" or "de-XX": split into sign, digits and the power of the leading digit.
  const char* p = buf;
  const char* end = res.ptr;
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
  }
  // These are the digits with the point removed, and n counts them: "1.2345e+02" gives "12345", n
  // 5 and exp 2.
  char digits[40];
  int n = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[n++] = *p;
    ++p;
  }
  int exp = 0;
  if (p < end) {
    ++p;  // 'e'
    if (*p == '+') ++p;
    // from_chars reads a minus sign itself, so "-07" gives -7, and "07" after the skipped "+"
    // gives 7.
    std::from_chars(p, end, exp);
  }
  if (negative) out += '-';
  if (exp >= -5 && exp <= 15) {
    if (exp >= 0) {
      // Every digit lies before the point, so zeros pad it out: "1", exp 2 gives "1", then "00",
      // then ".0", which is "100.0".
      if (n <= exp + 1) {
        out.append(digits, n);
        out.append(static_cast<std::size_t>(exp + 1 - n), '0');
        out += ".0";
      } else {
        // The point falls inside the digits: "12345" with exp 2 gives "123.45".
        out.append(digits, exp + 1);
        out += '.';
        out.append(digits + exp + 1, n - exp - 1);
      }
    } else {
      // Zeros come after the point: "15" with exp -3 gives "0.", then "00", then "15", which is
      // "0.0015".
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out.append(digits, n);
    }
    return;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits + 1, n - 1);
  }
  out += 'e';
  if (exp < 0) {
    out += '-';
  } else if (exponent == Exponent::signed_plus) {
    out += '+';
  }
  char ebuf[8];
  // Printing the exponent as a plain integer drops the two-digit padding of to_chars, so "e-07"
  // becomes "e-7".
  const auto er = std::to_chars(ebuf, ebuf + sizeof ebuf, std::abs(exp));
  out.append(ebuf, er.ptr);
}

}  // namespace

void append_f64(std::string& out, double value, Exponent exponent) { append_float(out, value, exponent); }
void append_f32(std::string& out, float value, Exponent exponent) { append_float(out, value, exponent); }

void append_i64(std::string& out, std::int64_t value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void append_u64(std::string& out, std::uint64_t value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

std::string format_f64(double value, Exponent exponent) {
  std::string s;
  append_f64(s, value, exponent);
  return s;
}

std::string format_f32(float value, Exponent exponent) {
  std::string s;
  append_f32(s, value, exponent);
  return s;
}

}  // namespace zyr::json
