#pragma once
// Replies that carry a configuration: the configuration handed to the front end in the form it
// sends back, and the outcome of saving or applying one (null, or the list of its issues).

#include <expected>
#include <string>
#include <vector>

#include "platform/json/writer.hpp"
#include "zyr-app-core/shapes/reply.hpp"
#include "zyr-app-core/state.hpp"
#include "zyr-engine/config/records.hpp"

namespace zyr::app_core::config_args {

// One configuration issue as the callers receive it: detail ("code" and the issue's fields) and
// the Japanese message.
using ConfigErrorEntry = state::ConfigIssue;
// The outcome of save_config_cmd and apply_config.
using ConfigResult = std::expected<void, std::vector<ConfigErrorEntry>>;

// The reply of load_config_cmd: status 200 and the configuration's object (below).
shapes::Reply write_app_config(engine::AppConfig config);
// The reply of save_config_cmd and apply_config: 200 with null on success, 422 with the array
// of issues when refused.
shapes::Reply reply_config_result(ConfigResult result);

// The configuration as one compact object: radios, display, output, members in declared order,
// tags first, 32-bit floats at 32-bit width; `launch_driver` only when set, no "ppm_sign".
std::string app_config_json(const engine::AppConfig& config);

// The member "tcp" of the output object: its key, then the sink's object.
void write_tcp_sink_config(json::Writer& w, const engine::TcpSinkConfig& tcp);

// The issue lists are written by `state::issues_to_json` (one entry: the detail's members in
// ascending key order, then "message").

}  // namespace zyr::app_core::config_args
