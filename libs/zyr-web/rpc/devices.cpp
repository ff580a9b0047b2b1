// Device methods: the receivers, RTL-SDR gain steps, the SoapySDR library and capabilities.
#include "zyr-app-core/ops.hpp"
#include "zyr-app-core/rpc_args/records.hpp"
#include "zyr-sdr/rtlsdr.hpp"
#include "zyr-web/rpc/rpc.hpp"

namespace zyr::web::rpc {

namespace shapes = app_core::shapes;
namespace ra = app_core::rpc_args;

namespace {

// The failure text of a device task, as the caller sees it.
std::string task_failure_text(const runtime::JoinError& error) { return error.describe(); }

}  // namespace

Call list_devices(std::shared_ptr<RpcContext> ctx) {
  // The override is copied out of the context before the coroutine suspends. When it is unset, the
  // real SDR enumeration runs on the blocking thread.
  auto enumerate = ctx->devices.enumerate;
  auto work = [enumerate = std::move(enumerate)] { return enumerate ? enumerate() : sdr::enumerate_devices(); };
  auto done = co_await ctx->runtime->spawn_blocking(std::move(work), asio::use_awaitable);
  if (!done) {
    // The answer keeps its shape, but the failure is not passed off as "no receivers".
    const std::string text = fmt::format("デバイスを列挙できませんでした: {}", task_failure_text(done.error()));
    log::error(LOG_TARGET, "{}", text);
    // Builds a list with no devices whose only error is the failure text. It goes through the same
    // writer as a successful list.
    sdr::DeviceList failed;
    failed.errors.push_back(text);
    co_return answer(shapes::write_device_list(std::move(failed)));
  }
  co_return answer(shapes::write_device_list(std::move(*done)));
}

Call rtl_gains(std::shared_ptr<RpcContext> ctx, Args args) {
  // Bad arguments end the call before any blocking work starts.
  auto rec = read_args<ra::Serial>(std::move(args));
  if (!rec) co_return std::unexpected(std::move(rec.error()));
  auto op = ctx->devices.rtl_gains;
  auto work = [op = std::move(op), serial = std::move(rec->serial)]() -> std::expected<std::vector<float>, std::string> {
    // Device errors become plain text inside the task. That way a device failure and a failed task
    // both reach reply_rtl_gains as an error string.
    auto gains = op ? op(serial) : sdr::list_rtl_gains(serial);
    if (!gains) return std::unexpected(gains.error().text());
    return std::move(*gains);
  };
  auto done = co_await ctx->runtime->spawn_blocking(std::move(work), asio::use_awaitable);
  // A task failure is folded into the reply rather than returned as the call's error.
  if (!done) co_return answer(shapes::reply_rtl_gains(std::unexpected(task_failure_text(done.error()))));
  co_return answer(shapes::reply_rtl_gains(std::move(*done)));
}

Call soapy_status(std::shared_ptr<RpcContext> ctx) {
  auto op = ctx->devices.soapy_status;
  auto work = [op = std::move(op)] { return op ? op() : app_core::ops::soapy_status(); };
  // Unlike the other device methods, a failure of this task goes through run_blocking and comes
  // back as the call's error, not inside the reply.
  auto status = co_await run_blocking(ctx, "soapy_status", std::move(work));
  if (!status) co_return std::unexpected(std::move(status.error()));
  co_return answer(shapes::write_soapy_status(std::move(*status)));
}

Call soapy_caps(std::shared_ptr<RpcContext> ctx, Args args) {
  auto rec = read_args<ra::SoapyCaps>(std::move(args));
  if (!rec) co_return std::unexpected(std::move(rec.error()));
  auto op = ctx->devices.soapy_caps;
  auto work = [op = std::move(op), r = std::move(*rec)]() -> std::expected<sdr::soapy::SoapyCapabilities, std::string> {
    // Follows the rtl_gains pattern: the override, if set, gets the driver, serial and extra
    // arguments, and errors turn into text inside the task.
    auto caps = op ? op(r.driver, r.serial, r.args) : sdr::soapy::query_soapy_caps(r.driver, r.serial, r.args);
    if (!caps) return std::unexpected(caps.error().text());
    return std::move(*caps);
  };
  auto done = co_await ctx->runtime->spawn_blocking(std::move(work), asio::use_awaitable);
  if (!done) co_return answer(shapes::reply_soapy_caps(std::unexpected(task_failure_text(done.error()))));
  co_return answer(shapes::reply_soapy_caps(std::move(*done)));
}

}  // namespace zyr::web::rpc
