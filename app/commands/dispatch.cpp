/*
 * Holds the table of every command name with its mode, gives each name a placeholder answer, and
 * supplies the reply and failure helpers the command groups share. register_placeholders walks
 * kCommands and registers, per row, a synchronous lambda or the one asynchronous not_yet_async;
 * the groups then register their real bodies over these names. Every reply helper ends in one call
 * on inv.reply(), either ok_json or fail_text/fail_json, and the blocking-pool helpers turn a
 * runtime::JoinError into one of three failure texts.
 */
#include "app/commands/dispatch.hpp"

#include <fmt/format.h>

#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"

namespace zyr::app::commands {

namespace {
// One-letter aliases so each row of kCommands fits on one line as {name, mode}.
constexpr Mode S = Mode::Sync;
constexpr Mode A = Mode::Async;
}  // namespace

// The initializer count is tied to kCommandCount: more than 54 rows do not compile, and fewer
// leave trailing entries with an empty name that register_placeholders would still register. The
// groups shown register each name with the mode of its row, e.g. states as sync and audio_outputs
// as async.
const std::array<CommandName, kCommandCount> kCommands{{
    {"list_devices", A},
    {"rtl_gains", A},
    {"soapy_status", S},
    {"soapy_caps", A},
    {"get_presets", S},
    {"save_preset", A},
    {"delete_preset", A},
    {"pick_preset_file", A},
    {"import_preset", A},
    {"import_preset_text", A},
    {"export_preset", A},
    {"load_config_cmd", S},
    {"apply_config", A},
    {"save_config_cmd", S},
    {"apply_patch", A},
    {"restart_radio", A},
    {"stop_all", A},
    {"set_iq_recording", A},
    {"cu8_control", A},
    {"states", S},
    {"list_output_files", A},
    {"read_jsonl", A},
    {"read_wav", A},
    {"list_calls", A},
    {"updater_configured", S},
    {"app_version", S},
    {"update_settings", S},
    {"set_update_beta", S},
    {"update_check", A},
    {"update_install", A},
    {"diagnostic_report_save", A},
    {"diagnostic_report_copy", A},
    {"voice_component_status", S},
    {"voice_component_fetch", A},
    {"audio_outputs", A},
    {"audio_output_select", A},
    {"audio_output_push", S},
    {"audio_output_gains", S},
    {"audio_output_clear", S},
    {"audio_output_clear_track", S},
    {"get_voice_tuning", S},
    {"set_voice_tuning", A},
    {"clear_caller_gains", A},
    {"tuning_preview", S},
    {"audio_priority", S},
    {"open_settings", A},
    {"close_settings", A},
    {"pick_output_dir", A},
    {"storage_access", S},
    {"request_storage_access", S},
    {"pick_cu8_file", A},
    {"subscribe", A},
    {"web_console", A},
    {"set_web_console", A},
}};

std::string not_yet_text(std::string_view command) {
  return fmt::format("このコマンドはまだ使えません: {}", command);
}

// g++ 12 takes Boost.Asio's frame recycling for a mismatched new/delete pair once enough of a
// coroutine is inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
// A single coroutine serves every asynchronous name, because the name in the text comes from
// inv.command(); it answers and ends without suspending.
boost::asio::awaitable<void> not_yet_async(shell::Invocation inv) {
  inv.reply().fail_text(not_yet_text(inv.command()));
  co_return;
}
}  // namespace

#pragma GCC diagnostic pop

void register_placeholders(shell::CommandTable& table) {
  for (const auto& c : kCommands) {
    if (c.mode == Mode::Sync) {
      // The capture-free lambda also reads the name from the invocation, so one body fits every
      // synchronous row.
      table.add_sync(std::string(c.name), [](shell::Invocation& inv) { inv.reply().fail_text(not_yet_text(inv.command())); });
    } else {
      table.add_async(std::string(c.name), not_yet_async);
    }
  }
}

// ---- arguments ------------------------------------------------------------------------------

Read<std::vector<std::int16_t>> read_pcm(const Value& v) { return json::read_list(v, json::read_i16); }

// ---- replies --------------------------------------------------------------------------------

void reply_null(shell::Invocation& inv) { inv.reply().ok_json("null"); }

void reply_json(shell::Invocation& inv, std::string_view json_text) { inv.reply().ok_json(json_text); }

void reply_bool(shell::Invocation& inv, bool value) { inv.reply().ok_json(value ? "true" : "false"); }

// Passing the text through json::Writer makes it a JSON string value, whereas ok_json on its own
// takes its argument as JSON text.
void reply_string(shell::Invocation& inv, std::string_view text) {
  json::Writer w;
  w.string(text);
  inv.reply().ok_json(w.text());
}

void reply_optional_string(shell::Invocation& inv, const std::optional<std::string>& text) {
  if (!text) {
    reply_null(inv);
    return;
  }
  reply_string(inv, *text);
}

void fail_text(shell::Invocation& inv, std::string_view message) { inv.reply().fail_text(message); }

void fail_json(shell::Invocation& inv, std::string_view json_text) { inv.reply().fail_json(json_text); }

// Only the status decides between success and failure; the body is sent unchanged either way, so
// it must already be JSON text.
void reply_shape(shell::Invocation& inv, const app_core::shapes::Reply& reply) {
  if (reply.status == app_core::shapes::kOkStatus) {
    inv.reply().ok_json(reply.body);
  } else {
    inv.reply().fail_json(reply.body);
  }
}

void reply_unit(shell::Invocation& inv, const std::expected<void, std::string>& outcome) {
  if (outcome) {
    reply_null(inv);
  } else {
    fail_text(inv, outcome.error());
  }
}

// ---- the blocking pool ----------------------------------------------------------------------

std::string interrupted_text(const runtime::JoinError& error) {
  return fmt::format("処理が中断しました: {}", error.describe());
}

void fail_interrupted(shell::Invocation& inv, const runtime::JoinError& error) {
  fail_text(inv, interrupted_text(error));
}

void fail_described(shell::Invocation& inv, const runtime::JoinError& error) { fail_text(inv, error.describe()); }

// The log line carries the command name and the runtime's description, while the window gets only
// the fixed text.
void fail_engine_task(shell::Invocation& inv, const runtime::JoinError& error) {
  log::error(LOG_TARGET, "{}（{}: {}）", ENGINE_TASK_PANICKED, inv.command(), error.describe());
  fail_text(inv, ENGINE_TASK_PANICKED);
}

}  // namespace zyr::app::commands
