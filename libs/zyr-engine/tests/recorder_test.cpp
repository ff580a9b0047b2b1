// The recorder: what a pass's frames, events and voice turn into on disk, on the bus, in the
// counters and through the voice chain.

#include "zyr-engine/recording/recorder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "support/rec_fixtures.hpp"

namespace zyr::engine {
namespace {

using namespace rectest;

// Voice tuning as its owner will run it: the end of a call sends the chain's tail and learns
// the caller's gain after enough speech. Records the order of the calls made on it.
class FakeTuning final : public VoiceTuning {
 public:
  // The recorder compares this counter with a voice's params_version to notice new parameters; one
  // fetch_add in a test moves params_version to 1.
  std::uint64_t change_counter() const override { return counter.load(); }
  bool bypass() const override { return bypassed; }
  // Taken under mu because tests edit p while holding the same lock.
  audio_dsp::Params params() const override {
    std::lock_guard lock(mu);
    return p;
  }
  // Every query is logged as "gain:<caller>", or "gain:-" without a caller, so tests can check
  // call order. A gain is returned only for a caller already learned while p.auto_ is on.
  std::optional<float> caller_gain(std::optional<std::uint16_t> caller) const override {
    std::lock_guard lock(mu);
    log.push_back("gain:" + (caller ? std::to_string(*caller) : std::string("-")));
    if (!caller || !p.auto_) return std::nullopt;
    auto it = gains.find(*caller);
    return it == gains.end() ? std::nullopt : std::optional<float>(it->second);
  }
  // The finish is logged before the bypass check. The voice's caller, gain_set and active are
  // cleared before anything else. Only a voice that was active flushes 256 zero samples through
  // the chain, which is the extra AudioEvent of seq 2 in AudioSequenceGrowsAcrossCallsPerChannel.
  // Learning needs a caller, auto mode and at least 25 speech blocks. The gain is clamped to [-12,
  // 36] dB and averaged with any earlier value: 10 stored and 20 learned gives 15.
  void finish_call(Recorder& recorder, std::string_view id) override {
    {
      std::lock_guard lock(mu);
      log.push_back("finish:" + std::string(id));
    }
    if (bypassed) return;
    ChannelVoice* cv = recorder.find_voice(id);
    if (!cv) return;
    const auto caller = cv->caller;
    const bool was_active = cv->active;
    cv->caller.reset();
    cv->gain_set = false;
    cv->active = false;
    if (!was_active) return;
    recorder.send_audio(id, cv->chain.process(std::vector<std::int16_t>(256, 0)));
    if (caller && cv->chain.applied_params().auto_ && cv->chain.speech_blocks() >= 25) {
      std::lock_guard lock(mu);
      const float g = std::clamp(cv->chain.current_gain_db(), -12.0f, 36.0f);
      auto it = gains.find(*caller);
      gains[*caller] = it == gains.end() ? g : (g + it->second) / 2;
    }
  }

  std::atomic<std::uint64_t> counter{0};
  bool bypassed = false;
  mutable std::mutex mu;
  audio_dsp::Params p;
  std::map<std::uint16_t, float> gains;
  // Mutable because the const caller_gain appends to it.
  mutable std::vector<std::string> log;
};

// The default detail is an empty JSON object, so call_end tests can choose between an object and
// an array.
EventRecord event(std::string kind, nlohmann::json detail = nlohmann::json::object()) {
  EventRecord e;
  e.ts = "2024-05-01T12:34:56.000+09:00";
  e.radio = "r1";
  e.ch = "d1";
  e.standard = "t102-s";
  e.si = 1;
  e.kind = std::move(kind);
  e.summary = "s";
  e.detail = std::move(detail);
  return e;
}

FrameRecord frame(std::string standard, std::string kind) {
  FrameRecord f;
  f.ts = "2024-05-01T12:34:56.000+09:00";
  f.radio = "r1";
  f.ch = "d1";
  f.standard = standard;
  f.kind = std::move(kind);
  // The part kind follows the standard: only "t61-n" gets a T61Part; every other standard gets a
  // T102Part.
  if (standard == "t61-n")
    f.part = T61Part{};
  else
    f.part = T102Part{};
  return f;
}

ChannelBatch outputs(std::vector<PipelineOutput> o) { return ChannelBatch{{}, std::move(o)}; }
PipelineOutput voice(std::size_t n, std::int16_t v = 1000) { return {std::vector<std::int16_t>(n, v)}; }
// A 1 kHz sine sampled at 8000 Hz with the given peak amplitude; 8000 samples make one second of
// steady speech.
PipelineOutput tone(std::size_t n, double amplitude) {
  std::vector<std::int16_t> pcm(n);
  for (std::size_t i = 0; i < n; ++i) pcm[i] = std::int16_t(amplitude * std::sin(2 * M_PI * 1000.0 * double(i) / 8000.0));
  return {std::move(pcm)};
}
PipelineOutput ev(EventRecord e) { return {std::move(e)}; }

class RecorderTest : public ::testing::Test {
 protected:
  static OutputConfig output(const TempDir& tmp) {
    OutputConfig cfg;
    cfg.dir = tmp.str();
    // With a boundary at hour 0, each file name's day is the clock's local calendar day.
    cfg.day_boundary_hour = 0;
    return cfg;
  }
  // Built lazily so a test can change settings first. recorder.reset() followed by rec() builds a
  // fresh recorder from the changed settings.
  Recorder& rec() {
    if (!recorder) recorder = std::make_unique<Recorder>(settings);
    return *recorder;
  }
  std::vector<EngineEvent> drain() {
    std::vector<EngineEvent> out;
    while (auto e = bus.second.try_recv()) out.push_back(std::move(*e));
    return out;
  }
  template <class T>
  std::vector<T> drain_of() {
    // Drains the whole bus and keeps only events of type T. The others are discarded, so a later
    // drain cannot see them.
    std::vector<T> out;
    for (auto& e : drain())
      if (auto* p = std::get_if<T>(&e.value)) out.push_back(std::move(*p));
    return out;
  }

  ZoneGuard zone;
  TempDir tmp;
  // The clock stands at 12:34:56, which appears as "123456" in every WAV name below.
  std::shared_ptr<time::ManualClock> clock = std::make_shared<time::ManualClock>(jst(2024, 5, 1, 12, 34, 56));
  std::shared_ptr<FakeTuning> tuning = std::make_shared<FakeTuning>();
  std::shared_ptr<std::atomic<std::int64_t>> last_voice = std::make_shared<std::atomic<std::int64_t>>(0);
  ChannelCountMap counts;
  std::pair<EventSender, EventReceiver> bus = make_event_bus();
  RecorderSettings settings{"r1", bus.first, output(tmp), clock, nullptr, tuning, last_voice, &counts};
  std::unique_ptr<Recorder> recorder;
};

TEST_F(RecorderTest, FramesWithoutFileOrSinkStillPublishCountAndNoteVoice) {
  settings.output.write_frames = false;
  ChannelBatch b;
  b.frames = {frame("t102-s", "voice"), frame("t102-s", "unknown"), frame("t61-n", "traffic"), frame("t61-n", "idle")};
  rec().write_records("d1", "ch1", std::move(b));
  EXPECT_TRUE(file_names(tmp.path()).empty());
  EXPECT_EQ(drain_of<FrameEvent>().size(), 4u);
  // All four frames are counted and published even though write_frames is off, and the voice frame
  // stamps last_voice with the clock's time.
  EXPECT_EQ(counts["d1"], (ChannelCounts{4, 2, 0}));
  EXPECT_EQ(last_voice->load(), clock->now_millis());
}

TEST_F(RecorderTest, LinesGoToTheChannelNamesDayFiles) {
  ChannelBatch b;
  b.frames = {frame("t61-n", "traffic")};
  b.outputs = {ev(event("control"))};
  rec().write_records("d1", "ch 1", std::move(b));
  // The space in "ch 1" becomes "_" in file names. Frames and events go to separate day files, one
  // JSON line per record.
  EXPECT_EQ(read_text(tmp.path() / "2024-05-01_ch_1.frames.jsonl"), to_json_line(frame("t61-n", "traffic")) + "\n");
  EXPECT_EQ(read_text(tmp.path() / "2024-05-01_ch_1.events.jsonl"), to_json_line(event("control")) + "\n");
  EXPECT_EQ(counts["d1"], (ChannelCounts{1, 1, 1}));
  auto es = drain_of<RecordEvent>();
  ASSERT_EQ(es.size(), 1u);
  EXPECT_EQ(es[0].radio_id, "r1");
  EXPECT_EQ(es[0].channel_id, "d1");
}

TEST_F(RecorderTest, CallStartPartiesMustBeSmallWholeNumbers) {
  struct Case {
    nlohmann::json caller;
    const char* file;
  } cases[] = {
      {70000, "2024-05-01_ch1_voice_123456-d9.wav"},
      {-1, "2024-05-01_ch1_voice_123456-d9.wav"},
      {12.5, "2024-05-01_ch1_voice_123456-d9.wav"},
      {"12", "2024-05-01_ch1_voice_123456-d9.wav"},
      {65535, "2024-05-01_ch1_voice_123456_c65535-d9.wav"},
      {0, "2024-05-01_ch1_voice_123456_c0-d9.wav"},
  };
  // Each case gets its own directory and recorder. Only integers from 0 to 65535 become the "_c"
  // part, so 70000, -1, 12.5 and "12" leave it out, while destination 9 still gives "-d9".
  for (const auto& c : cases) {
    TempDir dir;
    settings.output.dir = dir.str();
    recorder.reset();
    rec().write_records("d1", "ch1", outputs({ev(event("call_start", {{"caller", c.caller}, {"destination", 9}})), voice(160)}));
    EXPECT_EQ(file_names(dir.path()), (std::vector<std::string>{"2024-05-01_ch1.events.jsonl", c.file})) << c.caller;
    recorder.reset();
  }
}

TEST_F(RecorderTest, FirstVoiceOpensThePendingCallsFile) {
  rec().write_records("d1", "ch1", outputs({voice(160)}));  // no call_start: no parties
  EXPECT_TRUE(rec().wavs().is_open("ch1"));
  rec().write_records("d1", "ch1",
                      outputs({ev(event("call_start", {{"caller", 1}, {"destination", 2}})),
                               ev(event("call_start", {{"caller", 101}, {"destination", 2001}}))}));
  // The call_start closed the old file; the later one replaced the pending entry.
  EXPECT_FALSE(rec().wavs().is_open("ch1"));
  ASSERT_EQ(rec().pending_calls().size(), 1u);
  // voice(0) opens nothing. The two 160-sample blocks open the pending call's file under caller
  // 101 and fill 320 samples × 2 bytes = 640 data bytes.
  rec().write_records("d1", "ch1", outputs({voice(0), voice(160), voice(160)}));
  ASSERT_TRUE(rec().wavs().is_open("ch1"));
  EXPECT_EQ(rec().wavs().find("ch1")->name(), "2024-05-01_ch1_voice_123456_c101-d2001.wav");
  EXPECT_EQ(rec().wavs().find("ch1")->data_bytes(), 640u);
  EXPECT_TRUE(rec().pending_calls().empty());
}

TEST_F(RecorderTest, CallEndCarriesTheWavNameWhenDetailIsAnObject) {
  rec().write_records("d1", "ch1", outputs({ev(event("call_start", {{"caller", 7}})), voice(160),
                                            ev(event("call_end", {{"frames", 3}, {"wav", "old"}}))}));
  EXPECT_FALSE(rec().wavs().is_open("ch1"));
  const std::string name = "2024-05-01_ch1_voice_123456_c7.wav";
  auto es = drain_of<RecordEvent>();
  ASSERT_EQ(es.size(), 2u);
  // An object detail has its "wav" replaced by the real file name, both on the bus and in the
  // events line.
  EXPECT_EQ(es[1].rec.detail, (nlohmann::json{{"frames", 3}, {"wav", name}}));
  const std::string text = read_text(tmp.path() / "2024-05-01_ch1.events.jsonl");
  EXPECT_NE(text.find(R"("detail":{"frames":3,"wav":")" + name + "\"}"), std::string::npos) << text;

  // The second call starts a second later. Its array detail cannot take a "wav" key and is passed
  // through unchanged.
  clock->advance(std::chrono::seconds(1));
  rec().write_records("d1", "ch1", outputs({voice(160), ev(event("call_end", nlohmann::json::array({1})))}));
  EXPECT_FALSE(rec().wavs().is_open("ch1"));
  es = drain_of<RecordEvent>();
  ASSERT_EQ(es.size(), 1u);
  EXPECT_EQ(es[0].rec.detail, nlohmann::json::array({1}));
}

TEST_F(RecorderTest, WavGetsDecodedSamplesAndAudioEventsTheChain) {
  rec().write_records("d1", "ch1", outputs({voice(400, 1234)}));
  const auto b = read_bytes(tmp.path() / "2024-05-01_ch1_voice_123456.wav");
  // 400 samples at 2 bytes each follow the 44-byte header. The first sample reads back as 1234
  // little-endian, so the file holds the samples before the chain.
  ASSERT_EQ(b.size(), 44u + 800u);
  EXPECT_EQ(std::int16_t(b[44] | b[45] << 8), 1234);
  auto audio = drain_of<AudioEvent>();
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(audio[0].pcm.size(), 400u);
  // The chain lags by its denoiser frame: the first output samples are silence.
  EXPECT_EQ(audio[0].pcm[0], 0);
}

TEST_F(RecorderTest, BypassSendsVoiceUnchangedWithoutChains) {
  tuning->bypassed = true;
  rec().write_records("d1", "ch1", outputs({ev(event("call_start", {{"caller", 5}})), voice(3, 77)}));
  auto audio = drain_of<AudioEvent>();
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(audio[0].pcm, (std::vector<std::int16_t>{77, 77, 77}));
  // Bypass creates no voice for the channel and never consults the tuning: there is no gain query
  // and no finish.
  EXPECT_EQ(rec().find_voice("d1"), nullptr);
  EXPECT_TRUE(tuning->log.empty());
}

TEST_F(RecorderTest, AudioSequenceGrowsAcrossCallsPerChannel) {
  rec().write_records("d1", "ch1", outputs({voice(160), ev(event("call_end")), voice(160)}));
  rec().write_records("d2", "ch2", outputs({voice(160)}));
  std::vector<std::pair<std::string, std::uint64_t>> seqs;
  for (auto& a : drain_of<AudioEvent>()) seqs.emplace_back(a.channel_id, a.seq);
  // d1: voice, the tail sent at call_end, voice again.
  EXPECT_EQ(seqs, (std::vector<std::pair<std::string, std::uint64_t>>{{"d1", 1}, {"d1", 2}, {"d1", 3}, {"d2", 1}}));
}

TEST_F(RecorderTest, ANewCallStartFinishesTheHeardCallFirst) {
  rec().write_records("d1", "ch1", outputs({ev(event("call_start", {{"caller", 11}}))}));
  EXPECT_EQ(tuning->log, (std::vector<std::string>{"gain:11"}));
  EXPECT_EQ(rec().find_voice("d1")->caller, 11);
  rec().write_records("d1", "ch1", outputs({voice(160)}));
  rec().write_records("d1", "ch1", outputs({ev(event("call_start", {{"caller", 22}}))}));
  // A voice heard since the last call_start makes the recorder finish that call before querying
  // the next caller's gain.
  EXPECT_EQ(tuning->log, (std::vector<std::string>{"gain:11", "finish:d1", "gain:22"}));
  // Without voice between, no finish comes first.
  rec().write_records("d1", "ch1", outputs({ev(event("call_start", {{"caller", 33}}))}));
  EXPECT_EQ(tuning->log.back(), "gain:33");
  EXPECT_EQ(tuning->log.size(), 4u);
}

TEST_F(RecorderTest, LearnedGainFromOneCallStartsTheCallersNextCall) {
  // 1 s of speech at a steady level: the fake learns the chain's gain at the call's end.
  rec().write_records("d1", "ch1", outputs({ev(event("call_start", {{"caller", 5}})), tone(8000, 1000.0),
                                            ev(event("call_end"))}));
  ASSERT_EQ(tuning->gains.count(5), 1u);
  EXPECT_EQ(tuning->log, (std::vector<std::string>{"gain:5", "finish:d1"}));
  const float learned = tuning->gains[5];
  rec().write_records("d1", "ch1", outputs({ev(event("call_start", {{"caller", 5}}))}));
  // The next call's chain starts at the learned gain, capped by max_boost_db.
  EXPECT_FLOAT_EQ(rec().find_voice("d1")->chain.current_gain_db(), std::min(learned, tuning->p.max_boost_db));
  EXPECT_EQ(rec().find_voice("d1")->caller, 5);
}

TEST_F(RecorderTest, NewParametersReachTheChainAtItsNextUse) {
  rec().write_records("d1", "ch1", outputs({voice(160)}));
  {
    std::lock_guard lock(tuning->mu);
    tuning->p.fixed_gain_db = 6.0f;
  }
  tuning->counter.fetch_add(1);
  // The new parameters are read on this use because the counter moved. params_version records the
  // counter value applied.
  rec().write_records("d1", "ch1", outputs({voice(160)}));
  EXPECT_EQ(rec().find_voice("d1")->params_version, 1u);
  EXPECT_EQ(rec().find_voice("d1")->chain.applied_params().fixed_gain_db, 6.0f);
}

TEST_F(RecorderTest, FileFailureIsPublishedOnceAndRecordingGoesOn) {
  const auto blocked = tmp.path() / "out";
  write_text(blocked, "x");
  // The output directory is a regular file, so every file open fails.
  settings.output.dir = blocked.string();
  for (int i = 0; i < 3; ++i) {
    ChannelBatch b;
    b.frames = {frame("t61-n", "traffic")};
    b.outputs = {voice(160)};
    rec().write_records("d1", "ch1", std::move(b));
  }
  int writer_errors = 0, frames = 0, audio = 0;
  std::vector<std::string> paths;
  for (auto& e : drain()) {
    if (auto* w = std::get_if<WriterError>(&e.value)) {
      ++writer_errors;
      paths.push_back(w->path);
    }
    frames += std::holds_alternative<FrameEvent>(e.value);
    audio += std::holds_alternative<AudioEvent>(e.value);
  }
  // One for the frames file, one for the WAV file; the bus events go on.
  EXPECT_EQ(writer_errors, 2);
  EXPECT_EQ(frames, 3);
  EXPECT_EQ(audio, 3);
  EXPECT_EQ(counts["d1"].frames, 3u);
}

TEST_F(RecorderTest, PendingCallOpenFailureIsKeptForHousekeeping) {
  const auto blocked = tmp.path() / "out";
  write_text(blocked, "x");
  settings.output.dir = blocked.string();
  // With events off, only the WAV open can fail. Its failure is kept for close_idle_wavs rather
  // than published, and the path names caller 1.
  settings.output.write_events = false;
  rec().write_records("d1", "ch1", outputs({ev(event("call_start", {{"caller", 1}})), voice(160)}));
  EXPECT_EQ(drain_of<WriterError>().size(), 0u);  // backing off after the kept failure
  auto kept = rec().close_idle_wavs();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_NE(kept[0].path.find("_voice_123456_c1.wav"), std::string::npos) << kept[0].path;
}

TEST_F(RecorderTest, AudioOffWritesNoWavButStillSendsAudio) {
  settings.output.write_audio = false;
  rec().write_records("d1", "ch1", outputs({ev(event("call_start")), voice(160)}));
  // Only the events file appears, yet the voice still reaches the bus as audio.
  EXPECT_EQ(file_names(tmp.path()), (std::vector<std::string>{"2024-05-01_ch1.events.jsonl"}));
  EXPECT_EQ(drain_of<AudioEvent>().size(), 1u);
}

TEST(PublishWriterErrors, OneEventEachWithValidText) {
  auto [tx, rx] = make_event_bus();
  publish_writer_errors(tx, {WriterError{"a\xff", "m1"}, WriterError{"b", "m2"}});
  auto e1 = rx.try_recv();
  auto e2 = rx.try_recv();
  ASSERT_TRUE(e1 && e2);
  // The invalid byte 0xFF becomes U+FFFD, the bytes EF BF BD in UTF-8. Events keep the order of
  // the input.
  EXPECT_EQ(std::get<WriterError>(e1->value), (WriterError{"a\xEF\xBF\xBD", "m1"}));
  EXPECT_EQ(std::get<WriterError>(e2->value), (WriterError{"b", "m2"}));
}

}  // namespace
}  // namespace zyr::engine
