// Caller-gain learning: the lookup at call start, what a finished call teaches (through a real
// recorder and its voice chains), the averaging of stored gains and failed saves.

#include "zyr-engine/voice_tuning/voice_tuning.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/log/log.hpp"
#include "platform/time/clock.hpp"
#include "support/temp_dir.hpp"
#include "zyr-audio-dsp/chain.hpp"
#include "zyr-engine/recording/recorder.hpp"

namespace zyr::engine::voice_tuning {
namespace {

using namespace tuning_test;
using audio_dsp::VoiceChain;
using Pcm = std::vector<std::int16_t>;

// Builds n samples of a 1 kHz sine at an 8 kHz sample rate, so one period is 8 samples; for
// example, tone(4000, 3000) is half a second peaking at 3000 of the 16-bit range.
Pcm tone(std::size_t n, double amplitude) {
  Pcm pcm(n);
  for (std::size_t i = 0; i < n; ++i)
    pcm[i] = std::int16_t(std::lround(amplitude * std::sin(2 * M_PI * 1000.0 * double(i) / 8000.0)));
  return pcm;
}

// What the recorder's chain does for one call, built on its own: the learning must match it.
struct Reference {
  // Repeats the recorder's own steps for one call: build the chain from sanitized params, seed it
  // with the start gain, feed the call audio and drop that output, then flush FLUSH_SAMPLES of
  // silence and keep what comes out as the tail the recorder must also emit.
  Reference(const Params& params, std::optional<float> start, const Pcm& pcm) : chain(params.sanitized()) {
    chain.set_caller_gain(start);
    (void)chain.process(pcm);
    tail = chain.process(Pcm(FLUSH_SAMPLES, 0));
  }
  VoiceChain chain;
  Pcm tail;
};

// The recorder is built lazily, so a test can change params or stored gains, or reset the
// recorder, before the next one exists; it shares `tuning` and the event bus with the test.
class Learning : public ::testing::Test {
 protected:
  // After recorder.reset() the next call builds a fresh recorder with no channel voices, so its
  // audio sequence numbers start again at 1.
  Recorder& rec() {
    if (!recorder) {
      OutputConfig out;
      out.dir = (dir.path() / "out").string();
      out.write_frames = out.write_events = out.write_audio = false;
      // Frames, events and audio files are all switched off, so the recorder only emits audio
      // events on the bus.
      recorder = std::make_unique<Recorder>(
          RecorderSettings{"r1", bus.first, out, clock, nullptr, tuning, nullptr, nullptr});
    }
    return *recorder;
  }
  // Every event is on channel d1 of radio r1; `caller` is written to detail["caller"] only when
  // given, so a call start without it carries no caller member at all.
  static PipelineOutput event(std::string kind, std::optional<std::uint16_t> caller = std::nullopt) {
    EventRecord e;
    e.ts = "1970-01-01T09:00:00.000+09:00";
    e.radio = "r1";
    e.ch = "d1";
    e.standard = "t102-s";
    e.kind = std::move(kind);
    e.detail = nlohmann::json::object();
    if (caller) e.detail["caller"] = *caller;
    return {std::move(e)};
  }
  void feed(std::vector<PipelineOutput> outputs) {
    // All outputs go to the recorder in one batch and in the given order, so a start, audio and
    // end in one feed form one whole call.
    rec().write_records("d1", "ch1", ChannelBatch{{}, std::move(outputs)});
  }
  // One whole call on channel d1.
  void call(std::optional<std::uint16_t> caller, const Pcm& pcm) {
    // The order call_start, one audio block, then call_end is what makes the recorder seed,
    // process and finish the chain.
    feed({event("call_start", caller), {pcm}, event("call_end")});
  }
  // Drains every pending bus event without blocking and keeps only the audio events; a discarded
  // call clears the queue before a case.
  std::vector<AudioEvent> audio() {
    std::vector<AudioEvent> out;
    while (auto e = bus.second.try_recv())
      if (auto* a = std::get_if<AudioEvent>(&e->value)) out.push_back(std::move(*a));
    return out;
  }
  CallerGains gains() { return tuning->lock().caller_gains(); }
  // Mirrors how the application stores params: they are sanitized and the version is raised, which
  // is what lets the next chain use of them see the change.
  void set_params(const Params& p) {
    auto locked = tuning->lock();
    locked.params() = p.sanitized();
    locked.increase_params_version();
  }
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (const auto& r : capture.sink().records())
      if (r.level == log::Level::Warn && r.target == LOG_TARGET) out.push_back(r.message);
    return out;
  }

  log::CaptureScope capture;
  TempDir dir;
  // The file does not exist yet, so `tuning` starts from defaults with no stored gains.
  fs::path file = file_path(dir.path());
  std::shared_ptr<VoiceTuning> tuning = VoiceTuning::load(file);
  // The clock is never advanced in these tests.
  std::shared_ptr<time::ManualClock> clock = std::make_shared<time::ManualClock>();
  std::pair<EventSender, EventReceiver> bus = make_event_bus();
  std::unique_ptr<Recorder> recorder;
};

// A gain comes back only when auto is on, a caller is given and a gain is stored for it; each
// other row removes one of those three.
TEST_F(Learning, LookupNeedsAutoACallerAndAStoredGain) {
  tuning->lock().caller_gains() = {{5, 3.0f}};
  Params manual;
  manual.auto_ = false;
  const struct Case {
    Params params;
    std::optional<std::uint16_t> caller;
    std::optional<float> want;
  } cases[] = {
      {Params{}, 5, 3.0f},
      {Params{}, 6, std::nullopt},
      {Params{}, std::nullopt, std::nullopt},
      {manual, 5, std::nullopt},
      {manual, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // Params are assigned directly here, without sanitizing or a version bump, because only the
    // lookup reads them.
    tuning->lock().params() = c.params;
    EXPECT_EQ(tuning->caller_gain(c.caller), c.want) << c.params.auto_ << " " << c.caller.value_or(0);
  }
}

// The call start seeds the chain from the lookup: the stored gain within the chain's range,
// else 12 dB or the maximum boost when that is lower.
TEST_F(Learning, CallStartSeedsTheChainFromTheLookup) {
  Params manual;
  manual.auto_ = false;
  manual.max_boost_db = 6.0f;
  const struct Case {
    Params params;
    float stored;
    float start;
  } cases[] = {
      {Params{}, 18.0f, 18.0f},
      {Params{}, 36.0f, 24.0f},
      {Params{}, -12.0f, -12.0f},
      {manual, 3.0f, 6.0f},  // lookup gives none with auto off
  };
  // A fresh recorder per case builds its chain from that case's params.
  for (const Case& c : cases) {
    recorder.reset();
    set_params(c.params);
    tuning->lock().caller_gains() = {{5, c.stored}};
    feed({event("call_start", 5)});
    ChannelVoice* cv = rec().find_voice("d1");
    ASSERT_NE(cv, nullptr);
    EXPECT_EQ(cv->chain.current_gain_db(), c.start) << c.stored;
    // A second start on the open channel finishes the first call, which had no audio and so
    // teaches nothing, and seeds caller 9, which has no stored gain; with the defaults the seed is
    // min(12, 24) = 12.
    feed({event("call_start", 9)});  // no stored gain
    EXPECT_EQ(rec().find_voice("d1")->chain.current_gain_db(),
              std::min(12.0f, c.params.sanitized().effective_agc().max_boost_db));
  }
}

// One call each, on a fresh recorder: the tail always goes out once audio was seen; a gain is
// learned only with `auto` on, a caller and 500 ms of speech, and it is the chain's final gain.
TEST_F(Learning, WhatAFinishedCallTeaches) {
  Params manual;
  manual.auto_ = false;
  const struct Case {
    const char* name;
    Params params;
    std::optional<std::uint16_t> caller;
    Pcm pcm;
    std::uint32_t speech_blocks;
    bool learns;
    int direction;  // of the learned gain from the 12 dB start
  } cases[] = {
      {"25 blocks of speech", Params{}, 301, tone(4000, 3000), 25, true, 0},
      {"24 blocks of speech", Params{}, 301, tone(3840, 3000), 24, false, 0},
      {"quiet speech, long", Params{}, 302, tone(16000, 150), 100, true, +1},
      {"loud speech, long", Params{}, 303, tone(16000, 25000), 100, true, -1},
      {"silence", Params{}, 301, Pcm(8000, 0), 0, false, 0},
      {"below the gate", Params{}, 301, tone(8000, 40), 0, false, 0},
      {"auto off", manual, 301, tone(8000, 3000), 50, false, 0},
      {"no caller", Params{}, std::nullopt, tone(8000, 3000), 50, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder.reset();
    tuning->lock().caller_gains().clear();
    set_params(c.params);
    // Discards audio left over from the previous case so exactly this call's events are counted.
    audio();
    call(c.caller, c.pcm);

    // The gains were cleared, so the recorder's lookup also found none and both chains start from
    // the same default gain.
    const Reference ref(c.params, std::nullopt, c.pcm);
    // Blocks are 160 samples (20 ms): 4000 samples give 25 blocks and learn, while 3840 give 24
    // and do not, so 25 blocks (500 ms) is the threshold.
    EXPECT_EQ(ref.chain.speech_blocks(), c.speech_blocks);
    const auto events = audio();
    // Even silence yields both events: the tail is emitted whenever audio was seen, whether or not
    // a gain is learned.
    ASSERT_EQ(events.size(), 2u);  // the call's audio, then its tail
    EXPECT_EQ(events[1].pcm, ref.tail);
    // On a fresh recorder the call's audio is sequence 1 and its tail 2.
    EXPECT_EQ(events[1].seq, 2u);

    ChannelVoice* cv = rec().find_voice("d1");
    ASSERT_NE(cv, nullptr);
    // Finishing a call clears the caller, the seeded-gain flag and the active flag on the
    // channel's voice.
    EXPECT_FALSE(cv->caller || cv->gain_set || cv->active);
    if (c.learns) {
      // With no earlier entry there is nothing to average with, so the stored value is the chain's
      // final gain held within -12 to 36 dB.
      const float want = std::clamp(ref.chain.current_gain_db(), -12.0f, 36.0f);
      EXPECT_EQ(gains(), (CallerGains{{*c.caller, want}}));
      // Reloading from disk proves the learned gain was saved as well as kept in memory.
      EXPECT_EQ(VoiceTuning::load(file)->lock().caller_gains(), gains());
      if (c.direction > 0) {
        EXPECT_GT(want, 12.0f);
      }
      if (c.direction < 0) {
        EXPECT_LT(want, 12.0f);
      }
    } else {
      EXPECT_TRUE(gains().empty());
    }
  }
  EXPECT_TRUE(warnings().empty());
}

// Traced: 40 is first clamped to 36 and stored as is; (36+0)/2 = 18; -20 is clamped to -12 before
// averaging, so (18-12)/2 = 3; infinity and NaN leave 3 untouched; (3+4)/2 = 3.5.
TEST_F(Learning, StoredGainsMoveHalfWay) {
  const struct Step {
    float learned;
    float stored;
  } steps[] = {{40.0f, 36.0f}, {0.0f, 18.0f}, {-20.0f, 3.0f}, {std::numeric_limits<float>::infinity(), 3.0f},
               {std::numeric_limits<float>::quiet_NaN(), 3.0f}, {4.0f, 3.5f}};
  for (const Step& s : steps) {
    tuning->learn_gain(301, s.learned);
    EXPECT_EQ(gains(), (CallerGains{{301, s.stored}})) << s.learned;
    EXPECT_EQ(VoiceTuning::load(file)->lock().caller_gains(), gains()) << s.learned;
  }
  // A new caller stores its clamped value directly (-100 becomes -12), and the map keeps callers
  // in ascending order.
  tuning->learn_gain(7, -100.0f);
  EXPECT_EQ(gains(), (CallerGains{{7, -12.0f}, {301, 3.5f}}));
}

TEST_F(Learning, CallsWithoutAudioOrChainChangeNothing) {
  // Finishing a channel that has no chain does nothing and creates no voice.
  tuning->finish_call(rec(), "d1");  // no chain at all
  feed({event("call_end")});
  EXPECT_EQ(rec().find_voice("d1"), nullptr);
  // A call with a chain but no audio emits no tail and learns nothing, and with nothing learned
  // the file is never written.
  feed({event("call_start", 301), event("call_end")});  // a chain, but no audio
  EXPECT_TRUE(audio().empty());
  EXPECT_FALSE(rec().find_voice("d1")->gain_set);
  EXPECT_TRUE(gains().empty());
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(Learning, BypassSkipsTheEndOfCall) {
  feed({event("call_start", 301), {tone(8000, 3000)}});
  // The call's own audio was already emitted; it is drained next, so only end-of-call output is
  // checked.
  tuning->set_bypass(true);
  audio();
  feed({event("call_end")});
  EXPECT_TRUE(audio().empty());
  // In bypass the call end is skipped entirely: no tail and no learning, and the voice stays
  // active.
  EXPECT_TRUE(rec().find_voice("d1")->active);  // left as it was
  EXPECT_TRUE(gains().empty());
  tuning->set_bypass(false);
  // Once bypass is off, a later call end still finishes the open call, so the one event is its
  // tail and 301 is learned.
  feed({event("call_end")});
  EXPECT_EQ(audio().size(), 1u);
  EXPECT_EQ(gains().count(301), 1u);
}

// The params changed mid-call reach the chain by call end, and with auto now off nothing is
// learned.
TEST_F(Learning, ParametersStoredDuringTheCallDecideTheLearning) {
  feed({event("call_start", 301), {tone(8000, 3000)}});
  Params manual;
  manual.auto_ = false;
  set_params(manual);
  feed({event("call_end")});
  EXPECT_FALSE(rec().find_voice("d1")->chain.applied_params().auto_);
  EXPECT_TRUE(gains().empty());
}

// A voice call through the recorder, then the same caller again: the first call teaches, the
// second starts at the learned gain and averages with it; the file follows every step.
TEST_F(Learning, RepeatedCallsOfOneCallerThroughTheRecorder) {
  const Pcm speech = tone(8000, 1500);
  call(301, speech);
  // Filters, denoiser and limiter carry over between calls, so one chain serves both.
  VoiceChain ref{Params{}};
  ref.set_caller_gain(std::nullopt);
  (void)ref.process(speech);
  (void)ref.process(Pcm(FLUSH_SAMPLES, 0));
  const float g1 = ref.current_gain_db();
  ASSERT_EQ(gains(), (CallerGains{{301, g1}}));
  // g1 must differ from the 12 dB default, or the seeding check below could not tell the two
  // apart.
  EXPECT_NE(g1, 12.0f);

  feed({event("call_start", 301)});
  EXPECT_EQ(rec().find_voice("d1")->chain.current_gain_db(), g1);
  feed({{speech}, event("call_end")});
  ref.set_caller_gain(g1);
  (void)ref.process(speech);
  const Pcm tail = ref.process(Pcm(FLUSH_SAMPLES, 0));
  // The stored value is the mean of the second call's final gain and the earlier stored g1.
  const float g2 = (ref.current_gain_db() + g1) * 0.5f;
  EXPECT_EQ(gains(), (CallerGains{{301, g2}}));
  EXPECT_EQ(read_text(file), to_json(Params{}, {{301, g2}}));

  const auto events = audio();
  // Audio, tail, audio, tail: sequence numbers keep counting across calls on one recorder.
  ASSERT_EQ(events.size(), 4u);
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].seq, i + 1);
  EXPECT_EQ(events[1].pcm.size(), FLUSH_SAMPLES);
  EXPECT_EQ(events[3].pcm, tail);
}

// The open call for 301 is finished as if ended: its gain is learned and its tail emitted before
// 302 is seeded, and 302 is not active until audio arrives.
TEST_F(Learning, NewCallStartFinishesTheOpenCallFirst) {
  const Pcm speech = tone(8000, 1500);
  feed({event("call_start", 301), {speech}, event("call_start", 302)});
  const Reference ref(Params{}, std::nullopt, speech);
  EXPECT_EQ(gains(), (CallerGains{{301, ref.chain.current_gain_db()}}));
  const auto events = audio();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].pcm, ref.tail);
  ChannelVoice* cv = rec().find_voice("d1");
  EXPECT_EQ(cv->caller, std::optional<std::uint16_t>(302));
  EXPECT_TRUE(cv->gain_set);
  EXPECT_FALSE(cv->active);
}

TEST_F(Learning, AudioWithoutCallStartOpensACallWithoutCaller) {
  tuning->lock().caller_gains() = {{301, 20.0f}};
  // Audio arriving without a start opens a call with no caller, so the stored 301 gain stays
  // unchanged, but the audio and the tail are still both emitted.
  feed({{tone(8000, 1500)}, event("call_end")});
  EXPECT_EQ(gains(), (CallerGains{{301, 20.0f}}));
  EXPECT_EQ(audio().size(), 2u);
}

TEST_F(Learning, UnwritableFileKeepsTheGainInMemory) {
  // A directory at the file path makes every save fail.
  fs::create_directory(file);
  const Pcm speech = tone(8000, 1500);
  call(301, speech);
  const std::string warning =
      "発信者ごとの倍率を保存できなかった: " + file.string() + ": Is a directory (os error 21)";
  // The failed save logs one warning carrying the path and the OS error, and the learned gain is
  // still kept in memory.
  EXPECT_EQ(warnings(), std::vector<std::string>{warning});
  const auto learned = tuning->caller_gain(301);
  ASSERT_TRUE(learned);
  feed({event("call_start", 301)});
  // The gain that failed to save still seeds the next call for this caller.
  EXPECT_EQ(rec().find_voice("d1")->chain.current_gain_db(), *learned);
  feed({{speech}, event("call_end")});
  // Each failed save warns again, and the directory is never replaced.
  EXPECT_EQ(warnings(), (std::vector<std::string>{warning, warning}));
  EXPECT_TRUE(fs::is_directory(file));
}

// Radios finishing calls at once are served one after the other; the file always ends up
// holding the state kept in memory.
TEST_F(Learning, ConcurrentLearningKeepsFileAndMemoryAlike) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads each learn 20 values over callers 0 to 4 while also reading gains and params,
    // so learning and saving happen at the same time.
    threads.emplace_back([this, t] {
      for (int i = 0; i < 20; ++i) {
        tuning->learn_gain(std::uint16_t(i % 5), float(t * 10 - i));
        (void)tuning->caller_gain(std::uint16_t(i));
        (void)tuning->params();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(gains().size(), 5u);
  // Five callers remain, and the last save written to the file matches memory, so each update and
  // its save happen together under the lock.
  EXPECT_EQ(VoiceTuning::load(file)->lock().caller_gains(), gains());
}

}  // namespace
}  // namespace zyr::engine::voice_tuning
