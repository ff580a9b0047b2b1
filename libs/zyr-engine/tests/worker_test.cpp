// A radio's reader thread and worker: queue sizes, the reception summary, thread names, the
// never-waiting live reader, the waiting replay reader, stops, read errors and gain changes.

#include <gtest/gtest.h>

#include <thread>

#include "support/engine_fakes.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"
#include "zyr-engine/worker.hpp"

namespace zyr::engine {
namespace {

using namespace enginetest;

// Each case pairs an input rate with the expected decode queue length in blocks. The zero rate
// still gets 2 blocks, so the length never falls below two, and 100000 and 131072 also land on
// that floor.
TEST(DecodeQueue, HoldsAboutFourSecondsOfBlocks) {
  const struct {
    double rate;
    std::size_t blocks;
  } cases[] = {{1024000, 16}, {300000, 5}, {100000, 2}, {2048000, 32}, {256000, 4}, {131072, 2}, {0, 2}};
  for (const auto& c : cases) EXPECT_EQ(decode_queue_capacity(c.rate), c.blocks) << c.rate;
}

// At 2048000.5 samples a second, the preroll is 10240002 samples (5 s, fraction dropped) at two
// bytes each. The maximum is 600 s and the status interval 1 s. At 0.5 a second, every byte figure
// equals that of a 1-per-second rate: 5, 600 and 1 samples times two bytes.
TEST(CaptureSizes, FromTheSampleRate) {
  const CaptureSizes tiny = capture_sizes(0.5);
  EXPECT_EQ(tiny.preroll_bytes, 10u);
  EXPECT_EQ(tiny.max_bytes, 1200u);
  EXPECT_EQ(tiny.status_interval_bytes, 2u);
  EXPECT_EQ(tiny.queue_capacity, 2u);
  const CaptureSizes full = capture_sizes(2048000.5);
  EXPECT_EQ(full.preroll_bytes, 2u * 10240002u);
  EXPECT_EQ(full.max_bytes, 2u * 1228800300u);
  EXPECT_EQ(full.status_interval_bytes, 2u * 2048000u);
  EXPECT_EQ(full.queue_capacity, 16u);
}

// The compact writer puts the keys in sorted order. launch_driver appears only when it is set. A
// Cu8 path that is not valid UTF-8 yields a null value.
TEST(SidecarValues, DeviceAndGain) {
  EXPECT_EQ(json::write_compact(device_json(DeviceSelector{DeviceSelector::RtlTcp{"h", 1234, true, false}})),
            R"({"control":true,"host":"h","port":1234,"type":"rtl_tcp"})");
  EXPECT_EQ(json::write_compact(device_json(DeviceSelector{DeviceSelector::RtlTcp{"h", 1, false, true}})),
            R"({"control":false,"host":"h","launch_driver":true,"port":1,"type":"rtl_tcp"})");
  EXPECT_TRUE(device_json(DeviceSelector{DeviceSelector::Cu8{"bad\xff.cu8"}}).is_null());
  EXPECT_EQ(json::write_compact(gain_settings_json(GainConfig{GainConfig::None{}})), R"({"type":"none"})");
}

TEST(ReceptionSummary, LevelTexts) {
  ReceptionSummary s;
  EXPECT_EQ(s.level_text(), "なし");
  // With an expected rate of zero, the share is printed as 0.0% instead of being divided out.
  EXPECT_EQ(s.line("r1", 60.0, 0.0, 0, 0), "r1: 60s サンプル 0（0.0%） 電力 なし 取りこぼし 0 溢れ 0");
  const std::vector<sdr::Sample> zeros(8192);
  s.add(zeros);
  EXPECT_EQ(s.level_text(), "無信号（全サンプル 0）");

  // Only the first 4096 samples of a block are measured.
  std::vector<sdr::Sample> block(5000, sdr::Sample(0.5f, 0.5f));
  for (std::size_t i = 4096; i < block.size(); ++i) block[i] = sdr::Sample(9.0f, 9.0f);
  ReceptionSummary t;
  t.add(block);
  // Each measured sample is (0.5, 0.5), so its power is 0.25 + 0.25 = 0.5, which is -3.0 dBFS. The
  // maximum is also -3.0 because the 9.0 samples past index 4096 are never seen.
  EXPECT_EQ(t.level_text(), "-3.0 dBFS 最大 -3.0 dBFS");
  // 60.4 s at 1000 samples a second expects 60400 samples, and 5000 / 60400 is 8.3%. The elapsed
  // time is printed whole, as 60s.
  EXPECT_EQ(t.line("r1", 60.4, 1000.0, 2, 1), "r1: 60s サンプル 5000（8.3%） 電力 -3.0 dBFS 最大 -3.0 dBFS 取りこぼし 2 溢れ 1");
  t.clear();
  EXPECT_EQ(t.samples(), 0u);
  EXPECT_EQ(t.level_text(), "なし");
}

// A raw I/Q capture that records what the reader gave it.
struct CaptureProbe {
  // Guards every field below, which the reader or decode thread writes while the test thread
  // reads.
  std::mutex mu;
  std::size_t pushes = 0;
  json::Value gain;
  int gain_changes = 0;
  bool stopped = false;
  // Filled in by the fixture's capture factory when the worker creates its capture.
  IqCaptureSettings settings;
};

// Reports each call into the shared probe, so the test can still see the effects after the worker
// has taken ownership of the capture.
class FakeCapture final : public IqCapture {
 public:
  FakeCapture(std::shared_ptr<CaptureProbe> p, json::Value gain) : p_(std::move(p)), gain_(std::move(gain)) {}
  void push(std::span<const sdr::Sample>) override {
    std::lock_guard lock(p_->mu);
    ++p_->pushes;
  }
  const json::Value& gain() const override { return gain_; }
  void set_gain(json::Value gain) override {
    // The local copy answers gain() without the lock; only the probe copy is shared with the test
    // thread.
    gain_ = gain;
    std::lock_guard lock(p_->mu);
    p_->gain = std::move(gain);
    ++p_->gain_changes;
  }
  void stop() override {
    std::lock_guard lock(p_->mu);
    p_->stopped = true;
  }

 private:
  std::shared_ptr<CaptureProbe> p_;
  json::Value gain_;
};

class Worker : public ::testing::Test {
 protected:
  // events_ is built from bus_.first, so bus_ must stay declared above events_ to be initialised
  // first.
  Worker() : bus_(make_event_bus()), events_(bus_.first) {}

  RadioConfig radio() {
    RadioConfig r;
    r.id = "r1";
    r.label = "一号";
    r.device = DeviceSelector{DeviceSelector::RtlSdr{"x"}};
    r.gain = GainConfig{GainConfig::RtlSdr{}};
    r.monitored = {"a", "b"};
    return r;
  }

  // The default rate of 262144 is what gives the decode queue of 4 that the thread-name test
  // expects. The source reports a 100 MHz centre.
  RadioWorker spawn(ReadScript script, bool replay = false, bool gain_control = true, double rate = 262144.0) {
    RadioSpawn s{radio(),
                 std::make_unique<ScriptedSource>(source, std::move(script), rate, 100e6, gain_control),
                 {},
                 OutputConfig{},
                 time::system_clock(),
                 bus_.first,
                 RadioShares{},
                 std::nullopt,
                 probe_decoder(decoder),
                 [this](IqCaptureSettings cs) {
                   // The lock lets the test read settings while the worker may still be creating
                   // the capture.
                   std::lock_guard lock(capture->mu);
                   capture->settings = cs;
                   return std::make_unique<FakeCapture>(capture, cs.gain);
                 }};
    // A playback with a replay control switches the reader to the waiting, never-dropping mode.
    if (replay) {
      Playback pb;
      pb.control = std::make_shared<sdr::ReplayControl>();
      s.playback = pb;
    }
    auto w = spawn_radio_threads(std::move(s));
    EXPECT_TRUE(w.has_value());
    // Tests begin only once the decode thread has started, so their first checks never race its
    // startup.
    EXPECT_TRUE(decoder->wait_for([&] { return decoder->started; }));
    return std::move(*w);
  }

  // Waits until `pred` holds, polling.
  static bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 30000ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
      // The predicate is not checked again at the deadline; a timeout simply returns false.
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  // Collects log records so tests can count exact messages and their targets.
  log::CaptureScope logs;
  std::pair<EventSender, EventReceiver> bus_;
  EventLog events_;
  // These probes are shared with the fakes, which write to them from the worker's threads.
  std::shared_ptr<SourceProbe> source = std::make_shared<SourceProbe>();
  std::shared_ptr<DecodeProbe> decoder = std::make_shared<DecodeProbe>();
  std::shared_ptr<CaptureProbe> capture = std::make_shared<CaptureProbe>();
};

TEST_F(Worker, ThreadsAreNamedAfterTheRadio) {
  RadioWorker w = spawn(endless_blocks(1024, 1ms));
  ASSERT_TRUE(eventually([&] { return source->reads.load() > 0; }));
  {
    std::lock_guard lock(source->mu);
    EXPECT_EQ(source->reader_thread, "zyr-read-r1");
  }
  std::lock_guard lock(decoder->mu);
  EXPECT_EQ(decoder->thread_name, "zyr-decode-r1");
  EXPECT_EQ(decoder->capacity, 4u);
  // front() is the first monitored list the decoder was given, in the radio's configured order.
  EXPECT_EQ(decoder->monitored.front(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(Worker, CaptureGetsTheRadioSettings) {
  RadioWorker w = spawn(endless_blocks(1024, 1ms), false, true, 48000.0);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(capture->mu);
    return capture->pushes > 2;
  }));
  std::lock_guard lock(capture->mu);
  EXPECT_EQ(capture->settings.radio_id, "r1");
  EXPECT_EQ(capture->settings.label, "一号");
  EXPECT_EQ(capture->settings.center_hz, 100000000u);
  // 48000 samples a second for 5 s at two bytes each is 480000 bytes.
  EXPECT_EQ(capture->settings.sizes.preroll_bytes, 480000u);
  EXPECT_EQ(capture->settings.device["type"], "rtl_sdr");
  // The capture holds the same atomic flag as the worker, so set_manual_request is seen at once
  // without a command round trip.
  EXPECT_FALSE(capture->settings.manual_request->load());
  w.set_manual_request(true);
  EXPECT_TRUE(capture->settings.manual_request->load());
}

TEST_F(Worker, LiveReaderDropsBlocksForAStalledDecoderAndNeverWaits) {
  decoder->stalled = true;
  RadioWorker w = spawn(endless_blocks(1024));
  // With the decoder stalled, only a few blocks fit in the queue, so most reads past the first
  // handful must be dropped.
  ASSERT_TRUE(eventually([&] { return source->reads.load() > 200; }));
  const std::uint64_t dropped = w.context().cells->dropped.load();
  EXPECT_GT(dropped, 150u);
  // A block can be dropped only after it was read, so drops never exceed reads.
  EXPECT_LE(dropped, std::uint64_t(source->reads.load()));
  decoder->stalled = false;
  EXPECT_TRUE(decoder->wait_for([&] { return decoder->blocks > 10; }));
  w.shutdown();
  // Shutdown must both release the input and stop the capture.
  EXPECT_TRUE(source->released.load());
  std::lock_guard lock(capture->mu);
  EXPECT_TRUE(capture->stopped);
}

TEST_F(Worker, ReplayReaderWaitsForRoomAndDropsNothing) {
  decoder->stalled = true;
  RadioWorker w = spawn(endless_blocks(1024), true);
  // Gives the reader time to fill the queue and block on it.
  std::this_thread::sleep_for(300ms);
  // The queue of 4 is full and the reader holds the next block.
  EXPECT_LE(source->reads.load(), 6);
  EXPECT_EQ(w.context().cells->dropped.load(), 0u);
  decoder->stalled = false;
  EXPECT_TRUE(decoder->wait_for([&] { return decoder->blocks > 20; }));
  EXPECT_EQ(w.context().cells->dropped.load(), 0u);
  // Stopping while the reader waits for room still ends both threads.
  decoder->stalled = true;
  std::this_thread::sleep_for(50ms);
  w.shutdown();
  EXPECT_TRUE(source->released.load());
}

TEST_F(Worker, StopDuringABlockedReadEndsQuietly) {
  RadioWorker w = spawn(block_until_stop());
  ASSERT_TRUE(eventually([&] { return source->reads.load() == 1; }));
  w.shutdown();
  EXPECT_TRUE(w.state().is_idle());
  EXPECT_TRUE(source->released.load());
  // A stop during a read is a normal end: no log line contains the error word.
  EXPECT_EQ(logs.sink().count_containing("エラー"), 0u);
  // The closing summary carries the end-of-reading suffix and covers under a second, hence 0s.
  EXPECT_EQ(logs.sink().count_at(log::Level::Info, "r1: 0s サンプル 0（0.0%） 電力 なし 取りこぼし 0 溢れ 0（読み出しの終わり）",
                                 kWorkerTarget),
            1u);
  EXPECT_EQ(logs.sink().count("r1: 停止した", kWorkerTarget), 1u);
  w.shutdown();  // a second shutdown does nothing
}

TEST_F(Worker, AReadErrorLeavesTheErrorState) {
  RadioWorker w = spawn(fail_after(2, "USB が外れた"));
  // The reader ends, the queue closes, the decode thread ends without turning the radio idle.
  ASSERT_TRUE(decoder->wait_for([&] { return decoder->finished; }));
  EXPECT_EQ(w.state(), RadioState::error("USB が外れた"));
  EXPECT_EQ(logs.sink().count("r1: エラー: USB が外れた", kWorkerTarget), 1u);
  // The stop message is logged only on a clean end, not after a read error.
  EXPECT_EQ(logs.sink().count("r1: 停止した"), 0u);
  const auto st = events_.statuses("r1");
  ASSERT_FALSE(st.empty());
  // The error also reaches the event bus as the radio's latest status.
  EXPECT_EQ(st.back().state, RadioState::error("USB が外れた"));
  w.shutdown();
  // Shutdown after an error keeps the error state instead of turning the radio idle.
  EXPECT_EQ(w.state(), RadioState::error("USB が外れた"));
}

TEST_F(Worker, TheEndOfTheInputEndsBothThreads) {
  RadioWorker w = spawn(finite_blocks(3, 512));
  ASSERT_TRUE(decoder->wait_for([&] { return decoder->finished; }));
  EXPECT_EQ(decoder->blocks, 3u);
  EXPECT_TRUE(w.state().is_idle());
  // The reader closes the queue before it lets the input go, so the decoder may finish first.
  EXPECT_TRUE(eventually([&] { return source->released.load(); }));
}

TEST_F(Worker, GainChangesReachTheInputAndTheCaptureValue) {
  RadioWorker w = spawn(endless_blocks(256, 1ms));
  GainConfig manual{GainConfig::RtlSdr{RtlGain{RtlGain::ManualDb{20.0f}}, false, false}};
  // send returns false only if the command cannot be queued.
  ASSERT_TRUE(w.send(RadioCommand{RadioCommand::SetGain{manual}}));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(source->mu);
    return !source->gains.empty();
  }));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(capture->mu);
    return capture->gain_changes == 1;
  }));
  {
    std::lock_guard lock(capture->mu);
    EXPECT_EQ(capture->gain, manual.serialize());
  }
  // The same gain again changes no capture value; "none" touches no device but is recorded.
  ASSERT_TRUE(w.send(RadioCommand{RadioCommand::SetGain{manual}}));
  ASSERT_TRUE(w.send(RadioCommand{RadioCommand::SetGain{GainConfig{GainConfig::None{}}}}));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(capture->mu);
    return capture->gain_changes == 2;
  }));
  std::lock_guard lock(source->mu);
  // Two device calls: both manual requests reach the source, while "none" does not. The capture,
  // by contrast, changed twice: once for manual and once for none.
  EXPECT_EQ(source->gains.size(), 2u);
  std::lock_guard lock2(capture->mu);
  EXPECT_EQ(capture->gain, json::Value({{"type", "none"}}));
}

TEST_F(Worker, ARefusedGainIsLoggedAndKeepsTheCaptureValue) {
  // gain_control false makes the source refuse every gain change.
  RadioWorker w = spawn(endless_blocks(256, 1ms), false, false);
  ASSERT_TRUE(w.send(RadioCommand{RadioCommand::SetGain{GainConfig{GainConfig::HackRf{true, 8, 16, false}}}}));
  ASSERT_TRUE(eventually([&] {
    return logs.sink().count("r1: ゲイン変更に失敗: このソースはゲイン変更に対応していない", kWorkerTarget) == 1;
  }));
  {
    std::lock_guard lock(capture->mu);
    // A refused gain leaves the capture's stored gain untouched.
    EXPECT_EQ(capture->gain_changes, 0);
  }
  // The command can be answered before the start is reported, so the state may still be
  // starting here on a busy machine.
  EXPECT_TRUE(eventually([&] { return w.state().is_running(); }));
}

TEST_F(Worker, TheLinkCallbackReportsReconnection) {
  RadioWorker w = spawn(endless_blocks(256, 1ms));
  ASSERT_TRUE(eventually([&] { return w.state().is_running(); }));
  sdr::LinkCallback link;
  {
    std::lock_guard lock(source->mu);
    // The source keeps the callback it was given at open; moving it out under the lock lets the
    // test call it from its own thread.
    link = std::move(source->link);
  }
  ASSERT_TRUE(bool(link));
  link(sdr::LinkBroken{"接続が切れた"});
  // Each call changes the radio state at once, with no command queue in between.
  EXPECT_EQ(w.state(), RadioState::reconnecting("接続が切れた"));
  link(sdr::LinkRestored{});
  EXPECT_TRUE(w.state().is_running());
}

}  // namespace
}  // namespace zyr::engine

namespace zyr::engine {
namespace {

using namespace enginetest;

TEST(ReaderSummary, PeriodCountsAreClearedWhetherOrNotTheLineIsLogged) {
  log::CaptureScope logs;
  log::set_max_level(log::Level::Warn);  // no summary lines while the blocks come
  // 64 slots hold every block, so the reader never waits or drops here.
  auto [tx, rx] = runtime::bounded<ReaderMessage>(64);
  auto [cmd_tx, cmd_rx] = runtime::unbounded<RadioCommand>();
  auto bus = make_event_bus();
  // Five blocks of 100 samples, 30 ms apart on the reader's clock, against a 50 ms period:
  // periods end after blocks 2 and 4, so the closing line counts block 5 alone.
  auto clock = std::make_shared<std::chrono::steady_clock::time_point>();
  ReadScript script = [clock](sdr::SampleBlock& out, int index, const sdr::StopFlag&)
      -> sdr::SourceResult<std::size_t> {
    if (index >= 5) {
      // Raising the level at the end-of-input read lets only the closing line through.
      log::set_max_level(log::Level::Info);
      *clock += 10ms;
      return std::size_t(0);
    }
    *clock += 30ms;
    out.assign(100, sdr::Sample(0.5f, 0.5f));
    return out.size();
  };
  ReaderArgs args{std::move(tx),
                  nullptr,
                  std::move(cmd_rx),
                  "r1",
                  RadioContext{.id = "r1", .playback = std::nullopt, .events = bus.first},
                  sdr::StopFlag{},
                  std::make_unique<ScriptedSource>(std::make_shared<SourceProbe>(), script),
                  1000.0,
                  false,
                  50ms,
                  [clock] { return *clock; }};
  // run_reader runs on this thread and returns once the script reports end of input.
  run_reader(std::move(args));
  EXPECT_EQ(rx.size(), 5u);

  std::vector<std::string> lines;
  for (const auto& r : logs.sink().records()) {
    // Only summary lines contain this word followed by a space.
    if (r.message.find("サンプル ") != std::string::npos) lines.push_back(r.message);
  }
  // Only the closing line is logged; it covers the 40 ms since the last period boundary.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("（読み出しの終わり）"), std::string::npos) << lines[0];
  // rfind with position 0 checks a prefix: the closing line counts only block 5's 100 samples.
  EXPECT_EQ(lines[0].rfind("r1: 0s サンプル 100（", 0), 0u) << lines[0];
}

TEST(ReaderSummary, APeriodLineCoversItsOwnPeriodOnly) {
  log::CaptureScope logs;
  log::set_max_level(log::Level::Info);
  auto [tx, rx] = runtime::bounded<ReaderMessage>(64);
  auto [cmd_tx, cmd_rx] = runtime::unbounded<RadioCommand>();
  auto bus = make_event_bus();
  // Blocks of 1000 samples one second apart against a 2.5 s period: lines after blocks 3 and 6.
  auto clock = std::make_shared<std::chrono::steady_clock::time_point>();
  ReadScript script = [clock](sdr::SampleBlock& out, int index, const sdr::StopFlag&)
      -> sdr::SourceResult<std::size_t> {
    // The end read does not move the clock, so the last period stays 1 s.
    if (index >= 7) return std::size_t(0);
    *clock += 1s;
    out.assign(1000, sdr::Sample(0.0f, 0.0f));
    return out.size();
  };
  ReaderArgs args{std::move(tx),
                  nullptr,
                  std::move(cmd_rx),
                  "r1",
                  RadioContext{.id = "r1", .playback = std::nullopt, .events = bus.first},
                  sdr::StopFlag{},
                  std::make_unique<ScriptedSource>(std::make_shared<SourceProbe>(), script),
                  1000.0,
                  false,
                  2500ms,
                  [clock] { return *clock; }};
  run_reader(std::move(args));
  std::vector<std::string> lines;
  for (const auto& r : logs.sink().records()) {
    if (r.message.find("サンプル ") != std::string::npos) lines.push_back(r.message);
  }
  ASSERT_EQ(lines.size(), 3u);
  // The clock reaches 3 s at block 3, past the 2.5 s period. That gives 3000 samples in 3 s at
  // 1000 a second, which is 100%.
  EXPECT_EQ(lines[0].rfind("r1: 3s サンプル 3000（100.0%）", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("r1: 3s サンプル 3000（100.0%）", 0), 0u) << lines[1];
  // The next boundary falls at block 6 (6 s). Block 7 then closes alone: 1 s and 1000 samples.
  EXPECT_EQ(lines[2].rfind("r1: 1s サンプル 1000（100.0%）", 0), 0u) << lines[2];
  EXPECT_NE(lines[2].find("（読み出しの終わり）"), std::string::npos) << lines[2];
}

}  // namespace
}  // namespace zyr::engine
