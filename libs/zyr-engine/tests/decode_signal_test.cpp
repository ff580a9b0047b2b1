// End to end on signals: T61 and T102 test transmissions mixed to channel offsets inside one
// 2048000 Hz stream, through the decode thread with real pipelines, recorder and spectrum.

#include "zyr-engine/decode.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/time/local.hpp"
#include "support/wideband.hpp"
#include "testing/env/scoped_env.hpp"
#include "testing/t102/tx.hpp"
#include "testing/t61/tx.hpp"
#include "testing/t61/voice_tx.hpp"

namespace zyr::engine {
namespace {

namespace t61 = zyr::testing::t61;
namespace t102tx = zyr::testing::t102;
using widetest::Cf;

constexpr double kRate = 2'048'000.0;
constexpr std::uint64_t kCenter = 150'000'000;
constexpr double kT102Start = 1.0;  // seconds into the stream
constexpr double kT61Start = 2.0;
constexpr double kSeconds = 10.0;
constexpr int kT102VoiceFrames = 40;
constexpr int kT61SpeechFrames = 50;
// 2024-05-01T00:00:00+09:00, the replay's first sample.
const time::Timestamp kReplayStart{1714489200, 0};

Channel channel(std::string id, std::string name, std::int64_t offset, ChannelStandard st,
                ChannelKind kind = ChannelKind::Voice) {
  Channel c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.freq_hz = static_cast<std::uint64_t>(static_cast<std::int64_t>(kCenter) + offset);
  // Signed arithmetic lets negative offsets sit below the centre: -250000 gives 149750000 Hz, and
  // the result is cast back to the unsigned frequency.
  c.standard = st;
  c.kind = kind;
  return c;
}

// 160 samples of the word's low bits per voice word, nothing for lost words.
class WordDecoder final : public VoiceDecoder {
 public:
  // Each voice word becomes 160 samples holding the word's low 14 bits. So the d102 audio total is
  // 160 times the number of words decoded.
  Pcm decode_word(std::uint64_t word, std::uint8_t, std::optional<std::uint8_t>, std::optional<std::uint8_t>,
                  std::uint32_t) override {
    return Pcm(160, static_cast<std::int16_t>(word & 0x3FFF));
  }
  // Lost words add no samples, so they never count towards the audio totals.
  Pcm decode_lost(std::size_t) override { return {}; }
};
class WordFactory final : public VoiceDecoderFactory {
 public:
  std::unique_ptr<VoiceDecoder> new_decoder() override { return std::make_unique<WordDecoder>(); }
};

// Holds the outcome of the single decode run that every test in the suite reads: all events in bus
// order, two reference times taken from the transmitters, and the number of .wav files written.
struct SignalRun {
  std::vector<EngineEvent> events;
  double t102_first_voice_s = 0.0;  // stream time of the first voice frame's first symbol
  double t61_first_sync_s = 0.0;
  std::size_t wav_files = 0;
};

// The replay time of an event stamp as seconds after kReplayStart (stamps of the first minute).
double stamp_seconds(const std::string& ts) {
  EXPECT_TRUE(ts.starts_with("2024-05-01T00:00:")) << ts;
  EXPECT_TRUE(ts.ends_with("+09:00")) << ts;
  // The prefix "2024-05-01T00:00:" is 17 characters long, so the next six are the seconds with
  // milliseconds: "03.456" gives 3.456. This works only within the first minute, which the two
  // checks above flag.
  return std::stod(ts.substr(17, 6));
}

SignalRun decode_signals() {
  SignalRun run;
  // A fixed seed makes the random voice frames, codec bits and lead-in symbols the same on every
  // run, so exact counts can be asserted.
  std::mt19937_64 rng(2024);

  // T102: the call's information on both FACCH blocks of two control frames, then voice.
  std::vector<t102tx::FrameBits> t102_frames;
  t102tx::Frame ctrl;
  ctrl.lich = t102tx::LICH_CONTROL;
  const std::array<std::uint8_t, 10> info{0xE1, 5, 0, 0, 1234 >> 8, 1234 & 0xFF, 0, 56, 24, 0};  // clear, key 24
  ctrl.facch = {info, info};
  t102_frames.push_back(t102tx::frame_bits(ctrl));
  // Two identical control frames come first, so frame_times[2] is the first voice frame.
  t102_frames.push_back(t102tx::frame_bits(ctrl));
  for (int i = 0; i < kT102VoiceFrames; ++i) {
    t102tx::Frame v = t102tx::random_frame(t102tx::LICH_VOICE, rng);
    // The first argument counts down 3, 2, 1, 0 over each four frames. The 40 voice frames form
    // ten groups, matching the ten sacch control records the test expects.
    v.sacch_info = t102tx::sacch_info(static_cast<std::uint8_t>(3 - i % 4), 1, 0);
    t102_frames.push_back(t102tx::frame_bits(v));
  }
  const t102tx::Transmission t102_air = t102tx::transmit(t102_frames);
  // The frame's sample index is taken at the channel rate and turned into seconds after the T102
  // start.
  run.t102_first_voice_s = kT102Start + t102_air.frame_times[2] / widetest::kChannelRate;

  // T61: one speech frame on every pair of consecutive traffic frames of RICH mode 1.
  std::vector<t61::VoicePairBits> pairs;
  for (int i = 0; i < kT61SpeechFrames; ++i) {
    t61::VoiceCodecFrame codec{};
    // Each codec bit is set to one random bit, so every speech frame differs.
    for (auto& b : codec) b = static_cast<std::uint8_t>(rng() & 1u);
    pairs.push_back(t61::encode_voice_pair(codec));
  }
  std::vector<t61::TxFrame> t61_frames;
  // Every voice window goes out with RICH mode 1, the mode the T61 test checks on each traffic
  // frame.
  for (const auto& w : t61::voice_windows(pairs)) t61_frames.push_back(t61::TxFrame{w, t61::rich_fields(1, 0, 0, 0, 0)});
  // Half a second of random symbols first, as a transmitter keys up before its frames.
  const t61::Transmission t61_air = t61::transmit(t61_frames, rng, t61::TxOptions{.lead_bits = 4800});
  // Bits are counted at 9600 per second. With 4800 lead bits, the first sync falls at least 0.5 s
  // after kT61Start, that is at 2.5 s or later.
  run.t61_first_sync_s = kT61Start + static_cast<double>(t61_air.sync_bit[0]) / 9600.0;

  // The T102 burst is mixed at +300 kHz from sample 2048000 and the T61 burst at -250 kHz from
  // sample 4096000. These match the d102 and t61 channel offsets below.
  const widetest::WidebandStream stream(
      kRate,
      {widetest::Placement{t102_air.samples, 300'000.0, static_cast<std::size_t>(kT102Start * kRate)},
       widetest::Placement{t61_air.samples, -250'000.0, static_cast<std::size_t>(kT61Start * kRate)}},
      0.05, 7);

  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("zyr-decode-signal-{}", ::getpid());
  auto [bus_tx, bus_rx] = make_event_bus();
  // With room for only four messages, the sends below wait on a full queue, so feeding keeps pace
  // with the decode thread.
  auto [queue_tx, queue_rx] = runtime::bounded<ReaderMessage>(4);
  auto [cmd_tx, cmd_rx] = runtime::unbounded<RadioCommand>();
  // The replay clock starts at kReplayStart and advances at kRate. It is passed as the thread's
  // clock, so record stamps are in replay time rather than wall time.
  auto replay = std::make_shared<ReplayClock>(kReplayStart, kRate);
  RadioContext ctx{.id = "radio", .playback = std::nullopt, .events = bus_tx};
  RadioShares shares;
  // The factory is installed before the thread starts, so voice decoding uses WordDecoder from the
  // first word.
  shares.voice_decoder->set(std::make_shared<WordFactory>());
  OutputConfig out;
  out.dir = dir.string();
  DecodeThreadArgs args{.queue = std::move(queue_rx),
                        .commands = std::move(cmd_rx),
                        .radio_id = "radio",
                        .output = out,
                        .context = ctx,
                        .monitored = {"d102", "t61", "cc", "idle"},
                        .clock = replay,
                        .channels = {channel("d102", "デジタル", 300'000, ChannelStandard::T102S),
                                     channel("t61", "道路", -250'000, ChannelStandard::T61N, ChannelKind::Traffic),
                                     channel("cc", "制御", 600'000, ChannelStandard::T61N, ChannelKind::Control),
                                     channel("idle", "空き", -600'000, ChannelStandard::T102S)},
                        .shares = shares,
                        .last_voice_ms = std::make_shared<std::atomic<std::int64_t>>(0),
                        .replay_clock = replay,
                        .center_hz = kCenter,
                        .sample_rate = kRate,
                        .capacity = 4};
  // The decode thread consumes while this thread produces. The args are moved in, so they must not
  // be touched afterwards.
  std::thread decoder([&] { decode_thread_main(std::move(args)); });
  // Ten seconds at 2048000 Hz is 20480000 samples. They are cut into kBlockSamples blocks, and the
  // last block is the remainder.
  const auto total = static_cast<std::size_t>(kSeconds * kRate);
  for (std::size_t at = 0; at < total; at += sdr::kBlockSamples) {
    // The last block of a replay may be short.
    const std::vector<widetest::Cf> b = stream.block(at, std::min(sdr::kBlockSamples, total - at));
    (void)queue_tx.send(ReaderMessage{ReaderBlock{sdr::SampleBlock(b.begin(), b.end())}});
  }
  { auto gone = std::move(queue_tx); }
  // Dropping the only sender in the block above closes the queue. The thread then drains what is
  // left and returns; without that drop this join would wait forever.
  decoder.join();
  while (auto e = bus_rx.try_recv()) run.events.push_back(std::move(*e));
  // The files are counted before the directory is removed.
  for (const auto& f : std::filesystem::recursive_directory_iterator(dir)) {
    if (f.path().extension() == ".wav") ++run.wav_files;
  }
  std::filesystem::remove_all(dir);
  return run;
}

class DecodeSignals : public ::testing::Test {
 protected:
  // TZ is set to JST-9 before decoding, so stamps end in +09:00. The decode runs once for the
  // whole suite, and the environment is held until teardown.
  static void SetUpTestSuite() {
    env_ = new zyr::testing::ScopedEnv;
    env_->set("TZ", "JST-9");
    run_ = new SignalRun(decode_signals());
  }
  static void TearDownTestSuite() {
    // The run is deleted before the environment is restored, reversing the setup order.
    delete run_;
    run_ = nullptr;
    delete env_;
    env_ = nullptr;
  }

  static std::vector<EventRecord> events_of(const std::string& ch) {
    std::vector<EventRecord> out;
    for (const auto& e : run_->events) {
      if (const auto* r = std::get_if<RecordEvent>(&e.value); r && r->channel_id == ch) out.push_back(r->rec);
    }
    return out;
  }
  static std::vector<FrameRecord> frames_of(const std::string& ch) {
    std::vector<FrameRecord> out;
    for (const auto& e : run_->events) {
      if (const auto* f = std::get_if<FrameEvent>(&e.value); f && f->channel_id == ch) out.push_back(f->rec);
    }
    return out;
  }
  static std::size_t audio_samples(const std::string& ch) {
    std::size_t n = 0;
    for (const auto& e : run_->events) {
      if (const auto* a = std::get_if<AudioEvent>(&e.value); a && a->channel_id == ch) n += a->pcm.size();
    }
    return n;
  }

  static zyr::testing::ScopedEnv* env_;
  static SignalRun* run_;
};
zyr::testing::ScopedEnv* DecodeSignals::env_ = nullptr;
SignalRun* DecodeSignals::run_ = nullptr;

TEST_F(DecodeSignals, T102CallWithCallerAndDestination) {
  std::vector<EventRecord> ev;
  std::size_t control = 0;
  // The SACCH control records are set aside and counted, leaving only the call records in ev.
  for (auto& e : events_of("d102")) {
    if (e.kind == "control") {
      // Every superframe of the voice frames carries an unclassified (all-zero) message.
      EXPECT_EQ(e.detail, (json::Value{{"channel", "sacch"}, {"raw_hex", "000000000000000000"}}));
      ++control;
    } else {
      ev.push_back(std::move(e));
    }
  }
  // One control record for each group of four voice frames: 40 / 4 = 10.
  EXPECT_EQ(control, static_cast<std::size_t>(kT102VoiceFrames / 4));
  ASSERT_EQ(ev.size(), 2u);
  const EventRecord& start = ev[0];
  EXPECT_EQ(start.kind, "call_start");
  EXPECT_EQ(start.summary, "発信者1234 → 宛先56（平文）");
  EXPECT_EQ(start.detail["caller"], 1234);
  EXPECT_EQ(start.detail["destination"], 56);
  EXPECT_EQ(start.detail["cipher_mode"], 0);
  EXPECT_EQ(start.detail["key_number"], 24);
  EXPECT_EQ(start.detail["key_known"], true);
  EXPECT_EQ(start.radio, "radio");
  EXPECT_EQ(start.standard, "t102-s");
  // Dated at the first voice word, in stream time and on the replay's clock alike.
  EXPECT_NEAR(static_cast<double>(start.si) / 2400.0, run_->t102_first_voice_s, 0.01);
  EXPECT_NEAR(stamp_seconds(start.ts), run_->t102_first_voice_s, 0.01);

  const EventRecord& end = ev[1];
  EXPECT_EQ(end.kind, "call_end");
  // Each voice frame carries four words: 4 × 40 = 160.
  EXPECT_EQ(end.detail["voice_words"], 4 * kT102VoiceFrames);
  EXPECT_EQ(end.detail["gap_words"], 0);
  EXPECT_EQ(end.detail["uncorrectable_words"], 0);
  EXPECT_EQ(end.detail["inferred_phase_words"], 0);
  // 40 frames at 0.08 s each gives 3.2 s, the value shown in the summary.
  EXPECT_NEAR(end.detail["duration_s"].get<double>(), 0.08 * kT102VoiceFrames, 0.005);
  EXPECT_EQ(end.summary, "通話終了 発信者1234 3.2 秒");
  EXPECT_NEAR(stamp_seconds(end.ts), run_->t102_first_voice_s + 0.08 * kT102VoiceFrames, 0.01);
  // Every word decoded reaches the audio events.
  EXPECT_EQ(audio_samples("d102"), 160u * 4u * kT102VoiceFrames);

  const auto frames = frames_of("d102");
  std::size_t voice = 0, facch = 0;
  for (const auto& f : frames) {
    voice += f.kind == "voice";
    facch += f.kind == "facch";
  }
  EXPECT_EQ(voice, static_cast<std::size_t>(kT102VoiceFrames));
  EXPECT_EQ(facch, 2u);
}

TEST_F(DecodeSignals, T61CallWithVoiceFramesAndItsEnd) {
  const auto ev = events_of("t61");
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].kind, "call_start");
  EXPECT_EQ(ev[0].summary, "通話開始");
  // T61 si is counted at 9600 per second, the same rate used to place the first sync.
  EXPECT_NEAR(static_cast<double>(ev[0].si) / 9600.0, run_->t61_first_sync_s, 0.01);
  EXPECT_NEAR(stamp_seconds(ev[0].ts), run_->t61_first_sync_s, 0.01);
  EXPECT_EQ(ev[1].kind, "call_end");
  EXPECT_EQ(ev[1].detail["voice_frames"], kT61SpeechFrames);
  EXPECT_EQ(ev[1].detail["lost_frames"], 1);  // the last frame has no partner
  // The 50 speech frames plus the unpaired last one make 51 slots of 0.04 s, which is 2.04 s, and
  // the summary rounds this to 2.0.
  EXPECT_NEAR(ev[1].detail["duration_s"].get<double>(), 0.04 * (kT61SpeechFrames + 1), 0.002);
  EXPECT_EQ(ev[1].summary, "通話終了 2.0 秒");
  // 320 samples for every 40 ms slot of the call.
  EXPECT_EQ(audio_samples("t61"), 320u * (kT61SpeechFrames + 1));

  const auto frames = frames_of("t61");
  // 51 traffic frames reach the frame events, but only the 50 paired ones decode their speech
  // successfully.
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kT61SpeechFrames + 1));
  std::size_t ok = 0;
  for (const auto& f : frames) {
    EXPECT_EQ(f.kind, "traffic");
    const auto& p = std::get<T61Part>(f.part);
    EXPECT_EQ(p.rich.mode, 1);
    ok += p.elcelp && p.elcelp->ok;
  }
  EXPECT_EQ(ok, static_cast<std::size_t>(kT61SpeechFrames));
}

TEST_F(DecodeSignals, QuietAndControlChannelsStaySilentAndTheRadioEndsIdle) {
  EXPECT_TRUE(events_of("cc").empty());
  EXPECT_TRUE(frames_of("cc").empty());
  EXPECT_TRUE(events_of("idle").empty());
  // Noise on the idle channel may still produce frames, but each one must be unknown and none may
  // raise a record.
  for (const auto& f : frames_of("idle")) EXPECT_EQ(f.kind, "unknown");
  std::size_t waterfalls = 0;
  for (const auto& e : run_->events) waterfalls += std::holds_alternative<WaterfallEvent>(e.value);
  EXPECT_EQ(waterfalls, 79u);  // 78 whole blocks and the short last one
  // Two recordings, matching the two calls on d102 and t61.
  EXPECT_EQ(run_->wav_files, 2u);
  bool idle = false;
  // Only the last RadioStatus counts, so the radio must end idle, not merely pass through idle.
  for (const auto& e : run_->events) {
    if (const auto* s = std::get_if<RadioStatus>(&e.value)) idle = s->state.is_idle();
  }
  EXPECT_TRUE(idle);
}

}  // namespace
}  // namespace zyr::engine
