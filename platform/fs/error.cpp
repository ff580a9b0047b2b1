// The "{description} (os error {n})" text of a failed operation.

#include "platform/fs/error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace zyr::fs {

std::string os_error_description(int error_number) {
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf).
  return strerror_r(error_number, buf, sizeof buf);
}

std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", os_error_description(error_number), error_number);
}

std::string os_error_text(const std::error_code& error) {
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    return os_error_text(error.value());
  }
  return error.message();
}

}  // namespace zyr::fs
