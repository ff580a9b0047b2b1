#include "platform/http/url.hpp"

#include <fmt/format.h>

#include <array>
#include <cstddef>

namespace zyr::http {

namespace {

using Result = std::expected<Url, std::string>;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return lower(c) - 'a' + 10;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// The percent-encode sets, from the smallest up; each one holds the ones before it.
enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_set(c, EncodeSet::Query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

void append_encoded(std::string& out, char ch, EncodeSet set) {
  const auto c = static_cast<unsigned char>(ch);
  if (in_set(c, set)) {
    out += fmt::format("%{:02X}", c);
  } else {
    out += ch;
  }
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += char(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool forbidden_host_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool forbidden_domain_point(unsigned char c) { return forbidden_host_point(c) || c < 0x20 || c == '%' || c == 0x7F; }

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// One number of an IPv4 address: decimal, "0x" hexadecimal or "0" octal; values beyond
// 2^32 are clamped, which every caller refuses anyway.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : s) {
    unsigned d;
    if (radix == 16 && is_hex(c)) {
      d = unsigned(hex_value(c));
    } else if (is_digit(c) && unsigned(c - '0') < radix) {
      d = unsigned(c - '0');
    } else {
      return std::nullopt;
    }
    value = value * radix + d;
    if (value > (std::uint64_t(1) << 40)) value = std::uint64_t(1) << 40;
  }
  return value;
}

bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return ipv4_number(last).has_value();
}

std::expected<std::string, std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  const auto refusal = [&] { return std::unexpected(fmt::format("IPv4 アドレスとして読めません（{}）", domain)); };
  if (parts.size() > 4) return refusal();
  std::vector<std::uint64_t> numbers;
  for (std::string_view p : parts) {
    auto n = ipv4_number(p);
    if (!n) return refusal();
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return refusal();
  }
  const std::uint64_t limit = std::uint64_t(1) << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return refusal();
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                     address & 0xFF);
}

std::expected<std::string, std::string> parse_ipv6(std::string_view in) {
  const auto refusal = [&] { return std::unexpected(fmt::format("IPv6 アドレスとして読めません（[{}]）", in)); };
  std::array<std::uint16_t, 8> pieces{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return refusal();
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return refusal();
    if (at(p) == ':') {
      if (compress) return refusal();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && p < in.size() && is_hex(in[p])) {
      value = value * 16 + unsigned(hex_value(in[p]));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return refusal();
      p -= length;
      if (piece > 6) return refusal();
      std::size_t numbers_seen = 0;
      while (p < in.size()) {
        std::optional<unsigned> v4;
        if (numbers_seen > 0) {
          if (in[p] == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return refusal();
          }
        }
        if (!is_digit(at(p))) return refusal();
        while (is_digit(at(p))) {
          const unsigned d = unsigned(in[p] - '0');
          if (!v4) {
            v4 = d;
          } else if (*v4 == 0) {
            return refusal();
          } else {
            v4 = *v4 * 10 + d;
          }
          if (*v4 > 255) return refusal();
          ++p;
        }
        pieces[piece] = std::uint16_t(pieces[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return refusal();
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (p >= in.size()) return refusal();
    } else if (p < in.size()) {
      return refusal();
    }
    pieces[piece] = std::uint16_t(value);
    ++piece;
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(pieces[piece], pieces[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return refusal();
  }

  // Serialized form: the first longest run of two or more zero pieces becomes "::".
  std::optional<std::size_t> run_start;
  std::size_t run_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > run_length) {
      run_start = i;
      run_length = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && pieces[i] == 0) continue;
    ignore0 = false;
    if (run_start && *run_start == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

std::expected<std::string, std::string> parse_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return std::unexpected(fmt::format("IPv6 アドレスが閉じていません（{}）", input));
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  const std::string domain = percent_decode(input);
  // Only ASCII names that carry no IDNA label are mapped (by lower-casing); an
  // international name needs the full IDNA mapping, which this reader does not have.
  for (unsigned char c : domain) {
    if (c >= 0x80) return std::unexpected(fmt::format("国際化ドメイン名は扱えません（{}）", input));
  }
  std::string ascii = lower_ascii(domain);
  for (std::string_view label : split_dots(ascii)) {
    if (label.starts_with("xn--")) return std::unexpected(fmt::format("国際化ドメイン名は扱えません（{}）", input));
  }
  if (ascii.empty()) return std::unexpected(std::string("ホスト名が空です"));
  for (unsigned char c : ascii) {
    if (forbidden_domain_point(c)) return std::unexpected(fmt::format("ホスト名に使えない文字があります（{}）", input));
  }
  if (ends_in_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

bool single_dot(std::string_view s) { return s == "." || lower_ascii(s) == "%2e"; }
bool double_dot(std::string_view s) {
  const std::string l = lower_ascii(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

// The authority, path, query and fragment of a special URL, from just after "scheme:".
Result parse_special(Url url, std::string_view in) {
  std::size_t p = 0;
  while (p < in.size() && (in[p] == '/' || in[p] == '\\')) ++p;

  // Authority: up to the first "/", "\", "?" or "#"; credentials end at its last "@".
  std::size_t end = p;
  while (end < in.size() && in[end] != '/' && in[end] != '\\' && in[end] != '?' && in[end] != '#') ++end;
  std::string_view authority = in.substr(p, end - p);
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view credentials = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    if (authority.empty()) return std::unexpected(std::string("ホスト名がありません"));
    bool password = false;
    for (char c : credentials) {
      if (c == ':' && !password) {
        password = true;
        continue;
      }
      if (c == '@') {
        (password ? url.password : url.username) += "%40";
        continue;
      }
      append_encoded(password ? url.password : url.username, c, EncodeSet::Userinfo);
    }
  }

  // Host, then an optional port after a ":" outside brackets.
  std::size_t colon = std::string_view::npos;
  bool brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') brackets = true;
    if (authority[i] == ']') brackets = false;
    if (authority[i] == ':' && !brackets) {
      colon = i;
      break;
    }
  }
  const std::string_view host_text = authority.substr(0, colon);
  if (host_text.empty()) return std::unexpected(std::string("ホスト名がありません"));
  auto host = parse_host(host_text);
  if (!host) return std::unexpected(std::move(host.error()));
  url.host = std::move(*host);
  if (colon != std::string_view::npos) {
    const std::string_view port_text = authority.substr(colon + 1);
    std::uint32_t port = 0;
    for (char c : port_text) {
      if (!is_digit(c)) return std::unexpected(fmt::format("ポート番号として読めません（{}）", port_text));
      port = port * 10 + std::uint32_t(c - '0');
      if (port > 65535) return std::unexpected(fmt::format("ポート番号が大きすぎます（{}）", port_text));
    }
    if (!port_text.empty() && std::uint16_t(port) != default_port(url.scheme)) url.port = std::uint16_t(port);
  }

  // Path segments up to "?" or "#", "\" counting as "/".
  p = end;
  if (p < in.size() && (in[p] == '/' || in[p] == '\\')) ++p;
  std::string segment;
  for (;;) {
    const bool at_end = p >= in.size();
    const char c = at_end ? '\0' : in[p];
    if (at_end || c == '/' || c == '\\' || c == '?' || c == '#') {
      const bool slash = !at_end && (c == '/' || c == '\\');
      if (double_dot(segment)) {
        if (!url.path.empty()) url.path.pop_back();
        if (!slash) url.path.emplace_back();
      } else if (single_dot(segment)) {
        if (!slash) url.path.emplace_back();
      } else {
        url.path.push_back(segment);
      }
      segment.clear();
      ++p;
      if (!slash) break;
      continue;
    }
    append_encoded(segment, c, EncodeSet::Path);
    ++p;
  }
  // `p` is one past the "?" or "#" that ended the path (or past the end).
  if (p - 1 < in.size() && in[p - 1] == '?') {
    std::string query;
    while (p < in.size() && in[p] != '#') append_encoded(query, in[p++], EncodeSet::SpecialQuery);
    url.query = std::move(query);
    ++p;
  }
  if (p - 1 < in.size() && in[p - 1] == '#') {
    std::string fragment;
    while (p < in.size()) append_encoded(fragment, in[p++], EncodeSet::Fragment);
    url.fragment = std::move(fragment);
  }
  return url;
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

Result parse_url(std::string_view input) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks go everywhere.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  text.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }

  std::size_t p = 0;
  const auto relative = [&] { return std::unexpected(fmt::format("絶対 URL ではありません（{}）", text)); };
  if (text.empty() || !is_alpha(text[0])) return relative();
  while (p < text.size() &&
         (is_alpha(text[p]) || is_digit(text[p]) || text[p] == '+' || text[p] == '-' || text[p] == '.')) {
    ++p;
  }
  if (p >= text.size() || text[p] != ':') return relative();

  Url url;
  url.scheme = lower_ascii(std::string_view(text).substr(0, p));
  const std::string_view rest = std::string_view(text).substr(p + 1);
  if (!is_special(url.scheme)) {
    url.opaque = rest;
    return url;
  }
  url.special = true;
  return parse_special(std::move(url), rest);
}

std::string Url::path_and_query() const {
  std::string out;
  for (const std::string& s : path) out += '/' + s;
  if (query) out += '?' + *query;
  return out;
}

std::string Url::serialize(bool with_fragment) const {
  if (!special) return scheme + ':' + opaque;
  std::string out = scheme + "://";
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ':' + password;
    out += '@';
  }
  out += host;
  if (port) out += fmt::format(":{}", *port);
  out += path_and_query();
  if (with_fragment && fragment) out += '#' + *fragment;
  return out;
}

}  // namespace zyr::http
