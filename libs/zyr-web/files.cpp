// Downloads of call recordings.
#include "zyr-web/files.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"
#include "zyr-app-core/files.hpp"
#include "zyr-app-core/ops.hpp"

namespace zyr::web {

Response json_error(unsigned status, std::string_view message) {
  json::Writer w;
  w.begin_object();
  w.key("error");
  w.string(message);
  w.end_object();
  Response res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, "application/json");
  res.body() = w.take();
  res.prepare_payload();
  return res;
}

boost::asio::awaitable<Response> download_file(RequestContext& ctx) {
  auto app = ctx.state->app;
  auto outcome = co_await ctx.state->runtime.spawn_blocking(
      [app, name = ctx.param] {
        // The output folder as configured now: a changed folder applies to the next download.
        const auto output = app_core::ops::config_snapshot(*app).output;
        return app_core::files::read_wav(output, name);
      },
      boost::asio::use_awaitable);
  if (!outcome) {
    log::error(FILES_LOG_TARGET, "ファイルの読み出しが中断した: {}", outcome.error().describe());
    co_return json_error(500, "処理が中断しました");
  }
  if (!*outcome) co_return json_error(404, outcome->error());
  Response res{http::status::ok, 11};
  res.set(http::field::content_type, "audio/wav");
  res.body().assign(reinterpret_cast<const char*>(outcome->value().data()), outcome->value().size());
  res.prepare_payload();
  co_return res;
}

}  // namespace zyr::web
