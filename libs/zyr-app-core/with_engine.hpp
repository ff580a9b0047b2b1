#pragma once
// The engine runner of the desktop commands and the remote calls: one engine step (a closure
// over the locked engine) on the blocking pool, waited for without holding a worker thread.
// The lock is taken inside the blocking job and released before the job returns, so nothing
// that follows (saving, notifying, answering) runs under it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <expected>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/runtime/pool.hpp"
#include "zyr-app-core/state.hpp"
#include "zyr-engine/engine.hpp"

namespace zyr::app_core::ops {

// What the caller of an engine step that did not finish is told.
inline constexpr std::string_view ENGINE_TASK_FAILED = "エンジン操作のタスクが panic した";

// The engine step's blocking job threw (or the runtime dropped it before it ran).
struct EngineTaskFailed {
  runtime::JoinError cause;
  std::string_view text() const { return ENGINE_TASK_FAILED; }
};

template <class F>
using EngineCallResult = std::invoke_result_t<F&, engine::Engine&>;

// Runs `call(engine)` under the engine lock on `runtime`'s blocking pool and gives its result
// unchanged; the engine's own refusals are inside that result.
template <class F>
boost::asio::awaitable<std::expected<EngineCallResult<F>, EngineTaskFailed>> with_engine(runtime::Runtime& runtime,
                                                                                         AppState& state, F call) {
  using R = EngineCallResult<F>;
  // The job owns its engine handle and its arguments, so it outlives nothing it uses.
  auto job = [shared = state.engine, call = std::move(call)]() mutable -> R {
    auto guard = shared->lock();
    return call(guard.engine());
  };
  auto done = co_await runtime.spawn_blocking(std::move(job), boost::asio::use_awaitable);
  if (!done) co_return std::unexpected(EngineTaskFailed{std::move(done.error())});
  if constexpr (std::is_void_v<R>) {
    co_return std::expected<void, EngineTaskFailed>{};
  } else {
    co_return std::expected<R, EngineTaskFailed>(std::move(*done));
  }
}

}  // namespace zyr::app_core::ops
