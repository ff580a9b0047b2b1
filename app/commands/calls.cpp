#include "app/commands/calls.hpp"

#include "app/commands/dispatch.hpp"
#include "zyr-app-core/files.hpp"
#include "zyr-app-core/ops.hpp"
#include "zyr-app-core/reads.hpp"
#include "zyr-app-core/shapes/files.hpp"

namespace zyr::app::commands {

namespace {

using app_core::AppState;

// g++ 12 takes Boost.Asio's frame recycling for a mismatched new/delete pair once enough of a
// coroutine is inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The folder is read on the blocking pool; what the listing cannot use it leaves out.
boost::asio::awaitable<void> list_calls(shell::Invocation inv) {
  auto state = managed<AppState>(inv, "state");
  if (!state) co_return fail_text(inv, state.error());
  auto day = arg(inv, "businessDay", read_string);
  if (!day) co_return fail_text(inv, day.error());
  auto replay = arg(inv, "replay", read_bool);
  if (!replay) co_return fail_text(inv, replay.error());
  // Its turn among the whole-file reads first, without a thread; the share goes with the call.
  auto share = co_await app_core::reads::take_share(**state, app_core::reads::LISTING_BYTES);
  auto job = [state = *state, day = std::move(*day), replay = *replay] {
    return app_core::files::list_calls(app_core::ops::config_snapshot(*state).output, day, replay);
  };
  auto calls = co_await blocking(inv, std::move(job));
  if (!calls) co_return fail_interrupted(inv, calls.error());
  reply_shape(inv, app_core::shapes::write_calls(std::move(*calls)));
}

#pragma GCC diagnostic pop

}  // namespace

void register_call_commands(shell::CommandTable& table) { table.add_async("list_calls", list_calls); }

}  // namespace zyr::app::commands
