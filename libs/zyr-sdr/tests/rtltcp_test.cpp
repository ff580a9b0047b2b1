/*
 * Checks the rtl_tcp network source against a fake server whose per-connection plans script the
 * header, the stream length, segment sizes, gaps and closing. Opening is checked for its log line,
 * sample-exact streaming, the command bytes sent when control is on (none when it is off) and
 * refused headers. Outages are followed through link events gathered by `Events`, which is
 * thread-safe, along with reconnection and stop requests. `radio` builds a local config,
 * `commands` encodes expected command streams with `rtltcp_command`, and `expect_stream_from`
 * compares blocks with the fake's `iq_byte` pattern.
 */
#include "zyr-sdr/rtltcp.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/log/log.hpp"
#include "support/fake_rtltcp.hpp"

namespace zyr::sdr {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ConnectionPlan;
using testing::FakeRtlTcpServer;
using testing::iq_byte;
using testing::rtltcp_header;

// Short enough for tests; a stall is 4 × 150 ms, printed as "1" second.
NetTimeouts test_timeouts() {
  NetTimeouts t;
  // A local connect either succeeds quickly or is refused, so 1 s is ample.
  t.connect_timeout = 1000ms;
  // Only the test of a header that never comes waits this out; every connection of the other
  // tests must not lose its header to a busy machine.
  t.header_timeout = 2000ms;
  t.read_timeout = 150ms;
  // Tests that reconnect wait only 200 ms between attempts;
  // `RtlTcpLink.StopDuringTheRetryWaitEndsTheRead` uses the defaults instead, to get a long wait.
  t.retry_delay = 200ms;
  t.poll_interval = 10ms;
  t.stall_reads = 4;
  return t;
}
// This must match how the stall period computed from these timeouts is printed, because events and
// log lines are compared against it.
constexpr const char* kStall = "1 秒間サンプルが届かない";

engine::RadioConfig radio(std::uint16_t port, bool control, engine::RtlGain gain = {}) {
  engine::RadioConfig c;
  c.id = "r1";
  c.label = "無線1";
  // The centre and rate below reappear verbatim in the expected log line and command values.
  c.device = engine::DeviceSelector{engine::DeviceSelector::RtlTcp{"127.0.0.1", port, control, false}};
  c.center_hz = 429000000;
  c.sample_rate = 2400000;
  c.ppm = 0.0;
  // The two flags after the gain are bias tee and direct sampling, both off.
  c.gain = engine::GainConfig{engine::GainConfig::RtlSdr{gain, false, false}};
  return c;
}

engine::RtlGain manual_db(float db) { return engine::RtlGain{engine::RtlGain::ManualDb{db}}; }

// Link events as they arrive on the reader thread.
struct Events {
  // The callback runs on the reader thread, so the list is guarded and the condition variable lets
  // the test thread wait on it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<LinkEvent> list;

  LinkCallback callback() {
    return [this](const LinkEvent& e) {
      {
        std::lock_guard lock(mu);
        list.push_back(e);
      }
      // Notifying after the lock is released lets the woken waiter take it at once.
      cv.notify_all();
    };
  }
  // The predicate guards against spurious wake-ups; the result is false if fewer than n events
  // arrived within the timeout.
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return list.size() >= n; });
  }
  // A copy is taken under the lock so comparisons do not race with the reader thread appending.
  std::vector<LinkEvent> snapshot() {
    std::lock_guard lock(mu);
    return list;
  }
};

void expect_stream_from(const SampleBlock& block, std::size_t first_sample) {
  ASSERT_EQ(block.size(), kBlockSamples);
  for (std::size_t i = 0; i < block.size(); ++i) {
    const std::size_t k = 2 * (first_sample + i);
    ASSERT_EQ(block[i], Sample(u8_to_float(iq_byte(k)), u8_to_float(iq_byte(k + 1)))) << i;
  }
}

// Encodes each (command, value) pair and concatenates them in order, giving the exact bytes the
// server should receive.
std::vector<std::uint8_t> commands(std::initializer_list<std::pair<std::uint8_t, std::uint32_t>> list) {
  std::vector<std::uint8_t> out;
  for (auto [c, v] : list) {
    const auto b = rtltcp_command(RtlTcpCommand(c), v);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

// ---- Opening -----------------------------------------------------------------------------

TEST(RtlTcpOpen, StreamsExactSamplesFromOddSizedSegments) {
  FakeRtlTcpServer server([](int) {
    ConnectionPlan p;
    // An odd segment splits an I/Q pair across reads, so the source must carry a lone byte over to
    // the next segment.
    p.segment = 4095;  // every segment leaves a byte for the next one
    p.gap = 100us;
    return p;
  });
  log::CaptureScope logs;
  auto src = RtlTcpSource::open(radio(server.port(), false), test_timeouts());
  ASSERT_TRUE(src.has_value()) << src.error().message;
  EXPECT_EQ((*src)->sample_rate(), 2400000.0);
  EXPECT_EQ((*src)->center_hz(), 429000000.0);
  // The tuner and gain-count fields come from the fake server's header.
  EXPECT_EQ(logs.sink().count_at(log::Level::Info,
                                 fmt::format("rtl_tcp: 開いた port={} tuner=5 gains=29 control=false rate=2400000 "
                                             "中心 429000000Hz 0ppm gain=Auto bias_t=false direct=false",
                                             server.port()),
                                 "zyr_sdr::rtltcp"),
            1u);
  SampleBlock block;
  for (std::size_t b = 0; b < 2; ++b) {
    auto r = (*src)->read_block(block);
    // The two reads must continue one stream, with nothing lost or repeated at the block boundary.
    ASSERT_EQ(r, SourceResult<std::size_t>(kBlockSamples));
    expect_stream_from(block, b * kBlockSamples);
  }
  EXPECT_EQ((*src)->dropped_count(), 0u);
}

TEST(RtlTcpOpen, WithControlOffNothingIsEverSent) {
  FakeRtlTcpServer server([](int) { return ConnectionPlan{}; });
  {
    auto src = RtlTcpSource::open(radio(server.port(), false, manual_db(30.0f)), test_timeouts());
    ASSERT_TRUE(src.has_value()) << src.error().message;
    SampleBlock block;
    ASSERT_TRUE((*src)->read_block(block).has_value());
    // With control off, a gain change is accepted but nothing goes to the server.
    EXPECT_TRUE((*src)->set_gain(GainSetting{GainSetting::RtlSdr{manual_db(10.0f)}}).has_value());
    ASSERT_TRUE((*src)->read_block(block).has_value());
  }
  // Leaving the scope destroyed the source, which closes the connection; only then is the received
  // byte count final.
  ASSERT_TRUE(server.wait_for_client_close(0, 2000ms));
  EXPECT_TRUE(server.received(0).empty());
}

struct CommandCase {
  const char* name;
  engine::RtlGain gain;
  bool direct_sampling;
  bool bias_t;
  double ppm;
  std::uint64_t center_hz;
  std::vector<std::uint8_t> expected;
};

class RtlTcpCommands : public ::testing::TestWithParam<CommandCase> {};

TEST_P(RtlTcpCommands, AreSentInOrderAfterTheHeader) {
  const CommandCase& c = GetParam();
  FakeRtlTcpServer server([](int) { return ConnectionPlan{}; });
  engine::RadioConfig cfg = radio(server.port(), true, c.gain);
  cfg.ppm = c.ppm;
  cfg.center_hz = c.center_hz;
  cfg.gain = engine::GainConfig{engine::GainConfig::RtlSdr{c.gain, c.bias_t, c.direct_sampling}};
  auto src = RtlTcpSource::open(cfg, test_timeouts());
  ASSERT_TRUE(src.has_value()) << src.error().message;
  // Waits for the exact number of expected bytes before comparing, because the commands arrive on
  // the server's thread.
  ASSERT_TRUE(server.wait_for_received(0, c.expected.size(), 2000ms));
  EXPECT_EQ(server.received(0), c.expected);

  // A gain change goes out at once, in one write.
  ASSERT_TRUE((*src)->set_gain(GainSetting{GainSetting::RtlSdr{manual_db(40.2f)}}).has_value());
  std::vector<std::uint8_t> after = c.expected;
  // 40.2 dB goes out as 402 tenths, right after the switch to manual mode.
  const auto g = commands({{3, 1}, {4, 402}});
  after.insert(after.end(), g.begin(), g.end());
  ASSERT_TRUE(server.wait_for_received(0, after.size(), 2000ms));
  EXPECT_EQ(server.received(0), after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RtlTcpCommands,
    ::testing::Values(
        CommandCase{"manual_gain", manual_db(19.7f), false, false, 0.0, 429000000,
                    commands({{2, 2400000}, {1, 429000000}, {5, 0}, {3, 1}, {4, 197}, {14, 0}})},
        CommandCase{"auto_gain_direct_bias_negative_ppm", engine::RtlGain{}, true, true, -0.5, 4294967296ull,
                    commands({{9, 1}, {2, 2400000}, {1, 4294967295u}, {5, 0xFFFFFFFFu}, {3, 0}, {14, 1}})},
        CommandCase{"ppm_rounds_away_from_zero", manual_db(-3.0f), false, false, 2.5, 160000000,
                    commands({{2, 2400000}, {1, 160000000}, {5, 3}, {3, 1}, {4, 0}, {14, 0}})}),
    [](const auto& info) { return std::string(info.param.name); });

struct HeaderCase {
  const char* name;
  std::string header;
  bool close_after;
  const char* message;
};

class RtlTcpHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(RtlTcpHeader, IsRefusedAtOpening) {
  const HeaderCase c = GetParam();
  // The case is captured by copy because the plan runs on the server's thread.
  FakeRtlTcpServer server([c](int) {
    ConnectionPlan p;
    p.header = c.header;
    p.stream_bytes = 0;
    p.close_after = c.close_after;
    return p;
  });
  auto src = RtlTcpSource::open(radio(server.port(), true), test_timeouts());
  ASSERT_FALSE(src.has_value());
  EXPECT_EQ(src.error().kind, ErrorKind::Other);
  EXPECT_EQ(src.error().message, c.message);
  // Refused before any command went out.
  EXPECT_TRUE(server.received(0).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RtlTcpHeader,
    ::testing::Values(
        HeaderCase{"not_rtl0", "RTL1" + std::string(8, '\0'), false,
                   "ヘッダの受信: rtl_tcp のサーバーではない（先頭が RTL0 でない）"},
        HeaderCase{"http_server", "HTTP/1.1 400", false,
                   "ヘッダの受信: rtl_tcp のサーバーではない（先頭が RTL0 でない）"},
        HeaderCase{"closed_midway", std::string("RTL0\0\0", 6), true, "ヘッダの受信: ヘッダの途中で接続が閉じられた"},
        HeaderCase{"never_sent", "", false, "ヘッダの受信: ヘッダが届かない"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RtlTcpOpen, RefusalsBeforeAnyConnection) {
  FakeRtlTcpServer server([](int) { return ConnectionPlan{}; });

  engine::RadioConfig launch = radio(server.port(), true);
  std::get<engine::DeviceSelector::RtlTcp>(launch.device.value).launch_driver = true;
  // The driver launch is refused before any network step.
  auto a = RtlTcpSource::open(launch, test_timeouts());
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().message, "ドライバーのアプリの起動: この環境では、端末に挿した RTL-SDR は使えない");

  engine::RadioConfig foreign = radio(server.port(), true);
  foreign.gain = engine::GainConfig{engine::GainConfig::HackRf{}};
  auto b = RtlTcpSource::open(foreign, test_timeouts());
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(b.error().message, "デバイス種別とゲイン設定の種別が一致しない");

  // The injected resolver fails, and its text is kept after the name-resolution step.
  Resolver unknown = [](const std::string&, std::uint16_t) -> std::expected<std::vector<SocketAddress>, std::string> {
    return std::unexpected(std::string("Name or service not known"));
  };
  engine::RadioConfig named = radio(server.port(), true);
  std::get<engine::DeviceSelector::RtlTcp>(named.device.value).host = "receiver.example";
  auto c = RtlTcpSource::open(named, test_timeouts(), unknown);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message, "名前解決: Name or service not known");

  // The pause gives any stray connection attempt time to reach the server before the count is
  // checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server.connections(), 0);
}

TEST(RtlTcpGain, OtherKindsAreRefused) {
  FakeRtlTcpServer server([](int) { return ConnectionPlan{}; });
  auto src = RtlTcpSource::open(radio(server.port(), false), test_timeouts());
  ASSERT_TRUE(src.has_value()) << src.error().message;
  // The Airspy refusal does not name the device type, unlike the other three.
  const std::pair<GainSetting, const char*> cases[] = {
      {GainSetting{GainSetting::Airspy{}}, "このデバイスに Airspy のゲインは渡せない"},
      {GainSetting{GainSetting::HackRf{}}, "rtl_tcp に HackRF のゲインは渡せない"},
      {GainSetting{GainSetting::Soapy{}}, "rtl_tcp に SoapySDR のゲインは渡せない"},
      {GainSetting{GainSetting::SpyServer{}}, "rtl_tcp に SpyServer のゲインは渡せない"},
  };
  for (const auto& [gain, text] : cases) {
    auto r = (*src)->set_gain(gain);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message, text);
  }
}

// ---- Outages -----------------------------------------------------------------------------

TEST(RtlTcpLink, AStallBreaksTheLinkAndANewConnectionRestoresIt) {
  // At two bytes per sample, this is one full block plus 500 samples before the first connection
  // goes silent.
  const std::size_t first = 2 * kBlockSamples + 1000;  // one block and a bit, then silence
  FakeRtlTcpServer server([&](int index) {
    ConnectionPlan p;
    if (index == 0) p.stream_bytes = first;
    return p;
  });
  log::CaptureScope logs;
  auto src = RtlTcpSource::open(radio(server.port(), true, manual_db(19.7f)), test_timeouts());
  ASSERT_TRUE(src.has_value()) << src.error().message;
  Events events;
  (*src)->set_link_callback(events.callback());
  SampleBlock block;
  ASSERT_EQ((*src)->read_block(block), SourceResult<std::size_t>(kBlockSamples));
  expect_stream_from(block, 0);

  // The partly filled block is dropped: the next one is the new connection's start.
  ASSERT_EQ((*src)->read_block(block), SourceResult<std::size_t>(kBlockSamples));
  // The fake restarts its byte pattern on every connection, so a block starting at sample 0 proves
  // the half-filled block was dropped.
  expect_stream_from(block, 0);
  // A stall followed by a successful reconnection gives exactly one broken and one restored event,
  // in that order.
  EXPECT_EQ(events.snapshot(), (std::vector<LinkEvent>{LinkBroken{kStall}, LinkRestored{}}));
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(logs.sink().count(fmt::format("rtl_tcp: サーバー（port={}）との接続が切れた: {}。つなぎ直す",
                                          server.port(), kStall)),
            1u);
  EXPECT_EQ(logs.sink().count(fmt::format("rtl_tcp: サーバー（port={}）につなぎ直した（0 回の失敗のあと）", server.port())),
            1u);
  // The set-up (with the current gain) went out again on the new connection.
  ASSERT_TRUE(server.wait_for_received(1, 30, 2000ms));
  EXPECT_EQ(server.received(1), server.received(0));
}

// An open source (control off) on a fake server, with its stop flag and link events installed.
struct Running {
  FakeRtlTcpServer server;
  std::unique_ptr<RtlTcpSource> src;
  Events events;
  StopFlag stop;
  SampleBlock block;

  Running(std::function<ConnectionPlan(int)> plan, const NetTimeouts& timeouts) : server(std::move(plan)) {
    auto opened = RtlTcpSource::open(radio(server.port(), false), timeouts);
    // A constructor cannot use ASSERT, so a failed open throws and fails the test.
    if (!opened) throw std::runtime_error(opened.error().message);
    src = std::move(*opened);
    src->set_stop_flag(stop);
    src->set_link_callback(events.callback());
  }
};

TEST(RtlTcpLink, AMuteServerGivesOneBrokenEventPerCause) {
  Running run(
      [](int) {
        ConnectionPlan p;
        p.stream_bytes = 0;  // the header, then nothing
        return p;
      },
      test_timeouts());
  // The read runs on another thread, because it blocks while the link is down until stop is set.
  auto reading = std::async(std::launch::async, [&] { return run.src->read_block(run.block); });
  // Connections 2 and 3 both connect and stay silent.
  ASSERT_TRUE(run.server.wait_for_connections(4, 5000ms));
  run.stop.set();
  auto r = reading.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Interrupted);
  EXPECT_EQ(r.error().message, "停止要求");
  EXPECT_TRUE(run.block.empty());
  // A reconnection that gets the header but no samples reports the stall text wrapped in this
  // phrase.
  const std::string again = std::string("つながったがサンプルが届かない（") + kStall + "）";
  EXPECT_EQ(run.events.snapshot(), (std::vector<LinkEvent>{LinkBroken{kStall}, LinkBroken{again}}));
}

TEST(RtlTcpLink, StopDuringTheRetryWaitEndsTheRead) {
  Running run(
      [](int) {
        ConnectionPlan p;
        // One full block plus 50 samples, then the server closes.
        p.stream_bytes = 2 * kBlockSamples + 100;
        p.close_after = true;
        return p;
      },
      NetTimeouts{});  // 3 s retries, 100 ms polls
  // The first read fills a block, and the second reaches the close.
  ASSERT_TRUE(run.src->read_block(run.block).has_value());

  Clock::time_point returned;
  auto reading = std::async(std::launch::async, [&] {
    auto r = run.src->read_block(run.block);
    returned = Clock::now();
    return r;
  });
  // The broken event arrives once the close is seen, before the retry wait.
  ASSERT_TRUE(run.events.wait_for(1, 2000ms));
  EXPECT_EQ(run.events.snapshot().front(), LinkEvent(LinkBroken{"サーバーが接続を閉じた"}));
  // This lands the stop inside the retry wait rather than at its start.
  std::this_thread::sleep_for(50ms);
  const auto stopped = Clock::now();
  run.stop.set();
  auto r = reading.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Interrupted);
  // Far short of the 3 s wait, with room for a busy machine's late wake-ups.
  EXPECT_LT(std::chrono::duration<double>(returned - stopped).count(), 1.0);
  EXPECT_EQ(run.server.connections(), 1);  // still waiting out the 3 s
}

}  // namespace
}  // namespace zyr::sdr
