#pragma once
// A scripted HTTP client for tests: answers by address (status, body in given pieces, a
// failure part-way), records every request and can hold a request until the test lets it go.

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.hpp"

namespace zyr::http {

class FakeHttpClient final : public HttpClient {
 public:
  struct Answer {
    std::optional<std::string> send_error;  // the request cannot be sent at all
    int status = 200;
    std::vector<Bytes> chunks;              // the body, piece by piece
    std::optional<std::string> read_error;  // fails after the last piece instead of ending
    std::optional<std::uint64_t> content_length;  // what the head announces

    // A body cut into pieces of `piece` bytes (the last one shorter).
    static Answer body(int status, std::string_view text, std::size_t piece = 4096);
    static Answer sized(int status, std::size_t length, std::size_t piece = 16384, char fill = 'x');
    static Answer unreachable(std::string text);
  };

  struct Seen {
    HttpRequest::Method method;
    std::string url;  // as sent, without fragment
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };

  // Answers every later request for `url` (its normal form) with `answer`.
  void answer(std::string_view url, Answer answer);
  // Requests for `url` wait in `send` until `release`.
  void hold(std::string_view url);
  void release(std::string_view url);
  // Blocks until a request for `url` is waiting in `send`.
  void wait_held(std::string_view url);

  std::vector<Seen> requests() const;
  // Pieces of the body handed out for requests of `url`, over all of them.
  std::size_t chunks_read(std::string_view url) const;

  std::expected<std::unique_ptr<HttpResponse>, std::string> send(const HttpRequest& request) override;

 private:
  struct Route {
    Answer answer;
    bool held = false;
    std::size_t waiting = 0;
    std::size_t chunks_read = 0;
  };
  class Response;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Route, std::less<>> routes_;
  std::vector<Seen> seen_;
};

}  // namespace zyr::http
