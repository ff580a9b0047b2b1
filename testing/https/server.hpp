#pragma once
// A loopback HTTPS server for tests: a Python ssl server on a free port of 127.0.0.1 with a
// certificate that a certificate authority made at start signs (the client trusts ca_file()),
// answering each path as the test set it and recording every request.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fs/temp_dir.hpp"

namespace zyr::testing {

class HttpsServer {
 public:
  // Makes the certificates (openssl) and starts the server (python3); ok() tells whether both
  // worked, failure() why not.
  HttpsServer();
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  bool ok() const { return port_ > 0; }
  // Stops the server now (also done when the object goes).
  void stop();
  const std::string& failure() const { return failure_; }

  // "https://127.0.0.1:{port}{path}"; `path` begins with "/".
  std::string url(std::string_view path) const;
  // The PEM file of the authority that signed the server's certificate.
  std::string ca_file() const;

  // Later GETs of `path` get `status` and `body`, with a Content-Length unless
  // `content_length` is false (the body then ends with the connection).
  void serve(std::string_view path, int status, std::string_view body, bool content_length = true);
  // How many GETs of `path` (query ignored) arrived.
  std::size_t requests(std::string_view path) const;
  // The server's own folder (certificates, routes, request log).
  const std::filesystem::path& folder() const { return dir_.path(); }
  std::vector<std::string> request_log() const;

 private:
  TempDir dir_{"zyr-https"};
  std::string failure_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace zyr::testing
