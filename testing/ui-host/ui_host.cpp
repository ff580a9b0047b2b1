// Test host for the browser tests of the front end. Every path outside /api is answered
// by serve_ui from the embedded table; POST /api/rpc/{name} and GET /api/events are a
// small scripted stand-in (a fixed configuration and state, one JSON status, one binary
// audio frame and one JSON frame on every connection).
//
//   zyr-ui-host [--port N] [--version TEXT]      prints "port N" once it listens
#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "zyr-web/ui.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Set by --version before listening and read by server_info on the session threads.
std::string g_version = "0.0.0-test";

// The fixed configuration returned for load_config_cmd.
const char* kConfig = R"({"radios":[{"id":"r1","label":"試験局","device":{"type":"cu8","path":"/tmp/x.cu8"},)"
                      R"("center_hz":154000000,"sample_rate":2048000,"gain":{"type":"none"},"ppm":0,)"
                      R"("preset":null,"monitored":[]}],"output":{"dir":"/tmp","write_frames":true,)"
                      R"("write_events":true,"write_audio":true,"iq_on_voice":false,"day_boundary_hour":3,)"
                      R"("tcp":{"enabled":false,"host":"127.0.0.1","port":35263,"frames":true,"events":true}},)"
                      R"("display":{"show_frames":true,"waterfall_db":[-90,-30]}})";

std::pair<unsigned, std::string> rpc(std::string_view name) {
  if (name == "server_info") return {200, R"({"version":")" + g_version + R"(","mode":"headless","selfUpdate":false})"};
  if (name == "load_config_cmd") return {200, kConfig};
  if (name == "states") return {200, R"([{"radio_id":"r1","state":{"state":"running"}}])"};
  if (name == "get_presets") return {200, R"({"presets":[],"skipped":[]})"};
  if (name == "list_devices") return {200, R"({"devices":[],"errors":[]})"};
  // Any other name gets 404 with the name echoed in the message.
  return {404, R"({"error":"知らないコマンドです: )" + std::string(name) + R"("})"};
}

// Little-endian: low byte first.
void put_u16(std::string& b, std::uint16_t v) {
  b.push_back(static_cast<char>(v & 0xff));
  b.push_back(static_cast<char>(v >> 8));
}

void put_str(std::string& b, std::string_view s) {
  // The length prefix counts bytes, not characters.
  put_u16(b, static_cast<std::uint16_t>(s.size()));
  b.append(s);
}

/** Kind 1: seq, radio id, channel id, then 800 samples of a 1 kHz tone. */
std::string audio_frame() {
  std::string b;
  // Layout: kind byte, 8-byte little-endian seq, two length-prefixed ids, 800 little-endian int16
  // samples, 1617 bytes in all.
  b.push_back(1);
  const std::uint64_t seq = 7;
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<char>((seq >> (8 * i)) & 0xff));
  put_str(b, "r1");
  put_str(b, "c1");
  for (int i = 0; i < 800; ++i) {
    // 1 kHz at 8000 samples a second with amplitude 8000, e.g. i = 2 gives 8000 · sin(π/2) = 8000;
    // the 800 samples span 100 ms.
    const auto v = static_cast<std::int16_t>(std::lround(8000.0 * std::sin(2 * M_PI * 1000.0 * i / 8000.0)));
    put_u16(b, static_cast<std::uint16_t>(v));
  }
  return b;
}

void events(tcp::socket socket, http::request<http::string_body> req) {
  websocket::stream<tcp::socket> ws(std::move(socket));
  ws.accept(req);
  // The text/binary flag is set before each write so the status and frame go as text messages and
  // the audio as a binary one.
  ws.text(true);
  ws.write(asio::buffer(std::string(
      R"({"type":"radio_status","radio_id":"r1","state":{"state":"reconnecting","message":"試験"},)"
      R"("queue_fill":0.25,"dropped":0,"overflow":0})")));
  ws.binary(true);
  ws.write(asio::buffer(audio_frame()));
  ws.text(true);
  ws.write(asio::buffer(std::string(
      R"({"type":"frame","radio_id":"r1","channel_id":"c1","rec":{"ts":"2024-01-01T00:00:00.000+09:00",)"
      R"("radio":"r1","ch":"c1","freq_hz":154000000,"standard":"t61-n","kind":"tch"}})")));
  beast::flat_buffer buf;
  // Incoming messages are read and discarded until a read fails, which keeps the socket open as
  // long as the page stays.
  beast::error_code ec;
  while (!ec) ws.read(buf, ec);  // until the page goes away
}

void session(tcp::socket socket) {
  beast::error_code ec;
  beast::flat_buffer buf;
  // The buffer lives across iterations so bytes already read past one request feed the next on a
  // keep-alive connection.
  for (;;) {
    http::request<http::string_body> req;
    http::read(socket, buf, req, ec);
    if (ec) return;
    const std::string target(req.target());
    // Only an upgrade on exactly /api/events becomes a WebSocket; the socket is handed over and
    // the session ends with it.
    if (websocket::is_upgrade(req) && target == "/api/events") {
      events(std::move(socket), std::move(req));
      return;
    }
    http::response<http::string_body> res;
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    if (req.method() == http::verb::post && target.starts_with("/api/rpc/")) {
      // 9 is the length of "/api/rpc/", so the rest of the target, query string included, is the
      // command name.
      auto [status, body] = rpc(std::string_view(target).substr(9));
      res.result(status);
      res.set(http::field::content_type, "application/json");
      res.body() = std::move(body);
      res.prepare_payload();
    } else {
      const zyr::web::UiResponse r = zyr::web::serve_ui(req.method_string(), req.target());
      res.result(r.status);
      for (const auto& [k, v] : r.headers) res.set(k, v);
      // HEAD replies keep the full Content-Length but carry no body.
      if (req.method() != http::verb::head) res.body() = std::string(r.body);
      res.content_length(r.body.size());
    }
    http::write(socket, res, ec);
    // Closes after an error or when the client did not ask to keep the connection.
    if (ec || !req.keep_alive()) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  unsigned short port = 0;
  // Arguments are taken strictly in flag/value pairs: an unknown flag's value is skipped with it,
  // and a final unpaired argument is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--port") == 0) port = static_cast<unsigned short>(std::stoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--version") == 0) g_version = argv[i + 1];
  }
  try {
    zyr::web::UiAssets::embedded();
    asio::io_context ioc;
    tcp::acceptor acceptor(ioc);
    // Listens on loopback only; port 0 lets the system choose, and the chosen port is printed.
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    acceptor.open(ep.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    // std::endl flushes, so a parent reading stdout sees the line as soon as the socket listens.
    std::cout << "port " << acceptor.local_endpoint().port() << std::endl;
    for (;;) {
      tcp::socket s(ioc);
      acceptor.accept(s);
      // One detached thread per connection, so the accept loop never waits for a session.
      std::thread([s = std::move(s)]() mutable {
        try {
          session(std::move(s));
        } catch (const std::exception&) {
          // a client that went away mid-request
        }
      }).detach();
    }
  } catch (const std::exception& e) {
    // Any setup failure, bind included, ends the process with status 1.
    std::cerr << "zyr-ui-host: " << e.what() << "\n";
    return 1;
  }
}
