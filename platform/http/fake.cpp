/*
 * Serves scripted answers to HTTP requests, looked up by the request's serialized URL. `send`
 * records every request, finds its route and blocks on the shared condition variable while that
 * route is held; `wait_held` lets a test block until such a request is waiting, and `release`
 * wakes it. Each Response owns a copy of its answer but counts the pieces it hands out back into
 * the route under the client's mutex, so the client has to outlive every response it returns.
 */
#include "platform/http/fake.hpp"

#include <algorithm>

namespace zyr::http {

// For "abcdefghij" with piece 4 this makes the pieces "abcd", "efgh" and "ij"; empty text gives no
// pieces.
FakeHttpClient::Answer FakeHttpClient::Answer::body(int status, std::string_view text, std::size_t piece) {
  Answer a;
  a.status = status;
  for (std::size_t at = 0; at < text.size(); at += piece) {
    const std::string_view part = text.substr(at, piece);
    a.chunks.emplace_back(part.begin(), part.end());
  }
  return a;
}

// Length 10 with piece 4 gives pieces of 4, 4 and 2 bytes, all filled with `fill`.
FakeHttpClient::Answer FakeHttpClient::Answer::sized(int status, std::size_t length, std::size_t piece, char fill) {
  Answer a;
  a.status = status;
  for (std::size_t at = 0; at < length; at += piece) {
    a.chunks.emplace_back(std::min(piece, length - at), static_cast<std::uint8_t>(fill));
  }
  return a;
}

// Only `send_error` is set, so `send` fails before any response exists.
FakeHttpClient::Answer FakeHttpClient::Answer::unreachable(std::string text) {
  Answer a;
  a.send_error = std::move(text);
  return a;
}

class FakeHttpClient::Response final : public HttpResponse {
 public:
  Response(FakeHttpClient& owner, std::string url, Answer answer)
      : owner_(owner), url_(std::move(url)), answer_(std::move(answer)) {}
  int status() const override { return answer_.status; }
  std::optional<std::uint64_t> content_length() const override { return answer_.content_length; }
  std::expected<std::optional<Bytes>, std::string> next_chunk() override {
    if (next_ < answer_.chunks.size()) {
      {
        std::lock_guard lock(owner_.mu_);
        // The lookup is not checked against end(): no method here erases a route, so the route
        // `send` found is still present.
        ++owner_.routes_.find(url_)->second.chunks_read;
      }
      // A copy of the piece is returned, so the answer stays intact.
      return std::optional<Bytes>(answer_.chunks[next_++]);
    }
    // After the last piece, a scripted read error comes back on this call and on every later one.
    if (answer_.read_error) return std::unexpected(*answer_.read_error);
    return std::optional<Bytes>();
  }

 private:
  FakeHttpClient& owner_;
  std::string url_;
  Answer answer_;
  std::size_t next_ = 0;
};

void FakeHttpClient::answer(std::string_view url, Answer answer) {
  std::lock_guard lock(mu_);
  // A route made here, or earlier by `hold`, keeps its counters; responses already sent keep their
  // own copy of the old answer.
  routes_[std::string(url)].answer = std::move(answer);
}

void FakeHttpClient::hold(std::string_view url) {
  std::lock_guard lock(mu_);
  routes_[std::string(url)].held = true;
}

void FakeHttpClient::release(std::string_view url) {
  {
    std::lock_guard lock(mu_);
    routes_[std::string(url)].held = false;
  }
  cv_.notify_all();
}

void FakeHttpClient::wait_held(std::string_view url) {
  std::unique_lock lock(mu_);
  // The predicate is checked again on every wake-up, and `send` notifies after raising `waiting`,
  // so a request that arrived first is also seen.
  cv_.wait(lock, [&] {
    auto it = routes_.find(url);
    return it != routes_.end() && it->second.waiting > 0;
  });
}

std::vector<FakeHttpClient::Seen> FakeHttpClient::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::size_t FakeHttpClient::chunks_read(std::string_view url) const {
  std::lock_guard lock(mu_);
  auto it = routes_.find(url);
  return it == routes_.end() ? 0 : it->second.chunks_read;
}

std::expected<std::unique_ptr<HttpResponse>, std::string> FakeHttpClient::send(const HttpRequest& request) {
  const std::string url = request.url.serialize(false);
  std::unique_lock lock(mu_);
  // The request is recorded even when its URL has no route.
  seen_.push_back(Seen{request.method, url, request.headers, request.body});
  auto it = routes_.find(url);
  if (it == routes_.end()) return std::unexpected("テスト用の相手に無い URL です: " + url);
  Route& route = it->second;
  ++route.waiting;
  cv_.notify_all();
  // The wait releases `mu_`, so `release` and other senders can proceed; a route that is not held
  // passes at once.
  cv_.wait(lock, [&] { return !route.held; });
  --route.waiting;
  if (route.answer.send_error) return std::unexpected(*route.answer.send_error);
  // The route's answer is copied into the response, so later `answer` calls do not change a body
  // already being read.
  return std::unique_ptr<HttpResponse>(std::make_unique<Response>(*this, url, route.answer));
}

}  // namespace zyr::http
