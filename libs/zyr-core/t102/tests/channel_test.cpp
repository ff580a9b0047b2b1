// The T102 channel step over transmitter signals: repeats across overlapping windows, frame
// records, control events, phase voting, the tracker's input and the buffer trim.

#include "zyr-core/t102/channel.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <random>

#include "support/calls.hpp"
#include "support/signal.hpp"

namespace zyr::t102 {
namespace {

namespace tx = test::tx;

// Each step in run() hands process_channel a piece of this many samples at the 38400-per-second
// rate, and the last piece of a run may be shorter.
constexpr std::size_t STEP = 76800;  // two seconds of channel samples

// Record builders that note what the step asked for.
class FakeRecords final : public StepRecords {
 public:
  // Formats an age in seconds to four decimals; for example, an age of 2.0 becomes "2.0000".
  std::string event_time(double age_s) override { return fmt::format("{:.4f}", age_s); }
  // Dates the event by its age end − t and turns t into an index at 2400 per second, so t = 1.0
  // gives si 2400.
  engine::EventRecord event_record(std::string kind, double t, double end, std::string summary,
                                   json::Value detail) override {
    engine::EventRecord rec;
    rec.ts = event_time(end - t);
    rec.kind = std::move(kind);
    // llround rounds halves away from zero, so t = 0.0012 gives 2.88 and then si 3.
    rec.si = static_cast<std::uint64_t>(std::llround(t * 2400.0));
    rec.summary = std::move(summary);
    rec.detail = std::move(detail);
    return rec;
  }
  // Counts the calls and keeps the last end time, which lets tests check that every step reaches
  // the tracker. The batch argument is not used.
  void track_call(std::vector<CallItem> got, double end, engine::ChannelBatch&) override {
    ++track_calls;
    last_end = end;
    // The items from every step are added to one list, so a test sees the whole run's CallStart
    // and CallEnd items in order.
    for (auto& i : got) items.push_back(std::move(i));
  }
  std::vector<CallItem> items;
  int track_calls = 0;
  double last_end = 0.0;
};

// Keeps only the EventRecord alternatives of the batch outputs, in the order they were added.
std::vector<engine::EventRecord> events_of(const engine::ChannelBatch& b) {
  std::vector<engine::EventRecord> out;
  for (const auto& o : b.outputs) {
    if (const auto* e = std::get_if<engine::EventRecord>(&o.value)) out.push_back(*e);
  }
  return out;
}

// std::get throws bad_variant_access if the record carries another part, which makes a wrong part
// fail the test.
const engine::T102Part& part(const engine::FrameRecord& r) { return std::get<engine::T102Part>(r.part); }

// A random voice frame whose SACCH info carries superframe segment s, user 1 and the given segment
// data.
tx::Frame voice_frame(std::uint8_t s, std::mt19937_64& rng, std::uint32_t data = 0) {
  tx::Frame f = tx::random_frame(tx::LICH_VOICE, rng);
  f.sacch_info = tx::sacch_info(s, 1, data);
  return f;
}

// A frame with the control LICH and two FACCH messages; its other fields keep their defaults.
tx::Frame control_frame(const test::Msg& a, const test::Msg& b) {
  tx::Frame f;
  f.lich = tx::LICH_CONTROL;
  f.facch = {a, b};
  return f;
}

// Flips SACCH bits of the frame's on-air bits until its CRC can no longer hold.
tx::FrameBits damage_sacch(tx::FrameBits bits) {
  // Twenty flips, every third bit from 36 to 93, spread over the whole span.
  for (std::size_t i = 36; i < 96; i += 3) bits[i] ^= 1u;
  return bits;
}

using test::segment_data;

// Each test gets a fresh ChannelState, so buffers, the guard time and pending calls never carry
// over from another test.
class Step : public ::testing::Test {
 protected:
  std::shared_ptr<test::RecordingFactory> factory = std::make_shared<test::RecordingFactory>();
  ChannelState st{.ch = "ch1", .radio = "r1", .freq_hz = 351'200'000};
  FakeRecords records;
  engine::ChannelBatch out;
  tx::Transmission sent;

  // The calls object is built on the shared recording factory, so the decoder calls it makes
  // appear in factory->log, which words() reads.
  void SetUp() override { st.calls = T102Calls(351'200'000, factory); }

  // Puts the frames on the air and runs a step after every two seconds of samples, then over
  // `tail_s` seconds of silence.
  void run(const std::vector<tx::FrameBits>& frames, double tail_s = 4.0) {
    sent = test::on_air(frames, {});
    std::vector<Sample> all = sent.samples;
    // The tail is zero samples; the default of 4.0 s adds 153600 samples, which is two more full
    // steps.
    all.resize(all.size() + static_cast<std::size_t>(tail_s * 38400.0));
    // Each piece is appended to the state's own buffer, which process_channel trims, so later
    // steps see windows that overlap earlier ones.
    for (std::size_t at = 0; at < all.size(); at += STEP) {
      const std::size_t n = std::min(STEP, all.size() - at);
      st.samples.insert(st.samples.end(), all.begin() + static_cast<std::ptrdiff_t>(at),
                        all.begin() + static_cast<std::ptrdiff_t>(at + n));
      process_channel(st, records, out);
    }
  }

  // The frames recorded at sent positions; the demodulator's flywheel may add frames of kind
  // "unknown" in the silence after the transmission, which are checked to be just that.
  std::size_t sent_count() const {
    // n becomes min(frames recorded, frames sent), and only these first n records are matched
    // against sent positions.
    std::size_t n = 0;
    while (n < out.frames.size() && n < sent.frame_times.size()) ++n;
    // Records past the sent frames must be flywheel frames, of kind "unknown" with a damaged sync
    // word.
    for (std::size_t i = n; i < out.frames.size(); ++i) {
      EXPECT_EQ(out.frames[i].kind, "unknown") << i;
      EXPECT_GT(part(out.frames[i]).sync_errors, 0) << i;
    }
    return n;
  }

  // Decoder calls not marked lost, in the order they were logged.
  std::vector<test::DecoderCall> words() const {
    std::vector<test::DecoderCall> w;
    for (const auto& c : factory->log->calls) {
      if (!c.lost) w.push_back(c);
    }
    return w;
  }
};

TEST_F(Step, OverlappingWindowsReportEveryFrameOnceAtItsTime) {
  std::mt19937_64 rng(5);
  std::vector<tx::FrameBits> frames;
  // s runs 3, 2, 1, 0 and repeats, so every four frames form one superframe in order.
  for (int i = 0; i < 70; ++i) frames.push_back(tx::frame_bits(voice_frame(static_cast<std::uint8_t>(3 - i % 4), rng)));
  run(frames);
  ASSERT_EQ(sent_count(), frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto& r = out.frames[i];
    EXPECT_EQ(r.kind, "voice");
    EXPECT_EQ(r.standard, "t102-s");
    EXPECT_EQ(r.ch, "ch1");
    EXPECT_EQ(r.radio, "r1");
    EXPECT_EQ(r.freq_hz, 351'200'000u);
    // Sample position to symbol index is a division by 16; for example, a frame sent at sample
    // 38400 should get si 2400, give or take 1.5.
    const double expect_si = sent.frame_times[i] / 38400.0 * 2400.0;
    EXPECT_NEAR(static_cast<double>(r.si), expect_si, 1.5) << i;
    EXPECT_EQ(part(r).sacch.s, 3 - i % 4);
    EXPECT_TRUE(part(r).sacch.crc_ok);
    EXPECT_EQ(part(r).voice_errors, (std::array<std::uint32_t, 4>{0, 0, 0, 0}));
    EXPECT_EQ(part(r).uncorrectable, 0);
  }
  // Every step hands the tracker's results on, even the silent ones.
  EXPECT_EQ(records.track_calls, static_cast<int>((sent.samples.size() + 4 * 38400 + STEP - 1) / STEP));
}

// With one frame and no later sync word to confirm it, nothing is reported. The guard still moves
// to the frame's start plus 0.04 s (1536 samples), within two samples.
TEST_F(Step, OneCleanSyncWordGivesNothingButMovesTheGuard) {
  std::mt19937_64 rng(6);
  sent = test::on_air(std::vector<tx::FrameBits>{tx::frame_bits(voice_frame(3, rng))}, {});
  st.samples.assign(sent.samples.begin(), sent.samples.end());
  process_channel(st, records, out);
  EXPECT_TRUE(out.frames.empty());
  EXPECT_TRUE(out.outputs.empty());
  EXPECT_NEAR(st.next_frame_time, sent.frame_times[0] / 38400.0 + 0.04, 2.0 / 38400.0);
  EXPECT_EQ(st.calls.pending_count(), 0u);
}

// A call-info control frame comes first. Then come 16 voice frames, and the sixth of them has its
// SACCH damaged; it is record 6 because record 0 is the control frame.
TEST_F(Step, AFrameWithoutItsSacchTakesTheVotedPhase) {
  std::mt19937_64 rng(7);
  std::vector<tx::FrameBits> frames{tx::frame_bits(control_frame(test::call_info_msg(0x0101, 0x0200, 0, 24), test::idle_msg()))};
  for (int i = 0; i < 16; ++i) {
    tx::FrameBits b = tx::frame_bits(voice_frame(static_cast<std::uint8_t>(3 - i % 4), rng));
    frames.push_back(i == 5 ? damage_sacch(b) : b);
  }
  run(frames);
  ASSERT_EQ(sent_count(), 17u);
  ASSERT_FALSE(part(out.frames[6]).sacch.crc_ok);
  const auto w = words();
  // 16 voice frames of four words each; the damaged frame's four words take the voted phase and
  // are counted in inferred_phase_words.
  ASSERT_EQ(w.size(), 64u);
  // Four words per frame over a four-frame superframe give phases 0 to 15.
  for (std::size_t i = 0; i < w.size(); ++i) EXPECT_EQ(w[i].phase, i % 16) << i;
  const auto ends = test::only<CallEnd>(records.items);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].inferred_phase_words, 4u);
  EXPECT_EQ(ends[0].voice_words, 64u);
  EXPECT_EQ(ends[0].call.caller, 0x0101);
  EXPECT_EQ(test::only<CallStart>(records.items).size(), 1u);
}

// When every SACCH fails, no phase can be voted. Then no decoder is created and no call item
// reaches the tracker, though each frame is still recorded as voice.
TEST_F(Step, WithoutAnyVoteTheWordsAreNotQueued) {
  std::mt19937_64 rng(8);
  std::vector<tx::FrameBits> frames;
  for (int i = 0; i < 16; ++i) frames.push_back(damage_sacch(tx::frame_bits(voice_frame(static_cast<std::uint8_t>(3 - i % 4), rng))));
  run(frames);
  ASSERT_EQ(sent_count(), 16u);
  for (std::size_t i = 0; i < 16; ++i) {
    const auto& r = out.frames[i];
    EXPECT_EQ(r.kind, "voice");
    EXPECT_FALSE(part(r).sacch.crc_ok);
  }
  EXPECT_TRUE(words().empty());
  EXPECT_EQ(factory->log->created, 0);
  EXPECT_TRUE(records.items.empty());
}

TEST_F(Step, UnknownMessagesBecomeControlEventsInTimeOrder) {
  std::mt19937_64 rng(9);
  const test::Msg sacch_msg{0x31, 0x07, 1, 2, 3, 4, 5, 6, 7, 0};
  const test::Msg facch_msg{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0x0a};
  std::vector<tx::FrameBits> frames;
  // The post-decrement loop gives s = 3, 2, 1, 0, which sends the SACCH message in superframe
  // order.
  for (std::uint8_t s = 4; s-- > 0;) frames.push_back(tx::frame_bits(voice_frame(s, rng, segment_data(sacch_msg, s))));
  frames.push_back(tx::frame_bits(control_frame(facch_msg, facch_msg)));  // a repeat within the frame counts once
  frames.push_back(tx::frame_bits(control_frame(test::call_info_msg(1, 2, 0, 24), test::idle_msg())));
  run(frames, 2.0);
  const auto ev = events_of(out);
  // Two events come out: the SACCH message and the FACCH message. The call-info frame gives no
  // control event.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].kind, "control");
  EXPECT_EQ(ev[0].summary, "制御 31 07 …");
  // A SACCH message keeps nine bytes (18 hex digits), while a FACCH message keeps ten.
  EXPECT_EQ(ev[0].detail, (json::Value{{"channel", "sacch"}, {"raw_hex", "310701020304050607"}}));
  EXPECT_EQ(ev[1].summary, "制御 11 22 …");
  EXPECT_EQ(ev[1].detail, (json::Value{{"channel", "facch"}, {"raw_hex", "112233445566778899" "0a"}}));
  // The superframe message is dated at its first segment.
  EXPECT_EQ(ev[0].si, out.frames[0].si);
  // Record 4 is the FACCH frame, after the four voice frames.
  EXPECT_EQ(ev[1].si, out.frames[4].si);
  EXPECT_EQ(out.frames[4].kind, "facch");
  // The frame's hex joins both FACCH blocks, 40 digits, even though the event counts the repeat
  // once.
  EXPECT_EQ(part(out.frames[4]).facch_hex, "112233445566778899" "0a" "112233445566778899" "0a");
  EXPECT_EQ(out.frames[5].kind, "facch");
}

// Of 400000 samples, 307200 (eight seconds at 38400) are kept and the oldest 92800 dropped.
// base_time moves by 92800 / 38400 ≈ 2.4167 s, and the tracker's end is 1.5 + 400000 / 38400 ≈
// 11.9167 s.
TEST_F(Step, TheBufferIsTrimmedToEightSeconds) {
  st.samples.assign(400000, Sample{});
  st.base_time = 1.5;
  process_channel(st, records, out);
  EXPECT_EQ(st.samples.size(), 307200u);
  EXPECT_DOUBLE_EQ(st.base_time, 1.5 + 92800.0 / 38400.0);
  EXPECT_DOUBLE_EQ(records.last_end, 1.5 + 400000.0 / 38400.0);
  EXPECT_TRUE(out.frames.empty());
}

// ---- records of single frames ---------------------------------------------------------

T102Frame control_with(bool ok1, test::Msg m1, bool ok2, test::Msg m2) {
  // A decoded control frame whose two FACCH messages carry the given CRC results.
  T102Frame f;
  f.lich = LICH_CONTROL;
  f.control_messages = {FacchMessage{ok1, m1}, FacchMessage{ok2, m2}};
  return f;
}

// Failed FACCH blocks never appear in facch_hex. The frame is "idle" when every block that passed
// is the idle message and at least one passed; otherwise it is "facch".
TEST(StepRecord, KindsAndTheirMembers) {
  ChannelState st{.ch = "c", .radio = "r", .freq_hz = 7};
  FakeRecords rec;
  const test::Msg idle = test::idle_msg();
  const test::Msg other{0x11, 0x22, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::string idle_hex = "00050000000000000000";
  const std::string other_hex = "11220000000000000000";

  T102Frame voice;
  voice.lich = LICH_VOICE;
  for (std::size_t k = 0; k < 4; ++k) {
    voice.voice_blocks[k] = VoiceBlock{k, static_cast<std::uint32_t>(10 + k), static_cast<std::uint32_t>(k), k == 2};
  }
  T102Frame bad_parity;
  // s = 2 sits in the bits from 24 up and 0x15 in the bits from 18, and the SacchRecord check
  // below reads these back. The 0x82 LICH fails parity.
  bad_parity.lich = 0x82;
  bad_parity.sacch_info = (2u << 24) | (0x15u << 18) | 0x1234u;
  bad_parity.sacch_crc_ok = true;
  T102Frame voice_without_blocks;
  voice_without_blocks.lich = LICH_VOICE;
  T102Frame other_type;
  other_type.lich = 0x11;  // parity holds, but no known type

  struct Case {
    const char* name;
    T102Frame frame;
    std::string kind;
    std::optional<std::string> facch_hex;
  };
  const Case cases[] = {
      {"all idle", control_with(true, idle, true, idle), "idle", idle_hex + idle_hex},
      {"idle and a failed one", control_with(true, idle, false, other), "idle", idle_hex},
      {"both failed", control_with(false, idle, false, other), "facch", std::nullopt},
      {"one real message", control_with(false, idle, true, other), "facch", other_hex},
      {"bad parity", bad_parity, "unknown", std::nullopt},
      {"voice without blocks", voice_without_blocks, "unknown", std::nullopt},
      {"other type", other_type, "unknown", std::nullopt},
      {"voice", voice, "voice", std::nullopt},
  };
  for (const Case& c : cases) {
    // With t = 1.0 and end = 3.0, every kind gets the age "2.0000" and si 2400.
    const engine::FrameRecord r = frame_record(st, rec, c.frame, 1.0, 3.0);
    EXPECT_EQ(r.kind, c.kind) << c.name;
    EXPECT_EQ(part(r).facch_hex, c.facch_hex) << c.name;
    EXPECT_EQ(r.ts, "2.0000") << c.name;
    EXPECT_EQ(r.si, 2400u) << c.name;
    EXPECT_EQ(part(r).voice_errors.has_value(), c.kind == "voice") << c.name;
  }
  const engine::FrameRecord v = frame_record(st, rec, voice, 0.0, 0.0);
  // The errors follow each block's third value (k), not the 10 + k. Only block 2 has its last flag
  // set, which gives one uncorrectable block.
  EXPECT_EQ(part(v).voice_errors, (std::array<std::uint32_t, 4>{0, 1, 2, 3}));
  EXPECT_EQ(part(v).uncorrectable, 1);
  // A negative time gives si 0.
  const engine::FrameRecord b = frame_record(st, rec, bad_parity, -1.0, 0.0);
  EXPECT_EQ(b.si, 0u);
  EXPECT_EQ(part(b).sacch, (engine::SacchRecord{bad_parity.sacch_info, true, 2, 0x15}));
}

TEST(StepRecord, LinkInformationParity) {
  // Each pair differs only in the lowest bit, and in each pair exactly one passes.
  EXPECT_TRUE(lich_parity_ok(0x83));
  EXPECT_TRUE(lich_parity_ok(0xAE));
  EXPECT_FALSE(lich_parity_ok(0x82));
  EXPECT_FALSE(lich_parity_ok(0xAF));
  EXPECT_TRUE(lich_parity_ok(0x00));
}

// The cases fit a vote on (ordinal + s) mod 4 over frames whose CRC passed. In the second case,
// bins 1 and 2 both get two votes and the lower one, 1, wins. An s of 9 gives no vote.
TEST(StepVote, FullestBinLowestOnATie) {
  auto frame = [](std::uint64_t ordinal, std::uint32_t s, bool ok) {
    T102Frame f;
    f.lich = LICH_VOICE;
    // One voice block, since frame_record treats a voice frame without blocks as "unknown".
    f.voice_blocks[0] = VoiceBlock{};
    f.ordinal = ordinal;
    f.sacch_info = s << 24;
    f.sacch_crc_ok = ok;
    return f;
  };
  struct Case {
    std::vector<T102Frame> frames;
    std::optional<std::uint8_t> phase;
  };
  const Case cases[] = {
      {{frame(0, 3, true), frame(1, 2, true), frame(2, 0, false), frame(3, 0, true)}, 3},
      {{frame(0, 1, true), frame(4, 1, true), frame(0, 2, true), frame(1, 1, true), frame(3, 0, false)}, 1},
      {{frame(0, 1, false)}, std::nullopt},
      {{frame(0, 9, true)}, std::nullopt},  // no place in the superframe: no vote
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    // The pointers stay valid because c.frames is const and is never resized.
    std::vector<const T102Frame*> ptrs;
    for (const auto& f : c.frames) ptrs.push_back(&f);
    EXPECT_EQ(vote_phase(ptrs), c.phase);
  }
}

}  // namespace
}  // namespace zyr::t102
