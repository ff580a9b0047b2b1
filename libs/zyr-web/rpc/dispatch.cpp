// The method table: name to method group, and the endpoint's checks in front of it.
#include <fmt/format.h>

#include "platform/json/parse.hpp"
#include "zyr-app-core/rpc_args/records.hpp"
#include "zyr-web/rpc/rpc.hpp"

namespace zyr::web::rpc {

namespace ra = app_core::rpc_args;
using ra::RemoteMethod;

// The join failure's detail goes only to the log. The client gets the fixed kInterrupted text with
// status 500.
ApiError interrupted(const runtime::JoinError& error) {
  log::error(LOG_TARGET, "RPC の処理が中断した: {}", error.describe());
  return ApiError{500, std::string(kInterrupted)};
}

bool is_json_content_type(std::string_view value) {
  // The whole value, parameters included, must be printable ASCII or tab. Any control or non-ASCII
  // byte rejects it.
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  // Only the media type before the first ';' counts, trimmed of spaces and tabs and compared
  // without regard to case. "Application/JSON; charset=utf-8" passes, "application/json-seq" fails
  // on length, and "text/json" fails on content.
  value = value.substr(0, value.find(';'));
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  constexpr std::string_view kJson = "application/json";
  if (value.size() != kJson.size()) return false;
  for (std::size_t i = 0; i < kJson.size(); ++i) {
    char c = value[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kJson[i]) return false;
  }
  return true;
}

std::expected<json::Value, ApiError> read_request_body(const std::optional<std::string>& content_type,
                                                       std::string_view body) {
  // The type is checked before the body is parsed. A missing or wrong Content-Type therefore gives
  // 415 even when the body is valid JSON.
  if (!content_type || !is_json_content_type(*content_type)) {
    return std::unexpected(ApiError{415, std::string(kBadContentType)});
  }
  json::ParseOptions options;
  // Nesting deeper than kMaxDepth makes the parse fail, which gives 400.
  options.max_depth = kMaxDepth;
  auto value = json::parse(body, options);
  if (!value) {
    return std::unexpected(ApiError{400, fmt::format("本文を JSON として読めません: {}", value.error().message())});
  }
  // Valid JSON that is not an object, such as [] or "x", is refused here with 400.
  if (!value->is_object()) return std::unexpected(ApiError{400, std::string(kNotObject)});
  return std::move(*value);
}

asio::awaitable<RpcAnswer> handle_request(std::shared_ptr<RpcContext> ctx, std::string name,
                                          std::optional<std::string> content_type, std::string body) {
  auto args = read_request_body(content_type, body);
  // Drops the request text now. As a coroutine parameter it would otherwise stay in the frame
  // until the method finishes; only the parsed value goes on.
  body = {};
  // An error answer carries a null second member, so nothing is held until the write.
  if (!args) co_return RpcAnswer{app_core::shapes::error_response(std::move(args.error())), nullptr};
  auto result = co_await dispatch(std::move(ctx), std::move(name), std::move(*args));
  // A method's own ApiError, such as one from read_args, gets the same error response shape.
  if (!result) co_return RpcAnswer{app_core::shapes::error_response(std::move(result.error())), nullptr};
  co_return std::move(*result);
}

bool answers_at_once(std::string_view name) {
  const std::optional<RemoteMethod> method = ra::find_method(name);
  // Unknown names count as answered at once, since dispatch refuses them without any blocking
  // work.
  return !method || *method == RemoteMethod::app_version || *method == RemoteMethod::server_info ||
         *method == RemoteMethod::voice_component_status;
}

bool takes_read_share(std::string_view name) {
  const std::optional<RemoteMethod> method = ra::find_method(name);
  // Only read_jsonl and list_calls draw on a client's read share. rpc_handler gives them a copied
  // context with reader set.
  return method && (*method == RemoteMethod::read_jsonl || *method == RemoteMethod::list_calls);
}

asio::awaitable<std::expected<RpcAnswer, ApiError>> dispatch(std::shared_ptr<RpcContext> ctx, std::string name,
                                                             json::Value args) {
  const std::optional<RemoteMethod> method = ra::find_method(name);
  // An unknown name fails before the switch, with ra::unknown_method's error.
  if (!method) co_return std::unexpected(ra::unknown_method(name));
  switch (*method) {
    // ctx is copied into each method, not moved. Methods without arguments never see args.
    case RemoteMethod::list_devices: co_return co_await list_devices(ctx);
    case RemoteMethod::rtl_gains: co_return co_await rtl_gains(ctx, std::move(args));
    case RemoteMethod::soapy_status: co_return co_await soapy_status(ctx);
    case RemoteMethod::soapy_caps: co_return co_await soapy_caps(ctx, std::move(args));
    case RemoteMethod::get_presets: co_return co_await get_presets(ctx);
    case RemoteMethod::save_preset: co_return co_await save_preset(ctx, std::move(args));
    case RemoteMethod::delete_preset: co_return co_await delete_preset(ctx, std::move(args));
    case RemoteMethod::import_preset_text: co_return co_await import_preset_text(ctx, std::move(args));
    case RemoteMethod::export_preset_text: co_return co_await export_preset_text(ctx, std::move(args));
    case RemoteMethod::load_config_cmd: co_return co_await load_config_cmd(ctx);
    case RemoteMethod::save_config_cmd: co_return co_await save_config_cmd(ctx, std::move(args));
    case RemoteMethod::apply_config: co_return co_await apply_config(ctx, std::move(args));
    case RemoteMethod::apply_patch: co_return co_await apply_patch(ctx, std::move(args));
    case RemoteMethod::restart_radio: co_return co_await restart_radio(ctx, std::move(args));
    case RemoteMethod::stop_all: co_return co_await stop_all(ctx);
    case RemoteMethod::set_iq_recording: co_return co_await set_iq_recording(ctx, std::move(args));
    case RemoteMethod::cu8_control: co_return co_await cu8_control(ctx, std::move(args));
    case RemoteMethod::states: co_return co_await states(ctx);
    case RemoteMethod::voice_component_status: co_return co_await voice_component_status(ctx);
    case RemoteMethod::voice_component_fetch: co_return co_await voice_component_fetch(ctx);
    case RemoteMethod::get_voice_tuning: co_return co_await get_voice_tuning(ctx);
    case RemoteMethod::set_voice_tuning: co_return co_await set_voice_tuning(ctx, std::move(args));
    case RemoteMethod::clear_caller_gains: co_return co_await clear_caller_gains(ctx);
    case RemoteMethod::tuning_preview: co_return co_await tuning_preview(ctx, std::move(args));
    case RemoteMethod::check_path: co_return co_await check_path(ctx, std::move(args));
    case RemoteMethod::list_output_files: co_return co_await list_output_files(ctx);
    case RemoteMethod::read_jsonl: co_return co_await read_jsonl(ctx, std::move(args));
    case RemoteMethod::list_calls: co_return co_await list_calls(ctx, std::move(args));
    case RemoteMethod::app_version: co_return co_await app_version(ctx);
    case RemoteMethod::server_info: co_return co_await server_info(ctx);
    case RemoteMethod::update_check: co_return co_await update_check(ctx);
    case RemoteMethod::update_install: co_return co_await update_install(ctx);
  }
  // Reached only by a RemoteMethod value that no case above lists, and it answers as an unknown
  // method.
  co_return std::unexpected(ra::unknown_method(name));
}

}  // namespace zyr::web::rpc
