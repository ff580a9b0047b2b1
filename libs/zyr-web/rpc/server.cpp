// Server information and update methods: the version, the mode, and self-update through the
// host program's hooks (the desktop program has none).
#include "zyr-web/rpc/rpc.hpp"

namespace zyr::web::rpc {

namespace shapes = app_core::shapes;

// Given by the build from the project version, as the application configuration's is.
constexpr std::string_view kVersion = ZYR_VERSION;

Call app_version(std::shared_ptr<RpcContext>) { co_return answer(shapes::reply_text(std::string(kVersion))); }

Call server_info(std::shared_ptr<RpcContext> ctx) {
  co_return answer(shapes::write_server_info(std::string(kVersion), ctx->mode, ctx->self_update != nullptr));
}

Call update_check(std::shared_ptr<RpcContext> ctx) {
  if (!ctx->self_update) co_return answer(shapes::reply_refusal(kNoSelfUpdate));
  auto hook = ctx->self_update;
  UpdateCheckOutcome outcome = co_await hook->check();
  co_return answer(shapes::write_update_info(std::string(kVersion), std::move(outcome)));
}

namespace {

using InstallOutcome = std::expected<std::shared_ptr<RestartGuard>, std::string>;

using UpdatePermit = runtime::Semaphore::Permit;

asio::awaitable<InstallOutcome> install(std::shared_ptr<SelfUpdateHook> hook, std::shared_ptr<RestartHook> restart,
                                        UpdatePermit permit) {
  auto done = co_await hook->install();
  {
    UpdatePermit released = std::move(permit);
  }
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::make_shared<RestartGuard>(std::move(restart));
}

}  // namespace

Call update_install(std::shared_ptr<RpcContext> ctx) {
  if (!ctx->self_update) co_return answer(shapes::reply_refusal(kNoSelfUpdate));
  std::optional<UpdatePermit> permit = ctx->update_lock->try_acquire();
  if (!permit) co_return answer(shapes::reply_refusal(kInstallRunning));
  // Its own task: a connection that closes cannot stop an installation half-way.
  auto done = co_await own_task<InstallOutcome>(ctx->runtime->executor(),
                                                install(ctx->self_update, ctx->restart, std::move(*permit)));
  if (!done) {
    log::error(LOG_TARGET, "更新の処理が中断した: {}", done.error().message);
    co_return answer(shapes::reply_refusal(kInstallInterrupted));
  }
  if (!*done) co_return answer(shapes::reply_refusal(done->error()));
  // The restart runs once the answer has gone out or been abandoned.
  co_return RpcAnswer{shapes::reply_null(), std::move(**done)};
}

}  // namespace zyr::web::rpc
