/*
 * Lets a radio patch leave out its gain or monitored channels by wrapping the records' readers in
 * json::read_optional.
 */
#include "zyr-app-core/config_args/read.hpp"

namespace zyr::app_core::config_args {

Read<std::optional<GainConfig>> read_optional_gain(const Value& v) {
  return json::read_optional(v, GainConfig::deserialize);
}

Read<std::optional<std::vector<std::string>>> read_optional_text_list(const Value& v) {
  return json::read_optional(v, read_text_list);
}

}  // namespace zyr::app_core::config_args
