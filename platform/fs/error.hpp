#pragma once
// The text of a failed file or socket operation as this program shows it: the system's
// description followed by its number, "{description} (os error {n})".

#include <string>
#include <system_error>

namespace zyr::fs {

// The system's description of an errno value alone ("No such file or directory").
std::string os_error_description(int error_number);
// "{description} (os error {n})" for an errno value.
std::string os_error_text(int error_number);
// The same for a system or generic code; any other code's own message.
std::string os_error_text(const std::error_code& error);

}  // namespace zyr::fs
