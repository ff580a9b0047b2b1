// Downloads of call recordings through a running server over a real application state: whole
// files byte for byte, the replay folder, HEAD, a long recording over a slow link, refused names
// and links (symbolic and hard), a changed output folder.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "web_test_support.hpp"
#include "zyr-app-core/state.hpp"
#include "zyr-app-core/tests/state_test_support.hpp"

namespace zyr::web::test {
namespace {

namespace fs = std::filesystem;
using app_core::state::test::write_text;

class Downloads : public app_core::state::test::TempHome {
 protected:
  // rt_ is built in the initialiser list, ahead of the body, because the body already runs the
  // server start on it.
  Downloads() : rt_(two_workers()) {
    app_ = app_core::AppState::create(options());
    // out_ sits under the fixture's temporary root_, so the refused-name test can put files beside
    // it in root_, outside the folder the server serves.
    out_ = root_ / "out";
    // create_directories makes both "out" and "out/replay" in one call, so tests can write replay
    // files straight away.
    fs::create_directories(out_ / "replay");
    // The configuration is saved before the server starts, so the first download already reads
    // from out_.
    set_output(out_);
    // Port 0 lets the system pick a free port; the tests ask server_.port() for the one it chose.
    auto s = run(rt_, start_server(app_, {"127.0.0.1"}, 0, std::nullopt, {}, rt_));
    // A constructor cannot stop a test with ASSERT, so the error is recorded and the run aborted
    // rather than letting tests go on with server_ never set.
    if (!s) {
      ADD_FAILURE() << s.error();
      std::abort();
    }
    server_ = std::move(*s);
  }
  // The shutdown runs to its end on rt_ inside the destructor body, before any member is
  // destroyed.
  ~Downloads() override { run(rt_, server_.shutdown()); }

  // Writes a configuration naming `dir` to the state's config file;
  // TheNextDownloadReadsTheNewOutputFolder shows the running server picks it up on the next
  // request.
  void set_output(const fs::path& dir) {
    engine::AppConfig config;
    config.output.dir = dir.string();
    ASSERT_TRUE(app_core::state::save_app_config(*app_->config_path, config));
  }

  // Deterministic bytes whose seed shifts a few of them: at i = 2, seed 1 gives (262 + 1) >> 3 =
  // 32 and seed 2 gives 264 >> 3 = 33, so two files made with different seeds differ.
  static std::string pattern(std::size_t n, int seed) {
    std::string b(n, '\0');
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<char>((i * 131 + seed) >> 3);
    return b;
  }

  runtime::Runtime rt_;
  std::shared_ptr<app_core::AppState> app_;
  fs::path out_;
  WebServer server_;
};

TEST_F(Downloads, WholeFilesByteForByte) {
  const std::string name = "2024-05-01_ch-12_voice_093015_c101-d205.wav";
  // main is 16044 * 3 = 48132 bytes; replay is 8044 bytes with another seed, so a mix-up of the
  // two folders fails.
  const std::string main = pattern(16044 * 3, 1), replay = pattern(8044, 2);
  write_text(out_ / name, main);
  write_text(out_ / "replay" / name, replay);
  Client c(server_.port());
  // Asks for bytes 0 to 10 only, yet expects 200 and the whole file.
  auto r = c.request(get("/api/files/" + name, "Range: bytes=0-10\r\n"));
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(r[http::field::content_type], "audio/wav");
  // The bodies are compared with == so that a failure does not print kilobytes of binary.
  EXPECT_TRUE(r.body() == main);  // the whole file, the range ignored
  auto rr = c.request(get("/api/files/replay/" + name));
  EXPECT_EQ(rr.result_int(), 200);
  EXPECT_TRUE(rr.body() == replay);
  // Percent-escapes are decoded by the router.
  EXPECT_TRUE(c.request(get("/api/files/replay%2F2024-05-01_ch-12_voice_093015_c101-d205.wav")).body() == replay);
  // HEAD is written out by hand; the expected Content-Length is that of the full file although no
  // body comes.
  auto head = c.request("HEAD /api/files/" + name + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true);
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(head[http::field::content_length], std::to_string(main.size()));
}

// A long recording over a link slower than the write time-out allows for the whole body: the
// body is sent piece by piece, each write within the time-out, and arrives whole.
TEST_F(Downloads, ALongRecordingOverASlowLinkArrivesWhole) {
  StartOptions options;
  options.limits.write_timeout = std::chrono::seconds(2);
  // A second server on the same state, with a 2 s write time-out; the fixture's own server keeps
  // running beside it.
  auto slow = run(rt_, start_server(app_, {"127.0.0.1"}, 0, std::nullopt, options, rt_));
  ASSERT_TRUE(slow) << slow.error();
  const std::string name = "2024-05-01_ch-12_voice_093015.wav";
  // 40 << 20 = 41,943,040 bytes.
  const std::size_t size = std::size_t(40) << 20;
  const std::string head = pattern(4096, 3), tail = pattern(4096, 4);
  {
    std::ofstream f(out_ / name, std::ios::binary);
    f << head;
  }
  // resize_file pads the file with zero bytes up to size - 4096, so 40 MiB never has to be built
  // in memory; only the first and last 4096 bytes are checked.
  fs::resize_file(out_ / name, size - tail.size());
  {
    std::ofstream f(out_ / name, std::ios::binary | std::ios::app);
    f << tail;
  }
  asio::io_context io;
  tcp::socket sock(io);
  sock.open(tcp::v4());
  // The small receive buffer is set before connect, so the server's writes stall as soon as the
  // reader pauses.
  sock.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), slow->port()));
  asio::write(sock, asio::buffer(get("/api/files/" + name)));
  // The reader takes 2 MiB, then pauses: the whole transfer lasts several write time-outs.
  std::string received;
  std::vector<char> buf(256 * 1024);
  std::size_t since_pause = 0;
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = sock.read_some(asio::buffer(buf), ec);
    // Bytes read alongside an error are appended before the break, so the last piece is kept.
    received.append(buf.data(), n);
    if (ec) break;
    since_pause += n;
    // A 300 ms pause after every 2 << 20 bytes: 40 MiB gives 20 pauses, 6 s in all, three times
    // the 2 s time-out.
    if (since_pause >= (std::size_t(2) << 20)) {
      since_pause = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    const auto end = received.find("\r\n\r\n");
    // The connection stays open after the answer, so the loop ends on the byte count (head, 4-byte
    // separator, size), not on end of stream.
    if (end != std::string::npos && received.size() >= end + 4 + size) break;
  }
  const auto end = received.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_NE(received.substr(0, end).find("Content-Length: " + std::to_string(size)), std::string::npos);
  const std::string body = received.substr(end + 4);
  ASSERT_EQ(body.size(), size);
  EXPECT_TRUE(body.substr(0, head.size()) == head);
  EXPECT_TRUE(body.substr(size - tail.size()) == tail);
  // The second server is not held by the fixture, so it is shut down here.
  run(rt_, slow->shutdown());
}

TEST_F(Downloads, RefusedNames) {
  // Every refused name below must get exactly this status, type and body, so the answers cannot be
  // told apart.
  const std::string unreadable = R"({"error":"このファイルは読めません"})";
  // A file in the folder whose name is not a .wav recording.
  write_text(out_ / "2024-05-01_ch1.frames.jsonl", "{}\n");
  // A recording-like file outside out_, the target of the escapes and the symbolic link below.
  write_text(root_ / "2024-05-01_ch1_voice_000000.wav", "outside");
  write_text(out_ / "config.json", "{}");
  // A symbolic link inside out_ with a recording's name, pointing outside.
  fs::create_symlink(root_ / "2024-05-01_ch1_voice_000000.wav", out_ / "2024-05-01_ch2_voice_000000.wav");
  // A directory with a recording's name.
  fs::create_directory(out_ / "2024-05-01_ch3_voice_000000.wav");
  write_text(root_ / "passwd", "root:x:0:0\n");
  // A hard link shares the outside file's data without being a symbolic link, so the test checks
  // that the server still refuses to serve it.
  fs::create_hard_link(root_ / "passwd", out_ / "2024-05-01_hard_voice_000000.wav");
  Client c(server_.port());
  // %2F decodes to a slash for the escape attempts and %5C to a backslash.
  for (const std::string path : {"2024-05-01_ch1.frames.jsonl", "..%2F2024-05-01_ch1_voice_000000.wav",
                                 "replay/..%2F..%2F2024-05-01_ch1_voice_000000.wav", "config.json",
                                 "2024-05-01_ch1_voice_000000.wav%5Cx", "2024-05-01_ch2_voice_000000.wav",
                                 "2024-05-01_ch3_voice_000000.wav", "2024-05-01_hard_voice_000000.wav"}) {
    auto r = c.request(get("/api/files/" + path));
    EXPECT_EQ(r.result_int(), 404) << path;
    EXPECT_EQ(r[http::field::content_type], "application/json") << path;
    EXPECT_EQ(r.body(), unreadable) << path;
  }
  // A well-formed name that does not exist: 404 too, but with another error text, checked by its
  // start only.
  auto gone = c.request(get("/api/files/2024-05-01_ch9_voice_000000.wav"));
  EXPECT_EQ(gone.result_int(), 404);
  EXPECT_TRUE(gone.body().starts_with(R"({"error":"ファイルを読めませんでした: )")) << gone.body();
  // A replay folder that is a link is not followed.
  fs::remove_all(out_ / "replay");
  fs::create_directories(root_ / "elsewhere");
  write_text(root_ / "elsewhere" / "2024-05-01_ch1_voice_000000.wav", "x");
  fs::create_directory_symlink(root_ / "elsewhere", out_ / "replay");
  EXPECT_EQ(c.request(get("/api/files/replay/2024-05-01_ch1_voice_000000.wav")).body(), unreadable);
}

TEST_F(Downloads, TheNextDownloadReadsTheNewOutputFolder) {
  const std::string name = "2024-05-01_ch1_voice_000000.wav";
  write_text(out_ / name, "first");
  fs::create_directories(root_ / "out2");
  write_text(root_ / "out2" / name, "second");
  Client c(server_.port());
  EXPECT_EQ(c.request(get("/api/files/" + name)).body(), "first");
  // Only the saved configuration changes; the same server and client are used for the next
  // request.
  set_output(root_ / "out2");
  EXPECT_EQ(c.request(get("/api/files/" + name)).body(), "second");
}

}  // namespace
}  // namespace zyr::web::test
