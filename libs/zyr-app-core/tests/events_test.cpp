// Notifications: their window and web forms, the bus rules a receiver sees (order, losses,
// closing), and one subscription's stream over the engine bus and the notification bus.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/log.hpp"
#include "platform/runtime/broadcast.hpp"
#include "zyr-app-core/events.hpp"

namespace zyr::app_core {
namespace {

using namespace std::chrono_literals;
using voice::VoiceComponentStatus;

constexpr std::string_view kLostNotifications = "通知を 1 件取りこぼした";
constexpr std::string_view kLostEvents =
    "フロントが追いつかず 1 件のイベントを捨てた（種別を問わず古い順。JSONL には記録済み）";

AppEvent voice_event(VoiceComponentStatus status) { return AppEvent{state::VoiceComponentChanged{std::move(status)}}; }
// A notification that carries its sending position, so order can be checked.
AppEvent numbered(int n) { return voice_event(VoiceComponentStatus::Ready{std::to_string(n)}); }
int number_of(const EventStreamItem& item) {
  const auto& app = std::get<AppEvent>(item);
  return std::stoi(std::get<state::VoiceComponentChanged>(app.value).status.get_if<VoiceComponentStatus::Ready>()->version);
}
engine::EngineEvent stats_event(std::uint32_t cores) { return engine::EngineEvent{engine::ProcessStats{1.0f, cores}}; }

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
  StreamFixture() {
    auto [etx, erx] = engine::make_event_bus();
    auto [ntx, nrx] = runtime::broadcast<AppEvent>(state::NOTIFICATION_CAPACITY);
    engine_tx.emplace(std::move(etx));
    notify_tx.emplace(std::move(ntx));
    stream.emplace(std::move(erx), std::move(nrx));
  }
  std::optional<engine::EventSender> engine_tx;
  std::optional<state::NotificationSender> notify_tx;
  std::optional<EventStream> stream;
};

TEST_F(StreamFixture, NotificationsComeOnceInSendingOrder) {
  for (int i = 0; i < 5; ++i) notify_tx->send(numbered(i));
  for (int i = 0; i < 5; ++i) {
    auto item = stream->next();
    ASSERT_TRUE(item);
    EXPECT_EQ(number_of(*item), i);
  }
}

TEST_F(StreamFixture, LostNotificationsAreCountedAndTheOldestHeldComesNext) {
  log::CaptureScope capture;
  // 65 sent while nothing is read: the first is lost, the second is the oldest still held.
  for (int i = 1; i <= 65; ++i) notify_tx->send(numbered(i));
  auto item = stream->next();
  ASSERT_TRUE(item);
  EXPECT_EQ(number_of(*item), 2);
  EXPECT_EQ(capture.sink().count_at(log::Level::Warn, kLostNotifications, EVENTS_LOG_TARGET), 1u);
  for (int i = 3; i <= 65; ++i) EXPECT_EQ(number_of(*stream->next()), i);
  EXPECT_EQ(capture.sink().count_containing("取りこぼした"), 1u);
}

TEST_F(StreamFixture, LostEngineEventsAreCountedAndSkipped) {
  log::CaptureScope capture;
  for (std::uint32_t i = 0; i <= engine::kEventBusCapacity; ++i) engine_tx->send(stats_event(i));
  auto item = stream->next();
  ASSERT_TRUE(item);
  EXPECT_EQ(std::get<engine::EngineEvent>(*item), stats_event(1));
  EXPECT_EQ(capture.sink().count_at(log::Level::Warn, kLostEvents, EVENTS_LOG_TARGET), 1u);
}

TEST_F(StreamFixture, NeitherSideHoldsBackTheOther) {
  for (std::uint32_t i = 0; i < 8; ++i) engine_tx->send(stats_event(i));
  for (int i = 0; i < 8; ++i) notify_tx->send(numbered(i));
  // With both sides full, each pair of items holds one of each kind; each side keeps its order.
  std::uint32_t next_event = 0;
  int next_note = 0;
  for (int pair = 0; pair < 8; ++pair) {
    int engine_items = 0;
    for (int k = 0; k < 2; ++k) {
      auto item = stream->next();
      ASSERT_TRUE(item);
      if (std::holds_alternative<engine::EngineEvent>(*item)) {
        EXPECT_EQ(std::get<engine::EngineEvent>(*item), stats_event(next_event++));
        ++engine_items;
      } else {
        EXPECT_EQ(number_of(*item), next_note++);
      }
    }
    EXPECT_EQ(engine_items, 1);
  }
}

TEST_F(StreamFixture, EngineBusClosingLeavesTheNotificationsFlowing) {
  engine_tx->send(stats_event(3));
  engine_tx.reset();
  notify_tx->send(numbered(1));
  std::vector<EventStreamItem> got;
  for (int i = 0; i < 2; ++i) got.push_back(*stream->next());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].index(), got[1].index());

  notify_tx->send(numbered(2));
  EXPECT_EQ(number_of(*stream->next()), 2);
  EXPECT_TRUE(stream->notifications);
  notify_tx.reset();
  EXPECT_FALSE(stream->next());
  EXPECT_FALSE(stream->engine_events);
  EXPECT_FALSE(stream->notifications);
  EXPECT_FALSE(stream->next());  // an ended stream stays ended
}

TEST_F(StreamFixture, NextWaitsForAnItemFromAnotherThread) {
  std::thread sender([tx = *notify_tx] {
    std::this_thread::sleep_for(20ms);
    tx.send(numbered(7));
  });
  auto item = stream->next();
  sender.join();
  ASSERT_TRUE(item);
  EXPECT_EQ(number_of(*item), 7);

  std::thread engine_sender([tx = *engine_tx] {
    std::this_thread::sleep_for(20ms);
    tx.send(stats_event(9));
  });
  item = stream->next();
  engine_sender.join();
  ASSERT_TRUE(item);
  EXPECT_EQ(std::get<engine::EngineEvent>(*item), stats_event(9));
}

TEST_F(StreamFixture, NextWakesWhenBothBusesCloseWhileItWaits) {
  std::thread closer([this] {
    std::this_thread::sleep_for(20ms);
    engine_tx.reset();
    notify_tx.reset();
  });
  EXPECT_FALSE(stream->next());
  closer.join();
}

}  // namespace
}  // namespace zyr::app_core
