#include "app/commands/frame.hpp"

#include <fmt/format.h>

#include "platform/log/log.hpp"

namespace zyr::app::commands {

std::string interrupted_text(const runtime::JoinError& error) {
  return fmt::format("処理が中断しました: {}", error.describe());
}

std::shared_ptr<app_core::AppState> app_state(shell::Invocation& inv) {
  auto state = inv.state<app_core::AppState>("state");
  if (!state) {
    inv.reply().fail_text(state.error());
    return nullptr;
  }
  return std::move(*state);
}

void answer(shell::ReplyHandle& reply, const app_core::shapes::Reply& r) {
  if (r.status == app_core::shapes::kOkStatus) {
    reply.ok_json(r.body);
  } else {
    reply.fail_json(r.body);
  }
}

void answer_engine_failure(shell::Invocation& inv, const app_core::ops::EngineTaskFailed& failure) {
  log::error(COMMANDS_LOG_TARGET, "{}: {}（{}）", inv.command(), failure.text(), failure.cause.describe());
  inv.reply().fail_text(failure.text());
}

}  // namespace zyr::app::commands
