/*
 * Serves the voice tuning commands. Reading and previewing run synchronously on the calling
 * thread. The two commands that change the tuning run as tasks and hand their store work to the
 * blocking pool through blocking(). Every handler first looks up the managed AppState and answers
 * a failed lookup as text. Changes are answered as a unit reply, and an interrupted task gets the
 * interrupted-failure reply.
 */
#include "app/commands/tuning.hpp"

#include "app/commands/dispatch.hpp"
#include "zyr-app-core/rpc_args/voice.hpp"
#include "zyr-app-core/tuning.hpp"

namespace zyr::app::commands {

namespace {

using app_core::AppState;

void get_voice_tuning(shell::Invocation& inv) {
  auto state = managed<AppState>(inv, "state");
  if (!state) return fail_text(inv, state.error());
  // Answers the tuning's current parameters without changing them.
  reply_shape(inv, app_core::rpc_args::write_voice_tuning((*state)->voice_tuning->params()));
}

// Runs on this thread: a preview keeps its session's chain between pieces.
void tuning_preview(shell::Invocation& inv) {
  auto state = managed<AppState>(inv, "state");
  if (!state) return fail_text(inv, state.error());
  auto req = arg(inv, "req", app_core::rpc_args::read_preview_request);
  // A request that does not decode is answered before preview runs.
  if (!req) return fail_text(inv, req.error());
  reply_shape(inv, app_core::rpc_args::reply_tuning_preview(app_core::tuning::preview(**state, std::move(*req))));
}

// g++ 12 takes Boost.Asio's frame recycling for a mismatched new/delete pair once enough of a
// coroutine is inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The file is written on the blocking pool, never on the window's thread.
boost::asio::awaitable<void> set_voice_tuning(shell::Invocation inv) {
  auto state = managed<AppState>(inv, "state");
  if (!state) co_return fail_text(inv, state.error());
  auto params = arg(inv, "params", app_core::rpc_args::read_params);
  if (!params) co_return fail_text(inv, params.error());
  // Holds the shared state and its own copy of params, so the state lives while the job runs on
  // the pool after this frame suspends.
  auto job = [state = *state, params = *params] {
    return app_core::tuning::set_voice_tuning(*state->voice_tuning, params);
  };
  auto done = co_await blocking(inv, std::move(job));
  // This error is the task's interruption; the store's own outcome is in *done and answered by
  // reply_unit.
  if (!done) co_return fail_interrupted(inv, done.error());
  reply_unit(inv, *done);
}

boost::asio::awaitable<void> clear_caller_gains(shell::Invocation inv) {
  auto state = managed<AppState>(inv, "state");
  if (!state) co_return fail_text(inv, state.error());
  // Same path as set_voice_tuning, with no argument to decode.
  auto job = [state = *state] { return app_core::tuning::clear_caller_gains(*state->voice_tuning); };
  auto done = co_await blocking(inv, std::move(job));
  if (!done) co_return fail_interrupted(inv, done.error());
  reply_unit(inv, *done);
}

#pragma GCC diagnostic pop

}  // namespace

void register_tuning_commands(shell::CommandTable& table) {
  table.add_sync("get_voice_tuning", get_voice_tuning);
  table.add_sync("tuning_preview", tuning_preview);
  table.add_async("set_voice_tuning", set_voice_tuning);
  table.add_async("clear_caller_gains", clear_caller_gains);
}

}  // namespace zyr::app::commands
