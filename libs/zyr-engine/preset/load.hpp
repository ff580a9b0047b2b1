#pragma once
// Loading the preset folders: the read-only standard folder beside the executable and the user
// folder, one "<id>.toml" file per preset, into one list (standard first, then user, by id).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "zyr-engine/preset/preset.hpp"

namespace zyr::engine {

// Most bytes a preset file may hold; a longer one is no preset of ours.
inline constexpr std::uint64_t PRESET_FILE_LIMIT = std::uint64_t(1) << 20;

// One preset file of a folder: its name and the preset, or why it cannot be used.
struct PresetFile {
  std::string file_name;
  std::expected<Preset, std::string> preset;
};

// The preset files of one folder (regular files, symbolic links followed, whose UTF-8 names end
// in ".toml"), in byte order of their names; or "{folder}: {reason}" when it cannot be listed.
std::expected<std::vector<PresetFile>, std::string> read_preset_dir(const std::filesystem::path& dir,
                                                                    PresetOrigin origin);

// Both folders as one list. A standard folder that cannot be listed, holds no preset or holds
// a file that cannot be used fails the whole load; user files that cannot be used are only
// listed in `skipped`; a missing user folder gives no user presets. A user preset replaces the
// standard preset of the same id.
std::expected<PresetList, std::string> load_preset_dirs(const std::filesystem::path& standard_dir,
                                                        const std::filesystem::path& user_dir);

}  // namespace zyr::engine
