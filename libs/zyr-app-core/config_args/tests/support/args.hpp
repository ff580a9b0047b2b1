#pragma once
// Test helpers: JSON literals, reading a value as a record with the outcome as text, and the
// outcome of a whole call read through its real argument record.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/parse.hpp"
#include "zyr-app-core/config_args/read.hpp"
#include "zyr-app-core/rpc_args/records.hpp"

namespace zyr::app_core::config_args::testing {

// The openings of the readers' refusal texts.
inline const std::string t = "invalid type: ";
inline const std::string v = "invalid value: ";

inline Value J(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().message());
  return v ? std::move(*v) : Value();
}

// "ok" or the refusal text of reading `text` with `reader`.
template <class F>
std::string outcome_of(F reader, std::string_view text) {
  auto r = reader(J(text));
  return r ? std::string("ok") : r.error();
}

template <class R>
R decoded(std::string_view text) {
  auto r = R::deserialize(J(text));
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error());
  return r ? std::move(*r) : R{};
}

struct Case {
  std::string json;
  std::string want;  // "ok" or the exact refusal text
};

template <class F>
void expect_outcomes(F reader, const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(outcome_of(reader, c.json), c.want) << c.json;
}

// The refusal message of a whole call, or "ok".
template <class Args>
std::string call_outcome(std::string_view body) {
  auto r = shapes::read_arguments<Args>(J(body));
  if (r) return "ok";
  EXPECT_EQ(r.error().status, 400);
  return r.error().message;
}

}  // namespace zyr::app_core::config_args::testing
