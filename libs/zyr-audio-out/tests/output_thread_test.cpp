// The audio output thread over the fake host: opening, closing, refusals, generations and late
// stream errors, and shutdown.

#include "zyr-audio-out/output_thread.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "platform/audio/fake.hpp"
#include "support/endpoints.hpp"

namespace ao = zyr::audio_out;
namespace pa = zyr::platform::audio;
using pa::fake::FakeEndpoint;
using namespace std::chrono_literals;

namespace {

using zyr::audio_out::test::ep;

// Each test starts with endpoints a and b and a running output thread. The loss callback appends
// to `lost` under `mu` and wakes `cv` for wait_lost.
class OutputThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend->set_endpoints({ep("a", "A"), ep("b", "B")});
    start();
  }
  void TearDown() override { stop(); }

  // make_audio_out returns the handle and the worker state. audio_out_thread_main runs that state
  // on its own thread until shutdown.
  void start() {
    auto parts = ao::make_audio_out(mixer,
                                    [this](std::string message) {
                                      std::lock_guard lock(mu);
                                      lost.push_back(std::move(message));
                                      cv.notify_all();
                                    },
                                    backend);
    handle = parts.handle;
    worker = std::thread([w = std::move(parts.worker)]() mutable { ao::audio_out_thread_main(std::move(w)); });
  }
  // Dropping the handle is what ends the thread, as the shutdown test shows, so join only returns
  // after that.
  void stop() {
    handle.reset();
    if (worker.joinable()) worker.join();
  }

  // Each Open carries a fresh one-shot reply channel. If the thread drops the reply unanswered,
  // recv fails and the result is the "no reply" error.
  ao::OpenReply open(const std::string& id) {
    auto [reply, answer] = zyr::runtime::unbounded<ao::OpenReply>();
    EXPECT_TRUE(handle->sender.send(ao::AudioOutCommand{ao::AudioOutCommand::Open{std::move(reply), id}}));
    auto outcome = answer.recv();
    if (!outcome) return std::unexpected(std::string("no reply"));
    return *outcome;
  }
  void send(ao::AudioOutCommand command) { ASSERT_TRUE(handle->sender.send(std::move(command))); }
  void stream_error(std::string message, std::uint64_t generation) {
    send(ao::AudioOutCommand{ao::AudioOutCommand::StreamError{std::move(message), generation}});
  }
  void close() { send(ao::AudioOutCommand{ao::AudioOutCommand::Close{}}); }

  // Waits at most 5 s and returns whatever was collected, so a timeout shows up as a too-short
  // vector in the assertion.
  std::vector<std::string> wait_lost(std::size_t count) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 5s, [&] { return lost.size() >= count; });
    return lost;
  }
  std::vector<std::string> lost_now() {
    std::lock_guard lock(mu);
    return lost;
  }

  void push(std::size_t samples = 1000) {
    mixer->with([&](ao::Mixer& m) { m.push("t", std::vector<std::int16_t>(samples, 8000)); });
  }
  std::size_t queued() {
    return mixer->with([](ao::Mixer& m) { return m.find_track("t") ? m.find_track("t")->queued() : 0; });
  }
  // Polls every 1 ms for up to 5 s, for effects the thread gives no reply to.
  bool wait_until(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  std::shared_ptr<pa::fake::FakeBackend> backend = std::make_shared<pa::fake::FakeBackend>();
  std::shared_ptr<ao::SharedMixer> mixer = std::make_shared<ao::SharedMixer>(ao::Mixer(ao::ResamplerTable::standard()));
  std::shared_ptr<ao::AudioOutHandle> handle;
  std::thread worker;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lost;
};

// Without an Open the thread neither enumerates nor builds a stream, and pushed audio stays queued
// in the shared mixer.
TEST_F(OutputThreadTest, NothingOpensByItselfAndAudioQueuesMeanwhile) {
  push();
  std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(backend->streams().empty());
  EXPECT_EQ(backend->enumerations(), 0u);
  EXPECT_EQ(queued(), 1000u);
}

TEST_F(OutputThreadTest, OpenPlaysTheMixerInTheDevicesMixFormat) {
  push();
  ASSERT_TRUE(open("fake:a").has_value());
  auto streams = backend->streams();
  ASSERT_EQ(streams.size(), 1u);
  const auto& s = streams[0];
  EXPECT_EQ(s->endpoint_id, "a");
  // The fake endpoint's default mix format is stereo, 48000 Hz, float. The stream uses it as it
  // stands.
  EXPECT_EQ(s->config, (pa::StreamConfig{2, 48000}));
  EXPECT_EQ(s->format, pa::SampleFormat::F32);
  EXPECT_TRUE(s->playing());
  EXPECT_EQ(queued(), 0u);  // opening drops what was queued before
  // Opening clears the queued tracks before playback starts.
  EXPECT_EQ(backend->live_devices(), 0);  // the stream keeps what it needs, no device stays

  push(8000);
  auto first = s->render<float>(2 * 2400);
  ASSERT_TRUE(first.has_value());
  // The same 2358 silent frames of start delay as the mixer alone gives at 48 kHz.
  for (std::size_t i = 0; i < 2 * 2358; ++i) ASSERT_EQ((*first)[i], 0.0f) << i;  // the start delay
  auto sound = s->render<float>(2 * 480);
  ASSERT_TRUE(sound.has_value());
  EXPECT_NEAR((*sound)[2 * 100], 8000.0f / 32768.0f, 1e-5f);
}

// The old stream is released before the new one plays, and the queue is cleared again.
TEST_F(OutputThreadTest, ReopeningTheSameDeviceReplacesTheStream) {
  ASSERT_TRUE(open("fake:a").has_value());
  push();
  ASSERT_TRUE(open("fake:a").has_value());
  auto streams = backend->streams();
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_TRUE(streams[0]->released());
  EXPECT_TRUE(streams[1]->playing());
  EXPECT_EQ(queued(), 0u);
}

// Each case first opens a, then makes the failing request. A refused open still closes the prior
// stream and clears the queue. "fake:A" shows ids are matched case-sensitively.
TEST_F(OutputThreadTest, RefusedOpensLeaveNoOutputOpen) {
  struct Case {
    const char* what;
    std::function<void(std::vector<FakeEndpoint>&)> script;
    std::string id;
    std::string message;
  };
  const Case cases[] = {
      {"unknown id", [](auto&) {}, "fake:zzz", "出力デバイスが見つかりません"},
      {"empty id", [](auto&) {}, "", "出力デバイスが見つかりません"},
      {"id is matched exactly", [](auto&) {}, "fake:A", "出力デバイスが見つかりません"},
      {"capture endpoint", [](auto& e) { e[1].flow = pa::DataFlow::Capture; }, "fake:b", "出力デバイスが見つかりません"},
      {"configuration unreadable", [](auto& e) { e[1].config = std::unexpected(pa::Error{"no mix format"}); },
       "fake:b", "出力の設定を読めません: no mix format"},
      {"build fails", [](auto& e) { e[1].build_error = pa::Error{"busy"}; }, "fake:b", "出力デバイスを開けません: busy"},
      {"start fails", [](auto& e) { e[1].play_error = pa::Error{"stalled"}; }, "fake:b", "出力を始められません: stalled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<FakeEndpoint> endpoints{ep("a", "A"), ep("b", "B")};
    c.script(endpoints);
    backend->set_endpoints(endpoints);
    ASSERT_TRUE(open("fake:a").has_value());
    const auto before = backend->streams().size();
    push();
    const auto outcome = open(c.id);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), c.message);
    auto streams = backend->streams();
    for (const auto& s : streams) EXPECT_FALSE(s->playing());
    // The stream from the successful open of a is released even though the second request failed.
    EXPECT_TRUE(streams[before - 1]->released());
    // When start fails, a stream was already built, and it is released too.
    if (c.message.starts_with("出力を始められません")) {
      EXPECT_TRUE(streams.back()->released());
    }
    EXPECT_EQ(queued(), 0u);
    EXPECT_EQ(backend->live_devices(), 0);
  }
}

TEST_F(OutputThreadTest, EnumerationFailureIsTheReply) {
  backend->fail_enumeration(pa::Error{"host gone"});
  const auto outcome = open("fake:a");
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "出力デバイスの列挙に失敗: host gone");
}

// Formats 0 to 14 are tried. U24 and every format from DsdU8 on are refused, so the eleven
// accepted opens are the only streams built; each replaces the last with the device's own channels
// and rate.
TEST_F(OutputThreadTest, ElevenFormatsPlayAndTheOthersAreRefusedByName) {
  for (int f = 0; f < 15; ++f) {
    const auto format = pa::SampleFormat(f);
    SCOPED_TRACE(pa::sample_format_name(format));
    auto a = ep("a", "A");
    a.config = pa::SupportedStreamConfig{1, 44100, format};
    backend->set_endpoints({a});
    const auto outcome = open("fake:a");
    const bool refused = format == pa::SampleFormat::U24 || format >= pa::SampleFormat::DsdU8;
    if (refused) {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error(), "対応していないサンプル形式です: " + std::string(pa::sample_format_name(format)));
    } else {
      ASSERT_TRUE(outcome.has_value()) << outcome.error();
      EXPECT_EQ(backend->streams().back()->format, format);
      EXPECT_EQ(backend->streams().back()->config, (pa::StreamConfig{1, 44100}));
    }
  }
  EXPECT_EQ(backend->streams().size(), 11u);
}

// Xrun and RouteChanged map to no message in on_stream_error, so they stop at the stream.
// DeviceNotAvailable is sent to the thread, which closes the output, clears the queue and calls
// the loss callback.
TEST_F(OutputThreadTest, LostDeviceClosesTheOutputAndNotifiesOnce) {
  ASSERT_TRUE(open("fake:a").has_value());
  auto s = backend->streams().back();
  push();
  // Errors that need no report never reach the thread.
  EXPECT_TRUE(s->raise({pa::StreamErrorKind::Xrun, std::nullopt}));
  EXPECT_TRUE(s->raise({pa::StreamErrorKind::RouteChanged, std::nullopt}));
  EXPECT_TRUE(s->raise({pa::StreamErrorKind::DeviceNotAvailable, "snd_pcm_writei: No such device"}));
  EXPECT_EQ(wait_lost(1), std::vector<std::string>{"出力デバイスが使えなくなりました"});
  EXPECT_TRUE(s->released());
  EXPECT_EQ(queued(), 0u);
  // It stays without output until asked again.
  std::this_thread::sleep_for(10ms);
  // No stream is reopened on its own after a loss.
  EXPECT_EQ(backend->streams().size(), 1u);
  ASSERT_TRUE(open("fake:b").has_value());
  EXPECT_EQ(lost_now().size(), 1u);
}

// Each successful Open increments the generation, and a StreamError for any generation other than
// the current one is dropped.
TEST_F(OutputThreadTest, ReportsOfReplacedOrClosedStreamsAreStale) {
  ASSERT_TRUE(open("fake:a").has_value());  // generation 1
  ASSERT_TRUE(open("fake:b").has_value());  // generation 2
  stream_error("stale", 1);
  stream_error("current", 2);
  EXPECT_EQ(wait_lost(1), std::vector<std::string>{"current"});

  ASSERT_TRUE(open("fake:a").has_value());  // generation 3
  close();
  // Close leaves the generation at 3, but an error for it is still ignored once nothing is open.
  stream_error("after close", 3);
  ASSERT_TRUE(open("fake:b").has_value());  // generation 4
  stream_error("later", 4);
  EXPECT_EQ(wait_lost(2), (std::vector<std::string>{"current", "later"}));
}

// Close clears the tracks even with no stream open.
TEST_F(OutputThreadTest, CloseKeepsTheGenerationAndClearsTracks) {
  push();
  close();
  EXPECT_TRUE(wait_until([&] { return queued() == 0; }));
  // Close doesn't increment the generation, so this open is still generation 1.
  ASSERT_TRUE(open("fake:a").has_value());  // still generation 1: Close does not count
  close();
  EXPECT_TRUE(wait_until([&] { return backend->streams().back()->released(); }));
  ASSERT_TRUE(open("fake:a").has_value());  // generation 2
  stream_error("one", 1);
  stream_error("two", 2);
  EXPECT_EQ(wait_lost(1), std::vector<std::string>{"two"});
}

// The receiver is dropped before Open arrives. The thread still opens the stream, discards the
// unanswered reply and keeps serving.
TEST_F(OutputThreadTest, AReplyNobodyWaitsForIsDroppedAndTheStreamStays) {
  {
    auto [reply, answer] = zyr::runtime::unbounded<ao::OpenReply>();
    { auto gone = std::move(answer); }
    send(ao::AudioOutCommand{ao::AudioOutCommand::Open{std::move(reply), "fake:a"}});
  }
  // wait_streams is used because no reply arrives to show the open has happened.
  auto s = backend->wait_streams(1, 5s);
  ASSERT_TRUE(s);
  ASSERT_TRUE(open("fake:b").has_value());  // the thread is still serving
  EXPECT_TRUE(s->released());
}

TEST_F(OutputThreadTest, ShutdownStopsTheStreamAndClosesTheQueue) {
  ASSERT_TRUE(open("fake:a").has_value());
  auto s = backend->streams().back();
  ao::CommandSender spare = handle->sender;
  // The spare sender copy doesn't keep the thread alive; dropping the handle still shuts it down.
  stop();  // the last handle reference goes: Shutdown
  EXPECT_TRUE(s->released());
  // After shutdown the queue is closed, so a send on any remaining sender fails.
  EXPECT_FALSE(spare.send(ao::AudioOutCommand{ao::AudioOutCommand::Close{}}).has_value());
}

// start_audio_out creates its own mixer and worker thread and returns only the handle.
TEST(StartAudioOut, StartsTheThreadThatServesTheHandle) {
  auto backend = std::make_shared<pa::fake::FakeBackend>();
  backend->set_endpoints({ep("a", "A")});
  auto handle = ao::start_audio_out([](std::string) {}, backend);
  ASSERT_TRUE(handle);
  handle->mixer->with([](ao::Mixer& m) { m.push("x", std::vector<std::int16_t>(10, 1)); });
  auto [reply, answer] = zyr::runtime::unbounded<ao::OpenReply>();
  ASSERT_TRUE(handle->sender.send(ao::AudioOutCommand{ao::AudioOutCommand::Open{std::move(reply), "fake:a"}}));
  auto outcome = answer.recv();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->has_value());
  auto s = backend->streams().back();
  EXPECT_TRUE(s->playing());
  handle.reset();
  // There is no thread to join here, so the test polls until dropping the handle has released the
  // stream.
  const auto limit = std::chrono::steady_clock::now() + 5s;
  while (!s->released() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(s->released());
}

}  // namespace
