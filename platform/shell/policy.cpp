/*
 * Checks addresses against the program's origin and the URL opener's rules. Only the scheme and
 * host are folded to lower case before comparing, and the opener accepts a short list of schemes
 * once no byte is white space or a control character.
 */
#include "platform/shell/policy.hpp"

#include <array>
#include <cctype>

namespace zyr::shell {

namespace {

// Folds ASCII letters only; the cast to unsigned char keeps bytes above 0x7f out of the negative
// range that tolower does not accept.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string app_url(std::string_view page) {
  std::string url(APP_ORIGIN);
  url += '/';
  while (!page.empty() && page.front() == '/') page.remove_prefix(1);
  url += page;
  return url;
}

bool is_app_origin(std::string_view uri) {
  if (uri.size() < APP_ORIGIN.size() || lower(uri.substr(0, APP_ORIGIN.size())) != APP_ORIGIN) return false;
  if (uri.size() == APP_ORIGIN.size()) return true;
  const char next = uri[APP_ORIGIN.size()];
  return next == '/' || next == '?' || next == '#';
}

bool allow_navigation(std::string_view uri) { return is_app_origin(uri); }

bool opener_allows(std::string_view url) {
  for (const char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return false;
  }
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string scheme = lower(url.substr(0, colon));
  const std::string_view rest = url.substr(colon + 1);
  if (scheme == "http" || scheme == "https") {
    // "//" and a host before the path, query, fragment or port.
    if (rest.size() < 3 || rest.substr(0, 2) != "//") return false;
    const char first = rest[2];
    return first != '/' && first != '?' && first != '#' && first != ':' && first != '@';
  }
  if (scheme == "mailto" || scheme == "tel") return !rest.empty();
  return false;
}

}  // namespace zyr::shell
