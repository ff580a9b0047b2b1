#pragma once
// What every asynchronous desktop command shares: the shared state looked up before any
// argument, arguments decoded by key (optional ones absent when missing or null), the blocking
// runner of the file commands, the answer of an engine step that did not finish, and the
// replies of the shared shapes handed to the window.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/runtime/pool.hpp"
#include "platform/shell/shell.hpp"
#include "zyr-app-core/shapes/reply.hpp"
#include "zyr-app-core/state.hpp"
#include "zyr-app-core/with_engine.hpp"

namespace zyr::app::commands {

inline constexpr std::string_view COMMANDS_LOG_TARGET = "zyr_app::commands";

// "処理が中断しました: {}" with the runtime's description of how the job ended.
std::string interrupted_text(const runtime::JoinError& error);

// The shared application state of the call, or none after answering with the shell's text.
std::shared_ptr<app_core::AppState> app_state(shell::Invocation& inv);

// An optional argument: none when the key is missing or null, else `reader`'s value; a value
// that does not decode (or a byte payload) gives the invalid-arguments text.
template <class F>
auto decode_optional(const shell::Invocation& inv, std::string_view key, F&& reader)
    -> std::expected<std::optional<typename std::invoke_result_t<F&, const json::Value&>::value_type>, std::string> {
  using T = typename std::invoke_result_t<F&, const json::Value&>::value_type;
  if (std::holds_alternative<std::vector<std::uint8_t>>(inv.payload())) return std::unexpected(inv.arg(key).error());
  const json::Value* v = inv.optional_arg(key);
  if (!v) return std::optional<T>{};
  auto r = reader(*v);
  if (!r) return std::unexpected(inv.invalid_args(key, r.error()));
  return std::optional<T>(std::move(*r));
}

// Runs `work` (returning std::expected<T, std::string>) on the blocking pool and gives its own
// outcome; a job that threw or never ran gives interrupted_text.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(runtime::Runtime& runtime, F work) {
  using R = std::invoke_result_t<F&>;
  auto done = co_await runtime.spawn_blocking(std::move(work), boost::asio::use_awaitable);
  if (!done) co_return R(std::unexpect, interrupted_text(done.error()));
  co_return std::move(*done);
}

// A reply of the shared shapes: status 200 is the success body, anything else a failure whose
// value is the body (a message text, an issue list or a refusal object).
void answer(shell::ReplyHandle& reply, const app_core::shapes::Reply& r);

// An engine step whose blocking job failed: logged with the command's name, then answered
// with "エンジン操作のタスクが panic した" so the window's call never hangs.
void answer_engine_failure(shell::Invocation& inv, const app_core::ops::EngineTaskFailed& failure);

}  // namespace zyr::app::commands
