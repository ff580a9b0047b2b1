#include "platform/text/debug.hpp"

#include <cstdint>
#include <fmt/format.h>

namespace zyr::text {
namespace {

// This is both the real replacement character and the marker for a broken sequence; debug() tells
// them apart by how many bytes were read.
constexpr char32_t kBad = 0xFFFD;

// Decodes one UTF-8 sequence at `i`; an invalid or truncated one yields U+FFFD and one byte.
char32_t next_char(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // `min` is the smallest code point each length may encode, so overlong forms such as C0 80 for
  // NUL fail the range check below.
  int len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return kBad;
  }
  // A sequence cut short by the end of the text, such as "\xe3\x81" at the end, gives U+FFFD and
  // advances one byte, so the next byte is decoded on its own.
  if (i + std::size_t(len) > s.size()) {
    ++i;
    return kBad;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + std::size_t(k)]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kBad;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong encodings, surrogates and values past U+10FFFF all count as broken and consume only
  // their first byte.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kBad;
  }
  i += std::size_t(len);
  return cp;
}

struct Range {
  char32_t lo, hi;
};

// Characters that do not print on their own (controls, separators, format characters,
// private use, non-characters) and the common combining marks.
constexpr Range kEscaped[] = {
    {0x0000, 0x001F}, {0x007F, 0x00A0}, {0x00AD, 0x00AD}, {0x0300, 0x036F}, {0x0483, 0x0489},
    {0x0591, 0x05BD}, {0x0600, 0x0605}, {0x061C, 0x061C}, {0x064B, 0x065F}, {0x06DD, 0x06DD},
    {0x070F, 0x070F}, {0x1680, 0x1680}, {0x180E, 0x180E}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
    {0x2000, 0x200F}, {0x2028, 0x202F}, {0x205F, 0x2064}, {0x2066, 0x206F}, {0x20D0, 0x20FF},
    {0x3000, 0x3000}, {0x302A, 0x302F}, {0x3099, 0x309A}, {0xD800, 0xF8FF}, {0xFDD0, 0xFDEF},
    {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0x110BD, 0x110BD},
    {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
};

// kEscaped must stay sorted by lo, because the loop returns false at the first range that starts
// above c.
bool escaped(char32_t c) {
  if ((c & 0xFFFE) == 0xFFFE) return true;  // U+xxFFFE and U+xxFFFF are non-characters
  for (const Range& r : kEscaped) {
    if (c < r.lo) return false;
    if (c <= r.hi) return true;
  }
  return false;
}

}  // namespace

std::string debug(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t c = next_char(text, i);
    // `continue` goes straight to the next character; next_char has already advanced i.
    switch (c) {
      case U'\0': out += "\\0"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      default: break;
    }
    // A broken sequence decodes to U+FFFD over one byte and is shown escaped.
    const bool broken = c == kBad && !(i - start == 3 && text.substr(start, 3) == "\xEF\xBF\xBD");
    if (broken || escaped(c)) {
      out += fmt::format("\\u{{{:x}}}", std::uint32_t(c));
    } else {
      // Printable characters keep their original UTF-8 bytes, so Japanese text comes through
      // unchanged.
      out.append(text.substr(start, i - start));
    }
  }
  out.push_back('"');
  return out;
}

std::string debug_ascii(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  out.push_back('"');
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b == '"') {
      out += "\\\"";
    } else if (b == '\t' || (b >= 0x20 && b < 0x7F)) {
      out.push_back(ch);
    } else {
      out += fmt::format("\\x{:x}", unsigned(b));
    }
  }
  out.push_back('"');
  return out;
}

DebugStruct& DebugStruct::field(std::string_view name, std::string_view value) {
  // The first field opens the braces and later ones add a separator; finish() closes the braces
  // only once fields_ is set.
  out_ += fields_ ? ", " : " { ";
  fields_ = true;
  out_ += name;
  out_ += ": ";
  out_ += value;
  return *this;
}

}  // namespace zyr::text
