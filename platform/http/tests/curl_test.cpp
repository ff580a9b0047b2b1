// The libcurl client against servers on 127.0.0.1 only: a local TLS server (the openssl
// tool's test server, answering with prepared raw HTTP answers), a silent listener and a
// closed port.

#include "platform/http/curl.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

extern char** environ;

namespace zyr::http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

HttpRequest get(const std::string& text) {
  auto url = parse_url(text);
  EXPECT_TRUE(url) << text;
  HttpRequest r;
  r.url = url.value_or(Url{});
  return r;
}

std::expected<std::string, std::string> read_all(HttpResponse& response, std::size_t* pieces = nullptr) {
  std::string body;
  for (;;) {
    auto chunk = response.next_chunk();
    if (!chunk) return std::unexpected(chunk.error());
    if (!*chunk) return body;
    EXPECT_FALSE((*chunk)->empty());
    body.append((*chunk)->begin(), (*chunk)->end());
    if (pieces) ++*pieces;
  }
}

bool have_openssl() { return std::system("command -v openssl >/dev/null 2>&1") == 0; }

// Reads `fd` into `text` until `done(text)` holds, the stream ends or 10 s pass.
template <class Done>
bool read_until(int fd, std::string& text, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done(text) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, std::size_t(n));
  }
  return done(text);
}

// The openssl tool's test server on 127.0.0.1 with a fresh self-signed certificate, in a
// temporary folder. With -HTTP, "GET /name" is answered with the file `name`, which holds a
// whole raw HTTP answer; without it, what the client sends comes out on the server's output
// and what is written to its input goes to the client.
class TlsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_openssl()) GTEST_SKIP() << "openssl is not installed";
    dir_ = fs::temp_directory_path() / ("zyr-http-tls-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const std::string make_cert =
        "cd '" + dir_.string() +
        "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout key.pem"
        " -out cert.pem -days 2 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1";
    ASSERT_EQ(std::system(make_cert.c_str()), 0);
  }

  void start(bool files) {
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string script = "cd '" + dir_.string() +
                               "' && exec openssl s_server -accept 127.0.0.1:0 -cert cert.pem -key key.pem" +
                               (files ? " -HTTP" : " -naccept 1") + " 2>/dev/null";
    const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
    ASSERT_EQ(posix_spawnp(&pid_, "sh", &actions, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];

    // A line of its output names the port: "ACCEPT 127.0.0.1:<port>".
    ASSERT_TRUE(read_until(output_, seen_, [](const std::string& t) {
      const auto at = t.find("ACCEPT ");
      return at != std::string::npos && t.find('\n', at) != std::string::npos;
    })) << seen_;
    std::string line = seen_.substr(seen_.find("ACCEPT "));
    line = line.substr(0, line.find('\n'));
    port_ = std::stoi(line.substr(line.rfind(':') + 1));
  }

  void TearDown() override {
    if (input_ >= 0) ::close(input_);
    if (output_ >= 0) ::close(output_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void serve(const std::string& name, const std::string& raw_answer) {
    std::ofstream(dir_ / name, std::ios::binary) << raw_answer;
  }
  std::string url(const std::string& name) const { return "https://127.0.0.1:" + std::to_string(port_) + "/" + name; }
  std::shared_ptr<CurlHttpClient> trusting_client(std::chrono::milliseconds timeout = 10s) {
    auto c = CurlHttpClient::create({timeout, (dir_ / "cert.pem").string()});
    EXPECT_TRUE(c) << c.error();
    return *c;
  }

  fs::path dir_;
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string seen_;  // the server's output so far
  int port_ = 0;
};

TEST_F(TlsServer, PostsTheJsonBodyWithItsContentType) {
  start(false);
  const std::string body = R"({"platform":"windows","version":"1.2.3"})";
  std::expected<std::unique_ptr<HttpResponse>, std::string> response = std::unexpected(std::string("not run"));
  std::thread client([&] {
    HttpRequest r = get(url("v1/component"));
    r.method = HttpRequest::Method::Post;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = body;
    response = trusting_client()->send(r);
  });
  const bool got = read_until(output_, seen_, [&](const std::string& t) { return t.find(body) != std::string::npos; });
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\n{\"\"}";
  EXPECT_EQ(::write(input_, answer.data(), answer.size()), ssize_t(answer.size()));
  client.join();
  ASSERT_TRUE(got) << seen_;
  EXPECT_NE(seen_.find("POST /v1/component HTTP/1.1\r\n"), std::string::npos) << seen_;
  EXPECT_NE(seen_.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << seen_;
  EXPECT_NE(seen_.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ((*response)->status(), 200);
  EXPECT_EQ((*response)->content_length(), 4u);
  EXPECT_EQ(read_all(**response).value_or("?"), "{\"\"}");
}

TEST_F(TlsServer, ReadsTheBodyPieceByPieceAsDelivered) {
  start(true);
  std::string body(1 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = char('a' + (i * 7 + i / 4096) % 26);
  serve("big", "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + body);
  auto response = trusting_client()->send(get(url("big")));
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ((*response)->status(), 200);
  EXPECT_EQ((*response)->content_length(), std::nullopt);  // ended by the close
  std::size_t pieces = 0;
  auto read = read_all(**response, &pieces);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, body);
  EXPECT_GT(pieces, 16u);
}

TEST_F(TlsServer, AnswersWithOtherStatusesAndNeverFollowsARedirect) {
  start(true);
  serve("moved", "HTTP/1.0 302 Found\r\nLocation: " + url("target") + "\r\n\r\n");
  serve("target", "HTTP/1.0 200 OK\r\n\r\nfollowed");
  serve("busy", "HTTP/1.0 503 Service Unavailable\r\n\r\n");
  auto client = trusting_client();

  auto moved = client->send(get(url("moved")));
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ((*moved)->status(), 302);
  EXPECT_EQ(read_all(**moved).value_or("?"), "");

  auto busy = client->send(get(url("busy")));
  ASSERT_TRUE(busy) << busy.error();
  EXPECT_EQ((*busy)->status(), 503);
}

TEST_F(TlsServer, AnAnswerDroppedPartWayLeavesTheClientUsable) {
  start(true);
  serve("big", "HTTP/1.0 200 OK\r\n\r\n" + std::string(4 << 20, 'z'));
  serve("small", "HTTP/1.0 200 OK\r\n\r\nsmall");
  auto client = trusting_client();
  {
    auto response = client->send(get(url("big")));
    ASSERT_TRUE(response) << response.error();
    auto first = (*response)->next_chunk();
    ASSERT_TRUE(first && *first);
  }
  auto again = client->send(get(url("small")));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(read_all(**again).value_or("?"), "small");
}

TEST_F(TlsServer, AServerTheSystemStoreDoesNotTrustIsRefused) {
  start(true);
  serve("ok", "HTTP/1.0 200 OK\r\n\r\nok");
  auto client = CurlHttpClient::create({10s, ""});
  ASSERT_TRUE(client);
  auto response = (*client)->send(get(url("ok")));
  ASSERT_FALSE(response);
  EXPECT_NE(response.error().find("certificate"), std::string::npos) << response.error();
}

// A listener that accepts and never says anything: the TLS handshake cannot finish.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(CurlHttpClient, TheTotalTimeOutEndsARequestThatNeverAnswers) {
  SilentListener listener;
  auto client = CurlHttpClient::create({300ms, ""});
  ASSERT_TRUE(client);
  const auto start = std::chrono::steady_clock::now();
  auto response = (*client)->send(get("https://127.0.0.1:" + std::to_string(listener.port()) + "/v1/component"));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(response);
  EXPECT_NE(response.error().find("Timeout"), std::string::npos) << response.error();
  EXPECT_LT(took, 10s);
}

TEST(CurlHttpClient, RefusesPlainHttpAndReportsAClosedPort) {
  SilentListener listener;  // bound but the request must not even try it
  auto client = CurlHttpClient::create();
  ASSERT_TRUE(client);
  auto plain = (*client)->send(get("http://127.0.0.1:" + std::to_string(listener.port()) + "/"));
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().find("https"), std::string::npos) << plain.error();

  int closed_port;
  {
    SilentListener gone;
    closed_port = gone.port();
  }
  auto refused = (*client)->send(get("https://127.0.0.1:" + std::to_string(closed_port) + "/"));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());
}

}  // namespace
}  // namespace zyr::http
