// The event stream session: binary layouts, which frame each item becomes, pings, stop, slow
// and misbehaving browsers, and losses, against Beast clients and a raw TCP peer on 127.0.0.1.
#include "zyr-web/events.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/log.hpp"
#include "platform/runtime/broadcast.hpp"
#include "platform/runtime/watch.hpp"
#include "support/ws_client.hpp"
#include "web_test_support.hpp"

namespace zyr::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using test::Clock;
using test::Message;
using test::RawPeer;
using test::WsClient;
using app_core::AppEvent;
namespace state = app_core::state;
namespace voice = app_core::voice;

std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += char(b);
  return s;
}

engine::EngineEvent audio(std::string radio, std::string channel, std::uint64_t seq, std::size_t samples) {
  engine::AudioEvent a{std::move(radio), std::move(channel), seq, {}};
  for (std::size_t i = 0; i < samples; ++i) a.pcm.push_back(std::int16_t(int(i * 401) - 32768));
  return engine::EngineEvent{std::move(a)};
}

engine::EngineEvent waterfall(std::string radio, std::uint64_t seq, std::size_t bins) {
  engine::WaterfallEvent w{std::move(radio), seq, 351'000'000, 2'400'000, {}};
  for (std::size_t i = 0; i < bins; ++i) w.bins.push_back(-120.0f + float(i) * 0.25f);
  return engine::EngineEvent{std::move(w)};
}

engine::EngineEvent stats(std::uint32_t cores) { return engine::EngineEvent{engine::ProcessStats{12.5f, cores}}; }

AppEvent numbered(int n) {
  return AppEvent{state::VoiceComponentChanged{voice::VoiceComponentStatus::Ready{std::to_string(n)}}};
}

TEST(BinaryEvents, LayoutsByteForByte) {
  engine::AudioEvent a{"r1", "ch", 0x0102030405060708ull, {-2, 0x1234, -32768}};
  EXPECT_EQ(encode_binary_event(engine::EngineEvent{a}),
            bytes({1, 8, 7, 6, 5, 4, 3, 2, 1, 2, 0, 'r', '1', 2, 0, 'c', 'h', 0xFE, 0xFF, 0x34, 0x12, 0x00, 0x80}));

  engine::WaterfallEvent w{"r", 9, 0x1122334455ull, 0xAABBCCDDu, {1.0f, std::numeric_limits<float>::quiet_NaN()}};
  const auto wf = encode_binary_event(engine::EngineEvent{w});
  ASSERT_TRUE(wf);
  EXPECT_EQ(wf->substr(0, 24), bytes({2, 9, 0, 0, 0, 0, 0, 0, 0, 0x55, 0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0xDD, 0xCC,
                                      0xBB, 0xAA, 1, 0, 'r'}));
  EXPECT_EQ(wf->substr(24, 4), bytes({0, 0, 0x80, 0x3F}));  // 1.0f
  std::uint32_t nan_bits;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::memcpy(&nan_bits, &nan, 4);
  std::uint32_t got;
  std::memcpy(&got, wf->data() + 28, 4);
  EXPECT_EQ(got, nan_bits);  // copied bit for bit, not replaced
  EXPECT_EQ(wf->size(), 32u);

  // Sizes of the common blocks; empty blocks keep their header.
  EXPECT_EQ(encode_binary_event(audio("r1", "t61-tr1-channel", 1, 160))->size(), 350u);
  EXPECT_EQ(encode_binary_event(waterfall("r1", 1, 1024))->size(), 4121u);
  EXPECT_EQ(encode_binary_event(audio("", "", 1, 0))->size(), 13u);
  EXPECT_EQ(encode_binary_event(waterfall("", 1, 0))->size(), 23u);
}

TEST(BinaryEvents, IdsTooLongForTheLayoutAndOtherKindsGiveNothing) {
  const std::string max(65535, 'x');
  const std::string over(65536, 'x');
  EXPECT_TRUE(encode_binary_event(audio(max, max, 1, 1)));
  EXPECT_FALSE(encode_binary_event(audio(over, "c", 1, 1)));
  EXPECT_FALSE(encode_binary_event(audio("r", std::string(70000, 'c'), 1, 1)));
  EXPECT_TRUE(encode_binary_event(waterfall(max, 1, 1)));
  EXPECT_FALSE(encode_binary_event(waterfall(over, 1, 1)));
  EXPECT_FALSE(encode_binary_event(stats(1)));
  EXPECT_FALSE(encode_binary_event(engine::EngineEvent{engine::WriterError{"/p", "m"}}));

  // The JSON form takes over for those.
  const OutMessage m = message_for(app_core::ClientEvent{audio("r", std::string(70000, 'c'), 1, 1)});
  EXPECT_EQ(m.kind, OutMessage::Text);
  EXPECT_EQ(m.payload, engine::to_json(audio("r", std::string(70000, 'c'), 1, 1)));
}

TEST(EventMessages, EachPositionIsEncodedOnceAndNeverMistakenForAnother) {
  // A ring of 4: positions 2 and 6 share a slot.
  EventMessages shared(4);
  const std::vector<engine::EngineEvent> events = {audio("r1", "c1", 1, 160), waterfall("r1", 2, 1024), stats(3),
                                                   audio("r", std::string(70000, 'c'), 4, 2)};
  std::vector<std::shared_ptr<const OutMessage>> first;
  for (std::size_t i = 0; i < events.size(); ++i) {
    auto m = shared.get(i, events[i]);
    const OutMessage want = message_for(events[i]);
    EXPECT_EQ(m->kind, want.kind) << i;
    EXPECT_EQ(m->payload, want.payload) << i;
    EXPECT_EQ(shared.get(i, events[i]), m) << i;  // the same buffer for the next session
    first.push_back(std::move(m));
  }
  // A later position in a used slot is encoded for itself, and takes the slot.
  const auto later = shared.get(6, stats(60));
  EXPECT_EQ(later->payload, engine::to_json(stats(60)));
  EXPECT_EQ(shared.get(6, stats(60)), later);
  // The older position is encoded again, without taking the slot back.
  const auto again = shared.get(2, events[2]);
  EXPECT_NE(again, first[2]);
  EXPECT_EQ(again->payload, first[2]->payload);
  EXPECT_EQ(shared.get(6, stats(60)), later);
  // What a session still holds stays as it was.
  EXPECT_EQ(first[2]->payload, engine::to_json(stats(3)));
}

// Two buses, a stop signal, and a listener whose accepted connections become sessions.
class Session : public ::testing::Test {
 protected:
  Session() : guard_(io_.get_executor()), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    auto [etx, erx] = engine::make_event_bus();
    auto [ntx, nrx] = runtime::broadcast<AppEvent>(state::NOTIFICATION_CAPACITY);
    engine_tx.emplace(std::move(etx));
    notify_tx.emplace(std::move(ntx));
    auto [stx, srx] = runtime::watch<bool>(false);
    stop_tx.emplace(std::move(stx));
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Session() override {
    stop_tx.reset();  // every session still running closes
    for (int i = 0; i < 1000 && ended.load() < started; ++i) std::this_thread::sleep_for(10ms);
    place.reset();  // it may hold an executor of the context
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

  // Accepts one connection, completes the server's handshake and starts its session with a
  // feed opened now. `sndbuf` shrinks the server's send buffer (0: as it is).
  void serve_one(SessionPeriods periods, int sndbuf = 0, std::optional<app_core::ClientEvents> feed = std::nullopt) {
    tcp::socket socket(io_);
    acceptor_.accept(socket);
    if (sndbuf) socket.set_option(asio::socket_base::send_buffer_size(sndbuf));
    server_fd = socket.native_handle();
    EventSocket ws(std::move(socket));
    configure_event_socket(ws);
    ws.accept();
    start(std::move(ws), periods, std::move(feed));
  }

  void start(EventSocket ws, SessionPeriods periods, std::optional<app_core::ClientEvents> feed = std::nullopt) {
    if (!feed) feed.emplace(engine_tx->subscribe(), notify_tx->subscribe());
    ++started;
    asio::co_spawn(asio::make_strand(io_),
                   event_session(std::move(ws), std::move(*feed), stop_tx->subscribe(), periods, shared, place),
                   [this](std::exception_ptr e) {
                     if (e) failed = true;
                     ++ended;
                   });
  }

  // A Beast client connected to a fresh session.
  std::unique_ptr<WsClient> client(SessionPeriods periods = {}, int rcvbuf = 0, int sndbuf = 0) {
    auto c = std::make_unique<WsClient>();
    c->connect(endpoint(), rcvbuf);
    std::thread server([&] { serve_one(periods, sndbuf); });
    const bool ok = c->handshake();
    server.join();
    EXPECT_TRUE(ok);
    return c;
  }

  bool wait_ended(int n, Clock::duration limit = 20s) {
    const auto end = Clock::now() + limit;
    while (ended.load() < n && Clock::now() < end) std::this_thread::sleep_for(5ms);
    return ended.load() >= n;
  }

  std::optional<engine::EventSender> engine_tx;
  std::optional<state::NotificationSender> notify_tx;
  std::optional<runtime::WatchSender<bool>> stop_tx;
  // The sessions share their encodings, as those of one console do.
  std::shared_ptr<EventMessages> shared = std::make_shared<EventMessages>();
  // The place in a server's count that the next session is given, if any.
  std::shared_ptr<TakenPlace> place;
  std::atomic<int> ended{0};
  int started = 0;
  std::atomic<int> server_fd{-1};  // the socket of the session served last
  std::atomic<bool> failed{false};

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

void expect_text(const Message& m, const std::string& text) {
  ASSERT_FALSE(m.timed_out);
  ASSERT_FALSE(m.ec) << m.ec.message();
  EXPECT_FALSE(m.binary);
  EXPECT_EQ(m.data, text);
}

void expect_binary(const Message& m, const std::string& data) {
  ASSERT_FALSE(m.timed_out);
  ASSERT_FALSE(m.ec) << m.ec.message();
  EXPECT_TRUE(m.binary);
  EXPECT_EQ(m.data.size(), data.size());
  EXPECT_EQ(m.data, data);
}

TEST_F(Session, EachKindGoesOutAsItsFrame) {
  auto c = client();
  const auto a350 = audio("r1", "t61-tr1-channel", 7, 160);
  const auto w4121 = waterfall("r1", 8, 1024);
  const auto long_id = audio("r1", std::string(70000, 'c'), 9, 4);
  const std::vector<engine::EngineEvent> others = {
      stats(8),
      engine::EngineEvent{engine::WriterError{"/o/a.jsonl", "失敗"}},
      engine::EngineEvent{engine::TcpSinkStatus{"h:1", false, std::nullopt, 3}},
  };
  engine_tx->send(a350);
  engine_tx->send(w4121);
  engine_tx->send(long_id);
  for (const auto& e : others) engine_tx->send(e);

  auto m = c->read();
  expect_binary(m, *encode_binary_event(a350));
  EXPECT_EQ(m.data.size(), 350u);
  EXPECT_EQ(m.data[0], 1);
  m = c->read();
  expect_binary(m, *encode_binary_event(w4121));
  EXPECT_EQ(m.data.size(), 4121u);
  EXPECT_EQ(m.data[0], 2);
  expect_text(c->read(), engine::to_json(long_id));
  for (const auto& e : others) expect_text(c->read(), engine::to_json(e));

  const std::vector<AppEvent> notes = {AppEvent{state::ConfigChanged{}}, AppEvent{state::PresetsChanged{}},
                                       AppEvent{state::VoiceComponentChanged{voice::VoiceComponentStatus::Failed{"x"}}}};
  for (const auto& n : notes) notify_tx->send(n);
  expect_text(c->read(), R"({"type":"config_changed"})");
  expect_text(c->read(), R"({"type":"presets_changed"})");
  expect_text(c->read(), R"({"status":{"reason":"x","state":"failed"},"type":"voice_component_changed"})");
}

TEST_F(Session, WhatTheBrowserSendsIsIgnoredUntilItsClose) {
  auto c = client();
  c->write_text("{\"hello\":1}");
  c->write_binary(std::string(1000, '\x01'));
  c->write_text(std::string(kMaxInboundMessage, 'a'));  // the largest message taken
  c->ping();
  engine_tx->send(stats(1));
  expect_text(c->read(), engine::to_json(stats(1)));
  EXPECT_EQ(ended.load(), 0);

  c->close();
  EXPECT_TRUE(wait_ended(1));
  engine_tx->send(stats(2));  // nobody left to take it
  EXPECT_FALSE(failed.load());
}

TEST_F(Session, AnOversizedMessageFromTheBrowserEndsTheSession) {
  auto c = client();
  c->write_text(std::string(kMaxInboundMessage + 1, 'a'));
  // The WebSocket layer refuses it with a Close of its own and ends once that is answered.
  const Message m = c->read();
  EXPECT_FALSE(m.timed_out);
  EXPECT_EQ(m.ec, websocket::error::closed);
  EXPECT_EQ(c->ws.reason().code, websocket::close_code::too_big);
  EXPECT_TRUE(wait_ended(1));
}

TEST_F(Session, PingsComeOneAPeriodApart) {
  const SessionPeriods p{.ping = 300ms};
  const auto opened = Clock::now();
  auto c = client(p);
  ASSERT_TRUE(c->await_pings(3));
  // Never before a whole period; later only by what the busy machine adds.
  EXPECT_GE(c->pings[0] - opened, 300ms);
  EXPECT_GE(c->pings[1] - opened, 600ms);
  EXPECT_GE(c->pings[2] - opened, 900ms);
}

TEST_F(Session, PingsKeepTheirScheduleWhateverTheSendTimeOut) {
  // A quiet connection, then events in between: neither a far send time-out nor the sends
  // push the pings back.
  const SessionPeriods p{.ping = 200ms, .send_timeout = 1h};
  const auto opened = Clock::now();
  auto c = client(p);
  ASSERT_TRUE(c->await_pings(3, 60s));
  // Then one event after the other, each read as it comes, until three more pings have come.
  const auto limit = Clock::now() + 60s;
  for (std::uint32_t i = 0; c->pings.size() < 6 && Clock::now() < limit; ++i) {
    engine_tx->send(stats(i));
    expect_text(c->read(), engine::to_json(stats(i)));
  }
  ASSERT_GE(c->pings.size(), 6u);
  for (std::size_t k = 0; k < 6; ++k) EXPECT_GE(c->pings[k] - opened, 200ms * int(k + 1)) << k;
}

TEST_F(Session, FirstPingAfterTwentySeconds) {
  const auto opened = Clock::now();
  auto c = client();
  ASSERT_TRUE(c->await_pings(1, 60s));
  EXPECT_GE(c->pings[0] - opened, 20s);
}

TEST_F(Session, StopSendsACloseWithoutPayloadThenTheEnd) {
  auto c = client();
  stop_tx->send(true);
  const Message m = c->read();
  ASSERT_FALSE(m.timed_out);
  EXPECT_EQ(m.ec, websocket::error::closed);
  EXPECT_EQ(c->ws.reason().code, websocket::close_code::none);  // no status code present
  EXPECT_TRUE(c->ws.reason().reason.empty());
  EXPECT_TRUE(wait_ended(1));
}

TEST_F(Session, StopFramesOnTheWireAndAPeerThatNeverAnswersTheClose) {
  // Raw bytes: Close is 0x88 with length 0; the peer never answers, so the server gives it the
  // 1 s it allows and then closes the connection.
  RawPeer peer;
  peer.connect(endpoint());
  std::thread server([&] { serve_one(SessionPeriods{}); });
  const std::string head = peer.handshake();
  server.join();
  EXPECT_NE(head.find("101"), std::string::npos);
  engine_tx->send(stats(3));
  // The message is on the wire before the stop; otherwise the stop may be taken first.
  const std::string json = engine::to_json(stats(3));
  EXPECT_EQ(peer.read_exact(2 + json.size()), bytes({0x81, int(json.size())}) + json);
  const auto stopped = Clock::now();
  stop_tx->send(true);
  const std::string wire = peer.read_to_end();
  const auto took = Clock::now() - stopped;
  EXPECT_EQ(wire, bytes({0x88, 0x00}));
  EXPECT_TRUE(wait_ended(1));
  EXPECT_LT(took, 10s);
}

TEST_F(Session, TheBrowsersAnsweringCloseIsNotWaitedFor) {
  // However long the Close may take to go out, the session ends once it has gone: the peer,
  // which never answers it, sees the connection end right after the frame.
  RawPeer peer;
  peer.connect(endpoint());
  std::thread server([&] { serve_one(SessionPeriods{.close_timeout = 120s}); });
  peer.handshake();
  server.join();
  stop_tx->send(true);
  EXPECT_EQ(peer.read_to_end(60s), bytes({0x88, 0x00}));
  EXPECT_EQ(peer.ended, asio::error::eof);
  EXPECT_TRUE(wait_ended(1));
}

TEST_F(Session, StopBeforeTheStartStillCloses) {
  stop_tx->send(true);
  auto c = client();
  Message m = c->read();
  if (!m.ec) m = c->read();  // an item ready at the same moment may come first
  EXPECT_EQ(m.ec, websocket::error::closed);
  EXPECT_TRUE(wait_ended(1));
}

TEST_F(Session, TheFeedEndingClosesTheConnectionWithoutClose) {
  auto c = client();
  engine_tx.reset();
  notify_tx.reset();
  EXPECT_TRUE(wait_ended(1));
  const Message m = c->read();
  ASSERT_FALSE(m.timed_out);
  EXPECT_TRUE(m.ec);
  EXPECT_NE(m.ec, websocket::error::closed);
}

// Sends until the session is stuck on a peer that reads nothing; true once that happened.
bool fill_until_stuck(engine::EventSender& tx, const std::atomic<int>& ended) {
  for (int i = 0; i < 4000 && ended.load() == 0; ++i) {
    tx.send(waterfall("r1", std::uint64_t(i), 1024));
    if (i % 64 == 63) std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST_F(Session, APeerThatNeverReadsIsDroppedAfterTheSendTimeOut) {
  log::CaptureScope capture;
  auto c = client(SessionPeriods{.send_timeout = 300ms}, 4096, 4096);
  fill_until_stuck(*engine_tx, ended);
  ASSERT_TRUE(wait_ended(1));
  EXPECT_EQ(capture.sink().count_at(log::Level::Warn, "0.3 秒たっても送れない接続を切った（相手が読んでいない）",
                                    EVENTS_LOG_TARGET),
            1u);
  // What was sent before still arrives; then the connection ends without a Close.
  Message m;
  int messages = 0;
  for (;;) {
    m = c->read();
    if (m.ec || m.timed_out) break;
    ++messages;
  }
  EXPECT_FALSE(m.timed_out);
  EXPECT_NE(m.ec, websocket::error::closed);
  EXPECT_GT(messages, 0);
}

TEST_F(Session, APeerDroppedByTheSendTimeOutIsReset) {
  log::CaptureScope capture;
  // What the peer never read is thrown away with the connection, not left queued in the
  // kernel: the peer that finally reads finds the connection reset, not ended.
  RawPeer peer;
  peer.connect(endpoint(), 4096);
  std::thread server([&] { serve_one(SessionPeriods{.send_timeout = 300ms}, 4096); });
  peer.handshake();
  server.join();
  fill_until_stuck(*engine_tx, ended);
  ASSERT_TRUE(wait_ended(1));
  peer.read_to_end();
  EXPECT_EQ(peer.ended, asio::error::connection_reset);
}

// A place in a server's count that notes what its session tells it, and that the test can give
// to a newcomer.
class NotedPlace final : public TakenPlace {
 public:
  void watch(asio::any_io_executor ex, int, std::function<void()> lost) override {
    std::lock_guard lock(mu_);
    lost_ = std::move(lost);
    watched = bool(lost_);
    ex_ = watched ? std::move(ex) : asio::any_io_executor();
  }
  void wrote() override { ++writes; }
  void asked() override { ++asks; }
  void answered() override { ++answers; }
  bool settled() const override { return answers.load() == asks.load(); }
  // The place goes to a newcomer.
  void take() {
    std::lock_guard lock(mu_);
    if (!ex_) return;
    asio::post(ex_, [this] {
      std::lock_guard lock(mu_);
      if (lost_) lost_();
    });
  }
  std::atomic<bool> watched{false};
  std::atomic<int> writes{0}, asks{0}, answers{0};

 private:
  std::recursive_mutex mu_;
  asio::any_io_executor ex_;
  std::function<void()> lost_;
};

// The session tells its place of its writes, asks an answer with the handshake and each Ping,
// and passes on the browser's Pongs; when the place goes to a newcomer it ends as on a stop,
// with a Close, and lets the place go.
TEST_F(Session, TellsItsPlaceWhatItSendsAndHearsAndEndsWhenItIsTaken) {
  auto noted = std::make_shared<NotedPlace>();
  place = noted;
  auto c = client(SessionPeriods{.ping = 100ms});
  ASSERT_TRUE(test::eventually([&] { return noted->watched.load(); }));
  EXPECT_EQ(noted->asks.load(), 1);  // the handshake's answer
  notify_tx->send(numbered(1));
  expect_text(c->read(), app_core::web_frame(numbered(1)));
  ASSERT_TRUE(c->await_pings(2));
  // The client's WebSocket layer answers each Ping as it reads it.
  EXPECT_TRUE(test::eventually([&] { return noted->answers.load() >= 2; }));
  EXPECT_GE(noted->asks.load(), 3);
  EXPECT_GE(noted->writes.load(), 3);  // the notification and the Pings
  noted->take();
  const Message m = c->read();
  ASSERT_FALSE(m.timed_out);
  EXPECT_EQ(m.ec, websocket::error::closed);
  ASSERT_TRUE(wait_ended(1));
  EXPECT_FALSE(noted->watched.load());  // told no more once the session is over
  EXPECT_FALSE(failed.load());
}

// A session stuck on a peer that reads nothing ends at once when its place is taken, long before
// its send time-out, and what the peer never read goes with the connection.
TEST_F(Session, ATakenPlaceEndsAStuckSessionAndResetsItsConnection) {
  auto noted = std::make_shared<NotedPlace>();
  place = noted;
  RawPeer peer;
  peer.connect(endpoint(), 4096);
  std::thread server([&] { serve_one(SessionPeriods{.send_timeout = 1h}, 4096); });
  peer.handshake();
  server.join();
  for (int i = 0; i < 400; ++i) engine_tx->send(waterfall("r1", std::uint64_t(i), 1024));
  // Far more than both buffers hold: the session waits in a send.
  ASSERT_TRUE(test::eventually([&] { return noted->writes.load() >= 2; }));
  noted->take();
  ASSERT_TRUE(wait_ended(1));
  peer.read_to_end();
  EXPECT_EQ(peer.ended, asio::error::connection_reset);
}

TEST_F(Session, TheSendTimeOutIsTenSeconds) {
  log::CaptureScope capture;
  auto c = client(SessionPeriods{}, 4096, 4096);
  const auto began = Clock::now();
  fill_until_stuck(*engine_tx, ended);
  ASSERT_TRUE(wait_ended(1, 60s));
  EXPECT_GE(Clock::now() - began, 10s);
  EXPECT_EQ(capture.sink().count_at(log::Level::Warn, "10 秒たっても送れない接続を切った（相手が読んでいない）",
                                    EVENTS_LOG_TARGET),
            1u);
}

TEST_F(Session, StopDuringAStuckSendDropsTheConnectionAtOnce) {
  log::CaptureScope capture;
  RawPeer peer;
  peer.connect(endpoint(), 4096);
  std::thread server([&] { serve_one(SessionPeriods{}, 4096); });
  peer.handshake();
  server.join();
  for (int i = 0; i < 2000; ++i) engine_tx->send(waterfall("r1", std::uint64_t(i), 1024));
  // Once the session has begun to send, the small buffers fill within a moment and it is stuck
  // (a busy machine may take long to start it at all).
  const auto limit = Clock::now() + 20s;
  while (peer.socket.available() == 0 && Clock::now() < limit) std::this_thread::sleep_for(5ms);
  ASSERT_GT(peer.socket.available(), 0u);
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(ended.load(), 0);
  stop_tx->send(true);
  ASSERT_TRUE(wait_ended(1));
  EXPECT_EQ(capture.sink().count_containing("秒たっても"), 0u);
  // The peer drains what got through: whole binary frames and maybe a cut one, never a Close.
  const std::string wire = peer.read_to_end();
  std::size_t at = 0;
  while (at + 4 <= wire.size()) {
    ASSERT_EQ(std::uint8_t(wire[at]), 0x82u) << "at " << at;
    const std::size_t len = (std::size_t(std::uint8_t(wire[at + 2])) << 8) | std::uint8_t(wire[at + 3]);
    at += 4 + len;
  }
}

// A message far larger than the buffers goes out in parts; the browser pings meanwhile. The
// layer's Pong waits for the rest of that message instead of landing inside it.
TEST_F(Session, APongNeverCutsIntoAMessageWrittenInParts) {
  auto c = client(SessionPeriods{}, 4096, 4096);
  constexpr int kMessages = 6;
  constexpr std::size_t kBins = 16384;  // 64 KiB a message
  for (int i = 0; i < kMessages; ++i) engine_tx->send(waterfall("r1", std::uint64_t(i), kBins));
  // The first message is far larger than both buffers: once part of it has come, the session
  // is writing the rest of it, and can go on only as the browser reads.
  ASSERT_TRUE(test::eventually([&] { return c->ws.next_layer().available() > 0; }));
  c->ping();
  // The session's layer has taken the Ping, and so answers it, before the browser reads on.
  ASSERT_TRUE(test::eventually([&] {
    int unread = 0;
    return ::ioctl(server_fd.load(), FIONREAD, &unread) == 0 && unread == 0;
  }));
  for (int i = 0; i < kMessages; ++i) expect_binary(c->read(), *encode_binary_event(waterfall("r1", std::uint64_t(i), kBins)));
  engine_tx->send(stats(1));
  expect_text(c->read(), engine::to_json(stats(1)));
  EXPECT_FALSE(failed.load());
}

TEST_F(Session, TwoClientsBothGetEverything) {
  auto a = client();
  auto b = client();
  engine_tx->send(audio("r1", "c1", 1, 160));
  notify_tx->send(AppEvent{state::PresetsChanged{}});
  for (auto* c : {a.get(), b.get()}) {
    int binary = 0;
    int text = 0;
    for (int i = 0; i < 2; ++i) {
      const Message m = c->read();
      ASSERT_FALSE(m.ec || m.timed_out);
      if (m.binary) {
        EXPECT_EQ(m.data, *encode_binary_event(audio("r1", "c1", 1, 160)));
        ++binary;
      } else {
        EXPECT_EQ(m.data, R"({"type":"presets_changed"})");
        ++text;
      }
    }
    EXPECT_EQ(binary, 1);
    EXPECT_EQ(text, 1);
  }
}

TEST_F(Session, AStopRightAfterASendStillCloses) {
  // The peers have each read their message when the stop comes, but a session may not have
  // seen its write complete yet: that send is over on the wire, and its Close must follow.
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 16; ++i) clients.push_back(client());
  engine_tx->send(waterfall("r1", 1, 1024));
  for (auto& c : clients) expect_binary(c->read(), *encode_binary_event(waterfall("r1", 1, 1024)));
  stop_tx->send(true);
  for (auto& c : clients) {
    const Message m = c->read();
    ASSERT_FALSE(m.timed_out);
    EXPECT_EQ(m.ec, websocket::error::closed) << m.ec.message();
    EXPECT_EQ(c->ws.reason().code, websocket::close_code::none);
  }
  EXPECT_TRUE(wait_ended(16));
  EXPECT_FALSE(failed.load());
}

TEST_F(Session, LossesBeforeTheSessionStartsAreCountedOnce) {
  log::CaptureScope capture;
  // The feed is opened first (as the endpoint does before its answer); what overflows its
  // rings while the session is not yet running is counted, the rest delivered in order.
  app_core::ClientEvents feed(engine_tx->subscribe(), notify_tx->subscribe());
  for (std::uint32_t i = 0; i < 20000; ++i) engine_tx->send(stats(i));
  for (int i = 0; i < 70; ++i) notify_tx->send(numbered(i));

  WsClient c;
  c.connect(endpoint());
  std::thread server([&] { serve_one(SessionPeriods{}, 0, std::move(feed)); });
  ASSERT_TRUE(c.handshake());
  server.join();

  std::uint32_t next_event = 20000 - 16384;
  int next_note = 70 - 64;
  for (int k = 0; k < 16384 + 64; ++k) {
    const Message m = c.read();
    ASSERT_FALSE(m.ec || m.timed_out) << k;
    if (m.data.starts_with(R"({"status")")) {
      ASSERT_EQ(m.data, app_core::web_frame(numbered(next_note++)));
    } else {
      ASSERT_EQ(m.data, engine::to_json(stats(next_event++)));
    }
  }
  EXPECT_EQ(next_event, 20000u);
  EXPECT_EQ(next_note, 70);
  EXPECT_EQ(capture.sink().count_at(log::Level::Warn,
                                    "フロントが追いつかず 3616 件のイベントを捨てた（種別を問わず古い順。JSONL には記録済み）",
                                    app_core::EVENTS_LOG_TARGET),
            1u);
  EXPECT_EQ(capture.sink().count_at(log::Level::Warn, "通知を 6 件取りこぼした", app_core::EVENTS_LOG_TARGET), 1u);
}

TEST_F(Session, SessionsSharingEncodingsEachGetTheSameBytes) {
  shared = std::make_shared<EventMessages>(8);  // a small ring, so that slots are taken over
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(client());
  std::vector<engine::EngineEvent> sent;
  for (std::uint32_t i = 0; i < 60; ++i) {
    switch (i % 4) {
      case 0: sent.push_back(audio("r1", "c" + std::to_string(i), i, 160)); break;
      case 1: sent.push_back(waterfall("r" + std::to_string(i), i, 1024)); break;
      case 2: sent.push_back(stats(i)); break;
      default: sent.push_back(engine::EngineEvent{engine::WriterError{"/o/" + std::to_string(i), "失敗"}}); break;
    }
    engine_tx->send(sent.back());
  }
  for (auto& c : clients) {
    for (const auto& e : sent) {
      const OutMessage want = message_for(e);
      if (want.kind == OutMessage::Binary) {
        expect_binary(c->read(), want.payload);
      } else {
        expect_text(c->read(), want.payload);
      }
    }
  }
}

TEST_F(Session, ALaggingSessionSharingEncodingsGetsTheEventsAtItsOwnPositions) {
  log::CaptureScope capture;
  shared = std::make_shared<EventMessages>(64);
  // A session that keeps up fills the shared encodings while another's feed, opened at the
  // same time, is left behind by 20000 events; that one loses the oldest 3616 and then gets
  // the 16384 newest, each as its own event, whoever encoded it.
  auto prompt = client();
  app_core::ClientEvents behind(engine_tx->subscribe(), notify_tx->subscribe());
  std::atomic<std::uint32_t> read{0};
  std::atomic<bool> wrong{false};
  std::thread reader([&] {
    for (std::uint32_t i = 0; i < 20000; ++i) {
      const Message m = prompt->read();
      if (m.ec || m.timed_out || m.data != engine::to_json(stats(i))) wrong = true;
      if (wrong) return;
      ++read;
    }
  });
  for (std::uint32_t i = 0; i < 20000; ++i) {
    engine_tx->send(stats(i));
    // The prompt session stays well within its ring.
    if (i % 500 == 499)
      while (read.load() + 4000 < i && !wrong.load()) std::this_thread::sleep_for(1ms);
  }
  reader.join();
  ASSERT_FALSE(wrong.load());

  WsClient c;
  c.connect(endpoint());
  std::thread server([&] { serve_one(SessionPeriods{}, 0, std::move(behind)); });
  ASSERT_TRUE(c.handshake());
  server.join();
  for (std::uint32_t i = 20000 - 16384; i < 20000; ++i) {
    const Message m = c.read();
    ASSERT_FALSE(m.ec || m.timed_out) << i;
    ASSERT_EQ(m.data, engine::to_json(stats(i)));
  }
  EXPECT_EQ(capture.sink().count_containing("フロントが追いつかず"), 1u);
  EXPECT_EQ(capture.sink().count_at(log::Level::Warn,
                                    "フロントが追いつかず 3616 件のイベントを捨てた（種別を問わず古い順。JSONL には記録済み）",
                                    app_core::EVENTS_LOG_TARGET),
            1u);
}

// ---- every byte a congested browser reads ---------------------------------------------------

// A browser's frame: masked with a fixed key (unless `masked` is false), its header announcing
// `announced` bytes when given, else the payload's length.
std::string from_browser(int first, std::string_view payload, bool masked = true,
                         std::optional<std::uint64_t> announced = std::nullopt) {
  const std::uint64_t len = announced.value_or(payload.size());
  std::string f(1, char(first));
  const int mask_bit = masked ? 0x80 : 0;
  if (len < 126) {
    f += char(mask_bit | int(len));
  } else if (len <= 0xFFFF) {
    f += char(mask_bit | 126);
    f += char(len >> 8);
    f += char(len & 0xFF);
  } else {
    f += char(mask_bit | 127);
    for (int i = 7; i >= 0; --i) f += char((len >> (8 * i)) & 0xFF);
  }
  static constexpr char kKey[4] = {0x11, 0x22, 0x33, 0x44};
  if (masked) f.append(kKey, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f += masked ? char(payload[i] ^ kKey[i % 4]) : payload[i];
  return f;
}

std::string close_payload(int code, std::string_view reason = {}) {
  return std::string{char(code >> 8), char(code & 0xFF)} + std::string(reason);
}

// Reads what the server sends on one connection as strictly as a browser must, and against
// what the session was given: whole frames, unmasked, final, with the shortest length form and
// no reserved bits; binary messages byte for byte in the order published, Pongs echoing the
// browser's Ping, Pings empty, at most one Close and nothing after it. Only the last frame may
// be cut short, by the connection's end; what came of it must still be the start of one of those.
class Wire {
 public:
  Wire(std::vector<std::string> binaries, std::string pong) : binaries_(std::move(binaries)), pong_(std::move(pong)) {}

  void feed(std::string_view bytes) {
    if (!fault.empty()) return;
    if (closes > 0 && !bytes.empty()) {
      fault = "bytes after the Close";
      return;
    }
    buf_.append(bytes);
    for (;;) {
      const std::size_t n = frame_size();
      if (n == 0 || buf_.size() < n) return;
      check(std::string_view(buf_).substr(0, n), true);
      buf_.erase(0, n);
      if (!fault.empty()) return;
      if (closes > 0 && !buf_.empty()) {
        fault = "bytes after the Close";
        return;
      }
    }
  }

  // The connection has ended: what is left is a frame cut short.
  void end() {
    if (!fault.empty() || buf_.empty()) return;
    cut = true;
    check(buf_, false);
  }

  std::string fault;  // the first one found
  std::size_t binaries = 0, pings = 0, pongs = 0;
  int closes = 0;
  int close_code = -1;  // none: a Close without payload (or none at all)
  bool cut = false;

 private:
  // The length of the whole frame at the front, once its header is in (0 before).
  std::size_t frame_size() const {
    if (buf_.size() < 2) return 0;
    const unsigned l7 = std::uint8_t(buf_[1]) & 0x7F;
    const std::size_t ext = l7 == 126 ? 2 : l7 == 127 ? 8 : 0;
    const std::size_t head = 2 + ext + ((std::uint8_t(buf_[1]) & 0x80) ? 4 : 0);
    if (buf_.size() < head) return 0;
    return head + std::size_t(length(buf_));
  }

  static std::uint64_t length(std::string_view f) {
    const unsigned l7 = std::uint8_t(f[1]) & 0x7F;
    std::uint64_t len = l7;
    if (l7 >= 126) {
      len = 0;
      for (std::size_t i = 0; i < (l7 == 126 ? 2u : 8u); ++i) len = (len << 8) | std::uint8_t(f[2 + i]);
    }
    return len;
  }

  void check(std::string_view f, bool whole) {
    const auto b0 = std::uint8_t(f[0]);
    const int opcode = b0 & 0x0F;
    if (!(b0 & 0x80)) return fail("a frame without FIN");
    if (b0 & 0x70) return fail("reserved bits set");
    if (opcode != 2 && opcode < 8) return fail("a data frame that is not one of the binary messages sent");
    if (opcode > 10) return fail("an unknown opcode");
    if (f.size() < 2) return;  // cut inside the header
    if (std::uint8_t(f[1]) & 0x80) return fail("a masked frame from the server");
    const unsigned l7 = std::uint8_t(f[1]) & 0x7F;
    const std::size_t head = 2 + (l7 == 126 ? 2 : l7 == 127 ? 8 : 0);
    if (f.size() < head) return;
    const std::uint64_t len = length(f);
    if ((l7 == 126 && len < 126) || (l7 == 127 && (len <= 0xFFFF || len >> 63))) return fail("a length not in its shortest form");
    if (opcode >= 8 && len > 125) return fail("a control frame over 125 bytes");
    const std::string_view payload = f.substr(head);
    switch (opcode) {
      case 2: {
        if (binaries >= binaries_.size()) return fail("more binary messages than were sent");
        const std::string& want = binaries_[binaries];
        if (len != want.size() || !want.starts_with(payload))
          return fail("binary message " + std::to_string(binaries) + " is not what was sent");
        if (whole) ++binaries;
        return;
      }
      case 8:
        if (len == 1) return fail("a Close with a one-byte payload");
        if (whole) {
          ++closes;
          if (len >= 2) close_code = (std::uint8_t(payload[0]) << 8) | std::uint8_t(payload[1]);
        }
        return;
      case 9:
        if (len != 0) return fail("a Ping with a payload");
        if (whole) ++pings;
        return;
      case 10:
        if (len != pong_.size() || !pong_.starts_with(payload)) return fail("a Pong that does not echo the Ping");
        if (whole) ++pongs;
        return;
    }
  }

  void fail(std::string what) { fault = std::move(what) + " (after " + std::to_string(binaries) + " binary messages)"; }

  std::vector<std::string> binaries_;
  std::string pong_;
  std::string buf_;
};

// A congested browser on a raw socket: its receive buffer shrunk before it connects, so that
// the session's messages go out in parts, and the server's send buffer shrunk too.
class Congested {
 public:
  static constexpr int kBuffer = 4096;

  Congested(const tcp::endpoint& at, const std::function<void()>& serve) {
    peer.connect(at, kBuffer);
    std::thread server(serve);
    head = peer.handshake();
    server.join();
    fd = peer.socket.native_handle();
  }

  // Something of the session's has come: with buffers this small, the session is then writing
  // the rest of a message far larger than both.
  bool writing() { return test::eventually([&] { return peer.socket.available() > 0; }); }

  void send(std::string_view bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;  // the server has gone; what it sent is still read
      at += std::size_t(n);
    }
  }

  // Reads everything until the server ends the connection, as a browser that answers a Close
  // by closing its side; false if the server never ended it within a generous limit.
  bool read_all(Wire& wire) {
    wire.feed(peer.leftover);
    std::vector<char> chunk(65536);
    bool answered = false;
    const auto limit = Clock::now() + 60s;
    while (Clock::now() < limit) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
      if (n <= 0) {
        wire.end();
        return true;  // end of stream or reset: either way the connection is over
      }
      received += std::size_t(n);
      wire.feed(std::string_view(chunk.data(), std::size_t(n)));
      if (wire.closes > 0 && !answered) {
        answered = true;
        ::shutdown(fd, SHUT_WR);
      }
    }
    return false;
  }

  RawPeer peer;
  std::string head;
  int fd = -1;
  std::atomic<std::size_t> received{0};  // by read_all
};

// Bytes the server has received and not yet read.
int unread(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// Waterfall messages far larger than the small buffers of a congested connection.
std::vector<std::string> large_waterfalls(engine::EventSender& tx, int count, std::size_t bins) {
  std::vector<std::string> sent;
  for (int i = 0; i < count; ++i) {
    const auto e = waterfall("r1", std::uint64_t(i), bins);
    sent.push_back(*encode_binary_event(e));
    tx.send(e);
  }
  return sent;
}

// A browser that breaks the protocol while the session is writing to it: the WebSocket layer
// fails the connection with a Close of its own, and nothing of the session's may follow it.
TEST_F(Session, NothingFollowsTheClosesOfTheWebSocketLayer) {
  struct Case {
    const char* what;
    std::string bytes;
    int code;  // of the layer's Close
  };
  const std::string half(40000, 'a');
  const std::vector<Case> cases = {
      {"a message over the limit", from_browser(0x82, "", true, 100000), 1009},
      {"a message over the limit in two frames", from_browser(0x01, half) + from_browser(0x80, half), 1009},
      {"an unmasked frame", from_browser(0x81, "hello", false), 1002},
      {"reserved bits", from_browser(0xC1, "x"), 1002},
      {"an unknown opcode", from_browser(0x83, "x"), 1002},
      {"a fragmented Ping", from_browser(0x09, ""), 1002},
      {"a Ping over 125 bytes", from_browser(0x89, std::string(126, 'p')), 1002},
      {"a continuation first", from_browser(0x80, "x"), 1002},
      {"a close code that may not be sent", from_browser(0x88, close_payload(1005)), 1002},
      {"a close reason that is not UTF-8", from_browser(0x88, close_payload(1000, "\xFF")), 1002},
      {"a close payload of one byte", from_browser(0x88, "\x03"), 1002},
      {"text that is not UTF-8", from_browser(0x81, "\xC3\x28"), 1007},
  };
  constexpr int kRounds = 4;
  for (const auto& c : cases) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(c.what) + ", round " + std::to_string(round));
      Congested browser(endpoint(), [&] { serve_one(SessionPeriods{}, Congested::kBuffer); });
      Wire wire(large_waterfalls(*engine_tx, 8, 16384), "");
      ASSERT_TRUE(browser.writing());
      browser.send(c.bytes);
      ASSERT_TRUE(browser.read_all(wire));
      EXPECT_EQ(wire.fault, "");
      EXPECT_EQ(wire.closes, 1);
      EXPECT_EQ(wire.close_code, c.code);
      EXPECT_FALSE(wire.cut);
      ASSERT_TRUE(wait_ended(started));
    }
  }
  EXPECT_FALSE(failed.load());
}

// The console stops while the session has a message half written and the layer an answer
// waiting for it, or while the layer's own answer is half written: the browser sees whole
// frames, at most one Close, and after a frame cut short nothing at all.
TEST_F(Session, AStopNeverLetsBytesFollowACutFrameOrAClose) {
  enum class Browser { Pings, Closes };
  struct Case {
    const char* what;
    int messages;  // of 1 MiB each, published at the start
    Browser browser;
  };
  const std::vector<Case> cases = {
      {"a message half written, a Pong waiting for it", 4, Browser::Pings},
      {"a message half written, the answer to the browser's Close waiting for it", 4, Browser::Closes},
      {"nothing of the session's under way, Pongs half written", 0, Browser::Pings},
  };
  const std::string ping_payload(125, 'p');
  constexpr int kRounds = 8;
  for (const auto& c : cases) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(c.what) + ", round " + std::to_string(round));
      stop_tx->send(false);
      Congested browser(endpoint(), [&] { serve_one(SessionPeriods{}, Congested::kBuffer); });
      Wire wire(large_waterfalls(*engine_tx, c.messages, 262144), ping_payload);
      if (c.messages > 0) {
        ASSERT_TRUE(browser.writing());
        browser.send(c.browser == Browser::Pings ? from_browser(0x89, ping_payload)
                                                 : from_browser(0x88, close_payload(1000)));
        // The server has read it: the layer's answer waits behind the message under way.
        ASSERT_TRUE(test::eventually([&] { return unread(server_fd.load()) == 0; }));
      } else {
        // Pings until the answers fill both buffers and one is left half written.
        for (int i = 0; i < 400; ++i) browser.send(from_browser(0x89, ping_payload));
        ASSERT_TRUE(test::eventually([&] { return unread(server_fd.load()) > 0; }));
      }
      // The browser reads on while the stop lands, once the writing is under way again and
      // well before the first message (or the last Pong) can be out.
      bool over = false;
      std::thread reader([&] { over = browser.read_all(wire); });
      const std::size_t under_way = c.messages > 0 ? 65536 : 4096;
      test::eventually([&] { return browser.received.load() >= under_way; });
      stop_tx->send(true);
      reader.join();
      ASSERT_TRUE(over);
      EXPECT_EQ(wire.fault, "");
      EXPECT_LE(wire.closes, 1);
      ASSERT_TRUE(wait_ended(started));
    }
  }
  EXPECT_FALSE(failed.load());
}

}  // namespace
}  // namespace zyr::web
