/*
 * Checks for an update through an updater plugin and answers the update_check command.
 * build_updater configures one updater for one address, an optional target name and the mode's
 * acceptance rule; check_for_update tries the AVX2 target first and falls back to the default
 * name; choose picks between stable and beta candidates; update_info_json renders the answer.
 * update_check validates its state, mode, endpoint and plugin in turn, runs the blocking checks on
 * the runtime's blocking pool, and stores the result in the mode's slot before replying.
 */
#include "app/update/check.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"
#include "zyr-engine/cpu_usage.hpp"

namespace zyr::app::update {

namespace asio = boost::asio;
using updater::Version;

updater::Acceptance acceptance(UpdateMode mode) {
  if (mode == UpdateMode::Stable) {
    // Version order plays no part in stable mode: running a pre-release of 2.0 accepts a plain 1.9
    // release.
    return [](const Version& current, const Version& release) { return current.prerelease() && !release.prerelease(); };
  }
  return [](const Version& current, const Version& release) { return updater::newer(release, current); };
}

CheckResult build_updater(const updater::UpdaterPlugin& plugin, const std::string& address,
                          std::optional<std::string_view> target, UpdateMode mode) {
  updater::UpdaterBuilder builder = plugin.builder();
  // A setup failure becomes the check's error as it stands; nothing is logged here.
  if (auto set = builder.set_endpoints({address}); !set) return std::unexpected(std::move(set.error()));
  if (target) builder.set_target(std::string(*target));
  builder.set_acceptance(acceptance(mode));
  auto built = builder.build();
  if (!built) return std::unexpected(std::move(built.error()));
  return built->check();
}

CheckResult check_for_update(const updater::UpdaterPlugin& plugin, const std::string& address, UpdateMode mode,
                             const std::optional<std::string>& missing_features) {
  // With features missing the AVX2 name is never tried.
  if (missing_features) return build_updater(plugin, address, std::nullopt, mode);
  auto first = build_updater(plugin, address, AVX2_TARGET, mode);
  // Any success returns, including one with no candidate; only an error leads to the logged retry
  // under the default name.
  if (first) return first;
  log::info(LOG_TARGET, RETRY_LOG, AVX2_TARGET, first.error());
  return build_updater(plugin, address, std::nullopt, mode);
}

std::optional<UpdateCandidate> choose(std::optional<UpdateCandidate> stable, std::optional<UpdateCandidate> beta) {
  const auto s = stable ? updater::parse_version(stable->version) : std::nullopt;
  const auto b = beta ? updater::parse_version(beta->version) : std::nullopt;
  // A candidate whose version fails to parse is dropped, so an unparsable stable with a parsable
  // beta yields the beta; with both parsable, the beta wins only when strictly newer.
  if (s && b) return updater::newer(*b, *s) ? std::move(beta) : std::move(stable);
  if (s) return stable;
  if (b) return beta;
  return std::nullopt;
}

std::string update_info_json(const UpdateCandidate& candidate) {
  const auto version = updater::parse_version(candidate.version);
  std::string out = R"({"version":)";
  json::append_string(out, candidate.version);
  out += R"(,"notes":)";
  json::append_string(out, candidate.notes.value_or(""));
  out += R"(,"prerelease":)";
  // A version that fails to parse is reported as not a pre-release.
  out += version && version->prerelease() ? "true}" : "false}";
  return out;
}

namespace {

// A check's result, or the text of the job that failed to give one.
CheckResult joined(std::expected<CheckResult, runtime::JoinError> r) {
  // A failed blocking job becomes its description text, so it reaches the reply like any check
  // error.
  if (!r) return std::unexpected(r.error().describe());
  return std::move(*r);
}

}  // namespace

// g++ 12 takes Boost.Asio's frame recycling for a mismatched new/delete pair once enough of a
// coroutine is inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

asio::awaitable<void> update_check(shell::Invocation inv) {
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
  const std::optional<std::string> endpoint = first_endpoint(inv.app().config().plugins);
  // With no endpoint the answer is null, with no failure and no change to the store's slot.
  if (!endpoint) {
    inv.reply().ok_json("null");
    co_return;
  }
  auto plugin = inv.state<updater::UpdaterPlugin>("updater");
  if (!plugin) {
    inv.reply().fail_text(plugin.error());
    co_return;
  }
  runtime::Runtime& rt = inv.app().runtime();
  // Worked out once on the task and captured by value, so each blocking job carries its own copy.
  const std::optional<std::string> missing = engine::missing_cpu_features();

  CheckResult result;
  if (*mode == UpdateMode::Stable) {
    // (Each job is named first: g++ 12 destroys a lambda temporary of a co_await expression twice.)
    auto job = [p = *plugin, address = *endpoint, missing] {
      return check_for_update(*p, address, UpdateMode::Stable, missing);
    };
    // In stable mode a failure is answered as is and the slot keeps its earlier value.
    result = joined(co_await rt.spawn_blocking(std::move(job), asio::use_awaitable));
    if (!result) {
      inv.reply().fail_text(result.error());
      co_return;
    }
  } else {
    const UpdateSettings settings = read_update_settings((*store)->settings_path);
    // The beta manifest is checked only when the stored settings enable beta.
    const std::optional<std::string> beta_address = settings.beta ? manifest_url(*endpoint) : std::nullopt;
    auto stable_job = [p = *plugin, address = *endpoint, missing] {
      return check_for_update(*p, address, UpdateMode::Normal, missing);
    };
    // The beta result starts as a success with no candidate, so it stays "none" when no beta check
    // runs.
    CheckResult stable, beta = std::optional<UpdateCandidate>();
    if (beta_address) {
      auto beta_job = [p = *plugin, address = *beta_address, missing] {
        return check_for_update(*p, address, UpdateMode::Normal, missing);
      };
      // Both sides run at once; the task goes on only when both have finished.
      auto both = asio::experimental::make_parallel_group(rt.spawn_blocking(std::move(stable_job), asio::deferred),
                                                          rt.spawn_blocking(std::move(beta_job), asio::deferred));
      // The first element is the completion order, which the result does not need.
      auto [order, s, b] = co_await std::move(both).async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
      (void)order;
      stable = joined(std::move(s));
      beta = joined(std::move(b));
    } else {
      stable = joined(co_await rt.spawn_blocking(std::move(stable_job), asio::use_awaitable));
    }
    // A beta failure is logged and treated as no candidate, so it never fails the command; a
    // stable failure does.
    if (!beta) {
      log::info(LOG_TARGET, BETA_FAILED_LOG, beta.error());
      beta = std::optional<UpdateCandidate>();
    }
    if (!stable) {
      inv.reply().fail_text(stable.error());
      co_return;
    }
    result = choose(std::move(*stable), std::move(*beta));
  }

  (*store)->slot(*mode).store(*result);
  inv.reply().ok_json(*result ? update_info_json(**result) : std::string("null"));
}

#pragma GCC diagnostic pop

}  // namespace zyr::app::update
