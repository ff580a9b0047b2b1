#pragma once
// The update install: the candidate of the mode's slot downloaded with its progress sent to
// the caller's channel, the beta subscription switched off for a return to the stable channel
// (and back on when the installer cannot start), and the hand-over to the installer.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/update/store.hpp"
#include "platform/shell/shell.hpp"

namespace zyr::app::update {

inline constexpr std::string_view NO_CANDIDATE_TEXT = "更新の候補がありません。もう一度確認してください";

// Progress messages: {"event":"started","total":N|null}, {"event":"progress","chunk":N},
// {"event":"finished"}.
std::string started_json(std::optional<std::uint64_t> total);
std::string progress_json(std::size_t chunk);
inline constexpr std::string_view FINISHED_JSON = R"({"event":"finished"})";

// Downloads and installs `candidate`, sending each progress message through `send`. Returns
// only when the installation did not take the process (with its error, logged).
std::expected<void, std::string> install_candidate(const UpdateCandidate& candidate, UpdateMode mode,
                                                   const std::filesystem::path& settings_path,
                                                   const std::function<void(std::string_view)>& send);

// The command: state UpdateStore ("updateState"), {mode, onEvent: channel}. Ends the process
// when the installer starts; otherwise fails with the error text.
boost::asio::awaitable<void> update_install(shell::Invocation invocation);

}  // namespace zyr::app::update
