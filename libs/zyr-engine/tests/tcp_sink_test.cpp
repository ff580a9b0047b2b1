// The TCP sink against listeners on 127.0.0.1: connecting late, losing the peer, a peer that
// never reads, stopping in back-off, and which record lines are sent.

#include "zyr-engine/recording/tcp_sink.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/log/log.hpp"
#include "support/rec_fixtures.hpp"
#include "zyr-engine/recording/recorder.hpp"

namespace zyr::engine {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// A loopback TCP listener. Port 0 lets the system pick a port, which port() reads back, and a
// small receive buffer makes a peer that never reads fill up sooner.
class Listener {
 public:
  explicit Listener(std::uint16_t port = 0, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On failure fd_ is -1 and ok() is false; the tests check ok() only where they bind a chosen
    // port.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Listener() {
    for (int c : clients_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  std::uint16_t port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  // The next connection, or -1 when none came in time.
  int accept_for(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    // Anything but one ready descriptor (timeout or error) gives -1. Accepted sockets are kept so
    // the destructor closes them.
    if (::poll(&p, 1, int(timeout.count())) != 1) return -1;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) clients_.push_back(c);
    return c;
  }
  // Closing the accepted socket is how a test makes the sink lose its peer.
  void drop(int client) {
    clients_.erase(std::remove(clients_.begin(), clients_.end(), client), clients_.end());
    ::close(client);
  }

 private:
  int fd_ = -1;
  std::vector<int> clients_;
};

// Reads until `want` bytes arrived or nothing came for `timeout`.
std::string read_some(int fd, std::size_t want, std::chrono::milliseconds timeout) {
  std::string out;
  char buf[4096];
  while (out.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(timeout.count())) != 1) break;
    // Never asks for more than is still wanted, so bytes past `want` stay unread in the socket.
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, want - out.size()));
    // End of stream or a read error ends the loop with what was collected.
    if (n <= 0) break;
    out.append(buf, std::size_t(n));
  }
  return out;
}

// Names of this process's threads as the system keeps them.
std::vector<std::string> thread_names() {
  std::vector<std::string> out;
  // Each entry under /proc/self/task is one thread; its comm file holds the name followed by a
  // newline.
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name = rectest::read_text(t.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    out.push_back(name);
  }
  return out;
}

// Binds a port and releases it at once; connecting there is refused until a test listens on it
// again.
std::uint16_t free_port() {
  Listener l;
  return l.port();
}

TcpSinkConfig config(std::uint16_t port, bool frames = true, bool events = true) {
  TcpSinkConfig c;
  c.enabled = true;
  c.host = "127.0.0.1";
  c.port = port;
  c.frames = frames;
  c.events = events;
  return c;
}

// Short back-offs, reports and timeouts, so retries and periodic statuses arrive within the tests'
// waits.
TcpSinkTimings fast() {
  TcpSinkTimings t;
  t.first_backoff = 50ms;
  t.max_backoff = 200ms;
  t.report_interval = 300ms;
  t.connect_timeout = 500ms;
  t.send_timeout = 100ms;
  return t;
}

class TcpSinkTest : public ::testing::Test {
 protected:
  // The next status that satisfies `pred`, waiting at most `timeout`.
  template <class Pred>
  std::optional<TcpSinkStatus> wait_status(Pred pred, std::chrono::milliseconds timeout = 5000ms) {
    const auto deadline = SteadyClock::now() + timeout;
    while (SteadyClock::now() < deadline) {
      // Returns no event once the deadline passes. Events that are not TcpSinkStatus, or that fail
      // `pred`, are skipped.
      auto e = bus.second.recv_until(deadline);
      if (!e) continue;
      if (auto* s = std::get_if<TcpSinkStatus>(&e->value); s && pred(*s)) return *s;
    }
    return std::nullopt;
  }
  std::size_t warn_count() {
    // Counts captured log lines with the sink's connection-failure wording.
    return capture.sink().count_containing("につながらない");
  }

  log::CaptureScope capture;
  std::pair<EventSender, EventReceiver> bus = make_event_bus();
  // The sink and the senders share the slot: start fills it, stop empties it, and send_line and
  // wants read it.
  std::shared_ptr<TcpSinkSlot> slot = std::make_shared<TcpSinkSlot>();
};

TEST_F(TcpSinkTest, NoListenerGivesOneWarningAndRepeatedReports) {
  const std::uint16_t port = free_port();
  auto sink = TcpSink::start(config(port), slot, bus.first, fast());
  auto first = wait_status([](auto&) { return true; });
  ASSERT_TRUE(first);
  EXPECT_EQ(first->target, "127.0.0.1:" + std::to_string(port));
  EXPECT_FALSE(first->connected);
  ASSERT_TRUE(first->last_error);
  // The error text carries the system's message for the refused connection.
  EXPECT_NE(first->last_error->find("Connection refused"), std::string::npos) << *first->last_error;
  const auto names = thread_names();
  // The sender runs on its own thread, named so that it can be found in /proc.
  EXPECT_NE(std::find(names.begin(), names.end(), "zyr-tcp-sink"), names.end());
  // Further failures only show in the periodic report.
  EXPECT_TRUE(wait_status([](auto& s) { return !s.connected; }, 2000ms));
  // Only one warning is logged; the later failures show up only as statuses every report_interval.
  EXPECT_EQ(warn_count(), 1u);
}

TEST_F(TcpSinkTest, UnknownHostNamesTheTarget) {
  TcpSinkConfig c = config(9);
  c.host = "no-such-host.invalid";
  auto sink = TcpSink::start(c, slot, bus.first, fast());
  auto s = wait_status([](auto&) { return true; });
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->last_error);
  // Where name resolution itself is unavailable, the error differs and the test is skipped.
  if (s->last_error->find("Temporary failure") != std::string::npos) GTEST_SKIP() << "no resolver here";
  EXPECT_EQ(*s->last_error, "no-such-host.invalid:9 の宛先が見つからない");
}

TEST_F(TcpSinkTest, AListenerThatAppearsGetsTheNextLineExactly) {
  const std::uint16_t port = free_port();
  auto sink = TcpSink::start(config(port), slot, bus.first, fast());
  ASSERT_TRUE(wait_status([](auto& s) { return !s.connected; }));
  // Sent while disconnected, so it is thrown away, not queued. Reading exactly 22 bytes later
  // shows that only the second line arrives.
  TcpSink::send_line(*slot, "frames", "lost while not connected");
  Listener l(port);
  ASSERT_TRUE(l.ok());
  const int c = l.accept_for(3000ms);
  ASSERT_GE(c, 0);
  auto up = wait_status([](auto& s) { return s.connected; });
  ASSERT_TRUE(up);
  EXPECT_FALSE(up->last_error);
  TcpSink::send_line(*slot, "events", R"({"kind":"call_start"})");
  EXPECT_EQ(read_some(c, 22, 2000ms), "{\"kind\":\"call_start\"}\n");
  EXPECT_EQ(capture.sink().count_at(log::Level::Info, "TCP の送り先 127.0.0.1:" + std::to_string(port) + " につないだ"), 1u);
}

TEST_F(TcpSinkTest, PeerCloseReconnectsAfterAboutOneSecond) {
  Listener l;
  TcpSinkTimings t = fast();
  t.first_backoff = 1000ms;
  // A one-second back-off, so the reconnect delay can be measured.
  auto sink = TcpSink::start(config(l.port()), slot, bus.first, t);
  const int c = l.accept_for(3000ms);
  ASSERT_GE(c, 0);
  ASSERT_TRUE(wait_status([](auto& s) { return s.connected; }));
  l.drop(c);
  std::optional<TcpSinkStatus> down;
  // The sink notices the loss only when a write fails, so lines keep being sent until a
  // disconnected status comes, for about 4 s at most.
  for (int i = 0; i < 200 && !down; ++i) {
    TcpSink::send_line(*slot, "frames", "x");
    down = wait_status([](auto& s) { return !s.connected; }, 20ms);
  }
  ASSERT_TRUE(down);
  const auto lost = SteadyClock::now();
  const int again = l.accept_for(5000ms);
  ASSERT_GE(again, 0);
  const auto gap = SteadyClock::now() - lost;
  // The window around the 1000 ms back-off, with slack for scheduling.
  EXPECT_GE(gap, 800ms);
  EXPECT_LE(gap, 2500ms);
  // Exactly one warning, for the lost connection.
  EXPECT_EQ(warn_count(), 1u);
}

TEST_F(TcpSinkTest, AListenerThatNeverReadsRaisesDroppedAndKeepsTheConnection) {
  // A 4096-byte receive buffer, and the test never reads, so the sink's writes soon block until
  // send_timeout.
  Listener l(0, 4096);
  auto sink = TcpSink::start(config(l.port()), slot, bus.first, fast());
  ASSERT_GE(l.accept_for(3000ms), 0);
  ASSERT_TRUE(wait_status([](auto& s) { return s.connected; }));
  const std::string big(65536, 'x');
  const auto deadline = SteadyClock::now() + 30s;
  // Sends 64 KiB lines until the slot counts a dropped line, for at most 30 s.
  while (slot->dropped() == 0 && SteadyClock::now() < deadline) {
    TcpSink::send_line(*slot, "frames", big);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GT(slot->dropped(), 0u);
  const std::uint64_t before = slot->dropped();
  for (int i = 0; i < 5; ++i) TcpSink::send_line(*slot, "frames", big);
  EXPECT_GT(slot->dropped(), before);  // the sender may take a line or two meanwhile
  // Still the one connection, reported as up.
  EXPECT_LT(l.accept_for(300ms), 0);
  // The periodic report shows the count, still connected.
  auto report = wait_status([](auto& s) { return s.dropped > 0; }, 2000ms);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->connected);
  EXPECT_EQ(warn_count(), 0u);
}

TEST_F(TcpSinkTest, StopDuringBackOffIsQuickAndReportsStopped) {
  TcpSinkTimings t = fast();
  // A 10 s back-off; stop() must not wait it out.
  t.first_backoff = 10000ms;
  auto sink = TcpSink::start(config(free_port()), slot, bus.first, t);
  ASSERT_TRUE(wait_status([](auto& s) { return !s.connected; }));
  const auto t0 = SteadyClock::now();
  sink.stop();
  // Returning within 200 ms shows that stop() wakes the back-off wait.
  EXPECT_LT(SteadyClock::now() - t0, 200ms);
  auto last = wait_status([](auto&) { return true; }, 500ms);
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->connected);
  EXPECT_EQ(last->last_error, "止めた");
  EXPECT_EQ(last->dropped, 0u);
  // After stop the slot is empty, so wants() is false for every kind.
  EXPECT_FALSE(slot->is_filled());
  EXPECT_FALSE(TcpSink::wants(*slot, "events"));
}

TEST_F(TcpSinkTest, ASenderThatCannotStartStillEndsWithStopped) {
  // A spawn hook that always fails, standing for a thread that cannot be created.
  const TcpSinkSpawn refuse = [](std::string_view, std::size_t, std::move_only_function<void()>)
      -> std::expected<runtime::Thread, std::string> { return std::unexpected(std::string("Resource temporarily unavailable")); };
  const std::uint16_t port = free_port();
  auto sink = TcpSink::start(config(port), slot, bus.first, fast(), refuse);
  EXPECT_EQ(capture.sink().count_containing("TCP の送信スレッドを起こせない: Resource temporarily unavailable"), 1u);
  // With no sender thread, the slot is never filled and lines are not accepted.
  EXPECT_FALSE(slot->is_filled());
  // Even without a thread, stop() publishes one final status for the target.
  sink.stop();
  auto last = wait_status([](auto&) { return true; }, 500ms);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->target, "127.0.0.1:" + std::to_string(port));
  EXPECT_FALSE(last->connected);
  EXPECT_EQ(last->last_error, "止めた");
  EXPECT_EQ(last->dropped, 0u);
  sink.stop();  // once only
  // A second stop() publishes nothing more.
  EXPECT_FALSE(wait_status([](auto&) { return true; }, 100ms));
}

TEST_F(TcpSinkTest, StoppingAnOldSinkLeavesTheNewOnesSlot) {
  auto a = TcpSink::start(config(free_port()), slot, bus.first, fast());
  // Both sinks share the slot, and b's start replaces what a put there.
  auto b = TcpSink::start(config(free_port(), false, true), slot, bus.first, fast());
  a.stop();
  // a's stop leaves b's contents alone, so the slot wants what b was set to: events but not
  // frames, and no unknown kind.
  EXPECT_TRUE(TcpSink::wants(*slot, "events"));
  EXPECT_FALSE(TcpSink::wants(*slot, "frames"));
  EXPECT_FALSE(TcpSink::wants(*slot, "other"));
  b.stop();
  EXPECT_FALSE(TcpSink::wants(*slot, "events"));
}

TEST_F(TcpSinkTest, FramesOffSendsOnlyEventLines) {
  // The time zone is fixed so that the recorder's times do not depend on the host.
  rectest::ZoneGuard zone;
  rectest::TempDir tmp;
  Listener l;
  auto sink = TcpSink::start(config(l.port(), false, true), slot, bus.first, fast());
  const int c = l.accept_for(3000ms);
  ASSERT_GE(c, 0);
  ASSERT_TRUE(wait_status([](auto& s) { return s.connected; }));

  OutputConfig out;
  out.dir = tmp.str();
  // File output is off for both frames and events, so only the TCP path can carry anything.
  out.write_frames = false;
  out.write_events = false;
  Recorder rec(RecorderSettings{"r1", bus.first, out, std::make_shared<time::ManualClock>(), slot, nullptr, nullptr, nullptr});
  ChannelBatch batch;
  batch.frames.push_back(FrameRecord{"t", "r1", "d1", "t102-s", 1, 2, "voice", T102Part{}});
  EventRecord e{"t", "r1", "d1", "t102-s", 3, "control", "制御", nlohmann::json::object()};
  const std::string expected = to_json_line(e) + "\n";
  batch.outputs.push_back({e});
  rec.write_records("d1", "ch1", std::move(batch));
  // Asks for one byte more than the event line: the frame line must not follow it within 500 ms.
  EXPECT_EQ(read_some(c, expected.size() + 1, 500ms), expected);
  // With both file outputs off, nothing is written to the folder.
  EXPECT_TRUE(rectest::file_names(tmp.path()).empty());
}

TEST(TcpSinkSlotTest, EmptySlotWantsNothingAndTakesNothing) {
  // A slot that no sink filled wants nothing, and send_line on it does not count a drop.
  TcpSinkSlot slot;
  EXPECT_FALSE(TcpSink::wants(slot, "frames"));
  TcpSink::send_line(slot, "frames", "x");
  EXPECT_EQ(slot.dropped(), 0u);
  // The host and port are joined with a colon as given; an IPv6 host gets no brackets.
  EXPECT_EQ(tcp_target("::1", 7), "::1:7");
}

}  // namespace
}  // namespace zyr::engine
