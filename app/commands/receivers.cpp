/*
 * Runs the receiver queries on the blocking pool and turns each outcome into a reply. Registration
 * wraps the query set in one shared const object that every handler captures, so any set of
 * functions can stand behind the three commands. Each handler decodes its arguments first and
 * answers a decode failure as text before any task starts. It then draws a task number from a
 * process-wide counter, awaits the work and replies with a shape. A listing whose task failed
 * still answers a device list, carrying the failure as its one error; the gain and capability
 * queries answer the failure text instead.
 */
#include "app/commands/receivers.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "app/commands/frame.hpp"
#include "platform/json/read.hpp"
#include "platform/log/log.hpp"
#include "zyr-app-core/shapes/reply.hpp"
#include "zyr-sdr/rtlsdr.hpp"

namespace zyr::app::commands {

namespace asio = boost::asio;
namespace shapes = app_core::shapes;

// Each field only forwards to the input layer; nothing runs until a command calls it on a blocking
// thread.
ReceiverQueries system_receiver_queries() {
  ReceiverQueries q;
  q.enumerate = [] { return sdr::enumerate_devices(); };
  q.rtl_gains = [](const std::string& serial) { return sdr::list_rtl_gains(serial); };
  q.soapy_caps = [](const std::string& driver, const std::string& serial,
                    const std::map<std::string, std::string>& args) {
    return sdr::soapy::query_soapy_caps(driver, serial, args);
  };
  return q;
}

// Cancellation is checked before the message. A panic with an empty message drops the "with
// message" part: task 3 with message "boom" gives "task 3 panicked with message boom".
std::string failed_task_text(std::uint64_t task, const runtime::JoinError& error) {
  if (error.kind == runtime::JoinError::Cancelled) return fmt::format("task {} was cancelled", task);
  if (error.message.empty()) return fmt::format("task {} panicked", task);
  return fmt::format("task {} panicked with message {}", task, error.message);
}

std::string enumeration_interrupted_text(std::string_view how) { return fmt::format("列挙が中断しました: {}", how); }

namespace {

// Starts at 1 and is shared by all three handlers. fetch_add returns the old value, so queries are
// numbered 1, 2, 3 in the order they start.
std::atomic<std::uint64_t> next_task{1};

template <class T>
std::expected<T, std::string> texts(sdr::SourceResult<T> r) {
  if (!r) return std::unexpected(std::move(r.error().message));
  return std::move(*r);
}

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

asio::awaitable<void> list_devices(std::shared_ptr<const ReceiverQueries> q, shell::Invocation inv) {
  const std::uint64_t task = next_task.fetch_add(1);
  auto work = [q] { return q->enumerate(); };
  // A failure here is the task's own end (panic or cancel); enumeration problems arrive inside the
  // DeviceList's errors instead.
  auto listed = co_await inv.app().runtime().spawn_blocking(std::move(work), asio::use_awaitable);
  if (!listed) {
    // The window's shape stays; the failure shows where enumeration failures do.
    const std::string text = enumeration_interrupted_text(failed_task_text(task, listed.error()));
    log::error(LOG_TARGET, "{}", text);
    sdr::DeviceList empty;
    empty.errors.push_back(text);
    reply_shape(inv, shapes::write_device_list(std::move(empty)));
    co_return;
  }
  reply_shape(inv, shapes::write_device_list(std::move(*listed)));
}

asio::awaitable<void> rtl_gains(std::shared_ptr<const ReceiverQueries> q, shell::Invocation inv) {
  auto serial = inv.decode("serial", json::read_string);
  if (!serial) {
    inv.reply().fail_text(serial.error());
    co_return;
  }
  const std::uint64_t task = next_task.fetch_add(1);
  // A query error stays inside the task's value, so only a failed task takes the branch below.
  auto work = [q, serial = std::move(*serial)] { return texts(q->rtl_gains(serial)); };
  auto gains = co_await inv.app().runtime().spawn_blocking(std::move(work), asio::use_awaitable);
  if (!gains) {
    inv.reply().fail_text(failed_task_text(task, gains.error()));
    co_return;
  }
  // Gets the inner result, so a query error is answered through the shape's own path.
  reply_shape(inv, shapes::reply_rtl_gains(std::move(*gains)));
}

asio::awaitable<void> soapy_caps(std::shared_ptr<const ReceiverQueries> q, shell::Invocation inv) {
  auto driver = inv.decode("driver", json::read_string);
  if (!driver) {
    inv.reply().fail_text(driver.error());
    co_return;
  }
  auto serial = inv.decode("serial", json::read_string);
  if (!serial) {
    inv.reply().fail_text(serial.error());
    co_return;
  }
  auto args = inv.decode("args", json::read_string_map);
  if (!args) {
    inv.reply().fail_text(args.error());
    co_return;
  }
  // Drawn only after all three arguments decoded, so a rejected call uses no number.
  const std::uint64_t task = next_task.fetch_add(1);
  auto work = [q, driver = std::move(*driver), serial = std::move(*serial), args = std::move(*args)] {
    return texts(q->soapy_caps(driver, serial, args));
  };
  auto caps = co_await inv.app().runtime().spawn_blocking(std::move(work), asio::use_awaitable);
  if (!caps) {
    inv.reply().fail_text(failed_task_text(task, caps.error()));
    co_return;
  }
  reply_shape(inv, shapes::reply_soapy_caps(std::move(*caps)));
}

}  // namespace

#pragma GCC diagnostic pop

void register_receiver_commands(shell::CommandTable& table, ReceiverQueries queries) {
  // One const copy serves every closure and every spawned task; the shared_ptr keeps it alive
  // after registration returns.
  auto q = std::make_shared<const ReceiverQueries>(std::move(queries));
  table.add_async("list_devices", [q](shell::Invocation inv) { return list_devices(q, std::move(inv)); });
  table.add_async("rtl_gains", [q](shell::Invocation inv) { return rtl_gains(q, std::move(inv)); });
  table.add_async("soapy_caps", [q](shell::Invocation inv) { return soapy_caps(q, std::move(inv)); });
}

}  // namespace zyr::app::commands
