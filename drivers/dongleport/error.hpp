#pragma once
// The driver's one error type: a USB failure, an operating-system I/O failure or one of
// the driver's own messages, each shown as English text.

#include "platform/usb/usb.hpp"

#include <fmt/format.h>

#include <expected>
#include <string>
#include <system_error>

namespace dongleport {

class RtlError {
 public:
  enum class Kind { Usb, Io, Other };

  static RtlError usb(zyr::usb::Error error) { return RtlError(Kind::Usb, std::move(error), {}); }
  static RtlError io(std::error_code code) { return RtlError(Kind::Io, {}, code.message()); }
  static RtlError other(std::string message) { return RtlError(Kind::Other, {}, std::move(message)); }

  Kind kind() const { return kind_; }
  // The USB failure of a `Usb` error.
  const zyr::usb::Error& usb_error() const { return usb_; }
  // The display text.
  std::string to_string() const {
    if (kind_ != Kind::Usb) return text_;
    if (usb_.code == zyr::usb::ErrorCode::Timeout) return "USB transfer timed out";
    return usb_.text;
  }

 private:
  RtlError(Kind kind, zyr::usb::Error usb, std::string text) : kind_(kind), usb_(std::move(usb)), text_(std::move(text)) {}

  Kind kind_;
  zyr::usb::Error usb_;
  std::string text_;
};

template <class T = void>
using RtlResult = std::expected<T, RtlError>;

}  // namespace dongleport

template <>
struct fmt::formatter<dongleport::RtlError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const dongleport::RtlError& e, Ctx& ctx) const {
    const std::string text = e.to_string();
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};
