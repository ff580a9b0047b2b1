// The text of a failed operation: the system's description and number for system codes, the
// code's own message for any other.

#include "platform/fs/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>

namespace zyr::fs {
namespace {

TEST(OsErrorText, SystemAndGenericCodesCarryTheirNumberOthersTheirMessage) {
  EXPECT_EQ(os_error_description(ENOENT), "No such file or directory");
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(std::error_code(EACCES, std::system_category())), "Permission denied (os error 13)");
  EXPECT_EQ(os_error_text(std::make_error_code(std::errc::is_a_directory)), "Is a directory (os error 21)");
  const auto other = std::make_error_code(std::future_errc::no_state);
  EXPECT_EQ(os_error_text(other), other.message());
}

}  // namespace
}  // namespace zyr::fs
