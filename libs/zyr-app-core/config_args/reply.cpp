#include "zyr-app-core/config_args/reply.hpp"

#include <nlohmann/json.hpp>
#include <utility>

namespace zyr::app_core::config_args {
namespace {

void write_output(json::Writer& w, const engine::OutputConfig& o) {
  w.begin_object();
  w.key("dir");
  w.string(o.dir);
  w.key("write_frames");
  w.boolean(o.write_frames);
  w.key("write_events");
  w.boolean(o.write_events);
  w.key("write_audio");
  w.boolean(o.write_audio);
  w.key("day_boundary_hour");
  w.u64(o.day_boundary_hour);
  w.key("iq_on_voice");
  w.boolean(o.iq_on_voice);
  write_tcp_sink_config(w, o.tcp);
  w.end_object();
}

}  // namespace

void write_tcp_sink_config(json::Writer& w, const engine::TcpSinkConfig& tcp) {
  w.key("tcp");
  engine::write_json(w, tcp);
}

std::string app_config_json(const engine::AppConfig& config) {
  json::Writer w;
  w.begin_object();
  w.key("radios");
  w.begin_array();
  for (const auto& radio : config.radios) engine::write_json(w, radio);
  w.end_array();
  w.key("display");
  engine::write_json(w, config.display);
  w.key("output");
  write_output(w, config.output);
  w.end_object();
  return w.take();
}

shapes::Reply write_app_config(engine::AppConfig config) {
  const engine::AppConfig owned = std::move(config);
  return shapes::reply_json(app_config_json(owned));
}

shapes::Reply reply_config_result(ConfigResult result) {
  if (result) return shapes::reply_null();
  const std::vector<ConfigErrorEntry> issues = std::move(result.error());
  return shapes::Reply{shapes::kRefusalStatus, config_issues_json(issues)};
}

void write_config_error_entry(json::Writer& w, const ConfigErrorEntry& entry) {
  w.begin_object();
  if (entry.detail.is_object()) {
    // The value keeps its members in ascending key order, so "code" lands where it sorts.
    for (const auto& [key, value] : entry.detail.items()) {
      w.key(key);
      w.value(value);
    }
  }
  w.key("message");
  w.string(entry.message);
  w.end_object();
}

std::string config_issues_json(const std::vector<ConfigErrorEntry>& issues) {
  json::Writer w;
  w.begin_array();
  for (const auto& issue : issues) write_config_error_entry(w, issue);
  w.end_array();
  return w.take();
}

}  // namespace zyr::app_core::config_args
