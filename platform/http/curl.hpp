#pragma once
// The HTTP client over libcurl: https only, server certificates checked against the system's
// store, one total time-out per request, redirects never followed, bodies pulled piece by piece.

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "platform/http/http.hpp"

namespace zyr::http {

class CurlHttpClient final : public HttpClient {
 public:
  struct Options {
    // From the start of connecting until the last byte of the body has been read.
    std::chrono::milliseconds timeout{60000};
    // A PEM bundle trusted in place of the system's store (a local test server); empty for
    // the system's store.
    std::string ca_file;
  };

  // Fails with the library's text when libcurl cannot be set up.
  static std::expected<std::shared_ptr<CurlHttpClient>, std::string> create(Options options);
  static std::expected<std::shared_ptr<CurlHttpClient>, std::string> create() { return create(Options{}); }

  std::expected<std::unique_ptr<HttpResponse>, std::string> send(const HttpRequest& request) override;

 private:
  explicit CurlHttpClient(Options options) : options_(std::move(options)) {}
  Options options_;
};

}  // namespace zyr::http
