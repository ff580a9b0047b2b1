#include "zyr-app-core/config_args/reply.hpp"

#include <utility>

namespace zyr::app_core::config_args {

void write_tcp_sink_config(json::Writer& w, const engine::TcpSinkConfig& tcp) {
  w.key("tcp");
  engine::write_json(w, tcp);
}

std::string app_config_json(const engine::AppConfig& config) {
  // The records' own writer: the front ends get the form the file stores, less its marker.
  json::Writer w;
  engine::write_json(w, config);
  return w.take();
}

shapes::Reply write_app_config(engine::AppConfig config) {
  const engine::AppConfig owned = std::move(config);
  return shapes::reply_json(app_config_json(owned));
}

shapes::Reply reply_config_result(ConfigResult result) {
  if (result) return shapes::reply_null();
  const std::vector<ConfigErrorEntry> issues = std::move(result.error());
  return shapes::Reply{shapes::kRefusalStatus, state::issues_to_json(issues)};
}

}  // namespace zyr::app_core::config_args
