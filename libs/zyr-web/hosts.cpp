// Host entries: normalising what the user typed and the list of addresses to listen on.
#include "zyr-web/hosts.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace zyr::web {

namespace {

// Matches Unicode's white-space code points by value, so trimming removes no-break and full-width
// spaces as well as ASCII ones.
bool is_unicode_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The code point starting at `i` and its length; a stray byte counts as itself.
std::pair<std::uint32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and 11110xxx is 4.
  // A continuation byte or an invalid lead byte counts as 1. A truncated or broken sequence
  // returns the lead byte alone with length 1, so callers always move forward by at least one
  // byte.
  std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
  if (i + n > s.size()) return {c, 1};
  std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return {c, 1};
    cp = (cp << 6) | (d & 0x3F);
  }
  return {cp, n};
}

std::string_view trim_unicode(std::string_view s) {
  while (!s.empty()) {
    auto [cp, n] = decode_at(s, 0);
    if (!is_unicode_space(cp)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Step back to the start of the last code point.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
    // If the last code point is malformed, its decoded length does not reach the end of the
    // string. Trimming then stops rather than cutting into the middle of a sequence.
    auto [cp, n] = decode_at(s, start);
    if (start + n != s.size() || !is_unicode_space(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// RFC 5952 text: lower-case hexadecimal, the first longest run of two or more zero groups as
// "::", an IPv4-mapped address with its dotted tail.
std::string ipv6_text(const std::array<std::uint8_t, 16>& b) {
  std::array<std::uint16_t, 8> g{};
  for (int i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  const bool mapped = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff;
  if (mapped) return fmt::format("::ffff:{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
  // The strict > keeps the earlier run when two runs tie. Example: 2001:db8:0:0:1:0:0:1 has
  // two-group runs at groups 2 and 5, so group 2 wins and the text is 2001:db8::1:0:0:1.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  // A lone zero group is written as 0 and is not compressed.
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // Skips the rest of the run, and the loop's ++i lands on the group after it. An all-zero
      // address comes out as just "::".
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

bool valid_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  if (std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) return false;
  std::size_t start = 0;
  for (;;) {
    const auto dot = name.find('.', start);
    const std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Each label is 1 to 63 letters, digits or inner hyphens. An empty label, as in "a..b" or a
    // leading dot, fails here.
    if (label.empty() || label.size() > 63) return false;
    if (!is_alnum(label.front()) || !is_alnum(label.back())) return false;
    for (char c : label)
      if (!is_alnum(c) && c != '-') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

bool is_dotted_ipv4(std::string_view text) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t j = i;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    const std::size_t len = j - i;
    if (len == 0 || len > 3 || (len > 1 && text[i] == '0')) return false;
    int v = 0;
    for (std::size_t k = i; k < j; ++k) v = v * 10 + (text[k] - '0');
    if (v > 255) return false;
    ++parts;
    // The text must end right after the fourth part. "1.2.3" ends after three parts, and
    // "1.2.3.4." finds a dot after four, so both are false.
    if (j == text.size()) return parts == 4;
    if (text[j] != '.' || parts == 4) return false;
    i = j + 1;
  }
}

std::string_view trim_host_space(std::string_view entry) { return trim_unicode(entry); }

std::expected<std::string, std::string> normalize_host(std::string_view entry) {
  const std::string_view t = trim_unicode(entry);
  // Dotted IPv4 is tried before inet_pton and returned exactly as typed.
  if (is_dotted_ipv4(t)) return std::string(t);
  const std::string text(t);
  std::array<std::uint8_t, 16> v6{};
  // Text with a '%' zone index is never taken as IPv6. It then fails the name check too, because
  // '%' and ':' are not name characters.
  if (text.find('%') == std::string::npos && ::inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) return ipv6_text(v6);
  std::string_view name = t;
  // Only one trailing dot is removed, so "host.." keeps a dot and then fails the empty-label rule.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (valid_dns_name(name)) {
    std::string out(name);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  return std::unexpected(fmt::format("IP アドレスかホスト名を指定してください: {}", t));
}

boost::asio::ip::tcp::endpoint canonical_endpoint(const boost::asio::ip::tcp::endpoint& ep) {
  const auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return {boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()), ep.port()};
  return ep;
}

boost::asio::ip::address client_address(const boost::asio::ip::address& peer) {
  if (!peer.is_v6()) return peer;
  auto bytes = peer.to_v6().to_bytes();
  // Zeroes the low 64 bits, so 2001:db8:1:2:a:b:c:d and 2001:db8:1:2::9 both become
  // 2001:db8:1:2::. Only the bytes are copied, so any scope id is dropped.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes);
}

void add_unique(std::vector<boost::asio::ip::tcp::endpoint>& list, const boost::asio::ip::tcp::endpoint& ep) {
  if (std::find(list.begin(), list.end(), ep) == list.end()) list.push_back(ep);
}

std::vector<boost::asio::ip::tcp::endpoint> prune_wildcards(std::vector<boost::asio::ip::tcp::endpoint> list) {
  const bool any4 = std::any_of(list.begin(), list.end(), [](const auto& e) { return e.address().is_v4() && e.address().is_unspecified(); });
  const bool any6 = std::any_of(list.begin(), list.end(), [](const auto& e) { return e.address().is_v6() && e.address().is_unspecified(); });
  std::erase_if(list, [&](const auto& e) {
    if (e.address().is_unspecified()) return false;
    return (any4 && e.address().is_v4()) || (any6 && e.address().is_v6());
  });
  return list;
}

}  // namespace zyr::web
