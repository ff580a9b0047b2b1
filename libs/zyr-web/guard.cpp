// The host and origin guard.
#include "zyr-web/guard.hpp"

#include <boost/asio/ip/address_v6.hpp>

#include <arpa/inet.h>

#include <cstdint>

#include "platform/log/log.hpp"
#include "zyr-web/hosts.hpp"
#include "zyr-web/target.hpp"

#ifndef ZYR_MESH_DNS_SUFFIX
// Without a build-time value the mesh suffix is empty, and host_accepted then skips its mesh check
// entirely.
#define ZYR_MESH_DNS_SUFFIX ""
#endif

namespace zyr::web {

namespace {

// ASCII-only lowering: every byte outside 'A'..'Z', UTF-8 bytes included, passes through
// unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Only visible ASCII and tab count as field text, so a value carrying control bytes or any byte
// from 0x80 up is treated as unusable.
bool is_field_text(std::string_view v) {
  for (unsigned char c : v)
    if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return false;
  return true;
}

// Strips ASCII white space, CR and LF included, from both ends; inner white space is kept.
std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r' ||
                        s.front() == '\f' || s.front() == '\v'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r' || s.back() == '\f' || s.back() == '\v'))
    s.remove_suffix(1);
  return s;
}

// Any white space, ASCII or Unicode (the multi-byte spaces are matched by their UTF-8 bytes).
bool has_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return true;
    // Reads past the end as 0, which matches no lead or continuation byte, so a multi-byte space
    // cut off at the end is never reported.
    auto next = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
    if (c == 0xC2 && (next(1) == 0x85 || next(1) == 0xA0)) return true;
    if (c == 0xE1 && next(1) == 0x9A && next(2) == 0x80) return true;
    if (c == 0xE2 && next(1) == 0x80 && ((next(2) >= 0x80 && next(2) <= 0x8A) || next(2) == 0xA8 || next(2) == 0xA9 || next(2) == 0xAF))
      return true;
    if (c == 0xE2 && next(1) == 0x81 && next(2) == 0x9F) return true;
    if (c == 0xE3 && next(1) == 0x80 && next(2) == 0x80) return true;
  }
  return false;
}

// A zone index ("%eth0") is refused before parsing; inet_pton needs a NUL-terminated string, hence
// the copy.
bool is_ipv6_text(std::string_view s) {
  if (s.find('%') != std::string_view::npos) return false;
  const std::string t(s);
  unsigned char buf[16];
  return ::inet_pton(AF_INET6, t.c_str(), buf) == 1;
}

// Empty is false, so "box:" keeps its colon in host_accepted rather than being stripped as an
// empty port.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Debug form: the value in double quotes, a quote, backslash or byte outside visible ASCII escaped.
std::string quoted(std::string_view v) {
  std::string out = "\"";
  for (unsigned char c : v) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c > 0x7E) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Shows the first field of that name as None or Some("…"), the value escaped by quoted.
std::string optional_debug(const RequestHeader& req, std::string_view name) {
  auto it = req.find(name);
  if (it == req.end()) return "None";
  return "Some(" + quoted(it->value()) + ")";
}

// Lowered first, so every later comparison is exact. Example: "Box.Lan.:8080" becomes
// "box.lan.:8080", the all-digit port is cut to "box.lan.", the trailing dot is dropped, and
// "box.lan" is then tried as an address, localhost, the mesh suffix and the allowed list.
bool host_accepted(const HostGuard& guard, std::string_view host) {
  if (host.empty() || has_white_space(host)) return false;
  const std::string copy = ascii_lower(host);
  std::string_view name = copy;
  // A bracketed literal is accepted on its own: "[::1]:8080" passes when the inner text parses as
  // IPv6 and anything after ']' is a colon and digits.
  if (name.starts_with('[')) {
    const auto close = name.find(']');
    if (close == std::string_view::npos) return false;
    if (!is_ipv6_text(name.substr(1, close - 1))) return false;
    const auto after = name.substr(close + 1);
    return after.empty() || (after.starts_with(':') && all_digits(after.substr(1)));
  }
  if (const auto colon = name.rfind(':'); colon != std::string_view::npos && all_digits(name.substr(colon + 1))) {
    name = name.substr(0, colon);
    if (name.empty()) return false;
  }
  if (name.ends_with('.')) {
    name.remove_suffix(1);
    if (name.empty()) return false;
  }
  if (is_dotted_ipv4(name) || is_ipv6_text(name)) return true;
  if (name == "localhost") return true;
  const std::string_view suffix = guard.mesh_suffix();
  // The name must be longer than the suffix, and everything before the suffix may hold only
  // lowercase letters, digits, hyphens and dots.
  if (!suffix.empty() && name.size() > suffix.size() && name.ends_with(suffix)) {
    bool ok = true;
    for (char c : name.substr(0, name.size() - suffix.size()))
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) ok = false;
    if (ok) return true;
  }
  for (const auto& a : guard.allowed())
    if (a == name) return true;
  return false;
}

// Origin is checked for any /api/ path, any method but GET, HEAD and OPTIONS, and any Upgrade
// field naming websocket among its comma-separated tokens; "h2c, WebSocket" matches on its trimmed
// second token.
bool needs_origin_check(const RequestHeader& req) {
  // The path the router will route by: an absolute-form target's too.
  if (request_path(req.target()).starts_with("/api/")) return true;
  const auto m = req.method();
  if (m != http::verb::get && m != http::verb::head && m != http::verb::options) return true;
  for (const auto& f : req) {
    if (!iequals(f.name_string(), "upgrade")) continue;
    const std::string_view v = f.value();
    if (!is_field_text(v)) continue;
    std::size_t start = 0;
    for (;;) {
      const auto comma = v.find(',', start);
      const auto piece = trim_ws(v.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (iequals(piece, "websocket")) return true;
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return false;
}

bool origin_passes(const RequestHeader& req, std::string_view host_text) {
  bool verdict = false;
  const SingleHeader origin = single_header(req, "origin");
  if (origin.kind == SingleHeader::absent) {
    verdict = true;
  } else if (origin.kind == SingleHeader::text) {
    const SingleHeader proto = single_header(req, "x-forwarded-proto");
    const auto split = split_origin(origin.value);
    bool ok = proto.kind != SingleHeader::unusable;
    if (ok && proto.kind == SingleHeader::text) ok = split && iequals(trim_ws(proto.value), split->scheme);
    if (ok) ok = split && !split->rest.empty() && iequals(split->rest, host_text);
    verdict = ok;
  }
  const SingleHeader site = single_header(req, "sec-fetch-site");
  if (site.kind == SingleHeader::absent) return verdict;
  if (site.kind == SingleHeader::text && (site.value == "none" || site.value == "same-origin")) return verdict;
  return false;
}

}  // namespace

std::string_view mesh_dns_suffix() { return ZYR_MESH_DNS_SUFFIX; }

// Entries are trimmed, lowered and stripped of one trailing dot, the same shape host_accepted
// gives a host, so plain equality matches them.
HostGuard::HostGuard(const std::vector<std::string>& allowed_hosts, std::string mesh_suffix)
    : mesh_suffix_(ascii_lower(mesh_suffix)) {
  for (const auto& h : allowed_hosts) {
    std::string e = ascii_lower(trim_ws(h));
    if (e.ends_with('.')) e.pop_back();
    allowed_.push_back(std::move(e));
  }
}

// Absent, the text of a single field as a view into `req` (valid only while `req` lives), or
// unusable when the field is repeated or its value is not field text.
SingleHeader single_header(const RequestHeader& req, std::string_view name) {
  SingleHeader out;
  for (const auto& f : req) {
    if (!iequals(f.name_string(), name)) continue;
    if (out.kind != SingleHeader::absent) return SingleHeader{SingleHeader::unusable, {}};
    out = is_field_text(f.value()) ? SingleHeader{SingleHeader::text, f.value()} : SingleHeader{SingleHeader::unusable, {}};
    if (out.kind == SingleHeader::unusable) {
      // still look for a repeat: both mean unusable
      continue;
    }
  }
  return out;
}

// The scheme is matched case-insensitively but returned lowercase; "https" cannot be mistaken for
// "http", since its fifth byte fails the "://" test. The rest is returned unchecked.
std::optional<SplitOrigin> split_origin(std::string_view origin) {
  if (origin.size() >= 7 && iequals(origin.substr(0, 4), "http") && origin.substr(4, 3) == "://")
    return SplitOrigin{"http", origin.substr(7)};
  if (origin.size() >= 8 && iequals(origin.substr(0, 5), "https") && origin.substr(5, 3) == "://")
    return SplitOrigin{"https", origin.substr(8)};
  return std::nullopt;
}

Response forbidden() {
  Response res{http::status::forbidden, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = "forbidden";
  res.prepare_payload();
  return res;
}

// Refusal order: the host first, then, only where needs_origin_check asks for it, the origin; none
// means the request goes on.
std::optional<Response> guard_request(HostGuard& guard, const RequestHeader& req) {
  // An absolute-form target names the host itself; its authority is the one the request is
  // for, whatever the Host field says (RFC 9112, 3.2.2). A repeated or unusable Host field is
  // refused all the same.
  const SingleHeader host = single_header(req, "host");
  const std::string_view authority = target_authority(req.target());
  const bool absolute_form = is_absolute_form(req.target());
  std::string_view host_text;
  bool ok = true;
  if (host.kind == SingleHeader::unusable) {
    ok = false;
  } else if (absolute_form || host.kind == SingleHeader::absent) {
    host_text = authority;
    ok = !host_text.empty();
  } else {
    host_text = host.value;
  }
  if (ok) ok = host_accepted(guard, host_text);
  if (!ok) {
    // Each kind of refusal is logged only for the first time on this guard, so repeated bad
    // requests cannot flood the log.
    if (!guard.host_warned.exchange(true)) {
      std::string shown;
      if (absolute_form && !authority.empty()) {
        shown = quoted(authority);
      } else if (auto it = req.find(http::field::host); it != req.end()) {
        shown = quoted(it->value());
      } else {
        shown = "（なし）";
      }
      log::warn(GUARD_LOG_TARGET, "Host が {} の要求を拒否した。この名前で開くならウェブコンソールの設定の待ち受け先に足す", shown);
    }
    return forbidden();
  }
  if (!needs_origin_check(req)) return std::nullopt;
  if (!origin_passes(req, host_text)) {
    if (!guard.origin_warned.exchange(true)) {
      log::warn(GUARD_LOG_TARGET,
                "Origin が {}、Sec-Fetch-Site が {}、X-Forwarded-Proto が {}、Host が {} の要求を拒否した。別のページからの要求か、中継が Host を書き換えている",
                optional_debug(req, "origin"), optional_debug(req, "sec-fetch-site"), optional_debug(req, "x-forwarded-proto"),
                host_text);
    }
    return forbidden();
  }
  return std::nullopt;
}

}  // namespace zyr::web
