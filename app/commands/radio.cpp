#include "app/commands/radio.hpp"

#include "app/commands/apply.hpp"
#include "app/commands/frame.hpp"
#include "platform/json/read.hpp"
#include "zyr-app-core/config_args/read.hpp"
#include "zyr-app-core/ops.hpp"
#include "zyr-app-core/shapes/replay.hpp"
#include "zyr-app-core/with_engine.hpp"

namespace zyr::app::commands {

namespace asio = boost::asio;
using app_core::ops::with_engine;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Answers an engine step that gives nothing or the engine's message.
asio::awaitable<void> run_engine_step(shell::Invocation& inv, app_core::AppState& state,
                                      std::move_only_function<std::expected<void, std::string>(engine::Engine&)> step) {
  auto done = co_await with_engine(inv.app().runtime(), state, std::move(step));
  if (!done) {
    fail_engine_task(inv, done.error().cause);
    co_return;
  }
  if (!*done) {
    inv.reply().fail_text(done->error());
    co_return;
  }
  inv.reply().ok_json("null");
}

}  // namespace

asio::awaitable<void> cu8_control(shell::Invocation inv) {
  auto state = app_state(inv);
  if (!state) co_return;
  auto id = inv.decode("radioId", json::read_string);
  if (!id) {
    inv.reply().fail_text(id.error());
    co_return;
  }
  auto command = inv.decode("command", app_core::shapes::cu8_command::deserialize);
  if (!command) {
    inv.reply().fail_text(command.error());
    co_return;
  }
  // (The step is named first: g++ 12 destroys a lambda temporary of a co_await expression twice.)
  auto step = [id = std::move(*id), command = std::move(*command)](engine::Engine& e) {
    return e.cu8_control(id, command);
  };
  co_await run_engine_step(inv, *state, std::move(step));
}

asio::awaitable<void> set_iq_recording(shell::Invocation inv) {
  auto state = app_state(inv);
  if (!state) co_return;
  auto id = inv.decode("radioId", json::read_string);
  if (!id) {
    inv.reply().fail_text(id.error());
    co_return;
  }
  auto on = inv.decode("on", json::read_bool);
  if (!on) {
    inv.reply().fail_text(on.error());
    co_return;
  }
  auto step = [id = std::move(*id), on = *on](engine::Engine& e) { return e.set_iq_recording(id, on); };
  co_await run_engine_step(inv, *state, std::move(step));
}

asio::awaitable<void> stop_all(shell::Invocation inv) {
  auto state = app_state(inv);
  if (!state) co_return;
  auto step = [](engine::Engine& e) -> std::expected<void, std::string> {
    e.stop_all();
    return {};
  };
  co_await run_engine_step(inv, *state, std::move(step));
}

asio::awaitable<void> restart_radio(shell::Invocation inv) {
  auto state = app_state(inv);
  if (!state) co_return;
  auto id = inv.decode("radioId", json::read_string);
  if (!id) {
    inv.reply().fail_text(id.error());
    co_return;
  }
  // One hold across both calls, so no other engine step runs between the stop and the start.
  auto step = [id = std::move(*id)](engine::Engine& e) -> std::expected<void, std::string> {
    e.stop_radio(id);
    e.start_radio(id);
    return {};
  };
  co_await run_engine_step(inv, *state, std::move(step));
}

asio::awaitable<void> apply_patch(shell::Invocation inv) {
  auto state = app_state(inv);
  if (!state) co_return;
  auto id = inv.decode("radioId", json::read_string);
  if (!id) {
    inv.reply().fail_text(id.error());
    co_return;
  }
  auto monitored = optional_arg(inv, "monitored", engine::read_text_list);
  if (!monitored) {
    inv.reply().fail_text(monitored.error());
    co_return;
  }
  auto gain = optional_arg(inv, "gain", engine::GainConfig::deserialize);
  if (!gain) {
    inv.reply().fail_text(gain.error());
    co_return;
  }
  engine::RadioPatch patch{std::move(*monitored), std::move(*gain)};
  // What config.json is to hold is decided in the same hold of the engine lock as the patch.
  auto step = [state, id = *id, patch](engine::Engine& e) { return app_core::ops::patch_step(*state, e, id, patch); };
  auto pending = co_await with_engine(inv.app().runtime(), *state, std::move(step));
  if (!pending) {
    fail_engine_task(inv, pending.error().cause);
    co_return;
  }
  auto saved = state->config_saves.save(*pending, *state->config_path);
  // The engine runs the patch whether or not it could be stored.
  state->notify(app_core::AppEvent{app_core::state::ConfigChanged{}});
  if (!saved) {
    // Not answered as success: the window would show a change that the next start loses.
    inv.reply().fail_text(save_failed_text(log_save_failure(saved.error())));
    co_return;
  }
  inv.reply().ok_json("null");
}

#pragma GCC diagnostic pop

void register_radio_commands(shell::CommandTable& table) {
  table.add_async("cu8_control", cu8_control);
  table.add_async("set_iq_recording", set_iq_recording);
  table.add_async("stop_all", stop_all);
  table.add_async("restart_radio", restart_radio);
  table.add_async("apply_patch", apply_patch);
}

}  // namespace zyr::app::commands
