#pragma once
// The update channel choice "update.json" ({"beta": bool}, read leniently, written whole
// through a temporary file), the mode argument of the update commands, the beta manifest's
// address beside the stable one, and whether the build names an update endpoint at all.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/json/fwd.hpp"
#include "platform/json/read.hpp"

namespace zyr::app::update {

inline constexpr std::string_view LOG_TARGET = "zyr_app::update";
// "更新の設定を保存できません: {}"
std::string save_failure_text(std::string_view error);
// A file-system error as the user reads it: "{description} (os error {n})".
std::string file_error_text(const std::error_code& error);

struct UpdateSettings {
  bool beta = false;  // also look for releases on the beta channel
  bool operator==(const UpdateSettings&) const = default;
};

// "normal": the newest release of the channels taken; "stable": back to the stable channel
// from a pre-release build.
enum class UpdateMode { Normal, Stable };

// The mode as the string "normal" or "stable", or an object whose only member is one of those
// names with the value null.
json::Read<UpdateMode> read_update_mode(const json::Value& value);

// The settings in `path`; anything missing, unreadable or malformed reads as `beta` false.
// Never logs.
UpdateSettings read_update_settings(const std::filesystem::path& path);

// Creates the folders above `path` (owner only), writes {"beta":…} compact to a temporary file
// of its own beside it (owner only, on the disk) and renames that over it. The error of the
// step that failed; the previous file stays.
std::expected<void, std::error_code> write_update_settings(const std::filesystem::path& path, bool beta);

// The beta manifest's address for a stable one whose last path segment is "latest.json"
// ("beta.json" in its place, everything else kept); none for any other address.
std::optional<std::string> manifest_url(std::string_view address);

// Whether the plug-in settings give the updater a non-empty list of endpoints.
bool updater_endpoints_configured(const json::Value& plugins);
// Whether this build can update itself: endpoints, and a release-signing key beside them (without
// one, every download would fail its signature check, so no update is offered).
bool updates_possible(const json::Value& plugins);

// The first endpoint, when it is a text holding a valid absolute address.
std::optional<std::string> first_endpoint(const json::Value& plugins);

}  // namespace zyr::app::update
