/*
 * Reads a request target as either origin form or absolute form, and gives its authority or its
 * query-free path; each function tells the forms apart through is_absolute_form.
 */
#include "zyr-web/target.hpp"

#include <algorithm>

namespace zyr::web {

bool is_absolute_form(std::string_view target) {
  if (target.starts_with('/')) return false;
  const auto scheme = target.find("://");
  return scheme != std::string_view::npos && target.find_first_of("/?") >= scheme;
}

std::string_view target_authority(std::string_view target) {
  if (!is_absolute_form(target)) return {};
  const auto rest = target.substr(target.find("://") + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

std::string_view request_path(std::string_view target) {
  if (is_absolute_form(target)) {
    target.remove_prefix(target.find("://") + 3);
    // The authority ends at the first "/" or "?": a query's slashes are not the path's.
    target = target.substr(std::min(target.find_first_of("/?"), target.size()));
  }
  target = target.substr(0, std::min(target.find('?'), target.size()));
  return target.empty() || !target.starts_with('/') ? std::string_view("/") : target;
}

}  // namespace zyr::web
