/*
 * Installs an update found by an earlier check. update_install reads the UpdateStore state, the
 * mode and the onEvent channel from the invocation, takes the candidate of that mode's slot and
 * runs install_candidate as a blocking job. install_candidate downloads the release while sending
 * started, progress and finished JSON messages. For a Stable install it turns the beta
 * subscription off if it is on, then hands the bytes to the installer and switches beta back on if
 * that returns an error or throws. The command replies null on success, otherwise with the error
 * text.
 */
#include "app/update/install.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "platform/log/log.hpp"

namespace zyr::app::update {

namespace asio = boost::asio;

// fmt needs doubled braces for the literal JSON ones, and an unknown size gives null; total 2048
// gives {"event":"started","total":2048}.
std::string started_json(std::optional<std::uint64_t> total) {
  return total ? fmt::format(R"({{"event":"started","total":{}}})", *total)
               : std::string(R"({"event":"started","total":null})");
}

std::string progress_json(std::size_t chunk) { return fmt::format(R"({{"event":"progress","chunk":{}}})", chunk); }

std::expected<void, std::string> install_candidate(const UpdateCandidate& candidate, UpdateMode mode,
                                                   const std::filesystem::path& settings_path,
                                                   const std::function<void(std::string_view)>& send) {
  const auto failed = [](std::string error) -> std::expected<void, std::string> {
    log::error(LOG_TARGET, "更新のインストールに失敗: {}", error);
    return std::unexpected(std::move(error));
  };
  log::info(LOG_TARGET, "更新を入れる: {} → {}", candidate.current_version, candidate.version);

  // The started message goes out only once, before the first progress. Chunks of 100 and 200 bytes
  // with total 300 send started(300), progress(100) and progress(200), and then finished comes
  // from the second callback.
  bool started = false;
  auto bytes = candidate.download(
      [&](std::size_t length, std::optional<std::uint64_t> total) {
        if (!started) {
          started = true;
          send(started_json(total));
        }
        send(progress_json(length));
      },
      [&] { send(FINISHED_JSON); });
  if (!bytes) return failed(std::move(bytes.error()));

  // Only a Stable install by a user who currently takes beta releases clears the flag. An
  // unreadable settings file reads as beta false, so nothing is written.
  const bool reset = mode == UpdateMode::Stable && read_update_settings(settings_path).beta;
  if (reset) {
    if (auto cleared = write_update_settings(settings_path, false); !cleared) {
      return failed(save_failure_text(file_error_text(cleared.error())));
    }
  }
  // Puts beta back only when it was cleared above. A failing write is only logged, so the
  // installer's own error is what the caller sees.
  const auto restore = [&] {
    if (!reset) return;
    if (auto restored = write_update_settings(settings_path, true); !restored) {
      log::error(LOG_TARGET, "ベータを受け取る設定を元に戻せない: {}", file_error_text(restored.error()));
    }
  };
  std::expected<void, std::string> installed;
  // The restore runs both on an error return and on an exception, which is rethrown unchanged.
  try {
    installed = candidate.install(*bytes);
  } catch (...) {
    // Ending abnormally is a failure too: the subscription comes back before the job ends.
    restore();
    throw;
  }
  if (!installed) {
    restore();
    return failed(std::move(installed.error()));
  }
  return {};
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

asio::awaitable<void> update_install(shell::Invocation inv) {
  auto store = inv.state<UpdateStore>("updateState");
  if (!store) {
    inv.reply().fail_text(store.error());
    co_return;
  }
  auto mode = inv.decode("mode", read_update_mode);
  if (!mode) {
    inv.reply().fail_text(mode.error());
    co_return;
  }
  auto channel = inv.channel("onEvent");
  if (!channel) {
    inv.reply().fail_text(channel.error());
    co_return;
  }
  std::optional<UpdateCandidate> candidate = (*store)->slot(*mode).copy();
  if (!candidate) {
    inv.reply().fail_text(NO_CANDIDATE_TEXT);
    co_return;
  }
  // Download and installation block; a message the page can no longer take is dropped.
  auto job = [candidate = std::move(*candidate), mode = *mode, path = (*store)->settings_path,
              channel = std::move(*channel)] {
    // Each message waits for room in the channel, and the result of the send is ignored.
    return install_candidate(candidate, mode, path, [&channel](std::string_view message) {
      channel.wait_room();
      (void)channel.send(message);
    });
  };
  // There are two layers: the outer expected reports a failed blocking job, and the inner one
  // holds the install's own error.
  auto result = co_await inv.app().runtime().spawn_blocking(std::move(job), asio::use_awaitable);
  if (!result) {
    log::error(LOG_TARGET, "更新のインストールに失敗: {}", result.error().describe());
    inv.reply().fail_text(result.error().describe());
  } else if (!*result) {
    inv.reply().fail_text(result->error());
  } else {
    inv.reply().ok_json("null");
  }
}

#pragma GCC diagnostic pop

}  // namespace zyr::app::update
