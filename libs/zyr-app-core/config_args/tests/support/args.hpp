#pragma once
// Test helpers: JSON literals, reading a value as a record with the outcome as text, and small
// argument records that carry configuration values the way the remote calls do.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/parse.hpp"
#include "zyr-app-core/config_args/read.hpp"

namespace zyr::app_core::config_args::testing {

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

// The arguments of apply_config and save_config_cmd: {"config": AppConfig}.
struct ConfigArgs {
  AppConfig config;
  static Read<ConfigArgs> deserialize(const Value& v) {
    ConfigArgs out;
    const json::Field fields[] = {
        json::field("config", json::Presence::required, out.config, AppConfig::deserialize)};
    if (auto s = json::read_record(v, "Config", fields); !s) return std::unexpected(s.error());
    return out;
  }
};

// The arguments of apply_patch: the radio and the two optional changes.
struct PatchArgs {
  std::string radio_id;
  std::optional<std::vector<std::string>> monitored;
  std::optional<GainConfig> gain;
  static Read<PatchArgs> deserialize(const Value& v) {
    PatchArgs out;
    const json::Field fields[] = {
        json::field("radioId", json::Presence::required, out.radio_id, json::read_string),
        json::field("monitored", json::Presence::optional, out.monitored, read_optional_text_list),
        json::field("gain", json::Presence::optional, out.gain, read_optional_gain),
    };
    if (auto s = json::read_record(v, "ApplyPatch", fields); !s) return std::unexpected(s.error());
    return out;
  }
};

// The refusal message of a whole call, or "ok".
template <class Args>
std::string call_outcome(std::string_view body) {
  auto r = shapes::read_arguments<Args>(J(body));
  if (r) return "ok";
  EXPECT_EQ(r.error().status, 400);
  return r.error().message;
}

}  // namespace zyr::app_core::config_args::testing
