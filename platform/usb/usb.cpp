// Texts of the USB layer's failures and string-descriptor decoding.

#include "platform/usb/usb.hpp"

#include <algorithm>

namespace zyr::usb {

// Each kind of failure has one fixed text; make_error copies it into an Error. The Access and Busy
// texts name the usual causes, and the tests search them for "access denied" and "busy".
std::string_view error_text(ErrorCode code) {
  switch (code) {
    case ErrorCode::Io: return "input/output error";
    case ErrorCode::InvalidParam: return "invalid parameter";
    case ErrorCode::Access:
      return "access denied (insufficient permissions; a udev rule must give this user the device)";
    case ErrorCode::NoDevice: return "no such device (it may have been disconnected)";
    case ErrorCode::NotFound: return "entity not found";
    case ErrorCode::Busy: return "resource busy (another program or a kernel driver holds the device)";
    case ErrorCode::Timeout: return "operation timed out";
    case ErrorCode::Overflow: return "overflow";
    case ErrorCode::Pipe: return "pipe error";
    case ErrorCode::Interrupted: return "system call interrupted";
    case ErrorCode::NoMem: return "insufficient memory";
    case ErrorCode::NotSupported: return "operation not supported or unimplemented on this platform";
    case ErrorCode::Cancelled: return "transfer was cancelled";
    case ErrorCode::Other: return "other error";
  }
  // Reached only by a value cast into ErrorCode that is not one of the listed enumerators.
  return "other error";
}

namespace {

// Picks the UTF-8 length from the code point's range: one byte below 0x80, two below 0x800, three
// below 0x10000, four otherwise. For example U+53D7 falls in the three-byte range and becomes e5
// 8f 97.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xc0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xe0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(char(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(char(0xf0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(char(0x80 | (cp & 0x3f)));
  }
}

}  // namespace

std::string decode_string_descriptor(std::span<const std::uint8_t> d) {
  std::string out;
  if (d.size() < 2) return out;
  // bLength may claim less than was received; never read past either.
  std::size_t end = std::min<std::size_t>(d.size(), d[0]);
  std::vector<std::uint16_t> units;
  // Pairs bytes little-endian from offset 2; an odd trailing byte is dropped because both bytes
  // must lie before end. For example, bLength 6 in an 8-byte buffer gives end 6, so only the units
  // at offsets 2 and 4 are read, giving "xy".
  for (std::size_t i = 2; i + 1 < end; i += 2) units.push_back(std::uint16_t(d[i] | (d[i + 1] << 8)));
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::uint32_t u = units[i];
    // A high surrogate followed by a low one forms one code point. For example 0xd83d, 0xdce1
    // gives 0x10000 + (0x3d << 10) + 0xe1 = 0x1f4e1, which encodes as f0 9f 93 a1.
    if (u >= 0xd800 && u <= 0xdbff && i + 1 < units.size() && units[i + 1] >= 0xdc00 && units[i + 1] <= 0xdfff) {
      append_utf8(out, 0x10000 + ((u - 0xd800) << 10) + (units[i + 1] - 0xdc00));
      ++i;
    } else if (u >= 0xd800 && u <= 0xdfff) {
      append_utf8(out, 0xfffd);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

}  // namespace zyr::usb
