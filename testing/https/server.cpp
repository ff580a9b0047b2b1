#include "testing/https/server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

extern char** environ;

namespace zyr::testing {

namespace {

// Turns a path into lowercase hex, two digits per byte, so any path makes a usable file name; for
// example, "/a" becomes "2f61".
std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

}  // namespace

HttpsServer::HttpsServer() {
  const std::string d = dir_.str();
  {
    std::ofstream ext(dir_ / "leaf.ext");
    ext << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
  }
  const std::string make = fmt::format(
      "cd '{}' && mkdir -p routes"
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem"
      " -days 2 -subj /CN=zyr-test-ca -addext basicConstraints=critical,CA:TRUE"
      " -addext keyUsage=critical,keyCertSign,cRLSign"
      " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout key.pem -out leaf.csr"
      " -subj /CN=localhost"
      " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out cert.pem -days 2"
      " -extfile leaf.ext",
      d);
  // All output is discarded and only the exit status counts; the && chain stops at the first step
  // that fails.
  if (std::system(("{ " + make + "; } >/dev/null 2>&1").c_str()) != 0) {
    failure_ = "openssl could not make the certificates";
    return;
  }

  int out[2];
  // O_CLOEXEC keeps the pipe out of other spawned programs; the dup2 onto fd 1 in the child gives
  // stdout a descriptor without that flag.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    failure_ = "no pipe";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const std::string script = ZYR_HTTPS_SERVER_SCRIPT;
  const std::string cert = d + "/cert.pem", key = d + "/key.pem";
  // Debian's interpreter when it is there (a wrapper found first on the path may be slow to start).
  const char* python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  const char* argv[] = {python, script.c_str(), d.c_str(), cert.c_str(), key.c_str(), nullptr};
  // posix_spawnp searches PATH when python is the bare name.
  const int err = ::posix_spawnp(&pid_, python, &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (err != 0) {
    ::close(out[0]);
    pid_ = -1;
    failure_ = "python3 does not start";
    return;
  }

  // The first line is the port.
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (seen.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    // The 100 ms poll lets the 20-second deadline be checked even while nothing arrives.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[64];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    // End of file or a read error ends the wait early; the newline check below then decides the
    // outcome.
    if (n <= 0) break;
    seen.append(buf, std::size_t(n));
  }
  ::close(out[0]);
  if (seen.find('\n') == std::string::npos) {
    failure_ = "the server did not name its port";
    return;
  }
  // atoi reads the leading digits of what was seen; for example, "43817\n" gives 43817.
  port_ = std::atoi(seen.c_str());
  if (port_ <= 0) failure_ = "the server named no port: " + seen;
}

HttpsServer::~HttpsServer() { stop(); }

void HttpsServer::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

std::string HttpsServer::url(std::string_view path) const { return fmt::format("https://127.0.0.1:{}{}", port_, path); }

std::string HttpsServer::ca_file() const { return (dir_ / "ca.pem").string(); }

void HttpsServer::serve(std::string_view path, int status, std::string_view body, bool content_length) {
  const std::string name = hex(path);
  {
    std::ofstream b(dir_ / "routes" / (name + ".body"), std::ios::binary);
    b.write(body.data(), std::streamsize(body.size()));
  }
  // Written beside and renamed, so a request never reads half a route.
  const auto route = dir_ / "routes" / (name + ".json");
  const auto tmp = dir_ / "routes" / (name + ".json.tmp");
  std::ofstream(tmp) << fmt::format(R"({{"status": {}, "body": true, "length": {}}})", status,
                                    content_length ? "true" : "false");
  std::filesystem::rename(tmp, route);
}

std::vector<std::string> HttpsServer::request_log() const {
  std::vector<std::string> lines;
  std::ifstream in(dir_ / "requests.log");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::size_t HttpsServer::requests(std::string_view path) const {
  std::size_t n = 0;
  for (const auto& line : request_log()) {
    if (std::string_view(line).substr(0, line.find('?')) == path) ++n;
  }
  return n;
}

}  // namespace zyr::testing
