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

namespace {

// Pieces of a download: small enough that a slow link moves one well within the write time-out.
constexpr std::size_t kDownloadPiece = 256 * 1024;

struct Download {
  std::shared_ptr<WebState> state;
  app_core::files::OpenedWav wav;
  std::uint64_t sent = 0;
};

// Reads the next piece on the blocking pool; none when the file cannot give what it had.
boost::asio::awaitable<std::optional<std::string>> next_piece(std::shared_ptr<Download> d) {
  if (d->sent >= d->wav.size) co_return std::string();
  const std::size_t want = std::size_t(std::min<std::uint64_t>(kDownloadPiece, d->wav.size - d->sent));
  auto job = [d, at = d->sent, want] { return app_core::files::read_wav_piece(d->wav, at, want); };
  auto got = co_await d->state->runtime.spawn_blocking(std::move(job), boost::asio::use_awaitable);
  if (!got) {
    log::error(FILES_LOG_TARGET, "ファイルの読み出しが中断した: {}", got.error().describe());
    co_return std::nullopt;
  }
  if (!*got) {
    log::error(FILES_LOG_TARGET, "ファイルの読み出しが中断した: {}", got->error());
    co_return std::nullopt;
  }
  // A file cut short since it was opened: its announced length can no longer be sent.
  if ((*got)->empty()) {
    log::error(FILES_LOG_TARGET, "ファイルの読み出しが中断した: 送る途中でファイルが短くなった");
    co_return std::nullopt;
  }
  d->sent += (*got)->size();
  co_return std::move(**got);
}

}  // namespace

boost::asio::awaitable<Response> download_file(RequestContext& ctx) {
  auto app = ctx.state->app;
  // A named job: g++ 12 destroys a lambda temporary of a co_await expression twice.
  auto job = [app, name = ctx.param] {
    // The output folder as configured now: a changed folder applies to the next download.
    const auto output = app_core::ops::config_snapshot(*app).output;
    return app_core::files::open_wav(output, name);
  };
  auto outcome = co_await ctx.state->runtime.spawn_blocking(std::move(job), boost::asio::use_awaitable);
  if (!outcome) {
    log::error(FILES_LOG_TARGET, "ファイルの読み出しが中断した: {}", outcome.error().describe());
    co_return json_error(500, "処理が中断しました");
  }
  if (!*outcome) co_return json_error(404, outcome->error());
  // Sent from the open file piece by piece, never held whole: a recording may be long.
  auto d = std::make_shared<Download>(Download{ctx.state, std::move(**outcome), 0});
  Response res{http::status::ok, 11};
  res.set(http::field::content_type, "audio/wav");
  res.content_length(d->wav.size);
  ctx.stream_body([d] { return next_piece(d); });
  co_return res;
}

}  // namespace zyr::web
