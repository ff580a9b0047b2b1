/*
 * Fetches the call's shared AppState, answering any lookup failure itself so callers only return
 * on null.
 */
#include "app/commands/frame.hpp"

namespace zyr::app::commands {

std::shared_ptr<app_core::AppState> app_state(shell::Invocation& inv) {
  auto state = managed<app_core::AppState>(inv, "state");
  if (!state) {
    fail_text(inv, state.error());
    return nullptr;
  }
  return std::move(*state);
}

}  // namespace zyr::app::commands
