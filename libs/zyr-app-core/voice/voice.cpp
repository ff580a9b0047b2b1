/*
 * Fetches the downloadable voice decoder and installs it. fetch_voice_component takes a
 * single-flight permit, publishes "fetching" and hands off to fetch_and_install. That chain asks
 * the distributor for the manifest and module addresses, downloads each under a byte cap from
 * allowed hosts only, installs on the blocking pool and gives the compiled component to the
 * engine. HttpComponentDistributor's HTTP exchanges block, so its awaitable members run them on
 * the blocking pool through named job objects. Every failure after "fetching" ends in a published
 * failed status.
 */
#include "zyr-app-core/voice/voice.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <string_view>
#include <system_error>

#include "platform/http/curl.hpp"
#include "platform/json/parse.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"
#include "zyr-engine/voice/package.hpp"

namespace zyr::app_core::voice {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view DEFAULT_REASON = "リクエストの形式が正しくありません";
constexpr std::string_view ANSWER_TOO_LARGE = "配布サーバーの応答が大きすぎます";
constexpr std::string_view ANSWER_UNREADABLE = "配布サーバーの応答を読み取れません";
constexpr std::string_view FOREIGN_URL = "配布サーバーが返した URL が配布元のものではありません";
constexpr std::string_view DOWNLOAD_TOO_LARGE = "大きすぎます";
constexpr std::string_view NO_KEY = "追加ファイルを確かめる鍵がありません";
constexpr std::string_view NO_DISTRIBUTOR = "追加ファイルの配布先が用意できていません";
constexpr std::string_view KEEPS_DECODER = "（今の部品を使い続けます）";

// Views the bytes without copying, so the result lives only as long as `bytes`.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A JSON object with no key written twice, or nothing.
std::optional<json::Value> read_object(std::span<const std::uint8_t> body) {
  // Unparsable text, a repeated key or a value that is not an object all give nothing.
  json::ParseOptions options;
  options.duplicate_keys = json::DuplicateKeys::refuse;
  auto value = json::parse(as_text(body), options);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

// Both keys must be present and hold strings. Other keys are ignored, and an absent, numeric or
// null URL makes the whole answer unreadable.
std::optional<ComponentUrls> read_component_urls(std::span<const std::uint8_t> body) {
  auto object = read_object(body);
  if (!object) return std::nullopt;
  const auto manifest = object->find("manifest_url");
  const auto wasm = object->find("wasm_url");
  if (manifest == object->end() || wasm == object->end()) return std::nullopt;
  if (!manifest->is_string() || !wasm->is_string()) return std::nullopt;
  return ComponentUrls{manifest->get<std::string>(), wasm->get<std::string>()};
}

// errno must be read before any later call that may change it, which is why failures are captured
// ahead of close() and the is_directory check.
std::error_code last_error() { return {errno, std::system_category()}; }

// Creates `folder` and its missing parents, each new one private to the user.
std::error_code create_folders(const fs::path& folder) {
  // Parents are created root first by recursion. An existing folder returns at once, so only newly
  // made folders get 0700. The parent != folder test stops at the root, whose parent is itself.
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return {};
  const fs::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder) {
    if (auto e = create_folders(parent)) return e;
  }
  if (::mkdir(folder.c_str(), 0700) == 0) return {};
  const std::error_code failure = last_error();
  // Another creator may win the race; EEXIST counts as success only if the path is now a folder,
  // not a file.
  if (failure == std::errc::file_exists && fs::is_directory(folder, ec)) return {};
  return failure;
}

// Writes `bytes` as the whole content of `path` (created or truncated).
std::error_code write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  // New files get mode 0644, narrowed by the umask, and O_TRUNC drops any longer earlier content.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return last_error();
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may store less than asked, so the loop resumes at `done`, and EINTR retries without
    // losing progress.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::error_code failure = last_error();
      ::close(fd);
      return failure;
    }
    done += std::size_t(n);
  }
  // A failing close is reported because it can carry a write error not seen earlier.
  if (::close(fd) != 0) return last_error();
  return {};
}

engine::VoiceComponentError unreadable(const std::error_code& ec) {
  return engine::VoiceComponentError::Unreadable{ec.message()};
}

}  // namespace

// ---- The distributor ---------------------------------------------------------------------

std::string VoiceFetchError::text() const {
  switch (kind) {
    case Kind::Unavailable:
      return "追加ファイルの配布を準備しています。時間をおいて再度お試しください。";
    case Kind::BadRequest:
      return fmt::format("追加ファイルを取得できません（{}）", detail);
    case Kind::Server:
      return fmt::format("配布サーバーに接続できません: {}", detail);
    case Kind::Download:
      return fmt::format("追加ファイルをダウンロードできません（{}）", detail);
  }
  // Reached only for a kind value outside the enumerators, and then shows the raw detail.
  return detail;
}

std::string component_request_body(std::string_view version) {
  json::Writer w(json::Style::compact);
  w.begin_object();
  w.key("platform");
  w.string(COMPONENT_PLATFORM);
  w.key("version");
  w.string(version);
  w.end_object();
  return w.take();
}

// Any answer not giving a non-empty string reason falls back. Unparsable JSON, no "reason", null,
// a number or "" all yield `fallback`.
std::string read_error_reason(std::span<const std::uint8_t> body, std::string_view fallback) {
  auto object = read_object(body);
  if (!object) return std::string(fallback);
  const auto reason = object->find("reason");
  if (reason == object->end() || reason->is_null()) return std::string(fallback);
  if (!reason->is_string()) return std::string(fallback);
  std::string text = reason->get<std::string>();
  if (text.empty()) return std::string(fallback);
  return text;
}

// next_chunk fails on a read error and gives an empty chunk at the end of the body.
std::expected<Bytes, VoiceFetchError> read_body_capped(http::HttpResponse& response, std::size_t cap,
                                                       const VoiceFetchError& too_large) {
  Bytes buffer;
  for (;;) {
    auto chunk = response.next_chunk();
    if (!chunk) return std::unexpected(VoiceFetchError::server(std::move(chunk.error())));
    if (!*chunk) return buffer;
    const Bytes& piece = **chunk;
    // Tested before appending, so the buffer never grows past the cap.
    if (piece.size() > cap - buffer.size()) return std::unexpected(too_large);
    buffer.insert(buffer.end(), piece.begin(), piece.end());
  }
}

// The host is lowercased in ASCII only, while `allowed_hosts` is compared as stored, so entries
// must be lowercase. An empty host never matches. Any explicit port is refused, the https default
// included.
std::optional<http::Url> accepted_component_url(std::string_view url, std::span<const std::string> allowed_hosts) {
  auto parsed = http::parse_url(url);
  if (!parsed) return std::nullopt;
  if (parsed->scheme != "https") return std::nullopt;
  std::string host = parsed->host;
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  bool listed = false;
  for (const std::string& allowed : allowed_hosts) listed = listed || (!host.empty() && host == allowed);
  if (!listed) return std::nullopt;
  if (parsed->port) return std::nullopt;
  if (!parsed->username.empty() || !parsed->password.empty()) return std::nullopt;
  return std::move(*parsed);
}

// Fails only when the libcurl client cannot be built, returning that failure's text.
std::expected<std::shared_ptr<HttpComponentDistributor>, std::string> HttpComponentDistributor::create(
    std::string base_url, std::vector<std::string> allowed_hosts, runtime::Runtime& runtime) {
  auto client = http::CurlHttpClient::create();
  if (!client) return std::unexpected(std::move(client.error()));
  return std::make_shared<HttpComponentDistributor>(std::move(base_url), std::move(allowed_hosts), std::move(*client),
                                                    runtime);
}

HttpComponentDistributor::HttpComponentDistributor(std::string base_url, std::vector<std::string> allowed_hosts,
                                                   std::shared_ptr<http::HttpClient> client, runtime::Runtime& runtime)
    : base_url_(std::move(base_url)),
      allowed_hosts_(std::move(allowed_hosts)),
      client_(std::move(client)),
      runtime_(runtime) {}

std::expected<ComponentUrls, VoiceFetchError> HttpComponentDistributor::request_component_urls_blocking(
    std::string_view version) const {
  // The path is appended to `base_url_` as given, so a trailing slash there would double it.
  auto url = http::parse_url(fmt::format("{}/v1/component", base_url_));
  if (!url) return std::unexpected(VoiceFetchError::server(std::move(url.error())));
  http::HttpRequest request;
  request.method = http::HttpRequest::Method::Post;
  request.url = std::move(*url);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = component_request_body(version);
  auto response = client_->send(request);
  if (!response) return std::unexpected(VoiceFetchError::server(std::move(response.error())));

  const int status = (*response)->status();
  // Only these three statuses have their bodies read. Any other becomes a Server error with no
  // body read.
  if (status != 200 && status != 400 && status != 503) {
    return std::unexpected(VoiceFetchError::server(fmt::format("HTTP {}", status)));
  }
  auto body =
      read_body_capped(**response, COMPONENT_ANSWER_LIMIT, VoiceFetchError::server(std::string(ANSWER_TOO_LARGE)));
  // The response is released once the body is read, before any parsing.
  response->reset();
  // A read failure or oversized body wins over the 503 and 400 handling below.
  if (!body) return std::unexpected(std::move(body.error()));
  if (status == 503) return std::unexpected(VoiceFetchError::unavailable());
  if (status == 400) return std::unexpected(VoiceFetchError::bad_request(read_error_reason(*body, DEFAULT_REASON)));
  auto urls = read_component_urls(*body);
  if (!urls) return std::unexpected(VoiceFetchError::server(std::string(ANSWER_UNREADABLE)));
  return std::move(*urls);
}

std::expected<Bytes, VoiceFetchError> HttpComponentDistributor::download_capped_blocking(std::string_view url,
                                                                                         std::size_t cap) const {
  // The request goes to exactly the address that was checked, in its parsed form.
  auto accepted = accepted_component_url(url, allowed_hosts_);
  // A refused address is a Download error and nothing is sent. Failures to send count as Server
  // errors, while a non-200 answer counts as Download.
  if (!accepted) return std::unexpected(VoiceFetchError::download(std::string(FOREIGN_URL)));
  http::HttpRequest request;
  request.url = std::move(*accepted);
  auto response = client_->send(request);
  if (!response) return std::unexpected(VoiceFetchError::server(std::move(response.error())));
  if (const int status = (*response)->status(); status != 200) {
    return std::unexpected(VoiceFetchError::download(fmt::format("HTTP {}", status)));
  }
  return read_body_capped(**response, cap, VoiceFetchError::download(std::string(DOWNLOAD_TOO_LARGE)));
}

// The blocking halves, handed to the blocking pool. g++ 12 destroys the members of an aggregate
// temporary made inside a co_await expression (a lambda with captures is one) twice, so each job
// is built as a named local first and moved in.
namespace {

// The jobs keep a raw pointer to the distributor, so it must outlive the pool job;
// fetch_and_install holds its shared_ptr across every await.
struct RequestJob {
  const HttpComponentDistributor* distributor;
  std::string version;
  std::expected<ComponentUrls, VoiceFetchError> operator()() const {
    return distributor->request_component_urls_blocking(version);
  }
};

struct DownloadJob {
  const HttpComponentDistributor* distributor;
  std::string url;
  std::size_t cap;
  std::expected<Bytes, VoiceFetchError> operator()() const { return distributor->download_capped_blocking(url, cap); }
};

// The job owns copies of every input because it runs on another thread while the coroutine is
// suspended.
struct InstallJob {
  std::filesystem::path data_dir;
  std::string version;
  std::string public_key;
  Bytes manifest;
  Bytes module;
  std::expected<std::shared_ptr<engine::VoiceComponent>, engine::VoiceComponentError> operator()() const {
    return install_component(data_dir, version, public_key, manifest, module);
  }
};

}  // namespace

boost::asio::awaitable<std::expected<ComponentUrls, VoiceFetchError>> HttpComponentDistributor::request_component_urls(
    std::string version) {
  RequestJob job{this, std::move(version)};
  auto done = co_await runtime_.spawn_blocking(std::move(job), boost::asio::use_awaitable);
  // `done` fails when the pool could not run the job to its end; that failure becomes a Server
  // error.
  if (!done) co_return std::unexpected(VoiceFetchError::server(done.error().describe()));
  co_return std::move(*done);
}

boost::asio::awaitable<std::expected<Bytes, VoiceFetchError>> HttpComponentDistributor::download_capped(
    std::string url, std::size_t cap) {
  DownloadJob job{this, std::move(url), cap};
  auto done = co_await runtime_.spawn_blocking(std::move(job), boost::asio::use_awaitable);
  if (!done) co_return std::unexpected(VoiceFetchError::server(done.error().describe()));
  co_return std::move(*done);
}

std::shared_ptr<ComponentDistributor> make_component_distributor(std::string base_url,
                                                                 std::vector<std::string> allowed_hosts,
                                                                 runtime::Runtime& runtime) {
  auto built = HttpComponentDistributor::create(std::move(base_url), std::move(allowed_hosts), runtime);
  if (!built) {
    // With no distributor the application still runs, and a fetch then ends failed with
    // NO_DISTRIBUTOR.
    log::warn(LOG_TARGET, "追加ファイルの配布先を決められません: {}", built.error());
    return nullptr;
  }
  return std::move(*built);
}

// ---- Installation ------------------------------------------------------------------------

std::expected<std::shared_ptr<engine::VoiceComponent>, engine::VoiceComponentError> install_component(
    const fs::path& data_dir, std::string_view version, std::string_view public_key,
    std::span<const std::uint8_t> manifest, std::span<const std::uint8_t> module) {
  // The work folder lives inside this version's component folder, so the final renames stay within
  // one folder tree.
  const fs::path component = engine::component_folder(data_dir, version);
  const fs::path work = component / WORK_FOLDER;
  const fs::path manifest_name(engine::COMPONENT_MANIFEST_FILE);
  const fs::path module_name(engine::COMPONENT_MODULE_FILE);

  // A leftover of an interrupted installation goes first.
  std::error_code ec;
  // symlink_status does not follow links, so a leftover file or dangling link at the work path is
  // removed too, not only a folder.
  if (fs::symlink_status(work, ec).type() != fs::file_type::not_found) {
    ec.clear();
    fs::remove_all(work, ec);
    if (ec) return std::unexpected(unreadable(ec));
  }
  if (auto e = create_folders(work)) return std::unexpected(unreadable(e));

  // The staged steps sit in a lambda so the cleanup below runs after each of their outcomes,
  // success included.
  const auto staged = [&]() -> std::expected<std::shared_ptr<engine::VoiceComponent>, engine::VoiceComponentError> {
    if (auto e = write_file(work / manifest_name, manifest)) return std::unexpected(unreadable(e));
    if (auto e = write_file(work / module_name, module)) return std::unexpected(unreadable(e));
    auto verified = engine::verify_component(work, version, public_key);
    if (!verified) return std::unexpected(std::move(verified.error()));
    auto compiled = engine::VoiceComponent::compile(*verified);
    verified = {};
    if (!compiled) return std::unexpected(std::move(compiled.error()));
    // The module goes into place first: a manifest never describes a module not yet there.
    std::error_code move_error;
    fs::rename(work / module_name, component / module_name, move_error);
    if (move_error) return std::unexpected(unreadable(move_error));
    fs::rename(work / manifest_name, component / manifest_name, move_error);
    if (move_error) return std::unexpected(unreadable(move_error));
    return compiled;
  };
  auto result = staged();

  // A cleanup failure is only logged, so a successful installation stays successful.
  ec.clear();
  fs::remove_all(work, ec);
  if (ec) log::warn(LOG_TARGET, "追加ファイルの作業用フォルダを消せません（{}）: {}", work.string(), ec.message());
  return result;
}

// ---- The fetch ---------------------------------------------------------------------------

std::string_view VoiceComponentStatus::state() const {
  // Indexed by the variant's alternative index, so this array must keep the order of Case and grow
  // with it.
  static constexpr std::string_view names[] = {"checking", "missing", "fetching", "ready", "failed"};
  return names[case_.index()];
}

void write_json(json::Writer& w, const VoiceComponentStatus& status) {
  w.begin_object();
  w.key("state");
  w.string(status.state());
  // Only Ready adds "version" and only Failed adds "reason"; the other states write "state" alone.
  if (const auto* ready = status.get_if<VoiceComponentStatus::Ready>()) {
    w.key("version");
    w.string(ready->version);
  } else if (const auto* failed = status.get_if<VoiceComponentStatus::Failed>()) {
    w.key("reason");
    w.string(failed->reason);
  }
  w.end_object();
}

namespace {

// The decoder slot's two steps for the blocking pool, built as named jobs (see above).
struct HasDecoderJob {
  // These jobs keep a raw pointer, so the state must outlive the pool work.
  VoiceFetchState* state;
  bool operator()() const { return state->has_voice_decoder(); }
};

struct SetDecoderJob {
  VoiceFetchState* state;
  std::shared_ptr<engine::VoiceDecoderFactory> factory;
  void operator()() { state->set_voice_decoder(std::move(factory)); }
};

// The end of a failed fetch: a decoder in use stays in use whatever went wrong. The decoder
// slot sits behind the engine lock, which an apply can hold for seconds: asked on the pool.
boost::asio::awaitable<VoiceComponentStatus> fetch_failed(VoiceFetchState& state, runtime::Runtime& runtime,
                                                          std::string message) {
  HasDecoderJob ask{&state};
  auto has = co_await runtime.spawn_blocking(std::move(ask), boost::asio::use_awaitable);
  // If the pool cannot answer, the message goes out without the note about the current decoder.
  if (has && *has) message += KEEPS_DECODER;
  log::warn(LOG_TARGET, "追加ファイルのダウンロードに失敗: {}", message);
  VoiceComponentStatus failed = VoiceComponentStatus::Failed{std::move(message)};
  // The status is published before it is returned, so waiters and clients see the same failure the
  // caller gets.
  state.set_voice_component_status(failed);
  co_return failed;
}

}  // namespace

// g++ 12 takes Boost.Asio's frame recycling (class operator new, then operator delete of the
// same class) for a mismatched pair once enough of this coroutine is inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::string interrupted(std::string_view why) { return fmt::format("追加ファイルの取得が中断しました: {}", why); }

// Everything after "fetching" went out: the status that ends the fetch, ready only once the
// engine holds the new decoder.
boost::asio::awaitable<VoiceComponentStatus> fetch_and_install(VoiceFetchState& state, runtime::Runtime& runtime,
                                                               VoiceVerification verification,
                                                               std::shared_ptr<ComponentDistributor> distributor) {
  // Without a distributor the fetch fails at once, before any request.
  if (!distributor) co_return co_await fetch_failed(state, runtime, std::string(NO_DISTRIBUTOR));
  auto urls = co_await distributor->request_component_urls(verification.version);
  if (!urls) co_return co_await fetch_failed(state, runtime, urls.error().text());
  // The manifest first; nothing touches the disk before the installation.
  auto manifest = co_await distributor->download_capped(urls->manifest_url, MANIFEST_LIMIT);
  if (!manifest) co_return co_await fetch_failed(state, runtime, manifest.error().text());
  auto module = co_await distributor->download_capped(urls->wasm_url, MODULE_LIMIT);
  if (!module) co_return co_await fetch_failed(state, runtime, module.error().text());

  InstallJob job{state.data_dir(), verification.version, verification.public_key, std::move(*manifest),
                 std::move(*module)};
  // The outer result fails when the pool job did not finish, and the inner one when installation
  // failed.
  auto installed = co_await runtime.spawn_blocking(std::move(job), boost::asio::use_awaitable);
  if (!installed) co_return co_await fetch_failed(state, runtime, interrupted(installed.error().describe()));
  if (!*installed) {
    co_return co_await fetch_failed(state, runtime, fmt::format("取得した追加ファイルを確かめられません: {}", installed->error().text()));
  }

  // The status turns Ready only after the engine's decoder slot has been replaced.
  SetDecoderJob hand_over{&state, std::make_shared<engine::ComponentFactory>(std::move(**installed))};
  auto handed = co_await runtime.spawn_blocking(std::move(hand_over), boost::asio::use_awaitable);
  if (!handed) co_return co_await fetch_failed(state, runtime, interrupted(handed.error().describe()));
  log::info(LOG_TARGET, "追加ファイルのダウンロードに成功（{}）", verification.version);
  VoiceComponentStatus ready = VoiceComponentStatus::Ready{verification.version};
  state.set_voice_component_status(ready);
  co_return ready;
}

}  // namespace

boost::asio::awaitable<std::expected<VoiceComponentStatus, std::string>> fetch_voice_component(
    VoiceFetchState& state, runtime::Runtime& runtime) {
  // The permit is held until this coroutine ends, including each early return below. A second call
  // meanwhile gets the current status back unchanged.
  auto permit = state.voice_fetch_permit().try_take();
  if (!permit) co_return state.voice_component_status();
  VoiceComponentStatus current = state.voice_component_status();
  // Nothing is fetched while the launch-time load still runs.
  if (current.is<VoiceComponentStatus::Checking>()) co_return current;
  const std::optional<VoiceVerification> verification = state.voice_verification();
  // This check comes before "fetching" is published, so a missing key leaves the status as it was.
  if (!verification) co_return std::unexpected(std::string(NO_KEY));

  std::shared_ptr<ComponentDistributor> distributor = state.voice_distributor();
  state.set_voice_component_status(VoiceComponentStatus::Fetching{});
  // Once "fetching" is out, the fetch ends with a status whatever goes wrong.
  std::string thrown;
  try {
    // A co_await may not appear inside a catch handler, so the exception text is saved and the
    // failure is awaited after the try block.
    co_return co_await fetch_and_install(state, runtime, *verification, std::move(distributor));
  } catch (const std::exception& e) {
    thrown = e.what();
  } catch (...) {
    thrown = "不明な panic";
  }
  co_return co_await fetch_failed(state, runtime, interrupted(thrown));
}
#pragma GCC diagnostic pop

}  // namespace zyr::app_core::voice
