#pragma once
// Configuration values inside remote-call and desktop-command arguments: a radio's input, its
// gain settings and monitored channels, and the whole configuration of apply and save.

#include <optional>
#include <string>
#include <vector>

#include "zyr-app-core/shapes/read.hpp"
#include "zyr-engine/config/records.hpp"

namespace zyr::app_core::config_args {

using engine::AirspyGain;
using engine::AppConfig;
using engine::DeviceSelector;
using engine::DisplayConfig;
using engine::GainConfig;
using engine::OutputConfig;
using engine::RadioConfig;
using engine::RtlGain;
using engine::TcpSinkConfig;
using shapes::Read;
using shapes::Value;

// The front ends send these values in the very form `config.json` stores them (same tags, keys,
// defaults and refusal texts), so the records' own readers are the argument readers:
// `DeviceSelector::deserialize`, `GainConfig::deserialize`, `RtlGain::deserialize`,
// `RadioConfig::deserialize`, `DisplayConfig::deserialize`, `OutputConfig::deserialize`,
// `TcpSinkConfig::deserialize`, `AppConfig::deserialize` and `read_text_list`. Each satisfies
// `shapes::Deserializable` (or is a field reader) and hands back the first mismatch's text,
// which the argument record turns into the 400 refusal. A 32-bit float beyond the 32-bit range
// (`db`, `waterfall_db`) is refused rather than held as infinity, which could not be stored.
using engine::read_text_list;

// The gain of a radio patch: left out or null leaves the radio's gain unchanged (none).
Read<std::optional<GainConfig>> read_optional_gain(const Value& v);
// The monitored channels of a radio patch: left out or null leaves them unchanged (none).
Read<std::optional<std::vector<std::string>>> read_optional_text_list(const Value& v);

}  // namespace zyr::app_core::config_args
