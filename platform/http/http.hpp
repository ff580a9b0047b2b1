#pragma once
// The HTTP client seam: one request out, an answer whose status is known before its body,
// and the body pulled piece by piece so that a caller can stop reading at any point.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/url.hpp"

namespace zyr::http {

using Bytes = std::vector<std::uint8_t>;

struct HttpRequest {
  enum class Method { Get, Post };
  Method method = Method::Get;
  Url url;  // already parsed: the client sends exactly this address, never re-reads a text
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // POST only
};

// An answer whose head has arrived. Dropping it before the end abandons the rest of the body
// (and the connection it came on). Used by one thread at a time.
class HttpResponse {
 public:
  virtual ~HttpResponse() = default;
  virtual int status() const = 0;
  // The length the head announces for the body (Content-Length), none when it names none.
  virtual std::optional<std::uint64_t> content_length() const = 0;
  // The next piece of the body as the network delivers it (never empty), none at the end of
  // the body, or the failure (connection lost, time-out) as a text.
  virtual std::expected<std::optional<Bytes>, std::string> next_chunk() = 0;
};

// Shared by every caller; `send` may run on several threads at once.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Connects, sends the request and waits for the answer's head. A request that cannot be
  // made or sent (refused address, connection or TLS failure, time-out) gives its text.
  virtual std::expected<std::unique_ptr<HttpResponse>, std::string> send(const HttpRequest& request) = 0;
};

}  // namespace zyr::http
