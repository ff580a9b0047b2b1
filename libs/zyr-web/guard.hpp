#pragma once
// The host and origin guard, the outermost layer: refuses requests that name the server by a
// name it was not told to answer to, and API or state-changing requests sent on behalf of
// another page (Origin, Sec-Fetch-Site, X-Forwarded-Proto).

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zyr-web/server.hpp"

namespace zyr::web {

inline constexpr std::string_view GUARD_LOG_TARGET = "zyr_web::guard";

// The mesh network's DNS suffix ("." and six characters), a build setting; empty: no such rule.
std::string_view mesh_dns_suffix();

class HostGuard {
 public:
  // Entries trimmed, ASCII-lowercased, one trailing dot removed; order and duplicates kept.
  explicit HostGuard(const std::vector<std::string>& allowed_hosts, std::string mesh_suffix = std::string(mesh_dns_suffix()));

  const std::vector<std::string>& allowed() const { return allowed_; }
  const std::string& mesh_suffix() const { return mesh_suffix_; }

  std::atomic<bool> host_warned{false};
  std::atomic<bool> origin_warned{false};

 private:
  std::vector<std::string> allowed_;
  std::string mesh_suffix_;
};

struct SingleHeader {
  enum Kind { absent, text, unusable } kind = absent;
  std::string_view value;  // for text
};
SingleHeader single_header(const RequestHeader& req, std::string_view name);

struct SplitOrigin {
  std::string scheme;  // "http" or "https"
  std::string_view rest;
};
std::optional<SplitOrigin> split_origin(std::string_view origin);

// The refusal when the request may not pass; none when it goes on.
std::optional<Response> guard_request(HostGuard& guard, const RequestHeader& req);

// 403, "text/plain; charset=utf-8", "forbidden".
Response forbidden();

}  // namespace zyr::web
