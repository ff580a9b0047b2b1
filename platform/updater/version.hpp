#pragma once
// Semantic versions (major.minor.patch, pre-release and build identifiers) as releases and
// the running build name them, and the order in which one release supersedes another.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zyr::updater {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers ("beta", "3")
  std::vector<std::string> build;  // build metadata identifiers

  bool prerelease() const { return !pre.empty(); }
  // The canonical text: "1.5.0-beta.3+build.7".
  std::string text() const;
};

// A strict semantic version: no leading zeros in numbers, identifiers of ASCII letters, digits
// and "-", nothing around it. None for anything else.
std::optional<Version> parse_version(std::string_view text);

// The order of releases: major, minor, patch, then the pre-release (a release sorts above its
// pre-releases; numeric identifiers below alphanumeric ones, numerically among themselves;
// a longer list above its prefix), then the build metadata by the same identifier rules
// (none below any; numbers by value, then fewer leading zeros first). Only equal versions
// are equal: "1.4.0" < "1.4.0+1" < "1.4.0+2" < "1.4.0+10" < "1.4.1-rc.1".
std::weak_ordering version_order(const Version& a, const Version& b);

// Whether `release` comes after `current` in that order.
inline bool newer(const Version& release, const Version& current) { return version_order(release, current) > 0; }

}  // namespace zyr::updater
