// Radio control methods: restart, stop all, raw I/Q capture, replay control, the states.
#include "zyr-app-core/ops.hpp"
#include "zyr-app-core/rpc_args/records.hpp"
#include "zyr-web/rpc/rpc.hpp"

namespace zyr::web::rpc {

namespace ra = app_core::rpc_args;
namespace shapes = app_core::shapes;

// Stops and starts one radio under a single engine lock, so no other engine call can run between
// the two steps.
Call restart_radio(std::shared_ptr<RpcContext> ctx, Args args) {
  auto rec = read_args<ra::RadioId>(std::move(args));
  if (!rec) co_return std::unexpected(std::move(rec.error()));
  auto work = [id = std::move(rec->radio_id)](engine::Engine& engine) {
    engine.stop_radio(id);
    engine.start_radio(id);
  };
  // The task returns nothing, so the answer is null unless the task itself is interrupted.
  auto got = co_await with_engine(ctx, "restart_radio", std::move(work));
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return answer(shapes::reply_null());
}

Call stop_all(std::shared_ptr<RpcContext> ctx) {
  auto work = [](engine::Engine& engine) { engine.stop_all(); };
  auto got = co_await with_engine(ctx, "stop_all", std::move(work));
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return answer(shapes::reply_null());
}

Call set_iq_recording(std::shared_ptr<RpcContext> ctx, Args args) {
  auto rec = read_args<ra::SetIqRecording>(std::move(args));
  if (!rec) co_return std::unexpected(std::move(rec.error()));
  auto work = [r = std::move(*rec)](engine::Engine& engine) {
    // reply_unit turns the engine's result into null on success or a refusal text. For example,
    // asking to record a radio that is not receiving returns a text.
    return engine.set_iq_recording(r.radio_id, r.on);
  };
  auto got = co_await with_engine(ctx, "set_iq_recording", std::move(work));
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return answer(shapes::reply_unit(std::move(*got)));
}

Call cu8_control(std::shared_ptr<RpcContext> ctx, Args args) {
  auto rec = read_args<ra::Cu8Control>(std::move(args));
  if (!rec) co_return std::unexpected(std::move(rec.error()));
  auto work = [r = std::move(*rec)](engine::Engine& engine) {
    // The engine checks each command. An unsupported replay speed such as 3 comes back as a 422
    // with its text, while speed 0 is accepted.
    return engine.cu8_control(r.radio_id, r.command);
  };
  auto got = co_await with_engine(ctx, "cu8_control", std::move(work));
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return answer(shapes::reply_unit(std::move(*got)));
}

// Reads the states through ops::states directly on the blocking pool instead of through
// with_engine, so this code takes no engine lock itself.
Call states(std::shared_ptr<RpcContext> ctx) {
  auto work = [app = ctx->app] { return app_core::ops::states(*app->engine); };
  auto got = co_await run_blocking(ctx, "states", std::move(work));
  if (!got) co_return std::unexpected(std::move(got.error()));
  // Each radio gives one entry with its id and state. For example, radio r1 shows the state
  // running.
  co_return answer(shapes::write_radio_statuses(std::move(*got)));
}

}  // namespace zyr::web::rpc
