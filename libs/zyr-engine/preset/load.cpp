// Loading the standard and user preset folders into one list, with the reason for each file skipped.

#include "zyr-engine/preset/load.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/fs/error.hpp"
#include "platform/fs/regular.hpp"
#include "platform/json/utf8.hpp"
#include "zyr-engine/preset/file.hpp"
#include "zyr-engine/preset/validate.hpp"

namespace zyr::engine {
namespace {

constexpr std::string_view kExtension = ".toml";

// The whole file as UTF-8 text, or the reason it cannot be read. Only regular files are read
// (a pipe would block the load); user files are not followed through links, which could point
// anywhere and would have their content quoted in the skip reason.
std::expected<std::string, std::string> read_text(const std::filesystem::path& path, PresetOrigin origin) {
  const fs::Links links = origin == PresetOrigin::User ? fs::Links::refuse : fs::Links::follow;
  auto text = fs::read_regular_file(path, PRESET_FILE_LIMIT, links);
  if (!text) return std::unexpected(text.error().text());
  if (!json::is_valid_utf8(*text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*text);
}

std::expected<Preset, std::string> read_preset_file(const std::filesystem::path& path, std::string id,
                                                    PresetOrigin origin) {
  if (!is_valid_preset_id(id)) {
    return std::unexpected(std::string("ID（ファイル名）は小文字の英数字、-、_ で指定してください"));
  }
  auto text = read_text(path, origin);
  if (!text) return std::unexpected(std::move(text.error()));
  auto body = parse_preset_file(*text);
  if (!body) return std::unexpected(std::move(body.error()));
  return Preset{std::move(id), origin, std::move(body->label), body->center_hz, std::move(body->channels)};
}

}  // namespace

std::expected<std::vector<PresetFile>, std::string> read_preset_dir(const std::filesystem::path& dir,
                                                                    PresetOrigin origin) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", dir.string(), fs::os_error_text(ec)));

  std::vector<std::string> names;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    std::error_code type_ec;
    // A link in the user folder is listed, so that its refusal is reported.
    const bool listed = origin == PresetOrigin::User ? (it->is_regular_file(type_ec) || it->is_symlink(type_ec))
                                                     : std::filesystem::is_regular_file(it->path(), type_ec);
    if (!listed || type_ec) continue;
    std::string name = it->path().filename().string();
    if (!json::is_valid_utf8(name) || !name.ends_with(kExtension)) continue;
    names.push_back(std::move(name));
  }
  // A listing that breaks off keeps what it had; the entries it could not read are passed over.
  std::sort(names.begin(), names.end());

  std::vector<PresetFile> files;
  files.reserve(names.size());
  for (std::string& name : names) {
    std::string id = name.substr(0, name.size() - kExtension.size());
    auto preset = read_preset_file(dir / name, std::move(id), origin);
    files.push_back({std::move(name), std::move(preset)});
  }
  return files;
}

std::expected<PresetList, std::string> load_preset_dirs(const std::filesystem::path& standard_dir,
                                                        const std::filesystem::path& user_dir) {
  auto standard = read_preset_dir(standard_dir, PresetOrigin::Standard);
  if (!standard) return std::unexpected(std::move(standard.error()));

  PresetList list;
  for (PresetFile& file : *standard) {
    if (!file.preset)
      return std::unexpected(fmt::format("{}: {}", (standard_dir / file.file_name).string(), file.preset.error()));
    list.presets.push_back(std::move(*file.preset));
  }
  if (list.presets.empty()) return std::unexpected(fmt::format("{}: プリセットがありません", standard_dir.string()));

  std::error_code ec;
  if (std::filesystem::is_directory(user_dir, ec) && !ec) {
    auto user = read_preset_dir(user_dir, PresetOrigin::User);
    if (!user) {
      list.skipped.push_back({user_dir.string(), std::move(user.error())});
    } else {
      for (PresetFile& file : *user) {
        if (!file.preset) {
          list.skipped.push_back({std::move(file.file_name), std::move(file.preset.error())});
          continue;
        }
        std::erase_if(list.presets, [&](const Preset& p) { return p.id == file.preset->id; });
        list.presets.push_back(std::move(*file.preset));
      }
    }
  }

  std::stable_sort(list.presets.begin(), list.presets.end(), [](const Preset& a, const Preset& b) {
    if (a.origin != b.origin) return a.origin < b.origin;
    return a.id < b.id;
  });
  return list;
}

}  // namespace zyr::engine
