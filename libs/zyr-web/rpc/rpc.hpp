#pragma once
// The web console's remote calls, apart from HTTP: the endpoint's checks over one request's
// content type and body, the dispatcher with its method table, and the shared frame every
// method group uses (work on the blocking pool, the one error line, tasks that outlive their
// request).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/json/fwd.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/pool.hpp"
#include "platform/runtime/semaphore.hpp"
#include "zyr-app-core/shapes/files.hpp"
#include "zyr-app-core/shapes/read.hpp"
#include "zyr-app-core/shapes/reply.hpp"
#include "zyr-app-core/state.hpp"
#include "zyr-sdr/device/device.hpp"
#include "zyr-sdr/soapy/mod.hpp"
#include "zyr-sdr/source.hpp"

namespace zyr::web {

// A host program's self-update operations; shared, called from any worker thread.
struct SelfUpdateHook {
  virtual ~SelfUpdateHook() = default;
  // A newer version, none when the running one is the newest, or the error text.
  virtual boost::asio::awaitable<app_core::shapes::UpdateCheckOutcome> check() = 0;
  virtual boost::asio::awaitable<std::expected<void, std::string>> install() = 0;
};

// A host program's restart, run once after a successful install has been answered.
struct RestartHook {
  virtual ~RestartHook() = default;
  virtual void restart() = 0;
};

}  // namespace zyr::web

namespace zyr::web::rpc {

namespace asio = boost::asio;
using app_core::shapes::ApiError;
using app_core::shapes::Reply;
using app_core::shapes::ServerMode;

inline constexpr std::string_view LOG_TARGET = "zyr_web::rpc";
inline constexpr std::string_view kInterrupted = "処理が中断しました";
inline constexpr std::string_view kBadContentType = "Content-Type は application/json にしてください";
inline constexpr std::string_view kNotObject = "本文は JSON のオブジェクトにしてください";
inline constexpr std::string_view kNoSelfUpdate = "この環境では、web console からの更新は使えません";
inline constexpr std::string_view kInstallRunning = "更新の処理が進行中です";
inline constexpr std::string_view kInstallInterrupted = "更新の処理が中断しました";
// Arrays and objects may nest this deep, the outer object included.
inline constexpr std::size_t kMaxDepth = 127;

using UpdateCandidate = app_core::shapes::UpdateCandidate;
using UpdateCheckOutcome = app_core::shapes::UpdateCheckOutcome;

// Runs the restart action once, when it goes.
class RestartGuard {
 public:
  explicit RestartGuard(std::shared_ptr<RestartHook> hook) : hook_(std::move(hook)) {}
  RestartGuard(RestartGuard&& o) noexcept : hook_(std::move(o.hook_)) {}
  RestartGuard& operator=(RestartGuard&&) = delete;
  ~RestartGuard() {
    if (auto hook = std::move(hook_)) hook->restart();
  }

 private:
  std::shared_ptr<RestartHook> hook_;
};

// ---- what the methods share -------------------------------------------------------------------

// The device operations, replaceable by tests; empty members use the real ones.
struct DeviceServices {
  std::function<sdr::DeviceList()> enumerate;
  std::function<sdr::SourceResult<std::vector<float>>(const std::string& serial)> rtl_gains;
  std::function<sdr::SourceResult<sdr::soapy::SoapyCapabilities>(const std::string& driver, const std::string& serial,
                                                                 const sdr::soapy::SoapyArgs& args)>
      soapy_caps;
  std::function<app_core::shapes::SoapyStatus()> soapy_status;
};

// What every call of one started server shares.
struct RpcContext {
  std::shared_ptr<app_core::AppState> app;
  runtime::Runtime* runtime = nullptr;
  ServerMode mode = ServerMode::Desktop;
  std::shared_ptr<SelfUpdateHook> self_update;  // none in the desktop program
  std::shared_ptr<RestartHook> restart;
  // One install at a time over every connection.
  std::shared_ptr<runtime::Semaphore> update_lock = std::make_shared<runtime::Semaphore>(1);
  DeviceServices devices;
  // Called at the start of every blocking task with the method's name (test probes).
  std::function<void(std::string_view method)> task_probe;
  // The client address whose share of the read budget a whole-file read draws on (set on a copy
  // for each such call); empty for the program's own.
  std::string reader;
};

// A complete answer; `after_send` is released once the body has gone out or the connection
// dropped it (an install's restart action waits in it). `wanted`, when set, tells whether others
// wait for what it holds (a read's share of the budget).
struct RpcAnswer {
  Reply reply;
  std::shared_ptr<void> after_send;
  std::function<bool()> wanted = {};
};

using CallResult = std::expected<Reply, ApiError>;

// The endpoint's checks over one request: the first Content-Type value (none when the header is
// absent) and the whole body; then the dispatcher. Always answers.
asio::awaitable<RpcAnswer> handle_request(std::shared_ptr<RpcContext> ctx, std::string name,
                                          std::optional<std::string> content_type, std::string body);

// The first failing check of the media type and body, or the decoded object.
std::expected<json::Value, ApiError> read_request_body(const std::optional<std::string>& content_type,
                                                       std::string_view body);
bool is_json_content_type(std::string_view value);

// One decoded call: the method's reply, or the ApiError of an unknown name, mismatched
// arguments or interrupted work.
asio::awaitable<std::expected<RpcAnswer, ApiError>> dispatch(std::shared_ptr<RpcContext> ctx, std::string name,
                                                             json::Value args);

// The methods that answer from memory without waiting for anything (an unknown name included).
bool answers_at_once(std::string_view name);
// The methods that read whole files under the read budget.
bool takes_read_share(std::string_view name);

// ---- running work -------------------------------------------------------------------------

ApiError interrupted(const runtime::JoinError& error);

// Runs `work` as one task on the blocking pool; a task without a result gives one error line
// and 500.
template <class F>
asio::awaitable<std::expected<std::invoke_result_t<F&>, ApiError>> run_blocking(std::shared_ptr<RpcContext> ctx,
                                                                                std::string_view method, F work) {
  auto probe = ctx->task_probe;
  auto job = [probe = std::move(probe), method, work = std::move(work)]() mutable {
    if (probe) probe(method);
    return work();
  };
  auto done = co_await ctx->runtime->spawn_blocking(std::move(job), asio::use_awaitable);
  if (!done) co_return std::unexpected(interrupted(done.error()));
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    co_return std::expected<void, ApiError>{};
  } else {
    co_return std::move(*done);
  }
}

// `work(engine)` under the engine lock, as one blocking task; fails as run_blocking does.
template <class F>
auto with_engine(std::shared_ptr<RpcContext> ctx, std::string_view method, F work) {
  return run_blocking(ctx, method, [app = ctx->app, work = std::move(work)]() mutable {
    auto guard = app->engine->lock();
    return work(guard.engine());
  });
}

// Runs `task` as a task of its own and awaits its result: a request dropped meanwhile ends only
// the waiting, while the task runs to its end. An exception in it gives status 500 with the
// exception's text, for the caller to log and answer.
template <class T>
asio::awaitable<std::expected<T, ApiError>> own_task(asio::any_io_executor ex, asio::awaitable<T> task) {
  using Result = std::expected<T, ApiError>;
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<Result>)>;
  auto channel = std::make_shared<Channel>(ex, 1);
  asio::co_spawn(
      ex,
      [](std::shared_ptr<Channel> ch, asio::awaitable<T> t) -> asio::awaitable<void> {
        std::shared_ptr<Result> out;
        try {
          out = std::make_shared<Result>(co_await std::move(t));
        } catch (const std::exception& e) {
          out = std::make_shared<Result>(std::unexpected(ApiError{500, e.what()}));
        } catch (...) {
          out = std::make_shared<Result>(std::unexpected(ApiError{500, "不明な例外"}));
        }
        ch->try_send(boost::system::error_code{}, std::move(out));
      }(channel, std::move(task)),
      asio::detached);
  auto got = co_await channel->async_receive(asio::use_awaitable);
  co_return std::move(*got);
}

// ---- the method groups ------------------------------------------------------------------------

using Args = json::Value;
using Call = asio::awaitable<std::expected<RpcAnswer, ApiError>>;

Call list_devices(std::shared_ptr<RpcContext> ctx);
Call rtl_gains(std::shared_ptr<RpcContext> ctx, Args args);
Call soapy_status(std::shared_ptr<RpcContext> ctx);
Call soapy_caps(std::shared_ptr<RpcContext> ctx, Args args);

Call get_presets(std::shared_ptr<RpcContext> ctx);
Call save_preset(std::shared_ptr<RpcContext> ctx, Args args);
Call delete_preset(std::shared_ptr<RpcContext> ctx, Args args);
Call import_preset_text(std::shared_ptr<RpcContext> ctx, Args args);
Call export_preset_text(std::shared_ptr<RpcContext> ctx, Args args);

Call load_config_cmd(std::shared_ptr<RpcContext> ctx);
Call save_config_cmd(std::shared_ptr<RpcContext> ctx, Args args);
Call apply_config(std::shared_ptr<RpcContext> ctx, Args args);
Call apply_patch(std::shared_ptr<RpcContext> ctx, Args args);

Call restart_radio(std::shared_ptr<RpcContext> ctx, Args args);
Call stop_all(std::shared_ptr<RpcContext> ctx);
Call set_iq_recording(std::shared_ptr<RpcContext> ctx, Args args);
Call cu8_control(std::shared_ptr<RpcContext> ctx, Args args);
Call states(std::shared_ptr<RpcContext> ctx);

Call voice_component_status(std::shared_ptr<RpcContext> ctx);
Call voice_component_fetch(std::shared_ptr<RpcContext> ctx);
Call get_voice_tuning(std::shared_ptr<RpcContext> ctx);
Call set_voice_tuning(std::shared_ptr<RpcContext> ctx, Args args);
Call clear_caller_gains(std::shared_ptr<RpcContext> ctx);
Call tuning_preview(std::shared_ptr<RpcContext> ctx, Args args);

// The check_path probe itself: nothing, or the refusal text.
std::expected<void, std::string> check_path_now(app_core::shapes::CheckPathKind kind, std::string_view path);
Call check_path(std::shared_ptr<RpcContext> ctx, Args args);
Call list_output_files(std::shared_ptr<RpcContext> ctx);
Call read_jsonl(std::shared_ptr<RpcContext> ctx, Args args);
Call list_calls(std::shared_ptr<RpcContext> ctx, Args args);

Call app_version(std::shared_ptr<RpcContext> ctx);
Call server_info(std::shared_ptr<RpcContext> ctx);
Call update_check(std::shared_ptr<RpcContext> ctx);
Call update_install(std::shared_ptr<RpcContext> ctx);

// A reply as an answer with nothing to release.
inline std::expected<RpcAnswer, ApiError> answer(Reply reply) { return RpcAnswer{std::move(reply), nullptr}; }

// Reads a method's record; the 400 refusal on a mismatch.
template <class T>
std::expected<T, ApiError> read_args(Args&& args) {
  return app_core::shapes::read_arguments<T>(std::move(args));
}

}  // namespace zyr::web::rpc
