// Notifications: their window and web forms, the bus rules a receiver sees (order, losses,
// closing), and one subscription's stream over the engine bus and the notification bus.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/log/log.hpp"
#include "platform/runtime/broadcast.hpp"
#include "zyr-app-core/events.hpp"

namespace zyr::app_core {
namespace {

using namespace std::chrono_literals;
using voice::VoiceComponentStatus;


// Wraps a voice component status into the notification that reports it.
AppEvent voice_event(VoiceComponentStatus status) { return AppEvent{state::VoiceComponentChanged{std::move(status)}}; }
// A notification that carries its sending position, so order can be checked.
AppEvent numbered(int n) { return voice_event(VoiceComponentStatus::Ready{std::to_string(n)}); }
// Reads back the number that numbered() stored as the Ready version. std::get throws if the item
// is not that kind of notification.
int number_of(const ClientEvent& item) {
  const auto& app = std::get<AppEvent>(item);
  return std::stoi(std::get<state::VoiceComponentChanged>(app.value).status.get_if<VoiceComponentStatus::Ready>()->version);
}
// The core count doubles as a sequence number, so engine events can be checked for order.
engine::EngineEvent stats_event(std::uint32_t cores) { return engine::EngineEvent{engine::ProcessStats{1.0f, cores}}; }

// For every notification: its kind name, its desktop payload (the status alone, or null when there
// is none) and its web frame. The frame nests the status under "status" beside "type" with sorted
// keys. A default status reads "checking", and quotes survive escaping in both forms.
TEST(NotificationForms, WindowPayloadAndWebFrame) {
  struct Case {
    AppEvent event;
    std::string_view kind;
    std::string_view payload;
    std::string_view frame;
  };
  const std::vector<Case> cases = {
      {AppEvent{state::ConfigChanged{}}, "config_changed", "null", R"({"type":"config_changed"})"},
      {AppEvent{state::PresetsChanged{}}, "presets_changed", "null", R"({"type":"presets_changed"})"},
      {voice_event(VoiceComponentStatus{}), "voice_component_changed", R"({"state":"checking"})",
       R"({"status":{"state":"checking"},"type":"voice_component_changed"})"},
      {voice_event(VoiceComponentStatus::Missing{}), "voice_component_changed", R"({"state":"missing"})",
       R"({"status":{"state":"missing"},"type":"voice_component_changed"})"},
      {voice_event(VoiceComponentStatus::Ready{"1.2.0"}), "voice_component_changed",
       R"({"state":"ready","version":"1.2.0"})",
       R"({"status":{"state":"ready","version":"1.2.0"},"type":"voice_component_changed"})"},
      {voice_event(VoiceComponentStatus::Failed{"x"}), "voice_component_changed", R"({"state":"failed","reason":"x"})",
       R"({"status":{"reason":"x","state":"failed"},"type":"voice_component_changed"})"},
      {voice_event(VoiceComponentStatus::Failed{"署名が\"違う\""}), "voice_component_changed",
       R"({"state":"failed","reason":"署名が\"違う\""})",
       R"({"status":{"reason":"署名が\"違う\"","state":"failed"},"type":"voice_component_changed"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.event.kind(), c.kind);
    EXPECT_EQ(desktop_payload(c.event), c.payload);
    EXPECT_EQ(web_frame(c.event), c.frame);
  }
}

// A stream over two fresh buses whose senders the test keeps.
class StreamFixture : public ::testing::Test {
 protected:
  // Both senders are kept in optionals, so a test can reset one and close that bus while the
  // stream still holds both receivers.
  StreamFixture() {
    auto [etx, erx] = engine::make_event_bus();
    auto [ntx, nrx] = runtime::broadcast<AppEvent>(state::NOTIFICATION_CAPACITY);
    engine_tx.emplace(std::move(etx));
    notify_tx.emplace(std::move(ntx));
    stream.emplace(std::move(erx), std::move(nrx));
  }
  std::optional<engine::EventSender> engine_tx;
  std::optional<state::NotificationSender> notify_tx;
  std::optional<ClientEvents> stream;
};

TEST_F(StreamFixture, NotificationsComeOnceInSendingOrder) {
  for (int i = 0; i < 5; ++i) notify_tx->send(numbered(i));
  for (int i = 0; i < 5; ++i) {
    auto item = stream->wait_next();
    ASSERT_TRUE(item);
    EXPECT_EQ(number_of(*item), i);
  }
}

TEST_F(StreamFixture, LostNotificationsAreCountedAndTheNewestHeldFollow) {
  log::CaptureScope capture;
  // 70 sent while nothing is read: the oldest 6 are lost, the 64 newest come in order.
  for (int i = 1; i <= 70; ++i) notify_tx->send(numbered(i));
  // The first item read is number 7: numbers 1 to 6 were the ones lost.
  for (int i = 7; i <= 70; ++i) {
    auto item = stream->wait_next();
    ASSERT_TRUE(item);
    EXPECT_EQ(number_of(*item), i);
  }
  // The loss is reported once, as a single warning with the count 6 under the events target.
  EXPECT_EQ(capture.sink().count_at(log::Level::Warn, "通知を 6 件取りこぼした", EVENTS_LOG_TARGET), 1u);
  EXPECT_EQ(capture.sink().count_containing("取りこぼした"), 1u);
}

// 20000 engine events are sent without reading. Only the newest kEventBusCapacity arrive, in
// order. The warning's 3616 equals 20000 minus that capacity, which makes the capacity 16384.
TEST_F(StreamFixture, LostEngineEventsAreCountedAndTheNewestHeldFollow) {
  log::CaptureScope capture;
  for (std::uint32_t i = 0; i < 20000; ++i) engine_tx->send(stats_event(i));
  for (std::uint32_t i = 20000 - engine::kEventBusCapacity; i < 20000; ++i) {
    auto item = stream->wait_next();
    ASSERT_TRUE(item);
    ASSERT_EQ(std::get<engine::EngineEvent>(*item), stats_event(i));
  }
  EXPECT_EQ(capture.sink().count_at(log::Level::Warn,
                                    "フロントが追いつかず 3616 件のイベントを捨てた（種別を問わず古い順。JSONL には記録済み）",
                                    EVENTS_LOG_TARGET),
            1u);
  EXPECT_EQ(capture.sink().count_containing("捨てた"), 1u);
  // Once drained, with both buses still open, try_next reports NotYet instead of blocking.
  EXPECT_TRUE(std::holds_alternative<ClientEvents::NotYet>(stream->try_next()));
}

TEST_F(StreamFixture, NeitherSideHoldsBackTheOther) {
  constexpr int kEach = 60;
  for (int i = 0; i < kEach; ++i) engine_tx->send(stats_event(std::uint32_t(i)));
  for (int i = 0; i < kEach; ++i) notify_tx->send(numbered(i));
  // Either side may come first at each step, but each keeps its order and both get served
  // early: with a fair draw, the first half holding only one kind is far below one in 10^17.
  std::uint32_t next_event = 0;
  int next_note = 0;
  int notes_in_first_half = 0;
  // Each kind is checked against its own counter, so the order within a kind is checked however
  // the two kinds interleave.
  for (int k = 0; k < 2 * kEach; ++k) {
    auto item = stream->wait_next();
    ASSERT_TRUE(item);
    if (std::holds_alternative<engine::EngineEvent>(*item)) {
      EXPECT_EQ(std::get<engine::EngineEvent>(*item), stats_event(next_event++));
    } else {
      EXPECT_EQ(number_of(*item), next_note++);
      if (k < kEach) ++notes_in_first_half;
    }
  }
  // At least one notification, and also at least one engine event, must appear among the first 60
  // items read.
  EXPECT_GT(notes_in_first_half, 0);
  EXPECT_LT(notes_in_first_half, kEach);
}

// A cancelled wait must not take an item from the stream.
TEST_F(StreamFixture, AnAbandonedWaitTakesNothing) {
  boost::asio::io_context io;
  boost::asio::cancellation_signal cancel;
  bool finished = false;
  boost::asio::co_spawn(io, stream->next(),
                        boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, auto) { finished = true; }));
  // poll runs the wait until it suspends with nothing to read, so it has not finished yet.
  io.poll();
  ASSERT_FALSE(finished);
  cancel.emit(boost::asio::cancellation_type::all);
  // After the cancellation, run lets the wait end and its completion handler run.
  io.run();
  ASSERT_TRUE(finished);
  notify_tx->send(numbered(1));
  notify_tx->send(numbered(2));
  // Both notifications sent after the cancelled wait still arrive, starting from 1.
  EXPECT_EQ(number_of(*stream->wait_next()), 1);
  EXPECT_EQ(number_of(*stream->wait_next()), 2);
}

TEST_F(StreamFixture, EngineBusClosingLeavesTheNotificationsFlowing) {
  engine_tx->send(stats_event(3));
  engine_tx.reset();
  notify_tx->send(numbered(1));
  std::vector<ClientEvent> got;
  for (int i = 0; i < 2; ++i) got.push_back(*stream->wait_next());
  ASSERT_EQ(got.size(), 2u);
  // One item of each kind arrives: the engine event sent before the close and the notification.
  // Their order is not fixed.
  EXPECT_NE(got[0].index(), got[1].index());

  notify_tx->send(numbered(2));
  EXPECT_EQ(number_of(*stream->wait_next()), 2);
  // The notification receiver is still held after the engine bus closed.
  EXPECT_TRUE(stream->notifications);
  notify_tx.reset();
  // With both buses closed, wait_next returns an empty result, and both receivers have been
  // dropped.
  EXPECT_FALSE(stream->wait_next());
  EXPECT_FALSE(stream->engine_events);
  EXPECT_FALSE(stream->notifications);
  EXPECT_FALSE(stream->wait_next());  // an ended stream stays ended
}

TEST_F(StreamFixture, NextWaitsForAnItemFromAnotherThread) {
  // The thread gets its own copy of the sender. wait_next blocks until the item sent 20 ms later
  // arrives.
  std::thread sender([tx = *notify_tx] {
    std::this_thread::sleep_for(20ms);
    tx.send(numbered(7));
  });
  auto item = stream->wait_next();
  sender.join();
  ASSERT_TRUE(item);
  EXPECT_EQ(number_of(*item), 7);

  std::thread engine_sender([tx = *engine_tx] {
    std::this_thread::sleep_for(20ms);
    tx.send(stats_event(9));
  });
  item = stream->wait_next();
  engine_sender.join();
  ASSERT_TRUE(item);
  EXPECT_EQ(std::get<engine::EngineEvent>(*item), stats_event(9));
}

// Closing both buses while wait_next is blocked wakes it with an empty result instead of leaving
// it waiting.
TEST_F(StreamFixture, NextWakesWhenBothBusesCloseWhileItWaits) {
  std::thread closer([this] {
    std::this_thread::sleep_for(20ms);
    engine_tx.reset();
    notify_tx.reset();
  });
  EXPECT_FALSE(stream->wait_next());
  closer.join();
}

}  // namespace
}  // namespace zyr::app_core
