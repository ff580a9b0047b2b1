#pragma once
// The update check: the build's target name and its fallback, the acceptance rule of each
// mode, the stable and beta manifests checked side by side and the newer candidate kept in
// the mode's slot, and the command `update_check` that answers UpdateInfo or null.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/update/store.hpp"
#include "platform/shell/shell.hpp"
#include "platform/updater/updater.hpp"

namespace zyr::app::update {

// The manifest entry of this build (AVX, FMA, AVX2 and BMI2); the plain build's is the
// updater's default name.
inline constexpr std::string_view AVX2_TARGET = "linux-x86_64-avx2";
inline constexpr std::string_view RETRY_LOG = "案内を {} の名前では読めないので、無印の版で確かめ直す: {}";
inline constexpr std::string_view BETA_FAILED_LOG = "ベータの案内を取得できない（候補なしとして扱う）: {}";

// A candidate, none, or the error's one-line text.
using CheckResult = std::expected<std::optional<UpdateCandidate>, std::string>;

// "normal": the release is newer than the running build; "stable": the running build is a
// pre-release and the release is none, whatever its version.
updater::Acceptance acceptance(UpdateMode mode);

// One configured check through the updater: the one address, the target name when given, the
// mode's rule.
CheckResult build_updater(const updater::UpdaterPlugin& plugin, const std::string& address,
                          std::optional<std::string_view> target, UpdateMode mode);

// One check of one manifest: under this build's target name, and once more under the default
// name when that fails (logged); only under the default name when `missing_features` names
// extensions this processor lacks.
CheckResult check_for_update(const updater::UpdaterPlugin& plugin, const std::string& address, UpdateMode mode,
                             const std::optional<std::string>& missing_features);

// Of a stable and a beta candidate, the one to offer: only those whose version parses, the beta
// one only when it comes after the stable one in the order of releases (build metadata last);
// equal versions keep the stable one.
std::optional<UpdateCandidate> choose(std::optional<UpdateCandidate> stable, std::optional<UpdateCandidate> beta);

// {"version", "notes" ("" when none), "prerelease"}.
std::string update_info_json(const UpdateCandidate& candidate);

// The command: state UpdateStore ("updateState"), {mode}. Answers UpdateInfo or null.
boost::asio::awaitable<void> update_check(shell::Invocation invocation);

}  // namespace zyr::app::update
