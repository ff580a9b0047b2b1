#pragma once
// The managed update state: where the channel choice "update.json" lives and the two slots,
// one per mode, that carry the release a check found to its installation. Nothing is read at
// creation; each slot's lock is held only while a candidate is stored or copied.

#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

#include "app/update/settings.hpp"
#include "platform/updater/updater.hpp"

namespace zyr::app::update {

// A release the updater found acceptable: its version, the running version, the notes, and
// what the download and installation need.
using UpdateCandidate = updater::Release;

class PendingSlot {
 public:
  // Replaces what the slot holds (none empties it).
  void store(std::optional<UpdateCandidate> candidate) {
    std::lock_guard lock(mu_);
    candidate_ = std::move(candidate);
  }
  // A copy of the candidate; the slot keeps it.
  std::optional<UpdateCandidate> copy() const {
    std::lock_guard lock(mu_);
    return candidate_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<UpdateCandidate> candidate_;
};

struct UpdateStore {
  explicit UpdateStore(std::filesystem::path settings) : settings_path(std::move(settings)) {}

  PendingSlot& slot(UpdateMode mode) { return mode == UpdateMode::Stable ? pending_stable : pending_normal; }

  const std::filesystem::path settings_path;
  PendingSlot pending_normal;
  PendingSlot pending_stable;
};

}  // namespace zyr::app::update
