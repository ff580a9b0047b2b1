#include "app/commands/files.hpp"

#include "app/commands/frame.hpp"
#include "platform/json/read.hpp"
#include "zyr-app-core/files.hpp"
#include "zyr-app-core/ops.hpp"
#include "zyr-app-core/reads.hpp"
#include "zyr-app-core/shapes/files.hpp"

namespace zyr::app::commands {

namespace asio = boost::asio;
namespace files = app_core::files;
namespace reads = app_core::reads;
namespace shapes = app_core::shapes;

// g++ 12 takes Boost.Asio's frame recycling for a mismatched new/delete pair once enough of a
// coroutine is inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

asio::awaitable<void> list_output_files(shell::Invocation inv) {
  auto state = app_state(inv);
  if (!state) co_return;
  auto work = [state]() -> std::expected<std::vector<files::OutputFileEntry>, std::string> {
    return files::list_output_files(app_core::ops::config_snapshot(*state).output);
  };
  auto listed = co_await run_blocking(inv.app().runtime(), std::move(work));
  if (!listed) {
    inv.reply().fail_text(listed.error());
    co_return;
  }
  reply_shape(inv, shapes::write_output_files(std::move(*listed)));
}

asio::awaitable<void> read_jsonl(shell::Invocation inv) {
  auto state = app_state(inv);
  if (!state) co_return;
  auto name = inv.decode("name", json::read_string);
  if (!name) {
    inv.reply().fail_text(name.error());
    co_return;
  }
  auto offset = inv.decode("offset", json::read_u64);
  if (!offset) {
    inv.reply().fail_text(offset.error());
    co_return;
  }
  auto max_bytes = inv.decode("maxBytes", json::read_u64);
  if (!max_bytes) {
    inv.reply().fail_text(max_bytes.error());
    co_return;
  }
  // Its turn among the program's whole-file reads comes before a blocking thread is taken; the
  // share goes back once the answer has been handed over.
  auto share = co_await reads::take_share(*state, reads::jsonl_bytes(*max_bytes));
  // The job only borrows the share: this call keeps it, and outlives the job.
  auto work = [state, name = std::move(*name), offset = *offset, max_bytes = *max_bytes, share = share.get()] {
    return files::read_jsonl_json(app_core::ops::config_snapshot(*state).output, name, offset, max_bytes, share);
  };
  auto text = co_await run_blocking(inv.app().runtime(), std::move(work));
  reply_shape(inv, shapes::reply_read_jsonl_text(std::move(text)));
}

asio::awaitable<void> read_wav(shell::Invocation inv) {
  auto state = app_state(inv);
  if (!state) co_return;
  auto name = inv.decode("name", json::read_string);
  if (!name) {
    inv.reply().fail_text(name.error());
    co_return;
  }
  auto share = co_await reads::take_share(*state, reads::WAV_BYTES);
  auto work = [state, name = std::move(*name), share = share.get()] {
    return files::read_wav(app_core::ops::config_snapshot(*state).output, name, share);
  };
  auto bytes = co_await run_blocking(inv.app().runtime(), std::move(work));
  if (!bytes) {
    inv.reply().fail_text(bytes.error());
    co_return;
  }
  inv.reply().ok_bytes(*bytes);
}

#pragma GCC diagnostic pop

void register_files_commands(shell::CommandTable& table) {
  table.add_async("list_output_files", list_output_files);
  table.add_async("read_jsonl", read_jsonl);
  table.add_async("read_wav", read_wav);
}

}  // namespace zyr::app::commands
