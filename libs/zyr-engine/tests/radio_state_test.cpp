// The radio state rules: a sticky error, no revival by conditional reports, a lost link that
// a decoder's running report does not hide, one log line per real change, a status per call.

#include <gtest/gtest.h>

#include <memory>

#include "platform/log/log.hpp"
#include "zyr-core/dsp/kernel.hpp"
#include "zyr-engine/worker.hpp"

namespace zyr::engine {
namespace {

class RadioStates : public ::testing::Test {
 protected:
  RadioStates() : bus_(make_event_bus()), ctx_{.id = "r1", .playback = std::nullopt, .events = bus_.first} {}

  RadioState state() { return radio_state_snapshot(ctx_); }
  std::vector<RadioStatus> published() {
    std::vector<RadioStatus> out;
    while (auto e = bus_.second.try_recv()) out.push_back(std::get<RadioStatus>(e->value));
    return out;
  }
  std::size_t logged(std::string_view message) { return capture_.sink().count(message, kWorkerTarget); }

  log::CaptureScope capture_;
  std::pair<EventSender, EventReceiver> bus_;
  RadioContext ctx_;
};

TEST_F(RadioStates, ANewCellIsOpeningAndRunningIsLoggedOnce) {
  EXPECT_TRUE(state().is_opening());
  log_radio_state(ctx_, RadioState::running(), 0.0f, false);
  log_radio_state(ctx_, RadioState::running(), 0.5f, false);
  const std::string started =
      fmt::format("r1: 受信を開始した（内積の実装 {}）", dsp::kernel::name(dsp::kernel::best()));
  EXPECT_EQ(logged(started), 1u);
  const auto st = published();
  ASSERT_EQ(st.size(), 2u);  // every call publishes
  EXPECT_EQ(st[1].queue_fill, 0.5f);
  EXPECT_TRUE(st[1].state.is_running());
}

TEST_F(RadioStates, AnErrorStaysUntilTheRadioIsStartedAgain) {
  log_radio_state(ctx_, RadioState::running(), 0.0f, false);
  log_radio_state(ctx_, RadioState::error("読めない"), 0.0f, false);
  (void)published();
  log_radio_state(ctx_, RadioState::idle(), 0.0f, false);
  log_radio_state(ctx_, RadioState::running(), 0.0f, false);
  report_link_event(ctx_, sdr::LinkBroken{"切れた"});
  EXPECT_EQ(state(), RadioState::error("読めない"));
  EXPECT_TRUE(published().empty());
  EXPECT_EQ(logged("r1: エラー: 読めない"), 1u);
  EXPECT_EQ(logged("r1: 停止した"), 0u);

  // A new error text replaces the old one and is logged.
  log_radio_state(ctx_, RadioState::error("別の失敗"), 0.0f, false);
  EXPECT_EQ(state(), RadioState::error("別の失敗"));
  EXPECT_EQ(logged("r1: エラー: 別の失敗"), 1u);
}

TEST_F(RadioStates, ALostLinkOnAStoppedRadioChangesNothing) {
  log_radio_state(ctx_, RadioState::idle(), 0.0f, false);
  (void)published();
  report_link_event(ctx_, sdr::LinkBroken{"切れた"});
  report_link_event(ctx_, sdr::LinkRestored{});
  EXPECT_TRUE(state().is_idle());
  EXPECT_TRUE(published().empty());
}

TEST_F(RadioStates, ReconnectingReasonsAndRecovery) {
  log_radio_state(ctx_, RadioState::running(), 0.0f, false);
  ctx_.cells->last_fill.store(0.25f);
  report_link_event(ctx_, sdr::LinkBroken{"a"});
  report_link_event(ctx_, sdr::LinkBroken{"b"});
  report_link_event(ctx_, sdr::LinkBroken{"b"});
  EXPECT_EQ(logged("r1: 回線が切れた。つなぎ直している: a"), 1u);
  EXPECT_EQ(logged("r1: つなぎ直せない: b"), 1u);
  auto st = published();
  ASSERT_EQ(st.size(), 4u);  // the same reason twice logs once but publishes twice
  EXPECT_EQ(st[3].state, RadioState::reconnecting("b"));
  EXPECT_EQ(st[3].queue_fill, 0.25f);

  // The decoder's periodic report keeps the reconnection while the link is down.
  log_radio_state(ctx_, RadioState::running(), 0.75f, false);
  EXPECT_EQ(state(), RadioState::reconnecting("b"));
  st = published();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].queue_fill, 0.75f);
  EXPECT_EQ(st[0].state, RadioState::reconnecting("b"));

  report_link_event(ctx_, sdr::LinkRestored{});
  EXPECT_TRUE(state().is_running());
  EXPECT_FALSE(ctx_.cells->link_down.load());
  EXPECT_EQ(logged("r1: 回線が戻った。受信を再開した"), 1u);

  // A reconnecting radio that stops ends idle.
  report_link_event(ctx_, sdr::LinkBroken{"c"});
  log_radio_state(ctx_, RadioState::idle(), 0.0f, false);
  EXPECT_TRUE(state().is_idle());
  EXPECT_EQ(logged("r1: 停止した"), 1u);
}

TEST_F(RadioStates, StatusCarriesCountersAndReplayFigures) {
  auto control = std::make_shared<sdr::ReplayControl>();
  control->state.position = 100;
  control->state.length = 400;
  control->state.speed = 2.0f;
  control->state.paused = true;
  control->state.ended = true;
  Playback pb;
  pb.control = control;
  pb.sample_rate = 48000.0;
  pb.started_utc = "2024-05-01T02:03:03.5Z";
  ctx_.playback = pb;
  ctx_.cells->dropped.store(3);
  ctx_.cells->overflow.store(9);

  // The end counts only once the decode thread has processed it.
  send_radio_status(ctx_, RadioState::running(), 0.5f);
  pb.drained->store(true);
  send_radio_status(ctx_, RadioState::running(), 0.5f);
  const auto st = published();
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0].dropped, 3u);
  EXPECT_EQ(st[0].overflow, 9u);
  EXPECT_EQ(st[0].playback, (PlaybackStatus{100, 400, 48000.0, 2.0f, true, false, "2024-05-01T02:03:03.5Z"}));
  EXPECT_TRUE(st[1].playback->ended);
}

}  // namespace
}  // namespace zyr::engine
