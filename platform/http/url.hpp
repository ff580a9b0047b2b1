#pragma once
// Absolute URLs read the way browsers read them (the WHATWG URL Standard), for the http and
// https addresses the HTTP client fetches; other schemes are read only as far as the scheme.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zyr::http {

struct Url {
  std::string scheme;                 // lower-case, without the ":"
  bool special = false;               // http, https, ws, wss or ftp: everything below is filled in
  std::string username;               // percent-encoded
  std::string password;               // percent-encoded
  std::string host;                   // lower-case domain, dotted IPv4 or bracketed IPv6
  std::optional<std::uint16_t> port;  // none when absent or equal to the scheme's default
  std::vector<std::string> path;      // segments, percent-encoded, dot segments resolved
  std::optional<std::string> query;   // percent-encoded, without the "?"
  std::optional<std::string> fragment;
  std::string opaque;  // what follows "scheme:" when the scheme is not special

  // The whole URL in its normal form; `with_fragment` false leaves the "#..." off (what a
  // request carries).
  std::string serialize(bool with_fragment = true) const;
  // "/a/b" plus "?query" when present.
  std::string path_and_query() const;
};

// Parses an absolute URL. Relative references, malformed hosts and ports, and hosts that
// are international domain names (which this reader does not map) are refused with a text.
std::expected<Url, std::string> parse_url(std::string_view input);

// The default port of a special scheme (80, 443, 21); none for the others.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace zyr::http
