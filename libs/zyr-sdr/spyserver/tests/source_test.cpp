/*
 * Exercises the SpyServer sample source against an in-process fake server that runs one script for
 * each accepted connection, with peer.index() telling the script which connection it is serving.
 * Most tests build a Running fixture, which opens the source and installs a stop flag and a
 * link-event recorder. The test then calls read_block and checks the delivered samples, the
 * commands each peer received, the captured log lines, the link events and the accept times. The
 * cases cover opening, gain checks and clamping, stalls and reconnects spaced by the retry delay,
 * a decimation that changes with a server's rate, dropped-message counting and prompt stopping.
 * Timing checks compare steady_clock points and leave margin for slow machines.
 */
#include "zyr-sdr/spyserver/source.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/log/log.hpp"
#include "support/fake_spyserver.hpp"
#include "zyr-sdr/resample.hpp"

namespace zyr::sdr::spyserver {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fake = testing;

constexpr std::string_view kSourceLogTarget = "zyr_sdr::spyserver::source";
// 64 messages of 4096 samples make one block.
constexpr std::size_t kPerMessage = 4096;
// With the 64 messages per block stated above, this is 70 messages. The first read gets one full
// block, and six more messages leave a second block partly filled when a script stops streaming.
constexpr std::size_t kBlockAndABit = kBlockSamples / kPerMessage + 6;

// A stall is 5 × 200 ms, printed as "1" second.
NetTimeouts source_timeouts() {
  NetTimeouts t;
  t.connect_timeout = 1000ms;
  t.header_timeout = 2000ms;  // no test waits it out; a busy machine must not lose an answer to it
  t.read_timeout = 200ms;
  // A retry delay of 200 ms lets the reconnect tests require at least 190 ms between accepts. The
  // 10 ms poll keeps stop checks quick.
  t.retry_delay = 200ms;
  t.poll_interval = 10ms;
  return t;
}
// The reason expected in LinkBroken and in log lines when five read time-outs pass without
// samples.
constexpr const char* kStall = "1 秒間サンプルが届かない";
using fake::kClosedSilently;

// Builds loopback settings with a SpyServer gain, a 429 MHz centre, 0 ppm and a requested rate of
// 2.5 MHz. The default gain 10 is the value the first gain command of each connection carries.
OpenSettings open_settings(std::uint16_t port, std::uint32_t gain = 10) {
  return OpenSettings{"127.0.0.1", port, engine::GainConfig{engine::GainConfig::SpyServer{gain}}, 429000000.0, 0.0,
                      2500000};
}

// Link events as they arrive on the reader thread.
struct Events {
  // Guards the list because the callback runs on the reader thread while the test thread takes
  // snapshots.
  std::mutex mu;
  std::vector<LinkEvent> list;
  LinkCallback callback() {
    return [this](const LinkEvent& e) {
      std::lock_guard lock(mu);
      list.push_back(e);
    };
  }
  // Returns a copy, so comparisons happen without holding the lock.
  std::vector<LinkEvent> snapshot() {
    std::lock_guard lock(mu);
    return list;
  }
};

void expect_stream_from(const SampleBlock& block, std::size_t first) {
  ASSERT_EQ(block.size(), kBlockSamples);
  for (std::size_t i = 0; i < block.size(); ++i) {
    const std::size_t k = first + i;
    ASSERT_EQ(block[i], Sample(fake::expected_i16(k, 0), fake::expected_i16(k, 1))) << i;
  }
}

// Streams `messages` messages after the usual opening.
void greet_and_stream(fake::Peer& peer, std::size_t messages, const fake::Device& device = {},
                      const fake::Sync& sync = {}) {
  // Streams nothing when greet reports failure.
  if (!fake::greet(peer, device, sync)) return;
  fake::StreamPlan plan;
  plan.messages = messages;
  fake::stream(peer, plan);
}

// Collects word 1 of each gain-setting command, in the order the peer received them.
std::vector<std::uint32_t> gains_sent(const fake::Peer& peer) {
  std::vector<std::uint32_t> out;
  for (const auto& c : peer.commands()) {
    if (c.is_setting(fake::kGain)) out.push_back(c.word(1));
  }
  return out;
}

// An open source on a fake server, with its stop flag and link events installed.
struct Running {
  // The server is constructed first, so its port exists before open runs. The log capture is
  // constructed before src, so it is active when open logs the connection line.
  fake::FakeSpyServer server;
  log::CaptureScope logs;
  std::unique_ptr<SpyServerSource> src;
  Events events;
  StopFlag stop;
  SampleBlock block;

  Running(fake::FakeSpyServer::Script script, std::uint32_t gain = 10, const NetTimeouts& timeouts = source_timeouts())
      : server(std::move(script)) {
    auto opened = SpyServerSource::open(open_settings(server.port(), gain), timeouts);
    // A failed open throws with the source's error message, which ends the test.
    if (!opened) throw std::runtime_error(opened.error().message);
    src = std::move(*opened);
    // Both are installed after open, so anything during the opening handshake is not recorded.
    // Tests that expect no events rely on this.
    src->set_stop_flag(stop);
    src->set_link_callback(events.callback());
  }
  // Fills the member block; the result holds the sample count or the error.
  SourceResult<std::size_t> read() { return src->read_block(block); }
  std::size_t count(const std::string& message) { return logs.sink().count(message); }
};

// ---- Opening and reading -----------------------------------------------------------------

TEST(SpyServerSourceOpen, LogsTheConnectionAndDeliversTheStreamExactly) {
  Running run([](fake::Peer& peer) {
    if (!fake::greet(peer)) return;
    fake::StreamPlan plan;
    // Other message types between the samples are read past.
    plan.before = [](std::size_t m) {
      // Inserts a 1000-byte message of type 301 before every message with m % 7 == 3. The three
      // blocks below still match the unbroken pattern, which shows these messages take no samples.
      return m % 7 == 3 ? fake::message(301, 0, std::vector<std::uint8_t>(1000, 0x55)) : std::vector<std::uint8_t>{};
    };
    fake::stream(peer, plan);
  });
  // The server's default maximum of 10 000 000 is four times 2 500 000, and the first connection
  // in the rate-change test is sent decimation setting 2, since 10 000 000 / 2^2 = 2 500 000.
  EXPECT_EQ(run.logs.sink().count_at(log::Level::Info,
                                     fmt::format("SpyServer: 開いた port={} device=1 max_rate=10000000 段=2 "
                                                 "hw_rate=2500000 変換=None control=true format=I16 中心 429000000Hz "
                                                 "0ppm gain=10",
                                                 run.server.port()),
                                     kSourceLogTarget),
            1u);
  EXPECT_EQ(run.src->sample_rate(), 2500000.0);
  EXPECT_EQ(run.src->center_hz(), 429000000.0);
  for (std::size_t b = 0; b < 3; ++b) {
    ASSERT_EQ(run.read(), SourceResult<std::size_t>(kBlockSamples));
    expect_stream_from(run.block, b * kBlockSamples);
  }
  EXPECT_EQ(run.src->dropped_count(), 0u);
  EXPECT_TRUE(run.events.snapshot().empty());
  EXPECT_FALSE(run.src->take_replay_event().has_value());
}

// The RtlSdr gain kind must fail with InvalidInput before any socket opens. The 30 ms sleep gives
// a stray connect time to land before connections() is checked for zero.
TEST(SpyServerSourceOpen, RefusesAnotherGainKindWithoutConnecting) {
  fake::FakeSpyServer server([](fake::Peer&) {});
  OpenSettings s = open_settings(server.port());
  s.gain = engine::GainConfig{engine::GainConfig::RtlSdr{}};
  auto src = SpyServerSource::open(s, source_timeouts());
  ASSERT_FALSE(src.has_value());
  EXPECT_EQ(src.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(src.error().message, "デバイス種別とゲイン設定の種別が一致しない");
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(server.connections(), 0);

  engine::RadioConfig radio;
  radio.device = engine::DeviceSelector{engine::DeviceSelector::SpyServer{"sdr.local", 5555}};
  radio.center_hz = 145000000;
  radio.sample_rate = 48000;
  radio.ppm = 1.5;
  radio.gain = engine::GainConfig{engine::GainConfig::SpyServer{7}};
  // from_config copies host and port from the SpyServer selector and the remaining fields from the
  // radio config. For a non-SpyServer device it returns no settings.
  const auto from = OpenSettings::from_config(radio);
  ASSERT_TRUE(from.has_value());
  EXPECT_EQ(from->host, "sdr.local");
  EXPECT_EQ(from->port, 5555);
  EXPECT_EQ(from->center_hz, 145000000.0);
  EXPECT_EQ(from->sample_rate, 48000u);
  EXPECT_EQ(from->ppm, 1.5);
  EXPECT_EQ(from->gain, radio.gain);
  radio.device = engine::DeviceSelector{engine::DeviceSelector::Cu8{}};
  EXPECT_FALSE(OpenSettings::from_config(radio).has_value());
}

TEST(SpyServerSourceOpen, AFailedFirstConnectionEndsTheOpen) {
  // Waits for the hello, then returns, which closes the connection without an answer. A failure on
  // the first connection ends open with that reason instead of retrying.
  fake::FakeSpyServer server([](fake::Peer& peer) { peer.wait_for_hello(2000ms); });
  auto src = SpyServerSource::open(open_settings(server.port()), source_timeouts());
  ASSERT_FALSE(src.has_value());
  EXPECT_EQ(src.error().message, kClosedSilently);
}

// ---- Gain --------------------------------------------------------------------------------

TEST(SpyServerSourceGain, OtherKindsAreRefused) {
  // hold keeps the connection open, so the refusals cannot race a reconnect.
  Running run([](fake::Peer& peer) { greet_and_stream(peer, 4); peer.hold(); });
  const std::pair<GainSetting, const char*> cases[] = {
      {GainSetting{GainSetting::RtlSdr{}}, "SpyServer に RTL-SDR のゲインは渡せない"},
      {GainSetting{GainSetting::Airspy{}}, "SpyServer に Airspy のゲインは渡せない"},
      {GainSetting{GainSetting::HackRf{}}, "SpyServer に HackRF のゲインは渡せない"},
      {GainSetting{GainSetting::Soapy{}}, "SpyServer に SoapySDR のゲインは渡せない"},
  };
  // Each non-SpyServer kind is refused with its own message and InvalidInput.
  for (const auto& [gain, text] : cases) {
    auto r = run.src->set_gain(gain);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message, text);
  }
}

TEST(SpyServerSourceGain, IsClampedToTheServerMaximumWhileTheStoredIndexStays) {
  Running run([](fake::Peer& peer) {
    fake::Device d;
    if (peer.index() == 0) {
      d.maximum_gain_index = 29;
      greet_and_stream(peer, kBlockAndABit, d);
      // Closes once the gain change came.
      for (int i = 0; i < 300 && gains_sent(peer).size() < 2; ++i) peer.pause(10ms);
      return;
    }
    d.maximum_gain_index = 50;
    greet_and_stream(peer, std::numeric_limits<std::size_t>::max(), d);
  });
  ASSERT_TRUE(run.read().has_value());
  ASSERT_TRUE(run.src->set_gain(GainSetting{GainSetting::SpyServer{40}}).has_value());
  auto first = run.server.peer(0);
  // Nine commands: the hello, seven opening settings including gain 10, and the gain change.
  // Without control the opening has one setting fewer, as the 1 + 6 below shows.
  ASSERT_TRUE(first->wait_for_commands(1 + 7 + 1, 2000ms));
  // 40 exceeds this server's maximum of 29, so 29 is sent.
  EXPECT_EQ(gains_sent(*first), (std::vector<std::uint32_t>{10, 29}));
  const auto last = first->commands().back();
  // The gain change arrives last, with an 8-byte body.
  EXPECT_EQ(last.body.size(), 8u);

  // The next connection asks for min(40, its own maximum).
  ASSERT_TRUE(run.read().has_value());
  auto second = run.server.peer(1);
  ASSERT_TRUE(second);
  // The stored index stays 40, and min(40, 50) = 40 goes to the second server.
  EXPECT_EQ(gains_sent(*second), (std::vector<std::uint32_t>{40}));
  EXPECT_EQ(run.src->sample_rate(), 2500000.0);
}

// The first server refuses control and the second grants it. set_gain still succeeds on the first
// connection, but the value is held until a connection allows control.
TEST(SpyServerSourceGain, WithoutControlNothingIsSentUntilAServerGrantsIt) {
  Running run([](fake::Peer& peer) {
    fake::Sync s;
    s.can_control = peer.index() == 0 ? 0 : 1;
    greet_and_stream(peer, peer.index() == 0 ? kBlockAndABit : std::numeric_limits<std::size_t>::max(), {}, s);
    if (peer.index() == 0) peer.pause(200ms);  // time for a gain command that must not come
  });
  ASSERT_TRUE(run.read().has_value());
  ASSERT_TRUE(run.src->set_gain(GainSetting{GainSetting::SpyServer{12}}).has_value());
  ASSERT_TRUE(run.read().has_value());  // over the reconnection
  EXPECT_TRUE(gains_sent(*run.server.peer(0)).empty());
  // The hello and six opening settings, with no gain setting because control was refused.
  EXPECT_EQ(run.server.peer(0)->commands().size(), 1u + 6u);
  EXPECT_EQ(gains_sent(*run.server.peer(1)), (std::vector<std::uint32_t>{12}));
}

// ---- Stalls and outages ------------------------------------------------------------------

TEST(SpyServerSourceLink, AShortStallIsTransientAndTheBlockCompletes) {
  // The server falls silent until the reader has told of its first read time-out, so the
  // silence is never shorter than one time-out; a long time-out keeps it far from a stall
  // however late the server's thread wakes.
  NetTimeouts timeouts = source_timeouts();
  // With a 1000 ms read time-out, a stall needs 5 s of silence.
  timeouts.read_timeout = 1000ms;
  auto resume = std::make_shared<std::atomic<bool>>(false);
  Running run(
      [resume](fake::Peer& peer) {
        if (!fake::greet(peer)) return;
        fake::StreamPlan plan;
        plan.messages = 40;
        fake::stream(peer, plan);
        while (!resume->load() && !peer.stopping()) std::this_thread::sleep_for(2ms);
        plan.messages = std::numeric_limits<std::size_t>::max();
        // Resumes exactly where the first 40 messages stopped, with matching sequence numbers, so
        // no gap or drop is seen.
        plan.first_sample = 40 * kPerMessage;
        plan.sequence = [](std::size_t m) { return std::uint32_t(40 + m); };
        fake::stream(peer, plan);
      },
      10, timeouts);
  const std::string transient = "SpyServer: SDR read 一過性エラー(継続します) x1: サンプルが届かない";
  auto first = std::async(std::launch::async, [&] { return run.read(); });
  // The deadline only bounds the wait. If the warning never appears, the server resumes anyway and
  // the count check below fails.
  const auto deadline = Clock::now() + 60s;
  while (run.logs.sink().count_at(log::Level::Warn, transient, kSourceLogTarget) == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  resume->store(true);
  ASSERT_EQ(first.get(), SourceResult<std::size_t>(kBlockSamples));
  expect_stream_from(run.block, 0);
  ASSERT_EQ(run.read(), SourceResult<std::size_t>(kBlockSamples));
  expect_stream_from(run.block, kBlockSamples);
  // The short stall neither reconnects nor raises a link event, and it is warned of only once.
  EXPECT_EQ(run.server.connections(), 1);
  EXPECT_TRUE(run.events.snapshot().empty());
  EXPECT_EQ(run.logs.sink().count_at(log::Level::Warn, transient, kSourceLogTarget), 1u);
  EXPECT_EQ(run.src->dropped_count(), 0u);
}

TEST(SpyServerSourceLink, AStallEndsTheLinkAndReconnectsAreARetryDelayApart) {
  Running run([](fake::Peer& peer) {
    switch (peer.index()) {
      case 0:
        // Peer 0 delivers one block and six messages, then stays silent until five read time-outs
        // report a stall.
        greet_and_stream(peer, kBlockAndABit);
        peer.hold();  // silent but open
        break;
      case 2:
        // One message starts the stream, so this connection fails through a stall rather than a
        // closed socket.
        greet_and_stream(peer, 1);  // starts, then falls silent
        peer.hold();
        break;
      case 1:
      case 3:
        peer.wait_for_hello(2000ms);  // and close without an answer
        break;
      default:
        greet_and_stream(peer, std::numeric_limits<std::size_t>::max());
    }
  });
  ASSERT_TRUE(run.read().has_value());
  ASSERT_EQ(run.read(), SourceResult<std::size_t>(kBlockSamples));
  // The partly filled block was dropped: this one is the new connection's start.
  expect_stream_from(run.block, 0);
  EXPECT_EQ(run.server.connections(), 5);
  const std::string silent = std::string("つながったがサンプルが届かない（") + kStall + "）";
  // Peer 0 stalls, peers 1 and 3 close without an answer, peer 2 connects but stalls, and peer 4
  // restores the link.
  EXPECT_EQ(run.events.snapshot(),
            (std::vector<LinkEvent>{LinkBroken{kStall}, LinkBroken{kClosedSilently}, LinkBroken{silent},
                                    LinkBroken{kClosedSilently}, LinkRestored{}}));
  EXPECT_GE(run.server.accepted_at(1) - run.server.accepted_at(0), 1000ms);  // five read time-outs
  for (int i = 2; i <= 4; ++i) {
    EXPECT_GE(run.server.accepted_at(i) - run.server.accepted_at(i - 1), 190ms) << i;
  }
  const std::uint16_t port = run.server.port();
  EXPECT_EQ(run.count(fmt::format("SpyServer: サーバー（port={}）との接続が切れた: {}。つなぎ直す", port, kStall)), 1u);
  EXPECT_EQ(run.count(fmt::format("SpyServer: サーバー（port={}）につなぎ直せない（1 回目）: {}", port, kClosedSilently)),
            1u);
  // Only the first failed reconnect is logged; later failures appear only as link events.
  EXPECT_EQ(run.logs.sink().count_containing("につなぎ直せない"), 1u);
  // The restore line counts the three failed attempts, peers 1 to 3.
  EXPECT_EQ(run.logs.sink().count_at(log::Level::Info,
                                     fmt::format("SpyServer: サーバー（port={}）につなぎ直した（3 回の失敗のあと）", port),
                                     "zyr_sdr::net"),
            1u);
  // Only the first connection's silence was warned of; the new one's belongs to the notices.
  EXPECT_EQ(run.logs.sink().count_containing("一過性エラー"), 1u);
}

TEST(SpyServerSourceLink, AServerRestartedWithAnotherRateGetsANewDecimation) {
  Running run([](fake::Peer& peer) {
    if (peer.index() == 0) {
      greet_and_stream(peer, kBlockAndABit);
      return;  // closes
    }
    fake::Device d;
    // 7.5 MHz / 2.5 MHz = 3. Three is not a power of two, so the server is sent decimation 0 and
    // the source decimates by 3 itself.
    d.maximum_sample_rate = 7500000;  // 2.5 MHz is now a third of the top rate
    greet_and_stream(peer, std::numeric_limits<std::size_t>::max(), d);
  });
  ASSERT_TRUE(run.read().has_value());
  ASSERT_EQ(run.read(), SourceResult<std::size_t>(kBlockSamples));
  EXPECT_EQ(run.events.snapshot(), (std::vector<LinkEvent>{LinkBroken{"サーバーが接続を閉じた"}, LinkRestored{}}));
  EXPECT_EQ(run.logs.sink().count_at(log::Level::Info,
                                     fmt::format("SpyServer: サーバー（port={}）の設定が変わっていた device=1 "
                                                 "max_rate=7500000 段=0 hw_rate=7500000 変換=Decimate {{ factor: 3 }} "
                                                 "control=true format=I16",
                                                 run.server.port()),
                                     kSourceLogTarget),
            1u);
  EXPECT_EQ(run.src->sample_rate(), 2500000.0);
  // The first connect was less than a retry delay ago when the link broke.
  EXPECT_GE(run.server.accepted_at(1) - run.server.accepted_at(0), 190ms);
  auto decimation_sent = [&](int i) {
    for (const auto& c : run.server.peer(i)->commands()) {
      if (c.is_setting(fake::kIqDecimation)) return c.word(1);
    }
    // 99 marks a peer that never received a decimation setting.
    return 99u;
  };
  EXPECT_EQ(decimation_sent(0), 2u);
  EXPECT_EQ(decimation_sent(1), 0u);

  // The new connection's stream, decimated by three with a fresh filter.
  std::vector<Sample> raw(3 * kBlockSamples);
  for (std::size_t k = 0; k < raw.size(); ++k) raw[k] = Sample(fake::expected_i16(k, 0), fake::expected_i16(k, 1));
  // A fresh Resampler over 3 × kBlockSamples raw samples gives the first block the source should
  // produce. The block matches only if no filter state carried over from the first connection.
  Resampler expected_filter(RatePlan{RatePlan::Decimate{3}});
  std::vector<Sample> expected;
  expected_filter.process(raw, expected);
  ASSERT_GE(expected.size(), kBlockSamples);
  expected.resize(kBlockSamples);
  EXPECT_EQ(run.block, SampleBlock(expected.begin(), expected.end()));
}

TEST(SpyServerSourceLink, ALossBeforeANewConnectionDeliveredIsAFailedAttempt) {
  Running run([](fake::Peer& peer) {
    if (peer.index() == 0) {
      greet_and_stream(peer, kBlockAndABit);
    } else if (peer.index() <= 2) {
      // Each of peers 1 and 2 delivers one message and closes, which counts as a failed attempt.
      greet_and_stream(peer, 1);  // enough to start the stream, then gone
    } else {
      greet_and_stream(peer, std::numeric_limits<std::size_t>::max());
    }
  });
  ASSERT_TRUE(run.read().has_value());
  ASSERT_EQ(run.read(), SourceResult<std::size_t>(kBlockSamples));
  expect_stream_from(run.block, 0);
  const std::string again = "つながったがサンプルが届かない（サーバーが接続を閉じた）";
  // Peers 1 and 2 fail with the same reason, yet only one event is recorded for them. The stall
  // test above still records kClosedSilently twice, with another reason in between.
  EXPECT_EQ(run.events.snapshot(),
            (std::vector<LinkEvent>{LinkBroken{"サーバーが接続を閉じた"}, LinkBroken{again}, LinkRestored{}}));
  const std::uint16_t port = run.server.port();
  EXPECT_EQ(run.logs.sink().count_containing("との接続が切れた"), 1u);
  EXPECT_EQ(run.count(fmt::format("SpyServer: サーバー（port={}）につなぎ直せない（1 回目）: {}", port, again)), 1u);
  EXPECT_EQ(run.count(fmt::format("SpyServer: サーバー（port={}）につなぎ直した（2 回の失敗のあと）", port)), 1u);
  // Peer 0, the two failed attempts, and peer 3 that restores the link.
  EXPECT_EQ(run.server.connections(), 4);
}

TEST(SpyServerSourceLink, DroppedCountAddsTheLostMessagesOfEveryConnection) {
  Running run([](fake::Peer& peer) {
    if (!fake::greet(peer)) return;
    fake::StreamPlan plan;
    if (peer.index() == 0) {
      plan.messages = kBlockAndABit;
      // Sequence 0, 1, 2, then 6: numbers 3 to 5 are missing, so three messages are lost.
      plan.sequence = [](std::size_t m) { return std::uint32_t(m < 3 ? m : m + 3); };  // 3 lost
    } else {
      // 1 and then 3 lost.
      plan.sequence = [](std::size_t m) { return std::uint32_t(m + (m >= 1 ? 1 : 0) + (m >= 5 ? 3 : 0)); };
    }
    fake::stream(peer, plan);
  });
  ASSERT_TRUE(run.read().has_value());
  EXPECT_EQ(run.src->dropped_count(), 3u);
  ASSERT_TRUE(run.read().has_value());
  EXPECT_EQ(run.server.connections(), 2);
  // 3 + 1 + 3 = 7 over both connections.
  EXPECT_EQ(run.src->dropped_count(), 7u);
  EXPECT_EQ(run.logs.sink().count_containing("通し番号が飛んだ"), 2u);  // the first gap of each connection
}

// ---- Stopping ----------------------------------------------------------------------------

TEST(SpyServerSourceStop, EndsAWaitForSamplesPromptly) {
  Running run(
      [](fake::Peer& peer) {
        greet_and_stream(peer, kBlockAndABit);
        peer.hold();
      },
      10, NetTimeouts{});  // 1 s read time-out, 100 ms poll step
  ASSERT_TRUE(run.read().has_value());
  Clock::time_point returned;
  auto reading = std::async(std::launch::async, [&] {
    auto r = run.read();
    returned = Clock::now();
    return r;
  });
  std::this_thread::sleep_for(300ms);
  const auto stopped = Clock::now();
  run.stop.set();
  auto r = reading.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Interrupted);
  EXPECT_EQ(r.error().message, "停止要求");
  // The stop discards the partial block, and the stop does not count as a link break.
  EXPECT_TRUE(run.block.empty());
  EXPECT_LT(returned - stopped, 300ms);
  EXPECT_TRUE(run.events.snapshot().empty());
}

TEST(SpyServerSourceStop, EndsTheRetryWaitPromptly) {
  // The script ends after 70 messages, so the second read sees the server close and enters the
  // default 3 s retry wait.
  Running run([](fake::Peer& peer) { greet_and_stream(peer, kBlockAndABit); }, 10, NetTimeouts{});  // 3 s retries
  ASSERT_TRUE(run.read().has_value());
  Clock::time_point returned;
  auto reading = std::async(std::launch::async, [&] {
    auto r = run.read();
    returned = Clock::now();
    return r;
  });
  // Polls up to 2 s for the break event, so stop is set during the retry wait.
  for (int i = 0; i < 200 && run.events.snapshot().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(run.events.snapshot(), (std::vector<LinkEvent>{LinkBroken{"サーバーが接続を閉じた"}}));
  const auto stopped = Clock::now();
  run.stop.set();
  auto r = reading.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Interrupted);
  EXPECT_LT(returned - stopped, 1000ms);  // far short of the 3 s wait, with room for a busy machine
  // Only one connection was made, so the stop ended the wait before any reconnect.
  EXPECT_EQ(run.server.connections(), 1);
}

}  // namespace
}  // namespace zyr::sdr::spyserver
