// Preset methods: list, save, delete, import and export, each under the presets lock.
#include "zyr-app-core/ops.hpp"
#include "zyr-app-core/rpc_args/presets.hpp"
#include "zyr-app-core/rpc_args/records.hpp"
#include "zyr-web/rpc/rpc.hpp"

namespace zyr::web::rpc {

namespace ra = app_core::rpc_args;

// Lists the presets as one blocking-pool task. A task that ends without a result comes back as the
// interrupted ApiError rather than as a reply.
Call get_presets(std::shared_ptr<RpcContext> ctx) {
  // Copying the shared pointer into the task keeps the application state alive while the task
  // runs, even if the context goes first.
  auto work = [app = ctx->app] { return app_core::ops::get_presets(*app); };
  auto got = co_await run_blocking(ctx, "get_presets", std::move(work));
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return answer(ra::reply_get_presets(std::move(*got)));
}

Call save_preset(std::shared_ptr<RpcContext> ctx, Args args) {
  // A record that does not match the method's shape is answered with its 400 refusal before any
  // work is queued.
  auto rec = read_args<ra::SavePreset>(std::move(args));
  if (!rec) co_return std::unexpected(std::move(rec.error()));
  // The record is moved into the task, so its id and body live exactly as long as the task does.
  auto work = [app = ctx->app, r = std::move(*rec)] {
    return app->save_preset(r.id, r.body);
  };
  auto got = co_await run_blocking(ctx, "save_preset", std::move(work));
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return answer(ra::reply_save_preset(std::move(*got)));
}

Call delete_preset(std::shared_ptr<RpcContext> ctx, Args args) {
  auto rec = read_args<ra::Id>(std::move(args));
  if (!rec) co_return std::unexpected(std::move(rec.error()));
  // Only the id is needed. The preset store's own call decides what happens when no preset has
  // that id.
  auto work = [app = ctx->app, r = std::move(*rec)] { return app->delete_preset(r.id); };
  auto got = co_await run_blocking(ctx, "delete_preset", std::move(work));
  if (!got) co_return std::unexpected(std::move(got.error()));
  // The result goes through the same reply function as get_presets, so this method answers in that
  // method's shape.
  co_return answer(ra::reply_get_presets(std::move(*got)));
}

Call import_preset_text(std::shared_ptr<RpcContext> ctx, Args args) {
  auto rec = read_args<ra::ImportPresetText>(std::move(args));
  if (!rec) co_return std::unexpected(std::move(rec.error()));
  auto work = [app = ctx->app, r = std::move(*rec)] {
    // The overwrite flag is passed on as received. What happens when the imported name already
    // exists is left to import_preset.
    return app->import_preset(r.file_name, r.text, r.overwrite);
  };
  auto got = co_await run_blocking(ctx, "import_preset_text", std::move(work));
  if (!got) co_return std::unexpected(std::move(got.error()));
  // The outcome is written by write_import_result rather than by one of the reply_ functions the
  // other methods use.
  co_return answer(ra::write_import_result(std::move(*got)));
}

Call export_preset_text(std::shared_ptr<RpcContext> ctx, Args args) {
  auto rec = read_args<ra::Id>(std::move(args));
  if (!rec) co_return std::unexpected(std::move(rec.error()));
  auto work = [app = ctx->app, r = std::move(*rec)] { return app->export_preset_text(r.id); };
  auto got = co_await run_blocking(ctx, "export_preset_text", std::move(work));
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return answer(ra::reply_export_preset_text(std::move(*got)));
}

}  // namespace zyr::web::rpc
