// The T61 channel pipeline: frame pairing and repeats, the frame records, call tracking with
// lost and voice frames, the idle gate and the buffer trim.

#include "zyr-engine/pipeline/nexco.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "testing/t61/voice_tx.hpp"
#include "zyr-engine/pipeline/stamp.hpp"

namespace zyr::engine {
namespace {

namespace t61 = zyr::testing::t61;

// This is the fixed base time for every pass. Record times are computed back from it by the
// distance to the pass end.
const time::Timestamp kBase{1'700'000'000, 0};

// Traffic is the default kind, so the pipeline decodes. A Control channel gets no channelizer.
Channel t61_channel(std::string id, std::string name, ChannelKind kind = ChannelKind::Traffic) {
  Channel c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.freq_hz = 160'100'000;
  c.standard = ChannelStandard::T61N;
  c.kind = kind;
  return c;
}

// Consecutive speech frames laid on consecutive windows, as a transmitter sends them.
std::vector<t61::PayloadWindow> speech_windows(std::size_t speech_frames, std::uint64_t seed) {
  // A seeded generator keeps the codec bits the same on every run. Each speech frame is encoded as
  // a voice pair, and voice_windows returns one window more than there are frames: 49 frames give
  // 50 windows.
  std::mt19937_64 rng(seed);
  std::vector<t61::VoicePairBits> pairs;
  for (std::size_t i = 0; i < speech_frames; ++i) {
    t61::VoiceCodecFrame codec{};
    for (auto& b : codec) b = static_cast<std::uint8_t>(rng() & 1u);
    pairs.push_back(t61::encode_voice_pair(codec));
  }
  return t61::voice_windows(pairs);
}

// A received frame carrying `window`, its sync word at stream time `t` of a window that
// starts at 0.
nexco::NexcoFrame frame_at(double t, const t61::PayloadWindow& window, std::uint8_t mode = 1) {
  // A 1 bit gets soft value -1 and a 0 bit gets +1. sync_pos is the stream time at 9600 symbols
  // per second, rounded, so 10.0 s gives 96000.
  nexco::NexcoFrame f;
  for (std::size_t k = 0; k < 256; ++k) {
    f.window[k] = window[k];
    f.soft_window[k] = window[k] ? -1.0f : 1.0f;
  }
  f.rich.mode = mode;
  f.rich.crc_ok = true;
  f.sync_pos = static_cast<std::uint64_t>(std::llround(t * 9600.0));
  return f;
}

// Frames every 40 ms from `t0`, carrying the windows in order.
std::vector<nexco::NexcoFrame> train(double t0, const std::vector<t61::PayloadWindow>& windows, std::uint8_t mode = 1) {
  // Frame i sits at t0 + 0.04·i, so n windows span 0.04·(n−1) s.
  std::vector<nexco::NexcoFrame> out;
  for (std::size_t i = 0; i < windows.size(); ++i) out.push_back(frame_at(t0 + 0.04 * static_cast<double>(i), windows[i], mode));
  return out;
}

// Only event outputs are kept, in batch order. PCM blocks are skipped.
std::vector<EventRecord> events(const ChannelBatch& b) {
  std::vector<EventRecord> out;
  for (const auto& o : b.outputs) {
    if (const auto* e = std::get_if<EventRecord>(&o.value)) out.push_back(*e);
  }
  return out;
}

// Adds up the PCM samples across all outputs of the batch.
std::size_t pcm_samples(const ChannelBatch& b) {
  std::size_t n = 0;
  for (const auto& o : b.outputs) {
    if (const auto* p = std::get_if<std::vector<std::int16_t>>(&o.value)) n += p->size();
  }
  return n;
}

const T61Part& part(const FrameRecord& r) { return std::get<T61Part>(r.part); }

class Nexco : public ::testing::Test {
 protected:
  Channel channel = t61_channel("c7", "本線");
  // Each take feeds one pass from stream time 0 to end_s with the fixed base. The batch keeps
  // growing across takes, so later checks also see earlier outputs.
  NexcoPipeline p = NexcoPipeline::create(channel, "radio-1", 100000.0f, 2048000.0f);
  ChannelBatch batch;

  void take(std::vector<nexco::NexcoFrame> frames, double end_s) { p.take_frames(std::move(frames), 0.0, end_s, kBase, batch); }
};

// A second frame 35 to 45 ms after the first is paired with it, and the pair is decoded into
// elcelp. Outside that gap the first frame is written alone. In every case the second frame stays
// pending as a possible partner, so exactly one record comes out. Mode 0 frames get no facch.
TEST_F(Nexco, FramesFortyMillisecondsApartPair) {
  const auto w = speech_windows(1, 1);
  struct Case {
    double gap;
    bool paired;
  };
  for (const Case c : {Case{0.0449, true}, Case{0.0451, false}, Case{0.0351, true}, Case{0.0349, false}}) {
    NexcoPipeline q = NexcoPipeline::create(channel, "radio-1", 100000.0f, 2048000.0f);
    ChannelBatch b;
    q.take_frames({frame_at(10.0, w[0], 0), frame_at(10.0 + c.gap, w[1], 0)}, 0.0, 10.2, kBase, b);
    ASSERT_EQ(b.frames.size(), 1u) << c.gap;
    EXPECT_EQ(part(b.frames[0]).elcelp.has_value(), c.paired) << c.gap;
    EXPECT_FALSE(part(b.frames[0]).facch.has_value());
    ASSERT_TRUE(q.pending);
    EXPECT_NEAR(q.pending->t_s, 10.0 + c.gap, 1.0 / 9600.0);
  }
}

// A mode 2 pair gives 14 hex digits for the 56 rich bits, 64 for tch, 35 for elcelp and 26 for
// facch. The sync at 10.0 lies 0.5 s before the pass end at 10.5.
TEST_F(Nexco, TheRecordOfAFrame) {
  const auto w = speech_windows(1, 2);
  auto f = frame_at(10.0, w[0], 2);
  f.sync_errors = 2;
  for (std::size_t i = 0; i < 56; ++i) f.rich_bits[i] = static_cast<std::uint8_t>(i % 3 == 0);
  take({f, frame_at(10.04, w[1], 2)}, 10.5);
  ASSERT_EQ(batch.frames.size(), 1u);
  const FrameRecord& r = batch.frames[0];
  EXPECT_EQ(r.radio, "radio-1");
  EXPECT_EQ(r.ch, "c7");
  EXPECT_EQ(r.standard, "t61-n");
  EXPECT_EQ(r.freq_hz, 160'100'000u);
  EXPECT_EQ(r.si, 96000u);
  EXPECT_EQ(r.kind, "traffic");
  EXPECT_EQ(part(r).sw_hd, 2);
  EXPECT_EQ(part(r).rich.mode, 2);
  EXPECT_EQ(part(r).rich.raw_hex, hex_nibbles(f.rich_bits));
  EXPECT_EQ(part(r).rich.raw_hex.size(), 14u);
  EXPECT_EQ(part(r).tch_hex.size(), 64u);
  ASSERT_TRUE(part(r).elcelp);
  EXPECT_TRUE(part(r).elcelp->ok);
  EXPECT_EQ(part(r).elcelp->hex.size(), 35u);
  EXPECT_EQ(part(r).elcelp->corrected, 0);
  ASSERT_TRUE(part(r).facch);  // mode 2 carries control data too
  EXPECT_EQ(part(r).facch->hex.size(), 26u);
  // 0.5 s before the end of the pass: the time stamp lies 0.5 s before the base.
  EXPECT_EQ(r.ts, event_time(kBase, 0.5));

  // This frame comes about a second after the pending one at 10.04, so the pending frame is
  // written unpaired and without elcelp. A failed rich CRC makes the new frame's kind "unknown".
  auto bad = frame_at(11.0, w[0], 1);
  bad.rich.crc_ok = false;
  take({bad}, 13.0);
  ASSERT_EQ(batch.frames.size(), 3u);  // the pending one, then this one (0.5 s old or more)
  EXPECT_EQ(batch.frames[2].kind, "unknown");
  EXPECT_FALSE(part(batch.frames[1]).elcelp.has_value());
}

// Four windows give frames at 10.00 to 10.12, and the one at 10.12 stays pending. The second pass
// repeats all four, and they are dropped. A frame 19 ms after 10.12 is still a repeat, while one
// 21 ms after is new. frames[3] is the flushed pending frame: 10.12 × 9600 = 97152.
TEST_F(Nexco, RepeatsInTheOverlapAreDropped) {
  const auto w = speech_windows(3, 3);
  take(train(10.0, w), 10.5);
  const std::size_t first = batch.frames.size();
  take(train(10.0, w), 12.5);  // the same frames seen again by the next pass
  take({frame_at(10.12 + 0.019, w[0], 0)}, 12.6);
  take({frame_at(10.12 + 0.021, w[0], 0)}, 12.7);
  ASSERT_EQ(first, 3u);
  ASSERT_EQ(batch.frames.size(), 5u);
  EXPECT_EQ(batch.frames[3].si, 97152u);
}

// The frames run from 10.00 to 11.96, and the call starts at the first one (si 96000, empty
// detail). It ends when a pass ends 2 s after the last voice frame. The end time is 11.96 + 0.04 =
// 12.00, so the duration is 2.0 s. The last window has no partner and counts as the one lost
// frame.
TEST_F(Nexco, AFiftyFrameCallEndsTwoSecondsAfterItsLastFrame) {
  const auto w = speech_windows(49, 4);
  ASSERT_EQ(w.size(), 50u);
  take(train(10.0, w), 12.0);
  auto ev = events(batch);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, "call_start");
  EXPECT_EQ(ev[0].summary, "通話開始");
  EXPECT_EQ(ev[0].detail, json::Value::object());
  EXPECT_EQ(ev[0].si, 96000u);
  EXPECT_EQ(pcm_samples(batch), 0u);  // held until a pass ends after the start
  ASSERT_TRUE(p.pending);

  take({}, 13.95);  // 1.99 s after the last frame: still open
  EXPECT_TRUE(p.call);
  take({}, 14.0);
  ev = events(batch);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].kind, "call_end");
  EXPECT_EQ(ev[1].summary, "通話終了 2.0 秒");
  EXPECT_NEAR(ev[1].detail["duration_s"].get<double>(), 2.0, 1e-9);
  EXPECT_EQ(ev[1].detail["voice_frames"], 49);
  EXPECT_EQ(ev[1].detail["lost_frames"], 1);
  EXPECT_EQ(ev[1].si, 115200u);  // t_end = 11.96 + 0.04
  EXPECT_EQ(batch.frames.size(), 50u);
  // Every slot of the call comes out as 320 samples, before the end event.
  EXPECT_EQ(pcm_samples(batch), 50u * 320u);
  EXPECT_TRUE(std::holds_alternative<EventRecord>(batch.outputs.back().value));
  EXPECT_FALSE(p.call);
}

// PCM stays held while the previous pass end is not after the call start at 11.0. It is released
// as a whole, which also clears held_pcm.
TEST_F(Nexco, HeldPcmIsReleasedByTheFirstPassThatEndsAfterTheStart) {
  const auto w = speech_windows(20, 5);
  take(train(11.0, std::vector(w.begin(), w.begin() + 10)), 11.5);  // previous end 0.0: held
  EXPECT_EQ(pcm_samples(batch), 0u);
  take(train(11.4, std::vector(w.begin() + 10, w.end())), 12.5);  // previous end 11.5 > 11.0
  EXPECT_GT(pcm_samples(batch), 0u);
  EXPECT_FALSE(p.call->held_pcm.has_value());
}

// The pending last frame is flushed before end_call, so it is counted in the totals of the end
// event.
TEST_F(Nexco, MissingSlotsInsideACallCountAsLost) {
  const auto a = speech_windows(10, 6);
  const auto b = speech_windows(10, 7);
  take(train(10.0, a), 10.5);    // 11 frames up to 10.40
  take(train(10.6, b), 11.5);    // a frame 0.2 s after the last one
  p.flush_pending(batch, kBase, 11.5);
  p.end_call(batch, kBase, 11.5);
  const auto ev = events(batch);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].detail["voice_frames"], 20);
  // 10.40 finds no partner (1), four 40 ms slots are missing (4), and the last frame (1).
  EXPECT_EQ(ev[1].detail["lost_frames"], 6);
}

// Thirteen windows become thirteen records. The mode 0 frame still has elcelp but no facch, and
// the mode 2 frame has facch.
TEST_F(Nexco, FrameClassesInsideACall) {
  const auto w = speech_windows(12, 8);
  std::vector<nexco::NexcoFrame> frames = train(10.0, w);
  frames[4].rich.mode = 0;  // no voice
  frames[8].rich.mode = 2;  // bad
  take(std::move(frames), 10.6);
  p.flush_pending(batch, kBase, 10.6);
  p.end_call(batch, kBase, 10.6);
  const auto ev = events(batch);
  ASSERT_EQ(ev.size(), 2u);
  // 13 frames: 10 voice; mode 0 is silence; mode 2 and the unpaired last one are lost.
  EXPECT_EQ(ev[1].detail["voice_frames"], 10);
  EXPECT_EQ(ev[1].detail["lost_frames"], 2);
  EXPECT_TRUE(part(batch.frames[8]).facch.has_value());
  EXPECT_FALSE(part(batch.frames[4]).facch.has_value());
  EXPECT_TRUE(part(batch.frames[4]).elcelp.has_value());
}

// fec_of rebuilds a pair's soft input by taking even positions from window i and odd ones from
// window i+1, then decodes it. A frame with no rich mode neither opens a call nor emits anything.
// Once a mode 1 frame has opened a call, the same frame counts as voice and moves last_voice_s.
TEST_F(Nexco, AFrameOfUnknownModeContinuesACallButNeverStartsOne) {
  const auto w = speech_windows(2, 9);
  std::vector<std::array<float, 256>> soft;
  auto fec_of = [&](std::size_t i) {
    std::array<float, 256> in{};
    for (std::size_t k = 0; k < 256; ++k) in[k] = (k % 2 == 0 ? w[i][k] : w[i + 1][k]) ? -1.0f : 1.0f;
    return nexco::elcelp_fec::decode(in).first;
  };
  FrameRecord unknown_mode;
  unknown_mode.part = T61Part{};
  p.handle_frame(unknown_mode, 10.0, fec_of(0), batch, kBase, 11.0);
  EXPECT_FALSE(p.call);
  EXPECT_TRUE(batch.outputs.empty());

  FrameRecord mode1;
  T61Part m1;
  m1.rich.mode = 1;
  mode1.part = m1;
  p.handle_frame(mode1, 10.0, fec_of(0), batch, kBase, 11.0);
  ASSERT_TRUE(p.call);
  p.handle_frame(unknown_mode, 10.04, fec_of(1), batch, kBase, 11.0);
  EXPECT_EQ(p.call->voice_frames, 2u);
  EXPECT_EQ(p.call->lost_frames, 0u);
  EXPECT_DOUBLE_EQ(p.call->last_voice_s, 10.04);
}

// All-zero codec bits under mode 1 are NoVoice, but they are Bad when the mode is unknown. With
// mode 1, 13 corrections still pass as voice and 25 are Bad. With no mode, 13 corrections are
// already Bad. Broken parity, mode 3, or mode 1 without an FEC result are Bad. Mode 0 without an
// FEC result is NoVoice.
TEST_F(Nexco, ClassesOfFramesOutsideTheirChecks) {
  nexco::ElcelpCodecBits codec;
  nexco::ElcelpFecResult f;  // all zero bits: parity holds
  EXPECT_EQ(classify_nexco_frame(1, f, codec), NexcoFrameClass::NoVoice);   // all zeros
  EXPECT_EQ(classify_nexco_frame(std::nullopt, f, codec), NexcoFrameClass::Bad);
  f.bits[0] = 1;
  EXPECT_EQ(classify_nexco_frame(1, f, codec), NexcoFrameClass::Voice);
  EXPECT_EQ(classify_nexco_frame(std::nullopt, f, codec), NexcoFrameClass::Voice);
  f.corrected = 13;
  EXPECT_EQ(classify_nexco_frame(1, f, codec), NexcoFrameClass::Voice);
  EXPECT_EQ(classify_nexco_frame(std::nullopt, f, codec), NexcoFrameClass::Bad);
  f.corrected = 25;
  EXPECT_EQ(classify_nexco_frame(1, f, codec), NexcoFrameClass::Bad);
  f.corrected = 0;
  f.bits[113] = 1;  // parity broken
  EXPECT_EQ(classify_nexco_frame(1, f, codec), NexcoFrameClass::Bad);
  EXPECT_EQ(classify_nexco_frame(0, std::nullopt, codec), NexcoFrameClass::NoVoice);
  EXPECT_EQ(classify_nexco_frame(3, f, codec), NexcoFrameClass::Bad);
  EXPECT_EQ(classify_nexco_frame(1, std::nullopt, codec), NexcoFrameClass::Bad);
}

// Eleven windows put frames at 1.00 to 1.40. flush closes the call at the last voice frame plus 40
// ms: round(1.44 × 9600) = 13824. The frame at 1.40 was still pending and is the only frame in the
// flushed batch.
TEST_F(Nexco, FlushEndsAnOpenCallAtItsLastVoice) {
  const auto w = speech_windows(10, 10);
  take(train(1.0, w), 1.5);
  ChannelBatch flushed = p.flush(kBase);
  const auto ev = events(flushed);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, "call_end");
  EXPECT_EQ(ev[0].si, static_cast<std::uint64_t>(std::llround((1.4 + 0.04) * 9600.0)));
  EXPECT_EQ(flushed.frames.size(), 1u);  // the pending frame
}


// With the level known and no activity seen, quiet passes are decoded on one pass in four. A
// skipped pass drops its 1000 samples, so six skips drop 6000. After activity_seen is set, eleven
// passes decode, then process clears the flag and gating starts again.
TEST(NexcoGate, QuietChannelsAreDecodedOnOnePassInFour) {
  Channel ch = t61_channel("q", "q");
  NexcoPipeline p = NexcoPipeline::create(ch, "r", 100000.0f, 2048000.0f);
  p.level_known = true;
  std::string decoded;
  for (int pass = 0; pass < 9; ++pass) {
    p.samples.assign(1000, {});
    p.process(kBase, false);
    decoded += p.samples.empty() ? '-' : 'D';  // a skipped pass empties the buffer
  }
  // Idle count 14 (decode), 15, 16, 17, 18 (decode), 19, 20, 21, 22 (decode).
  EXPECT_EQ(decoded, "D---D---D");
  EXPECT_EQ(p.dropped_samples, 6000u);
  p.activity_seen = true;
  decoded.clear();
  for (int pass = 0; pass < 12; ++pass) {
    p.samples.assign(1000, {});
    p.process(kBase, false);
    decoded += p.samples.empty() ? '-' : 'D';
  }
  EXPECT_FALSE(p.activity_seen);
  EXPECT_EQ(decoded, "DDDDDDDDDDD-");
}

// Pushing an empty block trims the buffer: 307201 − 153600 = 153601 samples are kept. The dropped
// count grows by the same 153600, and new_samples is reset.
TEST(NexcoGate, ATrimKeepsWholeSymbols) {
  Channel ch = t61_channel("q", "q");
  NexcoPipeline p = NexcoPipeline::create(ch, "r", 100000.0f, 2048000.0f);
  p.samples.assign(307201, {});
  p.new_samples = 76800;
  p.push({}, kBase);
  EXPECT_EQ(p.samples.size(), 153601u);
  EXPECT_EQ(p.dropped_samples, 153600u);
  EXPECT_EQ(p.new_samples, 0u);
}

// With no channelizer, twelve blocks of 262144 samples are never buffered. Each push and the final
// flush return empty batches.
TEST(NexcoGate, AControlChannelDecodesNothing) {
  Channel ch = t61_channel("cc", "cc", ChannelKind::Control);
  NexcoPipeline p = NexcoPipeline::create(ch, "r", 100000.0f, 2048000.0f);
  EXPECT_FALSE(p.channelizer);
  std::vector<std::complex<float>> block(262144, {0.5f, 0.5f});
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(p.push(block, kBase).empty());
  EXPECT_TRUE(p.samples.empty());
  EXPECT_TRUE(p.flush(kBase).empty());
}

// Bits are read first-bit-most-significant in groups of four: 1010→a and 1111→f. The short tail
// 011 is padded to 0110→6. Only each value's low bit counts, so 3,2,0,0 reads as 1000→8. An empty
// input gives an empty string.
TEST(HexNibbles, FirstBitMostSignificantAndPadded) {
  const std::vector<std::uint8_t> bits{1, 0, 1, 0, 1, 1, 1, 1, 0, 1, 1};
  EXPECT_EQ(hex_nibbles(bits), "af6");
  EXPECT_EQ(hex_nibbles(std::vector<std::uint8_t>{3, 2, 0, 0}), "8");  // only the low bit counts
  EXPECT_EQ(hex_nibbles({}), "");
}

}  // namespace
}  // namespace zyr::engine
