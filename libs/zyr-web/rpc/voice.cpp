// Voice component and tuning methods: the component's status and fetch, the voice-chain
// parameters, the learned caller gains and the preview.
#include "zyr-app-core/rpc_args/records.hpp"
#include "zyr-app-core/rpc_args/voice.hpp"
#include "zyr-app-core/tuning.hpp"
#include "zyr-app-core/voice/voice.hpp"
#include "zyr-web/rpc/rpc.hpp"

namespace zyr::web::rpc {

namespace ra = app_core::rpc_args;
namespace voice = app_core::voice;

// Reads the status straight from the app and answers on this task, without handing any work to
// run_blocking.
Call voice_component_status(std::shared_ptr<RpcContext> ctx) {
  co_return answer(ra::reply_voice_component_status(ctx->app->voice_component_status()));
}

namespace {

using FetchOutcome = std::expected<voice::VoiceComponentStatus, std::string>;

// Holds the state for as long as the fetch runs, whoever still waits for it.
asio::awaitable<FetchOutcome> fetch(std::shared_ptr<app_core::AppState> app, runtime::Runtime* runtime) {
  co_return co_await voice::fetch_voice_component(*app, *runtime);
}

}  // namespace

// The fetch is awaited through own_task, so it runs as a task separate from this call's own
// coroutine.
Call voice_component_fetch(std::shared_ptr<RpcContext> ctx) {
  // A task of its own: a client that goes away cannot leave the status at fetching.
  auto got = co_await own_task<FetchOutcome>(ctx->runtime->executor(), fetch(ctx->app, ctx->runtime));
  // Only a failure of the spawned task itself lands here, and it is logged and answered as a 500
  // with kInterrupted; a fetch error travels inside FetchOutcome to the reply.
  if (!got) {
    log::error(LOG_TARGET, "RPC の処理が中断した: {}", got.error().message);
    co_return std::unexpected(ApiError{500, std::string(kInterrupted)});
  }
  co_return answer(ra::reply_voice_component_fetch(std::move(*got)));
}

Call get_voice_tuning(std::shared_ptr<RpcContext> ctx) {
  // The lambda holds its own copy of the app pointer, so the state stays alive while the blocking
  // work runs.
  auto work = [app = ctx->app] { return app->voice_tuning->params(); };
  auto got = co_await run_blocking(ctx, "get_voice_tuning", std::move(work));
  // A failure of run_blocking is passed on unchanged as the call's error.
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return answer(ra::write_voice_tuning(*got));
}

Call set_voice_tuning(std::shared_ptr<RpcContext> ctx, Args args) {
  // Malformed arguments end the call here, before any blocking work is queued.
  auto rec = read_args<ra::SetVoiceTuning>(std::move(args));
  if (!rec) co_return std::unexpected(std::move(rec.error()));
  // The params are captured by value, so the blocking work owns its own copy rather than referring
  // to rec.
  auto work = [app = ctx->app, params = rec->params] {
    return app_core::tuning::set_voice_tuning(*app->voice_tuning, params);
  };
  auto got = co_await run_blocking(ctx, "set_voice_tuning", std::move(work));
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return answer(app_core::shapes::reply_unit(std::move(*got)));
}

Call clear_caller_gains(std::shared_ptr<RpcContext> ctx) {
  // This has the same shape as set_voice_tuning but takes no arguments; the outcome of clearing is
  // wrapped by reply_unit.
  auto work = [app = ctx->app] { return app_core::tuning::clear_caller_gains(*app->voice_tuning); };
  auto got = co_await run_blocking(ctx, "clear_caller_gains", std::move(work));
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return answer(app_core::shapes::reply_unit(std::move(*got)));
}

Call tuning_preview(std::shared_ptr<RpcContext> ctx, Args args) {
  auto rec = read_args<ra::TuningPreview>(std::move(args));
  if (!rec) co_return std::unexpected(std::move(rec.error()));
  // mutable lets the captured request be moved into preview instead of copied.
  auto work = [app = ctx->app, req = std::move(rec->req)]() mutable {
    return app_core::tuning::preview(*app, std::move(req));
  };
  auto got = co_await run_blocking(ctx, "tuning_preview", std::move(work));
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return answer(ra::reply_tuning_preview(std::move(*got)));
}

}  // namespace zyr::web::rpc
