#pragma once
// The desktop command dispatcher's common ground: the 54 command names with their modes, the
// "not yet" answer of a command whose body is not built, the argument readers, the replies and
// the blocking-pool helpers that every command group uses.
//
// A command group registers its bodies with one function over the table (for example
// `register_mix_commands(table)`); `command_table()` (table.hpp) first gives every name its
// "not yet" answer and then lets each group replace the names it serves.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/json/read.hpp"
#include "platform/runtime/pool.hpp"
#include "platform/shell/commands.hpp"
#include "zyr-app-core/shapes/reply.hpp"

namespace zyr::app::commands {

inline constexpr std::string_view LOG_TARGET = "zyr_app::commands";

// ---- the table ------------------------------------------------------------------------------

using Mode = shell::CommandTable::Mode;

struct CommandName {
  std::string_view name;
  Mode mode;
};

// Every command a desktop window may invoke, in the order of the command table.
inline constexpr std::size_t kCommandCount = 54;
extern const std::array<CommandName, kCommandCount> kCommands;

// "このコマンドはまだ使えません: {}": the answer of a command whose body is not built yet.
std::string not_yet_text(std::string_view command);

// Gives every name of kCommands its mode and the "not yet" answer (a synchronous one answers at
// once, an asynchronous one from its task).
void register_placeholders(shell::CommandTable& table);

// ---- arguments --------------------------------------------------------------------------------
// Readers take one JSON value and give the value or the reason it does not fit; `arg` turns the
// reason into the shell's invalid-arguments text naming the key and the command. A missing key
// (also when the payload is no object) gives the shell's missing-key text, a byte payload its
// byte-payload text. Unknown members of the payload are ignored.

using json::Read;
using json::Value;

// A required argument.
template <class F>
auto arg(const shell::Invocation& inv, std::string_view key, F&& reader)
    -> std::expected<typename std::invoke_result_t<F&, const Value&>::value_type, std::string> {
  return inv.decode(key, std::forward<F>(reader));
}

// An optional argument: a missing key and null are both none.
template <class F>
auto optional_arg(const shell::Invocation& inv, std::string_view key, F&& reader)
    -> std::expected<std::optional<typename std::invoke_result_t<F&, const Value&>::value_type>, std::string> {
  using T = typename std::invoke_result_t<F&, const Value&>::value_type;
  if (std::holds_alternative<std::vector<std::uint8_t>>(inv.payload())) {
    return std::unexpected(shell::byte_payload_text(inv.command(), key));
  }
  const Value* v = inv.optional_arg(key);
  if (!v) return std::optional<T>();
  auto r = reader(*v);
  if (!r) return std::unexpected(inv.invalid_args(key, r.error()));
  return std::optional<T>(std::move(*r));
}

// Value readers for the argument kinds of the table.
using json::read_bool;    // true or false only
using json::read_string;  // a JSON string
using json::read_u16;     // an integer 0 to 65535 (a number with a fraction or exponent is refused)
using json::read_u64;     // an integer 0 to 2^64-1
// Any JSON number, integer or fraction, to the nearest 32-bit float.
using json::read_f32;
// Signed 16-bit samples: an array whose elements are all integers from -32768 to 32767 (1.0,
// 1.5 or 40000 are refused).
Read<std::vector<std::int16_t>> read_pcm(const Value& v);
// A record with a `deserialize` of its own (the records of zyr-app-core/rpc_args and the
// configuration records).
template <class T>
Read<T> read_record(const Value& v) {
  return T::deserialize(v);
}

// Managed state of type T for the parameter `key` ("state", "web", "updateState", ...).
template <class T>
std::expected<std::shared_ptr<T>, std::string> managed(const shell::Invocation& inv, std::string_view key) {
  return inv.state<T>(key);
}

// ---- replies ----------------------------------------------------------------------------------
// Each answers the invocation once; later answers do nothing.

void reply_null(shell::Invocation& inv);
// Success with one JSON text.
void reply_json(shell::Invocation& inv, std::string_view json_text);
// Success with a JSON boolean or string.
void reply_bool(shell::Invocation& inv, bool value);
void reply_string(shell::Invocation& inv, std::string_view text);
// Success with the path text, or null for none (a cancelled dialog).
void reply_optional_string(shell::Invocation& inv, const std::optional<std::string>& text);
// Failure with a message (a JSON string).
void fail_text(shell::Invocation& inv, std::string_view message);
// Failure with a JSON value (an issue list, a refusal object).
void fail_json(shell::Invocation& inv, std::string_view json_text);
// A reply built by zyr-app-core's reply writers: status 200 answers success with the body,
// any other status failure with the body.
void reply_shape(shell::Invocation& inv, const app_core::shapes::Reply& reply);
// null on success, else the failure text.
void reply_unit(shell::Invocation& inv, const std::expected<void, std::string>& outcome);

// ---- the blocking pool ------------------------------------------------------------------------

// "処理が中断しました: {}": a file command whose blocking job panicked or was cancelled.
std::string interrupted_text(const runtime::JoinError& error);
// "エンジン操作のタスクが panic した": an engine operation whose blocking job ended abnormally.
inline constexpr std::string_view ENGINE_TASK_PANICKED = "エンジン操作のタスクが panic した";

// Runs `f` on the runtime's blocking pool and waits for it without holding a worker: its result,
// or how the job ended without one. Name the job before the co_await: g++ 12 destroys a lambda
// temporary of a co_await expression twice.
template <class F>
boost::asio::awaitable<std::expected<std::invoke_result_t<F&>, runtime::JoinError>> blocking(
    const shell::Invocation& inv, F f) {
  return inv.app().runtime().spawn_blocking(std::move(f), boost::asio::use_awaitable);
}

// The three answers to an abnormally ended job:
// "処理が中断しました: {}" (file and tuning commands);
void fail_interrupted(shell::Invocation& inv, const runtime::JoinError& error);
// the runtime's description alone (rtl_gains, soapy_caps, audio_output_select);
void fail_described(shell::Invocation& inv, const runtime::JoinError& error);
// ENGINE_TASK_PANICKED, logged at error level with the description (the engine operations), so
// the window's call is answered instead of left waiting.
void fail_engine_task(shell::Invocation& inv, const runtime::JoinError& error);

}  // namespace zyr::app::commands
