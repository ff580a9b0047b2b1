/*
 * Sends HTTPS requests through libcurl and hands the response body out one received piece at a
 * time. `CurlHttpClient::create` sets the library up once per process and refuses to go on without
 * TLS support. `send` rejects any scheme but https and builds a `Transfer`, whose `start`
 * configures an easy handle on a multi handle of its own and drives it on the calling thread until
 * the final response head is in. After that, each `next_chunk` drives the same handle until the
 * write callback has stored one piece, and curl is paused when a second piece arrives before the
 * first is taken. The callbacks and the methods share state only through the Transfer's fields:
 * `pending_`, `paused_`, `head_done_`, `done_` and `result_`.
 */
#include "platform/http/curl.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>
#include <string_view>

namespace zyr::http {

namespace {

// `call_once` makes concurrent first calls run `curl_global_init` exactly once; the stored code
// goes back to every caller, so a failed setup is reported on each call and is never retried.
CURLcode global_init() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return code;
}

// One request on its own multi handle, driven from the calling thread. The write callback
// keeps at most one piece of the body; while one waits, the transfer is paused, so the body
// is read only as fast as the caller asks for it.
class Transfer final : public HttpResponse {
 public:
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // The easy handle is taken off the multi handle before either is cleaned up, and the header list
  // is freed only after the easy handle that points at it is gone.
  ~Transfer() override {
    if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
    if (headers_) curl_slist_free_all(headers_);
  }

  std::expected<void, std::string> start(const HttpRequest& request, const CurlHttpClient::Options& options) {
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    // Returning here leaves whichever handle was made to the destructor.
    if (!easy_ || !multi_) return std::unexpected(std::string("HTTP の接続を用意できません"));
    const std::string url = request.url.serialize(false);
    bool ok = true;
    // Once an option fails, `ok` stays false and the `&&` skips every later setopt call, so the
    // single check further down reports any failure in the sequence.
    const auto set = [&](CURLoption option, auto value) {
      ok = ok && curl_easy_setopt(easy_, option, value) == CURLE_OK;
    };
    // The error buffer starts empty so that `failure_text` adds a detail only when curl has
    // written one.
    error_[0] = '\0';
    set(CURLOPT_ERRORBUFFER, error_);
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // An empty `ca_file` leaves curl's default trust store in place.
    if (!options.ca_file.empty()) set(CURLOPT_CAINFO, options.ca_file.c_str());
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_WRITEFUNCTION, &Transfer::on_write);
    set(CURLOPT_WRITEDATA, this);
    set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    set(CURLOPT_HEADERDATA, this);
    // Each pair becomes a "Name: value" line. If an append fails, the list built so far stays in
    // `headers_` and the destructor frees it.
    for (const auto& [name, value] : request.headers) {
      const std::string line = name + ": " + value;
      curl_slist* next = curl_slist_append(headers_, line.c_str());
      if (!next) return std::unexpected(std::string("HTTP の要求を組み立てられません"));
      headers_ = next;
    }
    if (headers_) set(CURLOPT_HTTPHEADER, headers_);
    // The size is set before COPYPOSTFIELDS, so curl copies exactly that many bytes, zero bytes
    // included, and the request object may go away once `send` returns.
    if (request.method == HttpRequest::Method::Post) {
      set(CURLOPT_POST, 1L);
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      set(CURLOPT_COPYPOSTFIELDS, request.body.c_str());
    }
    if (!ok) return std::unexpected(std::string("HTTP の要求を組み立てられません"));
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
      return std::unexpected(std::string("HTTP の接続を用意できません"));
    }
    // Returns once the final head has ended, once the first body bytes are written, or once the
    // transfer ends, for example on an error or an empty body.
    run_until([this] { return head_done_; });
    // A transfer that ended without error is still a success here; a short body may already sit in
    // `pending_` for the first `next_chunk`.
    if (done_ && result_ != CURLE_OK) return std::unexpected(failure_text());
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    status_ = static_cast<int>(code);
    curl_off_t length = -1;
    // Curl gives -1 when the head announced no length, and then `content_length_` stays empty.
    if (curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
      content_length_ = static_cast<std::uint64_t>(length);
    }
    return {};
  }

  int status() const override { return status_; }
  std::optional<std::uint64_t> content_length() const override { return content_length_; }

  std::expected<std::optional<Bytes>, std::string> next_chunk() override {
    // Resumes only after the held piece has been taken. Resuming while one is still pending would
    // make `on_write` pause again at once.
    if (!pending_ && !done_ && paused_) {
      paused_ = false;
      // May deliver the held piece at once, through on_write.
      if (const CURLcode c = curl_easy_pause(easy_, CURLPAUSE_CONT); c != CURLE_OK) {
        // A failed resume ends the transfer, and its code is reported through `result_` below.
        done_ = true;
        result_ = c;
      }
    }
    if (!pending_ && !done_) run_until([this] { return pending_.has_value(); });
    // A piece already received is handed out before any failure, so the error shows on the call
    // after the last data.
    if (pending_) return std::exchange(pending_, std::nullopt);
    if (result_ != CURLE_OK) return std::unexpected(failure_text());
    // An empty optional, with no error, means the body has ended.
    return std::optional<Bytes>();
  }

 private:
  // Drives the transfer until `ready` holds or it ends, waiting on its sockets (or curl's
  // own next deadline) in between.
  template <class Ready>
  void run_until(Ready ready) {
    for (;;) {
      int running = 0;
      // A multi-handle failure is recorded as a non-OK `result_` together with its own text, which
      // `failure_text` prefers.
      if (const CURLMcode mc = curl_multi_perform(multi_, &running); mc != CURLM_OK) {
        done_ = true;
        result_ = CURLE_RECV_ERROR;
        multi_error_ = curl_multi_strerror(mc);
        return;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        // Only the completion message for this handle sets `done_`; its result is the transfer's
        // outcome, including a time-out from CURLOPT_TIMEOUT_MS.
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
          done_ = true;
          result_ = msg->data.result;
        }
      }
      if (done_ || ready()) return;
      // Waits at most 1000 ms, and less when a socket is ready or curl's own timer is due; the
      // loop then performs again.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  // The multi handle's text if there is one; otherwise the library's description of `result_`,
  // followed by the error buffer's detail with trailing line breaks removed.
  std::string failure_text() const {
    if (!multi_error_.empty()) return multi_error_;
    std::string text = curl_easy_strerror(result_);
    if (error_[0] != '\0') {
      std::string_view detail(error_);
      while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.remove_suffix(1);
      text += fmt::format(": {}", detail);
    }
    return text;
  }

  static size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    const size_t length = size * count;
    // Body bytes mean the head is over, which also ends the wait in `start` if no blank header
    // line was seen.
    self->head_done_ = true;
    // For zero bytes, returning 0 equals the length, so curl does not treat it as a write error.
    if (length == 0) return 0;
    // With one piece still waiting, this piece is refused with a pause. Curl keeps it and delivers
    // it again after CURLPAUSE_CONT, possibly from inside that very call.
    if (self->pending_) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;  // handed over again after the pause ends
    }
    // The bytes are copied, because `data` is valid only for the duration of the callback.
    self->pending_.emplace(reinterpret_cast<const std::uint8_t*>(data),
                           reinterpret_cast<const std::uint8_t*>(data) + length);
    return length;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    const size_t length = size * count;
    const std::string_view line(data, length);
    if (line == "\r\n" || line == "\n") {
      // The blank line ends one head; an interim answer (1xx) is followed by another.
      long code = 0;
      curl_easy_getinfo(self->easy_, CURLINFO_RESPONSE_CODE, &code);
      // After "100 Continue" and then "200 OK", the first blank line leaves `head_done_` false and
      // only the second sets it.
      if (code >= 200) self->head_done_ = true;
    }
    return length;
  }

  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headers_ = nullptr;
  char error_[CURL_ERROR_SIZE];
  std::string multi_error_;
  int status_ = 0;
  std::optional<std::uint64_t> content_length_;
  bool head_done_ = false;
  bool paused_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  std::optional<Bytes> pending_;
};

}  // namespace

std::expected<std::shared_ptr<CurlHttpClient>, std::string> CurlHttpClient::create(Options options) {
  if (const CURLcode c = global_init(); c != CURLE_OK) {
    return std::unexpected(fmt::format("HTTP クライアントを用意できません: {}", curl_easy_strerror(c)));
  }
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // Only https is ever requested, so a build without TLS is refused here rather than at the first
  // request.
  if (!info || !(info->features & CURL_VERSION_SSL)) {
    return std::unexpected(std::string("HTTP クライアントを用意できません: TLS が使えません"));
  }
  // `new` is used because the constructor is private and `make_shared` cannot reach it.
  return std::shared_ptr<CurlHttpClient>(new CurlHttpClient(std::move(options)));
}

std::expected<std::unique_ptr<HttpResponse>, std::string> CurlHttpClient::send(const HttpRequest& request) {
  // The scheme is checked before any curl handle is made.
  if (request.url.scheme != "https") {
    return std::unexpected(fmt::format("https 以外の URL には接続しません（{}）", request.url.serialize(false)));
  }
  auto transfer = std::make_unique<Transfer>();
  // On failure the unique_ptr destroys the transfer, which releases its handles and header list.
  if (auto started = transfer->start(request, options_); !started) return std::unexpected(std::move(started.error()));
  return std::unique_ptr<HttpResponse>(std::move(transfer));
}

}  // namespace zyr::http
