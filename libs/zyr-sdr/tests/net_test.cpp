/*
 * Tests the zyr-sdr network helpers: how with_step names a failing step, how connect_tcp resolves,
 * connects, shares its deadline among addresses and honours a stop check, sleep_unless_stopped,
 * and how LinkMonitor turns link outages into events and log lines. Resolvers are injected where a
 * case needs a chosen address list or failure, and loopback helpers supply a listening server, a
 * closed port and an address that never answers. Timing bounds are kept wide so a busy machine
 * stays inside them.
 */
#include "zyr-sdr/net.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/log/log.hpp"
#include "support/elapsed.hpp"
#include "support/loopback.hpp"

namespace zyr::sdr {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::HangingAddress;
using testing::Listener;
using testing::fixed_resolver;

// A 10 ms poll lets stops and deadlines be noticed quickly in the short tests.
NetTimeouts short_timeouts(std::chrono::milliseconds connect) {
  NetTimeouts t;
  t.connect_timeout = connect;
  t.poll_interval = 10ms;
  return t;
}

// A stop check that never asks to stop.
const StopCheck kNever = [] { return false; };

using testing::seconds_since;

TEST(WithStep, NamesTheStepButLetsAStopThrough) {
  // A success passes through unchanged.
  EXPECT_TRUE(with_step("接続", SourceResult<int>(3)).has_value());
  // An InvalidData error becomes Other, with the step name prefixed as "step: message".
  const SourceError named = with_step("ヘッダの受信", SourceError(ErrorKind::InvalidData, "壊れている"));
  EXPECT_EQ(named.kind, ErrorKind::Other);
  EXPECT_EQ(named.message, "ヘッダの受信: 壊れている");
  // An interrupted error keeps its kind and gets no step prefix.
  const SourceError stop = with_step("接続", SourceError::interrupted());
  EXPECT_EQ(stop.kind, ErrorKind::Interrupted);
  EXPECT_EQ(stop.message, "停止要求");
}

TEST(ConnectTcp, ConnectsThroughTheSystemResolverToANumericAddress) {
  Listener server;
  auto sock = connect_tcp("127.0.0.1", server.port(), short_timeouts(2000ms), kNever);
  ASSERT_TRUE(sock.has_value()) << sock.error().message;
  EXPECT_TRUE(sock->is_open());
  // A non-negative accept result shows the connection reached the listener.
  EXPECT_GE(server.accept(1000), 0);
}

struct FailureCase {
  const char* name;
  Resolver resolver;
  const char* message;
};

class ConnectFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ConnectFailure, NamesTheFailingStep) {
  auto sock = connect_tcp("receiver.invalid", 1234, short_timeouts(1000ms), kNever, GetParam().resolver);
  ASSERT_FALSE(sock.has_value());
  EXPECT_EQ(sock.error().kind, ErrorKind::Other);
  EXPECT_EQ(sock.error().message, GetParam().message);
}

// Each case's name becomes the test name's suffix, through the lambda at the end.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectFailure,
    ::testing::Values(
        FailureCase{"name_not_resolved",
                    [](const std::string&, std::uint16_t) -> std::expected<std::vector<SocketAddress>, std::string> {
                      return std::unexpected(std::string("Name or service not known"));
                    },
                    "名前解決: Name or service not known"},
        FailureCase{"no_addresses", fixed_resolver({}), "接続: アドレスが見つからない"},
        FailureCase{"refused", fixed_resolver({*SocketAddress::numeric("127.0.0.1", testing::closed_port())}),
                    "接続: Connection refused"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConnectTcp, AnAddressThatDoesNotAnswerUsesUpTheDeadline) {
  HangingAddress hang;
  const auto t0 = Clock::now();
  auto sock = connect_tcp("receiver", 1, short_timeouts(400ms), kNever, fixed_resolver({hang.address()}));
  ASSERT_FALSE(sock.has_value());
  // The attempt's own time-out and the caller's deadline end together; either text may win.
  EXPECT_TRUE(sock.error().message == "接続: Connection timed out" ||
              sock.error().message == "接続: 接続が時間内に終わらない")
      << sock.error().message;
  // The 400 ms deadline was used up: at least 0.38 s and well under 1.5 s.
  EXPECT_GE(seconds_since(t0), 0.38);
  EXPECT_LT(seconds_since(t0), 1.5);
}

TEST(ConnectTcp, EachAddressGetsItsShareOfTheTimeLeft) {
  HangingAddress hang;
  Listener server;
  const auto t0 = Clock::now();
  auto sock = connect_tcp("receiver", 1, short_timeouts(4000ms), kNever,
                          fixed_resolver({hang.address(), server.address()}));
  ASSERT_TRUE(sock.has_value()) << sock.error().message;
  // The first address had half of the 4 s, the second connected at once; the whole 4 s would
  // have left it nothing. (Seconds, not tenths, so a busy machine's delays stay far from both.)
  EXPECT_GE(seconds_since(t0), 1.9);
  EXPECT_LT(seconds_since(t0), 3.5);
}

TEST(ConnectTcp, StopEndsAHangingAttemptWithinAPoll) {
  HangingAddress hang;
  std::atomic<bool> stop{false};
  Clock::time_point stopped;
  std::thread setter([&] {
    std::this_thread::sleep_for(150ms);
    stopped = Clock::now();  // read after the join
    stop = true;
  });
  NetTimeouts t;  // the real 5 s and 100 ms
  auto sock = connect_tcp("receiver", 1, t, [&] { return stop.load(); }, fixed_resolver({hang.address()}));
  const auto returned = Clock::now();
  setter.join();
  ASSERT_FALSE(sock.has_value());
  EXPECT_EQ(sock.error().kind, ErrorKind::Interrupted);
  EXPECT_EQ(sock.error().message, "停止要求");
  // Timed from the stop itself, so a late wake of the setter does not count; a second is far
  // short of the attempt's own 5 s and leaves room for a busy machine.
  EXPECT_LT(std::chrono::duration<double>(returned - stopped).count(), 1.0);
}

TEST(ConnectTcp, AResolverThatHangsMeetsTheDeadline) {
  // Sleeps 1500 ms against a 200 ms deadline; the expected text is the deadline's, not the empty
  // list's "no addresses".
  Resolver slow = [](const std::string&, std::uint16_t) -> std::expected<std::vector<SocketAddress>, std::string> {
    std::this_thread::sleep_for(1500ms);
    return std::vector<SocketAddress>{};
  };
  auto sock = connect_tcp("receiver", 1, short_timeouts(200ms), kNever, slow);
  ASSERT_FALSE(sock.has_value());
  EXPECT_EQ(sock.error().message, "接続: 接続が時間内に終わらない");
}

TEST(SleepUnlessStopped, EndsWithInterruptedOnceStopped) {
  int calls = 0;
  // The stop check turns true on its fourth call, well before the 10 s.
  auto r = sleep_unless_stopped(10s, 5ms, [&] { return ++calls > 3; });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Interrupted);
  // A negative duration ends with success even though the stop check is already true.
  EXPECT_TRUE(sleep_unless_stopped(-1s, 5ms, [] { return true; }).has_value());
}

// ---- Link monitor ------------------------------------------------------------------------

struct Monitor : ::testing::Test {
  // Captures log records for the warnings() count and the text checks.
  log::CaptureScope logs;
  std::vector<LinkEvent> events;
  LinkMonitor monitor{"rtl_tcp", 1234};

  void SetUp() override {
    monitor.set_callback([this](const LinkEvent& e) { events.push_back(e); });
  }
  std::size_t warnings() {
    std::size_t n = 0;
    // Adds 1 for each Warn record from the zyr_sdr::net target.
    for (const auto& r : logs.sink().records()) n += r.level == log::Level::Warn && r.target == "zyr_sdr::net";
    return n;
  }
};

TEST_F(Monitor, OneBrokenEventPerCause) {
  monitor.link_lost("A");
  // Ten failures with the same cause give one Broken event and one warning, the first attempt.
  for (int i = 0; i < 10; ++i) monitor.reconnect_failed("B");
  EXPECT_EQ(events, (std::vector<LinkEvent>{LinkBroken{"A"}, LinkBroken{"B"}}));
  EXPECT_EQ(warnings(), 2u);
  EXPECT_EQ(logs.sink().count("rtl_tcp: サーバー（port=1234）との接続が切れた: A。つなぎ直す"), 1u);
  EXPECT_EQ(logs.sink().count("rtl_tcp: サーバー（port=1234）につなぎ直せない（1 回目）: B"), 1u);
  for (int i = 0; i < 10; ++i) monitor.reconnect_failed("B");
  // The twentieth failure of the same cause is logged again, while no further event is sent.
  EXPECT_EQ(logs.sink().count("rtl_tcp: サーバー（port=1234）につなぎ直せない（20 回目）: B"), 1u);
  EXPECT_EQ(warnings(), 3u);
  EXPECT_EQ(events.size(), 2u);
}

TEST_F(Monitor, RestoreOnlyAfterAReconnectionAndStartsAfresh) {
  monitor.link_lost("A");
  monitor.reconnect_failed("A");
  // A failed reconnection alone restores nothing.
  EXPECT_FALSE(monitor.link_restored());  // no new connection yet
  monitor.mark_reconnected();
  EXPECT_TRUE(monitor.link_restored());
  EXPECT_FALSE(monitor.reconnected());
  EXPECT_EQ(logs.sink().count_at(log::Level::Info, "rtl_tcp: サーバー（port=1234）につなぎ直した（1 回の失敗のあと）"), 1u);
  // The failure count starts again from zero after a restore.
  EXPECT_EQ(monitor.failures(), 0u);
  monitor.link_lost("A");  // same text as the last outage, still a new Broken
  EXPECT_EQ(events, (std::vector<LinkEvent>{LinkBroken{"A"}, LinkRestored{}, LinkBroken{"A"}}));
}

TEST_F(Monitor, ASecondCallbackReplacesTheFirst) {
  std::vector<LinkEvent> second;
  monitor.set_callback([&](const LinkEvent& e) { second.push_back(e); });
  monitor.link_lost("A");
  // Only the latest callback receives events.
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(second.size(), 1u);
}

}  // namespace
}  // namespace zyr::sdr
