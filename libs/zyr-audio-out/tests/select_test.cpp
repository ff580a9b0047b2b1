// The device command bodies over the handle: listing, selecting and closing, a thread that is
// gone or leaves without answering, and the lost-output notice.

#include "zyr-audio-out/select.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/audio/fake.hpp"
#include "support/endpoints.hpp"
#include "platform/log/log.hpp"

namespace ao = zyr::audio_out;
namespace pa = zyr::platform::audio;
using pa::fake::FakeEndpoint;
using zyr::log::Level;
using namespace std::chrono_literals;

namespace {

// The log target of the select and notifier messages. The enumeration warning below uses a
// different one.
constexpr std::string_view kTarget = "zyr_app::audio_out";

using zyr::audio_out::test::ep;

std::shared_ptr<ao::SharedMixer> new_mixer() {
  return std::make_shared<ao::SharedMixer>(ao::Mixer(ao::ResamplerTable::standard()));
}

class SelectTest : public ::testing::Test {
 protected:
  // Two fake endpoints, which are listed as fake:a and fake:b.
  void SetUp() override {
    backend->set_endpoints({ep("a", "Speakers"), ep("b", "Headphones")});
    auto parts = ao::make_audio_out(new_mixer(), [](std::string) {}, backend);
    handle = parts.handle;
    // The worker runs its command loop on its own thread, and the handle keeps the sending side.
    worker = std::thread([w = std::move(parts.worker)]() mutable { ao::audio_out_thread_main(std::move(w)); });
  }
  void TearDown() override {
    // The handle is dropped before the join, which waits for the worker's loop to end.
    handle.reset();
    worker.join();
  }

  std::shared_ptr<pa::fake::FakeBackend> backend = std::make_shared<pa::fake::FakeBackend>();
  std::shared_ptr<ao::AudioOutHandle> handle;
  std::thread worker;
  // Records log lines for the test's lifetime, so count_at can check that a message appeared
  // exactly once.
  zyr::log::CaptureScope logs;
};

TEST_F(SelectTest, OpeningADeviceSucceedsAndIsLogged) {
  // The id is the backend's prefix plus the endpoint id. By the time the reply arrives, the opened
  // stream is already playing.
  EXPECT_TRUE(ao::audio_output_select(*handle, "fake:b").has_value());
  EXPECT_TRUE(backend->streams().back()->playing());
  EXPECT_EQ(logs.sink().count_at(Level::Info, "音声の出力デバイスを開いた: fake:b", kTarget), 1u);
}

TEST_F(SelectTest, NullClosesEvenWhenNothingIsOpen) {
  // Closing with nothing open still succeeds and still logs the close once.
  EXPECT_TRUE(ao::audio_output_select(*handle, std::nullopt).has_value());
  EXPECT_EQ(logs.sink().count_at(Level::Info, "音声の出力デバイスを閉じた（OS の既定で再生する）", kTarget), 1u);
  ASSERT_TRUE(ao::audio_output_select(*handle, "fake:a").has_value());
  auto s = backend->streams().back();
  EXPECT_TRUE(ao::audio_output_select(*handle, std::nullopt).has_value());
  // Release may lag the reply, so the test polls for up to five seconds instead of checking at
  // once.
  const auto limit = std::chrono::steady_clock::now() + 5s;
  while (!s->released() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(s->released());
}

TEST_F(SelectTest, EmptyIdIsLookedForAndNotFound) {
  // An empty id does not mean close. It triggers one enumeration and fails as not found, and the
  // warning shows empty parentheses where the id goes.
  const auto outcome = ao::audio_output_select(*handle, "");
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "出力デバイスが見つかりません");
  EXPECT_EQ(logs.sink().count_at(Level::Warn, "音声の出力デバイスを開けない（）: 出力デバイスが見つかりません", kTarget), 1u);
  EXPECT_EQ(backend->enumerations(), 1u);
}

TEST_F(SelectTest, ConcurrentSelectionsGetTheirOwnReplies) {
  std::vector<std::future<std::expected<void, std::string>>> calls;
  // Eight callers on separate threads. Odd indices ask for a real device and even ones for a
  // missing one, so any crossed reply would show as a mismatch.
  for (int i = 0; i < 8; ++i) {
    const std::string id = i % 2 ? "fake:a" : "fake:nope";
    calls.push_back(std::async(std::launch::async, [this, id] { return ao::audio_output_select(*handle, id); }));
  }
  for (int i = 0; i < 8; ++i) {
    const auto outcome = calls[i].get();
    if (i % 2) {
      EXPECT_TRUE(outcome.has_value()) << i;
    } else {
      ASSERT_FALSE(outcome.has_value()) << i;
      EXPECT_EQ(outcome.error(), "出力デバイスが見つかりません");
    }
  }
}

TEST(SelectWithoutThread, OpeningFailsAndClosingStillSucceeds) {
  zyr::log::CaptureScope logs;
  auto parts = ao::make_audio_out(new_mixer(), [](std::string) {}, std::make_shared<pa::fake::FakeBackend>());
  { ao::AudioOutWorker gone = std::move(parts.worker); }  // as when the thread could not be created
  const auto outcome = ao::audio_output_select(*parts.handle, "fake:a");
  ASSERT_FALSE(outcome.has_value());
  // Opening then reports the output thread as stopped.
  EXPECT_EQ(outcome.error(), "音声の出力のスレッドが止まっています");
  EXPECT_EQ(logs.sink().count_at(Level::Warn, "音声の出力デバイスを開けない（fake:a）: 音声の出力のスレッドが止まっています",
                                 kTarget),
            1u);
  // Closing needs no thread: it succeeds and logs just as before.
  EXPECT_TRUE(ao::audio_output_select(*parts.handle, std::nullopt).has_value());
  EXPECT_EQ(logs.sink().count_at(Level::Info, "音声の出力デバイスを閉じた（OS の既定で再生する）", kTarget), 1u);
}

TEST(SelectWithoutThread, AThreadThatDropsTheReplyUnansweredMeansStopped) {
  auto parts = ao::make_audio_out(new_mixer(), [](std::string) {}, std::make_shared<pa::fake::FakeBackend>());
  // The command is received and dropped along with its reply sender unanswered. Select must take
  // that as a stopped thread, and the test's return shows it does not wait forever.
  std::thread careless([w = std::move(parts.worker)]() mutable {
    (void)w.commands.recv();  // taken and dropped with its reply sender
  });
  const auto outcome = ao::audio_output_select(*parts.handle, "fake:a");
  careless.join();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "音声の出力のスレッドが止まっています");
}

TEST(AudioOutputs, ListsDevicesInOrderAsJson) {
  pa::fake::FakeBackend backend;
  // The order is the backend's order (z before a), not sorted. A quote in a name is escaped in the
  // JSON, and the Japanese name passes through unchanged.
  backend.set_endpoints({ep("z", "Zeta \"2\""), ep("a", "アルファ")});
  const auto list = ao::audio_outputs(backend);
  EXPECT_TRUE(list.supported);
  EXPECT_EQ(ao::to_json(list),
            "{\"supported\":true,\"devices\":[{\"id\":\"fake:z\",\"name\":\"Zeta \\\"2\\\"\"},"
            "{\"id\":\"fake:a\",\"name\":\"アルファ\"}]}");
}

TEST(AudioOutputs, NoDevicesFailedEnumerationOrFailedListingGiveAnEmptyList) {
  pa::fake::FakeBackend empty;
  EXPECT_EQ(ao::to_json(ao::audio_outputs(empty)), "{\"supported\":true,\"devices\":[]}");

  zyr::log::CaptureScope logs;
  pa::fake::FakeBackend failing;
  failing.set_endpoints({ep("a", "A")});
  // A failed enumeration yields an empty list and one warning under the device target.
  failing.fail_enumeration(pa::Error{"no host"});
  EXPECT_TRUE(ao::audio_outputs(failing).devices.empty());
  EXPECT_EQ(logs.sink().count_at(Level::Warn, "出力デバイスの列挙に失敗: no host", "zyr_audio_out::device::imp"), 1u);

  // A backend whose listing throws: the exception does not escape, and the list stays supported
  // and empty.
  struct Throwing final : pa::AudioBackend {
    pa::Result<std::vector<std::unique_ptr<pa::Device>>> active_endpoints() override {
      throw std::runtime_error("listing broke");
    }
  } throwing;
  const auto list = ao::audio_outputs(throwing);
  EXPECT_TRUE(list.supported);
  EXPECT_TRUE(list.devices.empty());
}

TEST(LostOutputNotifier, LogsAndSendsTheMessageAsAJsonString) {
  zyr::log::CaptureScope logs;
  std::vector<std::pair<std::string, std::string>> events;
  // The notifier wraps an emitter taking an event name and a payload. The message goes out as a
  // JSON string literal with its quotes, and is also logged as a warning.
  auto notify = ao::lost_output_notifier(
      [&](std::string_view name, const std::string& payload) { events.emplace_back(std::string(name), payload); });
  notify("出力デバイスが使えなくなりました");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "audio_output_lost");
  EXPECT_EQ(events[0].second, "\"出力デバイスが使えなくなりました\"");
  EXPECT_EQ(logs.sink().count_at(Level::Warn, "音声の出力デバイスが止まった: 出力デバイスが使えなくなりました", kTarget), 1u);
}

TEST(LostOutputNotifier, ReachesTheWindowsWhenTheDeviceGoesAway) {
  auto backend = std::make_shared<pa::fake::FakeBackend>();
  backend->set_endpoints({ep("a", "A")});
  std::promise<std::string> payload;
  auto parts = ao::make_audio_out(
      new_mixer(),
      ao::lost_output_notifier([&](std::string_view, const std::string& p) { payload.set_value(p); }), backend);
  std::thread worker([w = std::move(parts.worker)]() mutable { ao::audio_out_thread_main(std::move(w)); });
  ASSERT_TRUE(ao::audio_output_select(*parts.handle, "fake:a").has_value());
  // The error raised on the open stream reaches the notifier on another thread, hence the promise
  // and the five-second wait.
  backend->streams().back()->raise({pa::StreamErrorKind::BackendError, "snd_pcm_writei: Input/output error"});
  auto future = payload.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  // The payload puts the stream error's own text after the stopped-device message.
  EXPECT_EQ(future.get(), "\"出力デバイスが止まりました: snd_pcm_writei: Input/output error\"");
  // The handle is dropped before the join, as in TearDown.
  parts.handle.reset();
  worker.join();
}

}  // namespace
