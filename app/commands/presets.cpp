/*
 * Implements the preset commands as tasks over the shared AppState. Each body looks the state up,
 * decodes its arguments in order and answers at the first failure; the work itself is done by
 * AppState's save, delete, import, check and text calls, whose results the rpc_args writers turn
 * into replies. import_preset reads a user-chosen file under a size limit and checks that it is
 * UTF-8 first, while pick_preset_file and export_preset open the shell's file dialogs, export
 * looking the preset up both before and after its dialog.
 */
#include "app/commands/presets.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "app/commands/frame.hpp"
#include "platform/fs/atomic.hpp"
#include "platform/fs/regular.hpp"
#include "platform/json/read.hpp"
#include "platform/json/utf8.hpp"
#include "platform/json/writer.hpp"
#include "zyr-app-core/rpc_args/presets.hpp"
#include "zyr-engine/engine.hpp"
#include "zyr-engine/preset/load.hpp"

namespace zyr::app::commands {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace rpc_args = app_core::rpc_args;
using app_core::state::ImportInvalid;
using app_core::state::ImportRefusal;

shell::FileFilter preset_file_filter() { return shell::FileFilter{"プリセット", {"toml"}}; }

namespace {

// Import outcomes, success or refusal, both go through write_import_result, so their status and
// body are whatever that writer chooses.
void answer_import(shell::Invocation& inv, std::expected<app_core::state::SavedPreset, ImportRefusal> outcome) {
  reply_shape(inv, rpc_args::write_import_result(std::move(outcome)));
}

// Problems found before AppState sees the text are wrapped as ImportInvalid, so they answer in the
// same shape as refusals from import_preset itself.
void answer_import_invalid(shell::Invocation& inv, std::string message) {
  answer_import(inv, std::unexpected(ImportRefusal{ImportInvalid{std::move(message)}}));
}

std::string os_error_text(int error) { return std::error_code(error, std::system_category()).message(); }

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

asio::awaitable<void> save_preset(shell::Invocation inv) {
  auto state = app_state(inv);
  if (!state) co_return;
  // A missing key or a null id gives none, which save_preset receives as is.
  auto id = optional_arg(inv, "id", json::read_string);
  if (!id) {
    inv.reply().fail_text(id.error());
    co_return;
  }
  auto body = inv.decode("body", rpc_args::read_preset_body);
  if (!body) {
    inv.reply().fail_text(body.error());
    co_return;
  }
  reply_shape(inv, rpc_args::reply_save_preset(state->save_preset(std::move(*id), *body)));
}

asio::awaitable<void> delete_preset(shell::Invocation inv) {
  auto state = app_state(inv);
  if (!state) co_return;
  auto id = inv.decode("id", json::read_string);
  if (!id) {
    inv.reply().fail_text(id.error());
    co_return;
  }
  // The answer after a delete has the shape of get_presets, written from what delete_preset gives
  // back.
  reply_shape(inv, rpc_args::reply_get_presets(state->delete_preset(*id)));
}

asio::awaitable<void> pick_preset_file(shell::Invocation inv) {
  shell::FileDialogOptions options;
  options.filters = {preset_file_filter()};
  auto path = co_await inv.app().async_pick_file(std::move(options), asio::use_awaitable);
  // Closing the dialog without a file is a success with null, not a failure.
  if (!path) {
    inv.reply().ok_json("null");
    co_return;
  }
  // The writer shows a path that is not UTF-8 with replacement characters.
  std::string text;
  json::append_string(text, *path);
  inv.reply().ok_json(text);
}

asio::awaitable<void> import_preset(shell::Invocation inv) {
  auto state = app_state(inv);
  if (!state) co_return;
  auto path = inv.decode("path", json::read_string);
  if (!path) {
    inv.reply().fail_text(path.error());
    co_return;
  }
  auto overwrite = inv.decode("overwrite", json::read_bool);
  if (!overwrite) {
    inv.reply().fail_text(overwrite.error());
    co_return;
  }
  // A file the user chose: a pipe, a device or a huge file there is refused, not read for ever.
  auto text = zyr::fs::read_regular_file(fs::path(*path), engine::PRESET_FILE_LIMIT);
  if (!text) {
    const auto& e = text.error();
    // An OS-level error is described by the system's message for its number, any other kind by its
    // own text; the answer then reads as the path, a colon and that reason.
    const std::string why = e.kind == zyr::fs::FileError::Kind::os ? os_error_text(e.os_error) : e.text();
    answer_import_invalid(inv, fmt::format("{}: {}", *path, why));
    co_return;
  }
  // The bytes are checked as UTF-8 here because import_preset takes them as text; a file that
  // fails answers as an invalid import naming the path.
  if (!json::is_valid_utf8(*text)) {
    answer_import_invalid(inv, fmt::format("{}: stream did not contain valid UTF-8", *path));
    co_return;
  }
  // Only the base name goes on, made valid UTF-8: "/p/night.toml" passes "night.toml".
  const std::string file_name = json::to_valid_utf8(fs::path(*path).filename().string());
  answer_import(inv, state->import_preset(file_name, *text, *overwrite));
}

// The text arrives as a JSON string, so there is no file to read and no UTF-8 check here, and
// fileName is passed as given rather than cut to its base name.
asio::awaitable<void> import_preset_text(shell::Invocation inv) {
  auto state = app_state(inv);
  if (!state) co_return;
  auto file_name = inv.decode("fileName", json::read_string);
  if (!file_name) {
    inv.reply().fail_text(file_name.error());
    co_return;
  }
  auto text = inv.decode("text", json::read_string);
  if (!text) {
    inv.reply().fail_text(text.error());
    co_return;
  }
  auto overwrite = inv.decode("overwrite", json::read_bool);
  if (!overwrite) {
    inv.reply().fail_text(overwrite.error());
    co_return;
  }
  answer_import(inv, state->import_preset(*file_name, *text, *overwrite));
}

asio::awaitable<void> export_preset(shell::Invocation inv) {
  auto state = app_state(inv);
  if (!state) co_return;
  auto id = inv.decode("id", json::read_string);
  if (!id) {
    inv.reply().fail_text(id.error());
    co_return;
  }
  // Looked up under the preset lock, which is released before the dialog opens.
  if (auto known = state->check_preset(*id); !known) {
    inv.reply().fail_text(known.error());
    co_return;
  }
  shell::FileDialogOptions options;
  options.filters = {preset_file_filter()};
  // The dialog suggests the id with .toml added: id "night" gives "night.toml".
  options.default_name = *id + ".toml";
  auto target = co_await inv.app().async_save_file(std::move(options), asio::use_awaitable);
  // A cancelled save dialog answers success with false; true is kept for a written file.
  if (!target) {
    inv.reply().ok_json("false");
    co_return;
  }
  // Looked up again: the preset may have gone while the dialog was open.
  auto bytes = state->preset_text(*id);
  if (!bytes) {
    inv.reply().fail_text(bytes.error());
    co_return;
  }
  // write_atomic gets the preset text as bytes; on failure the answer is the target path and the
  // write error's message.
  if (auto written = zyr::fs::write_atomic(fs::path(*target), std::span<const std::uint8_t>(*bytes)); !written) {
    inv.reply().fail_text(fmt::format("{}: {}", *target, written.error().message));
    co_return;
  }
  inv.reply().ok_json("true");
}

#pragma GCC diagnostic pop

void register_preset_commands(shell::CommandTable& table) {
  table.add_async("save_preset", save_preset);
  table.add_async("delete_preset", delete_preset);
  table.add_async("pick_preset_file", pick_preset_file);
  table.add_async("import_preset", import_preset);
  table.add_async("import_preset_text", import_preset_text);
  table.add_async("export_preset", export_preset);
}

}  // namespace zyr::app::commands
