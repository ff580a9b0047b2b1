#pragma once
// The managed update state: where the channel choice "update.json" lives and the two slots that
// carry a release found by a check to its installation. Nothing is read at creation.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace zyr::app::update {

// A release the update check accepted (what the install needs of it is added with the check).
struct UpdateCandidate {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
};

struct UpdateStore {
  explicit UpdateStore(std::filesystem::path settings) : settings_path(std::move(settings)) {}
  const std::filesystem::path settings_path;
  std::mutex pending_mutex;
  std::optional<UpdateCandidate> pending_normal;
  std::optional<UpdateCandidate> pending_stable;
};

}  // namespace zyr::app::update
