#include "app/commands/voice.hpp"

#include "app/commands/dispatch.hpp"
#include "zyr-app-core/rpc_args/voice.hpp"
#include "zyr-app-core/voice/voice.hpp"

namespace zyr::app::commands {

namespace {

using app_core::AppState;

void voice_component_status(shell::Invocation& inv) {
  auto state = managed<AppState>(inv, "state");
  if (!state) return fail_text(inv, state.error());
  reply_shape(inv, app_core::rpc_args::reply_voice_component_status((*state)->voice_component_status()));
}

// g++ 12 takes Boost.Asio's frame recycling for a mismatched new/delete pair once enough of a
// coroutine is inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The fetch's outcome is a status (also a failed one); only a missing signing key is a failure.
boost::asio::awaitable<void> voice_component_fetch(shell::Invocation inv) {
  auto state = managed<AppState>(inv, "state");
  if (!state) co_return fail_text(inv, state.error());
  std::shared_ptr<AppState> held = *state;
  auto outcome = co_await app_core::voice::fetch_voice_component(*held, inv.app().runtime());
  reply_shape(inv, app_core::rpc_args::reply_voice_component_fetch(std::move(outcome)));
}

#pragma GCC diagnostic pop

}  // namespace

void register_voice_commands(shell::CommandTable& table) {
  table.add_sync("voice_component_status", voice_component_status);
  table.add_async("voice_component_fetch", voice_component_fetch);
}

}  // namespace zyr::app::commands
