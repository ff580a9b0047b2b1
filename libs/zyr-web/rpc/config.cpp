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
  // away cannot leave an applied configuration unsaved. The save comes before the
  // notification, so windows that reload read the new file.
  auto work = [app = ctx->app, config = std::move(rec->config)]() -> ca::ConfigResult {
    st::ConfigSaves::Ticket ticket = 0;
    {
      auto engine = app->engine->lock();
      auto applied = engine->apply_config(config);
      if (!applied) return std::unexpected(st::config_errors_to_json(applied.error()));
      // Taken under the engine lock: tickets follow the order the engine ran the
      // configurations in.
      ticket = app->config_saves.ticket();
    }
    auto saved = app->config_saves.save(ticket, *app->config_path, config);
    app->notify(app_core::AppEvent{st::ConfigChanged{}});
    if (!saved) return std::unexpected(st::save_error_to_json(saved.error()));
    return {};
  };
  auto got = co_await run_blocking(ctx, "apply_config", std::move(work));
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return answer(ca::reply_config_result(std::move(*got)));
}

namespace {

// The stored configuration with the patch applied to radio `id`; none when it holds no such
// radio or the patch changes nothing.
std::optional<engine::AppConfig> patched(engine::AppConfig config, const ra::ApplyPatch& patch) {
  for (auto& radio : config.radios) {
    if (radio.id != patch.radio_id) continue;
    bool changed = false;
    if (patch.monitored && radio.monitored != *patch.monitored) {
      radio.monitored = *patch.monitored;
      changed = true;
    }
    if (patch.gain && !(radio.gain == *patch.gain)) {
      radio.gain = *patch.gain;
      changed = true;
    }
    if (!changed) return std::nullopt;
    return config;
  }
  return std::nullopt;
}

}  // namespace

Call apply_patch(std::shared_ptr<RpcContext> ctx, Args args) {
  auto rec = read_args<ra::ApplyPatch>(std::move(args));
  if (!rec) co_return std::unexpected(std::move(rec.error()));
  auto work = [app = ctx->app, patch = std::move(*rec)] {
    st::ConfigSaves::Ticket ticket = 0;
    {
      auto engine = app->engine->lock();
      const bool known = engine->entry(patch.radio_id) != nullptr;
      engine->apply_patch(patch.radio_id, engine::RadioPatch{patch.monitored, patch.gain});
      // A radio the engine does not hold changes nothing, so there is nothing to store.
      if (!known) return;
      ticket = app->config_saves.ticket();
    }
    // The patch goes onto the stored configuration read afresh, not the engine's: before the
    // first apply the engine holds no radios, and its copy would wipe the stored ones.
    auto saved = app->config_saves.update(ticket, *app->config_path, [&] {
      return patched(app_core::ops::config_snapshot(*app), patch);
    });
    if (!saved) {
      log::error(app_core::ops::LOG_TARGET, "設定の保存に失敗: {}", saved.error().message);
      app->notify(app_core::AppEvent{st::ConfigChanged{}});
      return;
    }
    if (*saved == st::SaveOutcome::written) app->notify(app_core::AppEvent{st::ConfigChanged{}});
  };
  auto got = co_await run_blocking(ctx, "apply_patch", std::move(work));
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return answer(app_core::shapes::reply_null());
}

}  // namespace zyr::web::rpc
