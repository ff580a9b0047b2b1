#pragma once
// Small helpers shared by the argument and reply tests: text to a parsed value, a reader's
// refusal text, and a writer call's compact output.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "platform/json/parse.hpp"
#include "platform/json/writer.hpp"

namespace zyr::app_core::rpc_args::testing {

inline json::Value J(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::Value();
}

// The refusal text of a reader that must fail.
template <class R>
std::string refusal(const R& r) {
  EXPECT_FALSE(r.has_value());
  return r.has_value() ? std::string("<read>") : r.error();
}

template <class F>
std::string written(F&& write) {
  json::Writer w;
  write(w);
  return w.take();
}

}  // namespace zyr::app_core::rpc_args::testing
