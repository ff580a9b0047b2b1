// Test helper: a reply's status, content type and exact body.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

#include "zyr-app-core/shapes/reply.hpp"

namespace zyr::app_core::shapes::testing {

inline void expect_reply(const Reply& r, std::uint16_t status, std::string_view body) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.body, body);
}

}  // namespace zyr::app_core::shapes::testing
