/*
 * Tests SpyServerSource::connect against a fake server on the loopback address. The parametrised
 * conversation checks the exact hello and SET_SETTING bytes, the chosen stream and the first
 * converted samples for each IQ format. The refusal table checks, for each way the handshake can
 * fail, the error kind and text, whether the client closed its socket and whether any setting
 * reached the server. Separate tests cover messages split across receives, a stop during the
 * handshake, and plain connect failures. Each fake server runs a script on its peer, and the test
 * then inspects what that peer received.
 */
#include "zyr-sdr/spyserver/connection.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <limits>
#include <thread>

#include "support/fake_spyserver.hpp"
#include "zyr-sdr/spyserver/source.hpp"

namespace zyr::sdr::spyserver {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fake = testing;

// Shorter than the defaults, so refusal cases that wait for a missing message end quickly, e.g.
// after the 300 ms header time-out.
NetTimeouts test_timeouts() {
  NetTimeouts t;
  t.connect_timeout = 1000ms;
  t.header_timeout = 300ms;
  t.read_timeout = 200ms;
  t.retry_delay = 200ms;
  t.poll_interval = 10ms;
  return t;
}

// 429 MHz at 0 ppm, with 2.5 MHz as the wanted rate unless a test asks for another.
ConnectSettings settings(std::uint16_t port, std::uint32_t rate = 2500000) {
  return ConnectSettings{"127.0.0.1", port, 429000000.0, 0.0, rate};
}

// Keeps one receive buffer across calls and passes a stop check that never fires, so only
// time-outs and the server end a handshake.
struct Connector {
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kReceiveBufferBytes);
  SourceResult<SpyServerConnection> operator()(std::uint16_t port, std::uint32_t gain = 40,
                                               std::uint32_t rate = 2500000) {
    return SpyServerSource::connect(settings(port, rate), gain, test_timeouts(), buffer, [] { return false; });
  }
};

std::vector<std::uint8_t> words(std::initializer_list<std::uint32_t> list) {
  std::vector<std::uint8_t> out;
  for (auto w : list) fake::put_u32(out, w);
  return out;
}

// (setting, value) of every SET_SETTING after HELLO.
std::vector<std::pair<std::uint32_t, std::uint32_t>> settings_sent(const fake::Peer& peer) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (const auto& c : peer.commands()) {
    // Commands of type 2 are the settings: word 0 is the setting, word 1 its value.
    if (c.type == 2) out.emplace_back(c.word(0), c.word(1));
  }
  return out;
}

// ---- The conversation --------------------------------------------------------------------

struct FormatCase {
  const char* name;
  // The IQ format the fake device forces; 0 leaves the choice to the client.
  std::uint32_t forced;
  std::uint32_t can_control;
  // The format the client is expected to ask for: 2 (I16) when nothing is forced, otherwise the
  // forced one.
  std::uint32_t sent_format;
  std::uint32_t iq_type;  // what the server streams in
  std::vector<std::uint8_t> body;
  std::vector<Sample> samples;
};

class SpyServerConversation : public ::testing::TestWithParam<FormatCase> {};

TEST_P(SpyServerConversation, HelloThenSettingsInOrderThenSamples) {
  const FormatCase& c = GetParam();
  fake::Device device;
  device.forced_iq_format = c.forced;
  fake::Sync sync;
  sync.can_control = c.can_control;
  fake::FakeSpyServer server([&](fake::Peer& peer) {
    if (!fake::greet(peer, device, sync)) return;
    peer.send(fake::message(c.iq_type, 0, c.body));
    peer.hold();
  });
  Connector connect;
  auto conn = connect(server.port(), 40);
  ASSERT_TRUE(conn.has_value()) << conn.error().message;

  auto peer = server.peer(0);
  ASSERT_TRUE(peer);
  // Three words and the 12 characters of the name make 24 bytes. The body size 16 counts the third
  // word and the name.
  std::vector<std::uint8_t> hello = words({0, 16, 0x020006A4});
  for (char ch : std::string_view("zyr-receiver")) hello.push_back(std::uint8_t(ch));
  const auto received = peer->received();
  ASSERT_GE(received.size(), 24u);
  EXPECT_EQ(std::vector<std::uint8_t>(received.begin(), received.begin() + 24), hello);

  std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = {
      {fake::kStreamingMode, 1}, {fake::kIqFormat, c.sent_format}, {fake::kIqDecimation, 2},
      {fake::kIqFrequency, 429000000}};
  // The gain setting is sent only when the server grants control.
  if (c.can_control) expected.emplace_back(fake::kGain, 21);  // 40 is above the server's 21
  // Decimation 2 asks for 6 dB of digital gain.
  expected.emplace_back(fake::kIqDigitalGain, 6);
  expected.emplace_back(fake::kStreamingEnabled, 1);
  EXPECT_EQ(settings_sent(*peer), expected);
  // Each setting is 16 bytes: type, body size, setting, value. Nothing else follows the hello.
  EXPECT_EQ(received.size(), 24 + 16 * expected.size());

  EXPECT_EQ(conn->decimation, 2u);
  EXPECT_EQ(conn->iq_format, c.sent_format);
  // 10 MHz over 2^2 stages is exactly 2.5 MHz, so no resampling is planned.
  EXPECT_EQ(conn->plan.plan, RatePlan{RatePlan::None{}});
  EXPECT_EQ(conn->device_info.maximum_sample_rate, 10000000u);
  EXPECT_TRUE(conn->stream.running);
  EXPECT_TRUE(conn->stream.streaming);
  EXPECT_TRUE(conn->stream.sync_received);  // the server's answer to the settings
  ASSERT_EQ(conn->stream.samples.size(), c.samples.size());
  for (std::size_t i = 0; i < c.samples.size(); ++i) EXPECT_EQ(conn->stream.samples[i], c.samples[i]) << i;
}

std::vector<std::uint8_t> f32(std::initializer_list<float> v) {
  std::vector<std::uint8_t> out;
  for (float x : v) fake::put_u32(out, std::bit_cast<std::uint32_t>(x));
  return out;
}

// I16 bytes 00 40 and 00 C0 are 16384 and -16384, i.e. 0.5 and -0.5. U8 0, 192, 128, 64 become
// (x−128)/128 = -1, 0.5, 0, -0.5. I24 0xC00000 and 0x200000 become -0.5 and 0.25. The F32 NaN
// becomes 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpyServerConversation,
    ::testing::Values(
        FormatCase{"default_i16_with_control", 0, 1, 2, fake::kInt16, {0x00, 0x40, 0x00, 0xC0}, {{0.5f, -0.5f}}},
        FormatCase{"no_control_leaves_out_gain", 0, 0, 2, fake::kInt16, {0x00, 0x40, 0x00, 0xC0}, {{0.5f, -0.5f}}},
        FormatCase{"forced_u8", 1, 1, 1, fake::kUint8, {0, 192, 128, 64}, {{-1.0f, 0.5f}, {0.0f, -0.5f}}},
        FormatCase{"forced_i24", 3, 1, 3, fake::kInt24, {0x00, 0x00, 0xC0, 0x00, 0x00, 0x20}, {{-0.5f, 0.25f}}},
        FormatCase{"forced_f32_nan_to_zero", 4, 0, 4, fake::kFloat,
                   f32({std::numeric_limits<float>::quiet_NaN(), 0.75f}), {{0.0f, 0.75f}}},
        // The type of the message decides, not the format asked for.
        FormatCase{"message_type_wins", 0, 1, 2, fake::kUint8, {255, 0}, {{127.0f / 128.0f, -1.0f}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The 20-byte header of the device message arrives as 7 + 7 + 6 bytes and its 48-byte body as 20 +
// 28, 15 ms apart. The checked values are the fake device's defaults.
TEST(SpyServerConnect, HeadersAndBodiesSplitAcrossReceivesAreReassembled) {
  fake::FakeSpyServer server([](fake::Peer& peer) {
    if (!peer.wait_for_hello(2000ms)) return;
    // Header 7 + 7 + 6, body 20 + 28; the sync likewise in odd pieces.
    if (!peer.send_in_parts(fake::device_message({}), {7, 7, 6, 20}, 15ms)) return;
    if (!peer.send_in_parts(fake::sync_message({}), {3, 30}, 15ms)) return;
    if (!peer.wait_for_streaming(2000ms)) return;
    fake::StreamPlan plan;
    plan.messages = 1;
    fake::stream(peer, plan);
    peer.hold();
  });
  Connector connect;
  auto conn = connect(server.port());
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  EXPECT_EQ(conn->device_info.device_serial, 0x12345678u);
  EXPECT_EQ(conn->device_info.maximum_gain_index, 21u);
  // One streamed message holds 4096 I16 pairs.
  ASSERT_EQ(conn->stream.samples.size(), 4096u);
  EXPECT_EQ(conn->stream.samples[4095], Sample(fake::expected_i16(4095, 0), fake::expected_i16(4095, 1)));
}

// ---- Refusals ----------------------------------------------------------------------------

struct RefusalCase {
  const char* name;
  std::function<void(fake::Peer&)> script;
  ErrorKind kind;
  std::string message;
  // Whether any SET_SETTING reached the server before the failure.
  bool settings_sent;
  // False where the script closes first, so there is no client close to wait for.
  bool server_holds = true;
};

class SpyServerRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(SpyServerRefusal, EndsTheConversationWithItsText) {
  const RefusalCase& c = GetParam();
  fake::FakeSpyServer server(c.script);
  Connector connect;
  auto conn = connect(server.port());
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().kind, c.kind) << kind_name(conn.error().kind);
  EXPECT_EQ(conn.error().message, c.message);
  auto peer = server.peer(0);
  ASSERT_TRUE(peer);
  // The socket was closed with the failure (where the server had not closed first).
  if (c.server_holds) {
    EXPECT_TRUE(peer->wait_for_client_close(2000ms));
  }
  EXPECT_EQ(!settings_sent(*peer).empty(), c.settings_sent);
}

// Answers the hello with the given bytes, then keeps the connection open so the client, not the
// server, ends it.
void send_and_hold(fake::Peer& peer, const std::vector<std::uint8_t>& bytes) {
  if (!peer.wait_for_hello(2000ms)) return;
  peer.send(bytes);
  peer.hold();
}

fake::Device forced(std::uint32_t f) {
  fake::Device d;
  d.forced_iq_format = f;
  return d;
}

// A band of 430–440 MHz with no control, which leaves the 429 MHz of settings() outside it.
fake::Sync read_only_elsewhere() {
  fake::Sync s;
  s.can_control = 0;
  s.minimum_iq_center_frequency = 430000000;
  s.maximum_iq_center_frequency = 440000000;
  return s;
}

using fake::kClosedSilently;

// Cases up to rate_not_offered fail before any setting is sent. The last four fail after the
// settings, once the client waits for samples or sees the band.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpyServerRefusal,
    ::testing::Values(
        RefusalCase{"major_version_3_before_the_rest_of_the_header",
                    [](fake::Peer& p) { send_and_hold(p, words({0x030006A4})); }, ErrorKind::Other,
                    "応答の受信: SpyServer ではない（プロトコルの版が合わない）", false},
        RefusalCase{"absurd_body_size",
                    [](fake::Peer& p) { send_and_hold(p, words({0x020006A4, 0, 0, 0, 0x7FFFFFFF})); },
                    ErrorKind::Other, "応答の受信: 壊れた応答（本体の長さ 2147483647 バイトが上限を超える）", false},
        RefusalCase{"no_device_info", [](fake::Peer& p) { p.hold(); }, ErrorKind::Other,
                    "応答の受信: デバイス情報が届かない", false},
        RefusalCase{"no_sync", [](fake::Peer& p) { send_and_hold(p, fake::device_message({})); }, ErrorKind::Other,
                    "応答の受信: 同期が届かない", false},
        RefusalCase{"closed_without_answer", [](fake::Peer& p) { p.wait_for_hello(2000ms); }, ErrorKind::Other,
                    kClosedSilently, false, false},
        RefusalCase{"closed_after_device_info",
                    [](fake::Peer& p) {
                      if (p.wait_for_hello(2000ms)) p.send(fake::device_message({}));
                    },
                    ErrorKind::Other, "応答の受信: 応答の途中で接続が閉じられた", false, false},
        RefusalCase{"short_device_info",
                    [](fake::Peer& p) {
                      const auto body = fake::device_body({});
                      send_and_hold(p, fake::message(fake::kDeviceInfo, 0, std::span(body).first(44)));
                    },
                    ErrorKind::Other, "応答の受信: 壊れた応答（デバイス情報が短い）", false},
        RefusalCase{"unknown_forced_format",
                    [](fake::Peer& p) {
                      auto bytes = fake::device_message(forced(5));
                      const auto s = fake::sync_message({});
                      bytes.insert(bytes.end(), s.begin(), s.end());
                      send_and_hold(p, bytes);
                    },
                    ErrorKind::InvalidData, "サーバーが未対応の IQ の形式（5）を強制している", false},
        RefusalCase{"rate_not_offered",
                    [](fake::Peer& p) {
                      fake::Device d;
                      // With 2 stages the server offers 2, 1 and 0.5 MHz, none of them 2.5 MHz.
                      d.maximum_sample_rate = 2000000;  // all below the wanted rate
                      d.decimation_stage_count = 2;
                      auto bytes = fake::device_message(d);
                      const auto s = fake::sync_message({});
                      bytes.insert(bytes.end(), s.begin(), s.end());
                      send_and_hold(p, bytes);
                    },
                    ErrorKind::InvalidInput,
                    "サーバーはサンプルレート 2500000 Hz を出せない（出せるのは 2000000 / 1000000 / 500000 Hz）", false},
        RefusalCase{"no_samples_after_the_settings",
                    [](fake::Peer& p) {
                      fake::greet(p);
                      p.hold();
                    },
                    ErrorKind::Other, "ストリームの開始: サンプルが届かない", true},
        RefusalCase{"closed_after_the_settings", [](fake::Peer& p) { fake::greet(p); }, ErrorKind::Other,
                    "ストリームの開始: 応答の途中で接続が閉じられた", true, false},
        RefusalCase{"device_changed_after_the_settings",
                    [](fake::Peer& p) {
                      if (!fake::greet(p)) return;
                      fake::Device d;
                      // A device message with a different gain index arrives once the settings are
                      // sent, which the reader refuses while streaming.
                      d.maximum_gain_index = 30;
                      p.send(fake::device_message(d));
                      p.hold();
                    },
                    ErrorKind::Other, "ストリームの開始: サーバーのデバイス情報が変わった", true},
        RefusalCase{"outside_a_read_only_server_band",
                    [](fake::Peer& p) {
                      fake::greet(p, {}, read_only_elsewhere());
                      p.hold();
                    },
                    ErrorKind::InvalidInput,
                    "中心周波数 429.000 MHz が、サーバーの受けている帯域（IQ の中心 430.000〜440.000 MHz）の外にある。"
                    "サーバーは制御を許していない",
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

// The 5 s header time-out would keep the handshake waiting. The stop set after 100 ms must end it
// within 500 ms, as an Interrupted error.
TEST(SpyServerConnect, AStopDuringTheHandshakeEndsItAtOnce) {
  fake::FakeSpyServer server([](fake::Peer& p) { p.hold(); });
  std::vector<std::uint8_t> buffer(kReceiveBufferBytes);
  NetTimeouts t = test_timeouts();
  t.header_timeout = 5000ms;
  std::atomic<bool> stop{false};
  Clock::time_point stopped;
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stopped = Clock::now();
    stop = true;
  });
  auto conn = SpyServerSource::connect(settings(server.port()), 0, t, buffer, [&] { return stop.load(); });
  const auto returned = Clock::now();
  stopper.join();
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().kind, ErrorKind::Interrupted);
  EXPECT_EQ(conn.error().message, "停止要求");
  EXPECT_LT(returned - stopped, 500ms);
}

TEST(SpyServerConnect, ConnectionFailuresComeUnchanged) {
  // A port where nothing listens.
  std::uint16_t port = 0;
  { fake::FakeSpyServer gone([](fake::Peer&) {}); port = gone.port(); }
  Connector connect;
  auto conn = connect(port);
  ASSERT_FALSE(conn.has_value());
  // rfind at position 0 is a prefix test: the OS error text comes through with only the step's
  // prefix added.
  EXPECT_EQ(conn.error().message.rfind("接続: ", 0), 0u) << conn.error().message;
}

}  // namespace
}  // namespace zyr::sdr::spyserver
