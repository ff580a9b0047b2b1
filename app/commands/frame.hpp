#pragma once
// What the asynchronous command bodies add to the dispatcher's common ground (dispatch.hpp):
// the shared state looked up before any argument, and the blocking runner of the file
// commands, whose failed job becomes the command's own failure text.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <type_traits>
#include <utility>

#include "app/commands/dispatch.hpp"
#include "platform/shell/shell.hpp"
#include "zyr-app-core/state.hpp"

namespace zyr::app::commands {

// The shared application state of the call, or none after answering with the shell's text.
std::shared_ptr<app_core::AppState> app_state(shell::Invocation& inv);

// Runs `work` (giving std::expected<T, std::string>) on the blocking pool and gives its own
// outcome; a job that threw or never ran gives interrupted_text ("処理が中断しました: {}").
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(runtime::Runtime& runtime, F work) {
  using R = std::invoke_result_t<F&>;
  auto done = co_await runtime.spawn_blocking(std::move(work), boost::asio::use_awaitable);
  if (!done) co_return R(std::unexpect, interrupted_text(done.error()));
  co_return std::move(*done);
}

}  // namespace zyr::app::commands
