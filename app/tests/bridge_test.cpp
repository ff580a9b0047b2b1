// The two bridges to the windows over a shell without a display: notifications as window
// events (order, both windows, losses, the end of the bus), the event pump of `subscribe`
// (order, one pump at a time, the channel's end) and the window-event hook.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include <atomic>

#include "app/commands/subscribe.hpp"
#include "app/commands/table.hpp"
#include "app/startup.hpp"
#include "platform/json/parse.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/fake.hpp"
#include "testing/fs/temp_dir.hpp"
#include "zyr-app-core/events.hpp"
#include "zyr-engine/events.hpp"

namespace zyr::app {
namespace {

namespace asio = boost::asio;
using app_core::AppEvent;
using app_core::ClientEvents;
using app_core::voice::VoiceComponentStatus;
using shell::fake::FakeWindow;
using shell::fake::Harness;
using shell::fake::Item;

engine::EngineEvent stats(std::uint32_t n) { return engine::EngineEvent{engine::ProcessStats{12.5f, n}}; }

// Four notifications of three kinds must reach both windows in send order, each as the array [3,
// event name, payload]. A failed voice component carries its reason, and a ready one carries its
// version.
TEST(Forwarder, EveryNotificationBecomesOneWindowEventInEveryWindowInOrder) {
  Harness h;
  FakeWindow& main = h.open("main");
  FakeWindow& settings = h.open("settings");
  auto [tx, rx] = runtime::broadcast<AppEvent>(64);
  // The completion handler swallows any exception, so this test checks only what the windows
  // receive.
  asio::co_spawn(h.app.runtime().executor(), forward_notifications(h.app, std::move(rx)), [](std::exception_ptr) {});
  tx.send(AppEvent{app_core::state::ConfigChanged{}});
  tx.send(AppEvent{app_core::state::PresetsChanged{}});
  tx.send(AppEvent{app_core::state::VoiceComponentChanged{VoiceComponentStatus::Failed{"署名が違う"}}});
  tx.send(AppEvent{app_core::state::VoiceComponentChanged{VoiceComponentStatus::Ready{"0.4.2"}}});
  // run_until drives the fake shell until both windows hold four items, or fails the assertion if
  // that never happens.
  ASSERT_TRUE(h.run_until([&] { return main.items().size() == 4 && settings.items().size() == 4; }));
  for (FakeWindow* w : {&main, &settings}) {
    const auto& it = w->items();
    EXPECT_EQ(it[0], nlohmann::json::parse(R"([3,"config_changed",null])"));
    EXPECT_EQ(it[1], nlohmann::json::parse(R"([3,"presets_changed",null])"));
    EXPECT_EQ(it[2], nlohmann::json::parse(R"([3,"voice_component_changed",{"state":"failed","reason":"署名が違う"}])"));
    EXPECT_EQ(it[3], nlohmann::json::parse(R"([3,"voice_component_changed",{"state":"ready","version":"0.4.2"}])"));
  }
}

// All 70 notifications are sent before the forwarder is spawned, so its receiver starts behind.
// The test expects the last 64 to arrive and the oldest 70 − 64 = 6 to be reported lost.
TEST(Forwarder, SeventyUnreadNotificationsGiveOneWarningOfSixAndTheRestArrive) {
  log::CaptureScope capture;
  Harness h;
  FakeWindow& main = h.open("main");
  auto [tx, rx] = runtime::broadcast<AppEvent>(app_core::state::NOTIFICATION_CAPACITY);
  // Each notification's version is its index as text, so the window items show which notifications
  // survived.
  for (int i = 0; i < 70; ++i) tx.send(AppEvent{app_core::state::VoiceComponentChanged{VoiceComponentStatus::Ready{std::to_string(i)}}});
  std::atomic<bool> ended{false};
  // The completion handler marks the end of the coroutine, so the test can later wait for the
  // bus's end.
  asio::co_spawn(h.app.runtime().executor(), forward_notifications(h.app, std::move(rx)),
                 [&ended](std::exception_ptr) { ended = true; });
  ASSERT_TRUE(h.run_until([&] { return main.items().size() == 64; }));
  // The loss is logged once, at Warn under the target "zyr_app", with the count 6 filled into
  // LOST_NOTIFICATIONS.
  EXPECT_EQ(capture.sink().count_at(log::Level::Warn, "通知を 6 件取りこぼした（画面の表示が古いままになることがある）", "zyr_app"), 1u);
  const auto& it = main.items();
  // Because the first six were dropped, item i carries version i + 6: item 0 has "6" and item 63
  // has "69".
  for (int i = 0; i < 64; ++i) EXPECT_EQ(it[std::size_t(i)][2]["version"], std::to_string(i + 6));
  // The bus going away ends the task without a word.
  { auto gone = std::move(tx); }
  ASSERT_TRUE(h.run_until([&] { return ended.load(); }));
  // Only the lag warning contains the text, so the bus's end added no log line.
  EXPECT_EQ(capture.sink().count_containing("通知を"), 1u);
}

// The fixture holds an engine event bus, a notification broadcast of capacity 64, and one
// EventSubscription that tracks which pump is current.
class Pump : public ::testing::Test {
 protected:
  Pump() : bus_(engine::make_event_bus()) {}
  // Each call subscribes new receivers on both buses, so a pump built from it sees only what is
  // sent afterwards.
  ClientEvents feed() { return ClientEvents(bus_.first.subscribe(), notes_.first.subscribe()); }
  // The channel is opened on the window's outbox at its current generation. Messages sent on it
  // are then read back with channel_messages(id).
  shell::Channel channel(FakeWindow& w, std::uint64_t id) {
    auto outbox = h_.shell->outbox(w.config().label);
    outbox->open_channel(outbox->generation(), id);
    return shell::Channel(outbox, outbox->generation(), id);
  }
  Harness h_;
  std::pair<engine::EventSender, engine::EventReceiver> bus_;
  std::pair<app_core::state::NotificationSender, app_core::state::NotificationReceiver> notes_ =
      runtime::broadcast<AppEvent>(64);
  commands::EventSubscription subscription_;
};

// The pump carries 1000 statistics events and one audio event, each the JSON of engine::to_json,
// in bus order. A notification sent mid-stream never reaches the window.
TEST_F(Pump, AThousandEventsArriveAsJsonTextInBusOrderAndNotificationsStayOff) {
  FakeWindow& w = h_.open();
  commands::start_pump(subscription_, feed(), channel(w, 1), h_.app.runtime());
  for (std::uint32_t i = 0; i < 1000; ++i) {
    bus_.first.send(stats(i));
    if (i == 500) notes_.first.send(AppEvent{app_core::state::ConfigChanged{}});
  }
  bus_.first.send(engine::EngineEvent{engine::AudioEvent{"r1", "c1", 7, {1, -2, 32767}}});
  ASSERT_TRUE(h_.run_until([&] { return w.channel_messages(1).size() == 1001; }));
  auto msgs = w.channel_messages(1);
  for (std::uint32_t i = 0; i < 1000; ++i) {
    ASSERT_EQ(msgs[i], nlohmann::json::parse(engine::to_json(stats(i)))) << i;
  }
  EXPECT_EQ(msgs[1000], nlohmann::json::parse(R"({"type":"audio","radio_id":"r1","channel_id":"c1","seq":7,"pcm":[1,-2,32767]})"));
  // stats(0) gives cores 0, so the counter passed to stats shows up as the "cores" field.
  EXPECT_EQ(msgs[0], nlohmann::json::parse(R"({"type":"process_stats","cpu_percent":12.5,"cores":0})"));
  // The ConfigChanged sent at i == 500 must not surface as a window event through the pump.
  EXPECT_TRUE(w.events("config_changed").empty());
}

// Starting a second pump on the same subscription finishes the first one. A later event then
// reaches only the new channel 2.
TEST_F(Pump, ASecondSubscriptionStopsTheFirstAndSeesOnlyLaterEvents) {
  FakeWindow& w = h_.open();
  commands::start_pump(subscription_, feed(), channel(w, 1), h_.app.runtime());
  bus_.first.send(stats(1));
  ASSERT_TRUE(h_.run_until([&] { return w.channel_messages(1).size() == 1; }));
  auto first = subscription_.current();
  commands::start_pump(subscription_, feed(), channel(w, 2), h_.app.runtime());
  ASSERT_TRUE(h_.run_until([&] { return first->finished(); }));
  bus_.first.send(stats(2));
  ASSERT_TRUE(h_.run_until([&] { return w.channel_messages(2).size() == 1; }));
  // The predicate never holds, so this simply runs 30 ms to give a stray delivery to channel 1
  // time to show up.
  h_.run_until([] { return false; }, std::chrono::milliseconds(30));
  EXPECT_EQ(w.channel_messages(1).size(), 1u);
  // The message on channel 2 is stats(2), which its cores value of 2 confirms.
  EXPECT_EQ(w.channel_messages(2)[0]["cores"], 2);
}

// A destroyed window, or both buses going away, ends a pump without writing any log record.
TEST_F(Pump, AClosedWindowOrAnEndedFeedEndsThePumpQuietly) {
  log::CaptureScope capture;
  FakeWindow& w = h_.open();
  commands::start_pump(subscription_, feed(), channel(w, 1), h_.app.runtime());
  auto pump = subscription_.current();
  w.destroy();
  // The event gives the pump something to deliver after its window is gone.
  bus_.first.send(stats(1));
  ASSERT_TRUE(h_.run_until([&] { return pump->finished(); }));

  FakeWindow& again = h_.open("main");
  commands::start_pump(subscription_, feed(), channel(again, 1), h_.app.runtime());
  auto second = subscription_.current();
  { auto gone = std::move(bus_); }
  { auto gone = std::move(notes_); }
  ASSERT_TRUE(h_.run_until([&] { return second->finished(); }));
  EXPECT_TRUE(capture.sink().records().empty());
}

// The subscribe command runs through the command table. It is refused until the AppState and the
// EventSubscription are managed; after that it answers null, and the sampler's statistics arrive
// on the channel.
TEST(Subscribe, TheCommandAnswersNullAndThePeriodicStatisticsFollow) {
  zyr::testing::TempDir dir("zyr-subscribe");
  Harness h;
  h.shell->set_invoke_handler(commands::command_table().handler());
  app_core::state::AppStateOptions o;
  o.data_dir = dir.path() / "data";
  o.standard_presets_dir = dir.path() / "presets";
  auto state = app_core::AppState::create(std::move(o));
  FakeWindow& w = h.open();
  const auto ch = w.new_channel_id();
  // Without its managed state the command refuses with the shell's text.
  auto refused = h.call(w, "subscribe", {{"onEvent", FakeWindow::channel_arg(ch)}});
  EXPECT_EQ((*refused)[3],
            "state not managed for field `state` on command `subscribe`; it must be registered before the command runs");
  h.app.manage(state);
  h.app.manage(std::make_shared<commands::EventSubscription>());
  auto r = h.call(w, "subscribe", {{"onEvent", FakeWindow::channel_arg(ch)}});
  ASSERT_TRUE(r);
  // The answer's second element is taken from the response itself, so only its shape and the null
  // result are compared.
  EXPECT_EQ(*r, nlohmann::json::parse(R"([0,)" + std::to_string((*r)[1].get<int>()) + R"(,1,null])"));
  // The sampler publishes every 2 s even with no radio.
  ASSERT_TRUE(h.run_until([&] { return !w.channel_messages(ch).empty(); }, std::chrono::seconds(20)));
  EXPECT_EQ(w.channel_messages(ch)[0]["type"], "process_stats");
  // A plain string where a channel is expected is rejected with the shell's argument error.
  auto bad = h.call(w, "subscribe", {{"onEvent", "x"}});
  EXPECT_EQ((*bad)[3], "invalid args `onEvent` for command `subscribe`: string \"x\", expected a channel");
}

// The hook reacts only to the destruction of "main": closing "settings" leaves "main" open, while
// closing "main" closes the rest and the backend quits.
TEST(WindowHook, ClosingMainClosesSettingsAndClosingSettingsLeavesMain) {
  Harness h;
  h.shell->set_window_event_hook(on_window_event);
  FakeWindow& main = h.open("main");
  h.open("settings");
  h.backend->window("settings")->destroy();
  // This waits 20 ms on a predicate that never holds, so a wrong close request would have time to
  // happen.
  h.run_until([] { return false; }, std::chrono::milliseconds(20));
  EXPECT_TRUE(h.app.window("main"));
  EXPECT_EQ(main.close_requests(), 0);
  h.open("settings");
  main.destroy();
  ASSERT_TRUE(h.run_until([&] { return h.app.window_labels().empty(); }));
  EXPECT_TRUE(h.backend->quit_called());
}

}  // namespace
}  // namespace zyr::app
