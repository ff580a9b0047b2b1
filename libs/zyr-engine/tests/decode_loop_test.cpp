// The decode loop with scripted channel workers: command order, stop with queued blocks,
// pipeline panics, channel building, replay events, voice factories, levels and time-outs.

#include "zyr-engine/decode.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/log/log.hpp"
#include "platform/runtime/panic.hpp"
#include "zyr-engine/spectrum.hpp"

namespace zyr::engine {
namespace {

using namespace std::chrono_literals;

Channel make_channel(std::string id, std::string name, std::uint64_t freq, ChannelStandard st = ChannelStandard::T61N) {
  Channel c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.freq_hz = freq;
  c.standard = st;
  return c;
}

// What the scripted workers saw, in order.
struct Script {
  std::mutex mu;
  std::vector<std::string> log;  // "build a", "push a 1", "flush a", "factory a F"
  std::map<std::string, std::function<void(int block)>> on_push;  // may throw
  std::vector<std::pair<std::string, std::optional<float>>> levels;
  void note(std::string s) {
    std::lock_guard lock(mu);
    log.push_back(std::move(s));
  }
  std::size_t count(const std::string& s) {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), s));
  }
};

class ScriptedWorker final : public ChannelWorker {
 public:
  ScriptedWorker(Channel ch, std::string radio, std::shared_ptr<Script> script)
      : ch_(std::move(ch)), radio_(std::move(radio)), script_(std::move(script)) {}
  const Channel& channel() const override { return ch_; }
  ChannelBatch push(std::span<const std::complex<float>> block, time::Timestamp) override {
    ++blocks_;
    script_->note(fmt::format("push {} {}", ch_.id, blocks_));
    std::function<void(int)> hook;
    {
      std::lock_guard lock(script_->mu);
      if (auto it = script_->on_push.find(ch_.id); it != script_->on_push.end()) hook = it->second;
    }
    if (hook) hook(blocks_);
    return record(fmt::format("{}:{}", blocks_, block.size()));
  }
  ChannelBatch flush(time::Timestamp) override {
    script_->note("flush " + ch_.id);
    return record("flush");
  }
  void set_voice_factory(const SharedVoiceDecoderFactory& f) override {
    script_->note(fmt::format("factory {} {}", ch_.id, f ? "set" : "none"));
  }
  bool wants_level() const override { return ch_.standard == ChannelStandard::T61N; }
  void note_level(std::optional<float> level) override {
    std::lock_guard lock(script_->mu);
    script_->levels.emplace_back(ch_.id, level);
  }

 private:
  ChannelBatch record(std::string kind) {
    ChannelBatch b;
    FrameRecord r;
    r.radio = radio_;
    r.ch = ch_.id;
    r.standard = "t61-n";
    r.kind = std::move(kind);
    r.part = T61Part{};
    b.frames.push_back(std::move(r));
    return b;
  }
  Channel ch_;
  std::string radio_;
  std::shared_ptr<Script> script_;
  int blocks_ = 0;
};

// What the scripted statistics saw; outlives the decode context.
struct StatsLog {
  std::mutex mu;
  std::vector<float> fills;
  std::atomic<int> ticks{0};
  std::atomic<int> lines{0};
};

class ScriptedStats final : public DecodeStats {
 public:
  explicit ScriptedStats(std::shared_ptr<StatsLog> log) : log_(std::move(log)) {}
  ChannelCountMap* counts() override { return &counts_; }
  void note_queue_fill(float fill) override {
    std::lock_guard lock(log_->mu);
    log_->fills.push_back(fill);
  }
  std::vector<WriterError> tick(std::uint64_t, std::uint64_t) override {
    ++log_->ticks;
    return {};
  }
  std::vector<WriterError> write_line(time::Timestamp, std::uint64_t, std::uint64_t) override {
    ++log_->lines;
    return {WriterError{"stats.jsonl", "書けない"}};
  }

 private:
  std::shared_ptr<StatsLog> log_;
  ChannelCountMap counts_;
};

class NamedFactory final : public VoiceDecoderFactory {
 public:
  std::unique_ptr<VoiceDecoder> new_decoder() override { return std::make_unique<SilentVoiceDecoder>(); }
};

class DecodeLoop : public ::testing::Test {
 protected:
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::pair<EventSender, EventReceiver> bus = make_event_bus();
  std::optional<std::pair<runtime::BoundedSender<ReaderMessage>, runtime::QueueReceiver<ReaderMessage>>> queue{
      runtime::bounded<ReaderMessage>(8)};
  std::optional<std::pair<runtime::UnboundedSender<RadioCommand>, runtime::QueueReceiver<RadioCommand>>> commands{
      runtime::unbounded<RadioCommand>()};
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              fmt::format("zyr-decode-loop-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->random_seed());
  RadioContext ctx{.id = "r1", .playback = std::nullopt, .events = bus.first};
  std::shared_ptr<StatsLog> stats = std::make_shared<StatsLog>();
  std::shared_ptr<VoiceDecoderSlot> slot = std::make_shared<VoiceDecoderSlot>();
  std::vector<Channel> channels{make_channel("a", "甲", 100'100'000), make_channel("b", "乙", 100'200'000),
                                make_channel("c", "丙", 99'800'000, ChannelStandard::T102S)};
  std::shared_ptr<ReplayClock> replay_clock;
  std::vector<std::string> built;

  void TearDown() override { std::filesystem::remove_all(dir); }

  void block(std::size_t n = 4096) { ASSERT_TRUE(queue->first.try_send(ReaderMessage{ReaderBlock{sdr::SampleBlock(n)}})); }
  void command(RadioCommand c) { ASSERT_TRUE(commands->first.send(std::move(c))); }

  DecodeHooks hooks() {
    DecodeHooks h;
    h.make_pipeline = [this](const Channel& ch, const std::string& radio, std::uint64_t, double,
                             const SharedVoiceDecoderFactory&) -> std::unique_ptr<ChannelWorker> {
      script->note("build " + ch.id);
      return std::make_unique<ScriptedWorker>(ch, radio, script);
    };
    h.make_stats = [this](DecodeStatsSettings) { return std::make_unique<ScriptedStats>(stats); };
    return h;
  }

  DecodeThreadArgs args(std::vector<std::string> monitored) {
    OutputConfig out;
    out.dir = dir.string();
    RadioShares shares;
    shares.voice_decoder = slot;
    return DecodeThreadArgs{.queue = std::move(queue->second),
                            .commands = std::move(commands->second),
                            .radio_id = "r1",
                            .output = out,
                            .context = ctx,
                            .monitored = std::move(monitored),
                            .clock = std::make_shared<time::ManualClock>(time::Timestamp{1'700'000'000, 0}),
                            .channels = channels,
                            .shares = shares,
                            .last_voice_ms = std::make_shared<std::atomic<std::int64_t>>(0),
                            .replay_clock = replay_clock,
                            .center_hz = 100'000'000,
                            .sample_rate = 2'048'000.0,
                            .capacity = 8};
  }

  // Runs the thread body until it has taken every queued message (the reader has gone).
  void run_to_end(std::vector<std::string> monitored) {
    DecodeThreadArgs a = args(std::move(monitored));
    queue.reset();
    decode_thread_main(std::move(a), hooks());
  }

  std::vector<EngineEvent> events() {
    std::vector<EngineEvent> out;
    while (auto e = bus.second.try_recv()) out.push_back(std::move(*e));
    return out;
  }
  // "ch kind" of every frame event, in order.
  static std::vector<std::string> frames(const std::vector<EngineEvent>& evs) {
    std::vector<std::string> out;
    for (const auto& e : evs) {
      if (const auto* f = std::get_if<FrameEvent>(&e.value)) out.push_back(f->channel_id + " " + f->rec.kind);
    }
    return out;
  }
  static std::vector<WaterfallEvent> waterfalls(const std::vector<EngineEvent>& evs) {
    std::vector<WaterfallEvent> out;
    for (const auto& e : evs) {
      if (const auto* w = std::get_if<WaterfallEvent>(&e.value)) out.push_back(*w);
    }
    return out;
  }
  RadioState state() const { return radio_state_snapshot(ctx); }
};

TEST_F(DecodeLoop, APanicKeepsTheOtherChannelsRecordsAndEndsInError) {
  struct Case {
    std::map<std::string, std::function<void(int)>> hooks;
    std::string state;
    std::vector<std::string> frames;
  };
  const auto panic_at_2 = [](const char* text) {
    return [text](int n) {
      if (n == 2) throw Panic(text);
    };
  };
  const Case cases[] = {
      {{{"b", panic_at_2("x")}},
       "復号処理が異常終了した: 乙（x）",
       {"a 1:4096", "b 1:4096", "c 1:4096", "a 2:4096", "c 2:4096", "a flush", "c flush"}},
      {{{"a", panic_at_2("x")}, {"c", panic_at_2("y")}},
       "復号処理が異常終了した: 甲（x）、丙（y）",
       {"a 1:4096", "b 1:4096", "c 1:4096", "b 2:4096", "b flush"}},
      {{{"a", [](int n) {
           if (n == 2) throw 42;
         }}},
       "復号処理が異常終了した: 甲（不明な panic）",
       {"a 1:4096", "b 1:4096", "c 1:4096", "b 2:4096", "c 2:4096", "b flush", "c flush"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    script = std::make_shared<Script>();
    script->on_push = c.hooks;
    queue.emplace(runtime::bounded<ReaderMessage>(8));
    commands.emplace(runtime::unbounded<RadioCommand>());
    ctx.cells = std::make_shared<RadioCells>();
    events();
    for (int i = 0; i < 4; ++i) block();
    log::CaptureScope capture;
    run_to_end({"a", "b", "c"});
    EXPECT_EQ(frames(events()), c.frames);
    EXPECT_EQ(state(), RadioState::error(c.state));
    EXPECT_EQ(script->count("push a 3") + script->count("push b 3") + script->count("push c 3"), 0u);
    for (const auto& [id, hook] : c.hooks) {
      const std::string name = id == "a" ? "甲" : id == "b" ? "乙" : "丙";
      EXPECT_EQ(capture.sink().count_containing(fmt::format("r1: チャンネル {} の復号処理が panic した: ", name)), 1u);
    }
  }
}

// The channel jobs run on threads kept for the radio's run: with as many threads as channels,
// the three pushes of every block meet while all are running, and each thread has served every
// block so far (a thread started per block would count one).
TEST_F(DecodeLoop, ChannelJobsRunTogetherOnThreadsKeptForTheRun) {
  struct Meeting {
    std::mutex mu;
    std::condition_variable cv;
    std::map<int, int> arrived;
    bool apart = false;       // a push waited in vain for the others
    bool restarted = false;   // a push ran on a thread that had not served the earlier blocks
  };
  auto meet = std::make_shared<Meeting>();
  const auto hook = [meet](int n) {
    thread_local std::pair<const Meeting*, int> served{nullptr, 0};
    if (served.first != meet.get()) served = {meet.get(), 0};
    std::unique_lock lock(meet->mu);
    if (++served.second != n) meet->restarted = true;
    ++meet->arrived[n];
    meet->cv.notify_all();
    if (!meet->cv.wait_for(lock, 5s, [&] { return meet->arrived[n] == 3; })) meet->apart = true;
  };
  for (const char* id : {"a", "b", "c"}) script->on_push[id] = hook;
  for (int i = 0; i < 6; ++i) block();
  DecodeThreadArgs a = args({"a", "b", "c"});
  queue.reset();
  DecodeHooks h = hooks();
  h.channel_threads = 2;  // besides the decode thread
  decode_thread_main(std::move(a), h);
  EXPECT_FALSE(meet->apart);
  EXPECT_FALSE(meet->restarted);
  EXPECT_EQ(script->count("push c 6"), 1u);
  EXPECT_TRUE(state().is_idle());
}

// However many threads share the jobs, every channel gets every block once and the records
// come out in channel order.
TEST_F(DecodeLoop, RecordsKeepChannelOrderWhateverTheThreadCount) {
  for (std::size_t threads : {0u, 1u, 5u}) {
    SCOPED_TRACE(threads);
    script = std::make_shared<Script>();
    queue.emplace(runtime::bounded<ReaderMessage>(8));
    commands.emplace(runtime::unbounded<RadioCommand>());
    events();
    block();
    block(100);
    DecodeThreadArgs a = args({"a", "b", "c"});
    queue.reset();
    DecodeHooks h = hooks();
    h.channel_threads = threads;
    decode_thread_main(std::move(a), h);
    EXPECT_EQ(frames(events()), (std::vector<std::string>{"a 1:4096", "b 1:4096", "c 1:4096", "a 2:100", "b 2:100",
                                                           "c 2:100", "a flush", "b flush", "c flush"}));
  }
}

TEST_F(DecodeLoop, StopWithQueuedBlocksDecodesNone) {
  for (int i = 0; i < 3; ++i) block();
  command(RadioCommand{RadioCommand::Stop{}});
  DecodeThreadArgs a = args({"a", "b"});
  decode_thread_main(std::move(a), hooks());
  EXPECT_EQ(script->log, (std::vector<std::string>{"build a", "build b", "flush a", "flush b"}));
  EXPECT_TRUE(state().is_idle());
  const auto evs = events();
  EXPECT_TRUE(waterfalls(evs).empty());
  EXPECT_EQ(frames(evs), (std::vector<std::string>{"a flush", "b flush"}));
  EXPECT_EQ(stats->lines, 1);
  // The flush's statistics failure is published.
  const bool writer_error = std::any_of(evs.begin(), evs.end(), [](const EngineEvent& e) {
    const auto* w = std::get_if<WriterError>(&e.value);
    return w && w->path == "stats.jsonl";
  });
  EXPECT_TRUE(writer_error);
}

TEST_F(DecodeLoop, MonitoredChangesDuringABlockApplyInOrderBeforeTheNext) {
  auto sender = commands->first;
  auto once = std::make_shared<bool>(false);
  script->on_push["a"] = [sender, once](int) {
    if (std::exchange(*once, true)) return;
    (void)sender.send(RadioCommand{RadioCommand::SetMonitored{{"b", "c", "b"}}});
    (void)sender.send(RadioCommand{RadioCommand::SetMonitored{{"c", "a", "zz"}}});
  };
  block();
  block();
  log::CaptureScope capture;
  run_to_end({"a"});
  // Workers run in parallel, so pushes are checked apart from the rest of the order.
  std::vector<std::string> order;
  for (const auto& e : script->log) {
    if (!e.starts_with("push")) order.push_back(e);
  }
  EXPECT_EQ(order, (std::vector<std::string>{
                       "build a", "factory a none",
                       // first change: a flushed and removed, b and c built (b once)
                       "flush a", "build b", "build c",
                       // second change: b flushed; c kept; a built anew; zz unknown
                       "flush b", "build a", "factory c none", "factory a none", "flush c", "flush a"}));
  EXPECT_EQ(script->count("push a 1"), 2u);
  EXPECT_EQ(script->count("push c 1"), 1u);
  EXPECT_EQ(script->count("push b 1"), 0u);
  EXPECT_EQ(capture.sink().count("r1: チャンネル zz は監視できない（未知・窓外）"), 1u);
  EXPECT_EQ(frames(events()), (std::vector<std::string>{"a 1:4096", "a flush", "b flush", "c 1:4096", "a 1:4096",
                                                         "c flush", "a flush"}));
}

TEST_F(DecodeLoop, UnknownAndOutOfWindowChannelsWarnAtEveryBuild) {
  command(RadioCommand{RadioCommand::SetMonitored{{"nope", "far"}}});
  channels.push_back(make_channel("far", "遠", 101'000'000));
  DecodeThreadArgs a = args({"nope", "far"});
  queue.reset();
  DecodeHooks h;  // real pipelines
  h.make_stats = hooks().make_stats;
  log::CaptureScope capture;
  decode_thread_main(std::move(a), h);
  // One line per build, naming both.
  EXPECT_EQ(capture.sink().count("r1: チャンネル 2 件（nope, far）は監視できない（未知・窓外）"), 2u);
  EXPECT_EQ(capture.sink().count_containing("監視できない"), 2u);
  EXPECT_TRUE(state().is_idle());
}

// A remote call may name any number of ids of any length: still one line per build, with the
// count, the first five ids cut to 64 bytes, and no line feed of an id's own.
TEST_F(DecodeLoop, ManyUnknownIdsGiveOneShortLine) {
  std::vector<std::string> ids;
  ids.push_back(std::string(1 << 20, 'x'));
  ids.push_back("改\n[INFO] 偽");
  ids.push_back(std::string(62, 'y') + "あ");  // the cut falls inside the last character
  for (int i = 0; i < 50000 - 3; ++i) ids.push_back(fmt::format("id{}", i));
  DecodeThreadArgs a = args(ids);
  queue.reset();
  DecodeHooks h;  // real pipelines
  h.make_stats = hooks().make_stats;
  log::CaptureScope capture;
  decode_thread_main(std::move(a), h);
  std::vector<std::string> lines;
  for (const auto& r : capture.sink().records()) {
    if (r.message.find("監視できない") != std::string::npos) lines.push_back(r.message);
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "r1: チャンネル 50000 件（" + std::string(64, 'x') + "…, 改\uFFFD[INFO] 偽, " +
                          std::string(62, 'y') + "…, id0, id1 ほか 49995 件）は監視できない（未知・窓外）");
}

// A rate no channelizer can be designed for stops this radio with the reason; the process
// goes on.
TEST_F(DecodeLoop, AChannelizerThatCannotBeDesignedIsTheRadiosError) {
  DecodeThreadArgs a = args({"a"});
  a.sample_rate = 2'400'001.0;
  queue.reset();
  DecodeHooks h;  // real pipelines
  h.make_stats = hooks().make_stats;
  decode_thread_main(std::move(a), h);
  ASSERT_TRUE(state().is_error());
  EXPECT_EQ(state().message(),
            "復号処理が異常終了した: チャネライザのフィルタが大きすぎる（入力レート 2400001 で 1474560614401 タップ、上限 "
            "16777217）");
}

TEST_F(DecodeLoop, WaterfallsLevelsAndVoiceFactoriesPerBlock) {
  const auto factory = std::make_shared<NamedFactory>();
  script->on_push["a"] = [this, factory](int n) {
    if (n == 1) slot->set(factory);  // installed while the radio runs
  };
  sdr::SampleBlock tone(262144);
  for (std::size_t k = 0; k < tone.size(); ++k) {
    const double ph = 2.0 * 3.141592653589793 * 100'000.0 * static_cast<double>(k) / 2'048'000.0;
    tone[k] = {static_cast<float>(std::cos(ph)), static_cast<float>(std::sin(ph))};
  }
  ASSERT_TRUE(queue->first.try_send(ReaderMessage{ReaderBlock{tone}}));
  block(100);
  run_to_end({"a", "b", "c"});
  const auto w = waterfalls(events());
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].seq, 1u);
  EXPECT_EQ(w[1].seq, 2u);
  EXPECT_EQ(w[0].radio_id, "r1");
  EXPECT_EQ(w[0].center_hz, 100'000'000u);
  EXPECT_EQ(w[0].span_hz, 2'048'000u);
  ASSERT_EQ(w[0].bins.size(), 1024u);
  EXPECT_EQ(w[1].bins[0], -120.0f);
  EXPECT_EQ(script->count("factory a none"), 1u);
  EXPECT_EQ(script->count("factory a set"), 1u);
  EXPECT_EQ(script->count("factory c set"), 1u);
  // Only the T61 channels get a level: "a" sits on the tone, "b" does not.
  ASSERT_EQ(script->levels.size(), 4u);
  EXPECT_EQ(script->levels[0].first, "a");
  EXPECT_GT(*script->levels[0].second, 100.0f);
  EXPECT_EQ(script->levels[1].first, "b");
  EXPECT_LT(*script->levels[1].second, kActivityThresholdDb);
  EXPECT_EQ(stats->fills.size(), 2u);
  EXPECT_FLOAT_EQ(stats->fills[0], 1.0f / 8.0f);
  EXPECT_FLOAT_EQ(stats->fills[1], 0.0f);
}

TEST_F(DecodeLoop, ReplaySeekAndEndResetTheChannels) {
  replay_clock = std::make_shared<ReplayClock>(time::Timestamp{1'700'000'000, 0}, 2'048'000.0);
  Playback pb;
  pb.clock = replay_clock;
  ctx.playback = pb;
  block(1000);
  ASSERT_TRUE(queue->first.try_send(ReaderMessage{ReaderSeeked{50'000}}));
  block(1000);
  ASSERT_TRUE(queue->first.try_send(ReaderMessage{ReaderEnded{}}));
  run_to_end({"a"});
  EXPECT_EQ(script->log, (std::vector<std::string>{"build a", "factory a none", "push a 1", "flush a", "build a",
                                                   "factory a none", "push a 1", "flush a", "build a", "flush a"}));
  EXPECT_EQ(replay_clock->position(), 51'000u);
  EXPECT_TRUE(ctx.playback->drained->load());
  const auto w = waterfalls(events());
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[1].seq, 2u);  // counting goes on across the seek
  EXPECT_EQ(stats->lines, 3);  // seek, end, and the end of the thread
  EXPECT_TRUE(state().is_idle());
}

TEST_F(DecodeLoop, AQuietQueueStillTicksAndReportsRunning) {
  DecodeThreadArgs a = args({"a"});
  const auto t0 = std::chrono::steady_clock::now();
  std::thread t([&] { decode_thread_main(std::move(a), hooks()); });
  // Seven ticks of the 200 ms receive wait: the thread has run past its once-a-second status,
  // however late a busy machine started it.
  const auto limit = t0 + 60s;
  while (stats->ticks < 7 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
  const int ticks = stats->ticks;
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  command(RadioCommand{RadioCommand::SetGain{}});
  command(RadioCommand{RadioCommand::Stop{}});
  t.join();
  EXPECT_GE(ticks, 7);
  // Never faster than one tick a receive wait (and one to spare).
  EXPECT_LE(ticks, int(elapsed / 0.2) + 2);
  const auto evs = events();
  EXPECT_TRUE(waterfalls(evs).empty());
  int running = 0;
  for (const auto& e : evs) {
    if (const auto* s = std::get_if<RadioStatus>(&e.value); s && s->state.is_running()) ++running;
  }
  EXPECT_GE(running, 2);  // at the start and about once a second
  EXPECT_TRUE(state().is_idle());
}

}  // namespace
}  // namespace zyr::engine
