/*
 * Parses, prints and orders semantic versions. parse_version works from the end: build metadata
 * after the first "+", then the pre-release after the first "-" of what is left, then exactly
 * three dotted numbers, with each dotted list checked by identifiers. version_order compares the
 * three numbers, then the pre-release lists with compare_identifier, then the build lists with
 * compare_build_identifier, both through compare_lists. text joins the parts back with the same
 * separators.
 */
#include "platform/updater/version.hpp"

#include <algorithm>

namespace zyr::updater {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

std::optional<std::uint64_t> number(std::string_view s) {
  // Accepts "0" but not "01" or "", so each value has a single spelling.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    const std::uint64_t d = std::uint64_t(c - '0');
    // v * 10 + d fits in 64 bits exactly when v <= (UINT64_MAX - d) / 10; "18446744073709551616",
    // one above the maximum, fails here instead of wrapping.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Dot-separated non-empty identifiers; numeric ones without leading zeros when `numeric_rule`.
std::optional<std::vector<std::string>> identifiers(std::string_view s, bool numeric_rule) {
  std::vector<std::string> out;
  for (;;) {
    const std::size_t dot = s.find('.');
    const std::string_view id = s.substr(0, dot);
    // An empty identifier rejects "1..2", a leading or trailing dot, and an empty list such as
    // "1.0.0-" or "1.0.0+".
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char)) return std::nullopt;
    // "07" fails in a pre-release but is allowed in build metadata, where numeric_rule is false.
    if (numeric_rule && all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

std::weak_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    // Without leading zeros, a longer number is a larger one (however long).
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  // Numeric identifiers sort below alphanumeric ones: "9" < "a" and "99" < "1a".
  if (na != nb) return na ? std::weak_ordering::less : std::weak_ordering::greater;
  // Plain byte order, so uppercase sorts first: "Beta" < "alpha".
  return a.compare(b) <=> 0;
}

// Build metadata may carry leading zeros: numbers compare by value, and equal values by how
// many zeros lead them (fewer first), so that only equal texts are equal. The rest as for a
// pre-release.
std::weak_ordering compare_build_identifier(const std::string& a, const std::string& b) {
  if (!all_digits(a) || !all_digits(b)) return compare_identifier(a, b);
  // Strips leading zeros; an all-zero text leaves an empty view, because find_first_not_of gives
  // npos and min clamps it to the size.
  const auto value = [](std::string_view s) { return s.substr(std::min(s.find_first_not_of('0'), s.size())); };
  const std::string_view va = value(a), vb = value(b);
  if (va.size() != vb.size()) return va.size() <=> vb.size();
  if (const auto c = va.compare(vb) <=> 0; c != 0) return c;
  // Reached only for equal values: "7" < "07" < "007", and "0" < "00".
  return a.size() <=> b.size();
}

// Identifier by identifier; a longer list above its prefix.
template <class Compare>
std::weak_ordering compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b,
                                 Compare compare) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (auto c = compare(a[i], b[i]); c != 0) return c;
  }
  // "1.0.0-rc" < "1.0.0-rc.1" here; an empty build list sits below any non-empty one.
  return a.size() <=> b.size();
}

void join(std::string& out, const std::vector<std::string>& ids) {
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += '.';
    out += ids[i];
  }
}

}  // namespace

std::string Version::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) {
    out += '-';
    join(out, pre);
  }
  if (!build.empty()) {
    out += '+';
    join(out, build);
  }
  return out;
}

std::optional<Version> parse_version(std::string_view text) {
  Version v;
  // The build part is split off first because both parts may contain "-": "1.0.0-rc-1+b-2" gives
  // pre ["rc-1"] and build ["b-2"].
  const std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    auto build = identifiers(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = std::move(*build);
    text = text.substr(0, plus);
  }
  const std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    auto pre = identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre = std::move(*pre);
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = number(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return v;
}

std::weak_ordering version_order(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major <=> b.major;
  if (a.minor != b.minor) return a.minor <=> b.minor;
  if (a.patch != b.patch) return a.patch <=> b.patch;
  // A release sorts above any pre-release of the same numbers: "1.0.0-rc.1" < "1.0.0".
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::weak_ordering::greater : std::weak_ordering::less;
  if (auto c = compare_lists(a.pre, b.pre, compare_identifier); c != 0) return c;
  // Last, so that a rebuild of one release supersedes it and never an earlier field.
  return compare_lists(a.build, b.build, compare_build_identifier);
}

}  // namespace zyr::updater
