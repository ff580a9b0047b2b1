// Configuration methods: read, store, apply and patch config.json and the engine's radios.
#include "zyr-app-core/config_args/reply.hpp"
#include "zyr-app-core/ops.hpp"
#include "zyr-app-core/rpc_args/records.hpp"
#include "zyr-engine/validate.hpp"
#include "zyr-web/rpc/rpc.hpp"

namespace zyr::web::rpc {

namespace ra = app_core::rpc_args;
namespace ca = app_core::config_args;
namespace st = app_core::state;

Call load_config_cmd(std::shared_ptr<RpcContext> ctx) {
  auto work = [app = ctx->app] { return app_core::ops::config_snapshot(*app); };
  auto got = co_await run_blocking(ctx, "load_config_cmd", std::move(work));
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return answer(ca::write_app_config(std::move(*got)));
}

Call save_config_cmd(std::shared_ptr<RpcContext> ctx, Args args) {
  auto rec = read_args<ra::Config>(std::move(args));
  if (!rec) co_return std::unexpected(std::move(rec.error()));
  auto work = [app = ctx->app, r = std::move(*rec)]() mutable {
    return app_core::ops::save_config(*app, std::move(r.config));
  };
  auto got = co_await run_blocking(ctx, "save_config_cmd", std::move(work));
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return answer(ca::reply_config_result(std::move(*got)));
}

Call apply_config(std::shared_ptr<RpcContext> ctx, Args args) {
  auto rec = read_args<ra::Config>(std::move(args));
  if (!rec) co_return std::unexpected(std::move(rec.error()));
  // The engine call, the save and the notification form one blocking task: a client that goes
  // away cannot leave an applied configuration unsaved. What config.json is to hold is decided
  // under the engine lock, in the order the engine took the changes. The save comes before the
  // notification, so windows that reload read the new file.
  auto work = [app = ctx->app, config = std::move(rec->config)]() mutable -> ca::ConfigResult {
    std::expected<st::PendingSave, engine::ConfigErrors> pending;
    {
      auto engine = app->engine->lock();
      pending = app_core::ops::apply_step(*app, engine.engine(), std::move(config));
    }
    if (!pending) return std::unexpected(st::config_errors_to_json(pending.error()));
    auto saved = app->config_saves.save(*pending, *app->config_path);
    app->notify(app_core::AppEvent{st::ConfigChanged{}});
    if (!saved) return std::unexpected(st::save_error_to_json(saved.error()));
    return {};
  };
  auto got = co_await run_blocking(ctx, "apply_config", std::move(work));
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return answer(ca::reply_config_result(std::move(*got)));
}

Call apply_patch(std::shared_ptr<RpcContext> ctx, Args args) {
  auto rec = read_args<ra::ApplyPatch>(std::move(args));
  if (!rec) co_return std::unexpected(std::move(rec.error()));
  auto work = [app = ctx->app, patch = std::move(*rec)] {
    st::PendingSave pending;
    {
      auto engine = app->engine->lock();
      pending = app_core::ops::patch_step(*app, engine.engine(), patch.radio_id,
                                          engine::RadioPatch{patch.monitored, patch.gain});
    }
    if (auto saved = app->config_saves.save(pending, *app->config_path); !saved) {
      log::error(app_core::ops::LOG_TARGET, "設定の保存に失敗: {}", saved.error().message);
    }
    app->notify(app_core::AppEvent{st::ConfigChanged{}});
  };
  auto got = co_await run_blocking(ctx, "apply_patch", std::move(work));
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return answer(app_core::shapes::reply_null());
}

}  // namespace zyr::web::rpc
