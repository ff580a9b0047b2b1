// The event stream session: binary layouts, which frame each item becomes, pings, stop, slow
// and misbehaving browsers, and losses, against Beast clients and a raw TCP peer on 127.0.0.1.
#include "zyr-web/events.hpp"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <cmath>
#include <cstring>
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
                   event_session(std::move(ws), std::move(*feed), stop_tx->subscribe(), periods, shared),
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

}  // namespace
}  // namespace zyr::web
