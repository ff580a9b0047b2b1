// Call tracking scenarios driven by transmitter frames, with a recording voice decoder.

#include "zyr-core/t102/control.hpp"

#include <gtest/gtest.h>

#include "platform/log/log.hpp"
#include "support/calls.hpp"

namespace zyr::t102 {
namespace {

using test::Feed;
using test::only;
using test::RecordingFactory;

// Two distinct units and a group, so that caller changes and competing name votes can be told
// apart.
constexpr std::uint16_t UNIT_A = 0x0101;
constexpr std::uint16_t UNIT_B = 0x0102;
constexpr std::uint16_t GROUP = 0x0200;

// Keeps only the decoded words from the log, dropping the lost-word notice that comes before each
// of them.
std::vector<test::DecoderCall> word_calls(const test::DecoderLog& log) {
  std::vector<test::DecoderCall> out;
  for (const auto& c : log.calls) {
    if (!c.lost) out.push_back(c);
  }
  return out;
}

// The item kinds in order: 'S'tart, 'A'udio, 'E'nd.
std::string kinds(const std::vector<CallItem>& items) {
  // Any item that is neither a start nor audio is written as 'E'.
  std::string s;
  for (const CallItem& i : items) {
    s += std::holds_alternative<CallStart>(i) ? 'S' : std::holds_alternative<Audio>(i) ? 'A' : 'E';
  }
  return s;
}

// Each test gets a fresh recording decoder factory, a tracker that uses it, and a feeder driving
// that tracker.
class Calls : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingFactory> factory = std::make_shared<RecordingFactory>();
  // The first argument is the channel frequency in Hz, which comes back as each CallEnd's freq_hz.
  T102Calls calls{351'200'000, factory};
  Feed feed{calls};

  std::vector<test::DecoderCall> words() const { return word_calls(*factory->log); }
};

TEST_F(Calls, CallIsReportedFromItsFiftiethWord) {
  struct Case {
    std::size_t frames, last_words;
    std::string kinds;
  };
  // Each case sends twelve full frames of four words plus last_words in the thirteenth. 48+1=49
  // gives nothing, 48+2=50 gives one Audio, and 48+4=52 gives that Audio and two more.
  const Case cases[] = {
      {13, 1, ""},        // 49 words: nothing at all
      {13, 2, "SAE"},     // 50 words
      {13, 4, "SAAAE"},   // 52 words
  };
  for (const Case& c : cases) {
    auto fac = std::make_shared<RecordingFactory>();
    T102Calls tracker{351'200'000, fac};
    Feed f{tracker};
    f.voice(c.frames, std::nullopt, c.last_words);
    f.finish();
    // words_sent holds the words actually fed, so each case checks against its own total.
    const std::size_t n = f.words_sent.size();
    SCOPED_TRACE(::testing::Message() << n << " words");
    EXPECT_EQ(kinds(f.items), c.kinds);
    EXPECT_EQ(fac->log->created, 1);
    EXPECT_EQ(fac->log->destroyed, 1);  // released with its call
    const auto w = word_calls(*fac->log);
    ASSERT_EQ(w.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(w[i].word, f.words_sent[i]);
      // Word phases cycle 0..15 with the word count, so word 17 carries phase 1.
      EXPECT_EQ(w[i].phase, i % 16);
    }
    if (c.kinds.empty()) continue;
    // The first Audio holds every held-back word (two samples each).
    EXPECT_EQ(std::get<Audio>(f.items[1]).pcm.size(), 100u);
    const auto end = only<CallEnd>(f.items).at(0);
    EXPECT_EQ(end.voice_words, n);
    EXPECT_EQ(end.gap_words, 0u);
    EXPECT_EQ(end.call.freq_hz, 351'200'000u);
    // Each word spans 20 ms, so 50 words end the call 1.0 s after its start.
    EXPECT_DOUBLE_EQ(end.end, end.call.start + 0.02 * static_cast<double>(n));
  }
}

TEST_F(Calls, DecodeLostComesBeforeEveryWord) {
  feed.voice(5);
  feed.skip(0.08);  // one frame lost: the next word comes 100 ms after the last
  feed.voice(10);
  feed.finish();
  const auto& log = factory->log->calls;
  // Five plus ten frames give 60 words, each preceded by a lost-word notice: 120 log entries.
  ASSERT_EQ(log.size(), 2 * 60u);
  for (std::size_t i = 0; i < log.size(); i += 2) {
    ASSERT_TRUE(log[i].lost);
    EXPECT_FALSE(log[i + 1].lost);
    // Only the notice before word 20, the first after the skip, counts 4 lost words (80 ms at 20
    // ms a word); every other notice counts none.
    EXPECT_EQ(log[i].count, i == 2 * 20 ? 4u : 0u) << "word " << i / 2;
  }
  const auto end = only<CallEnd>(feed.items).at(0);
  EXPECT_EQ(end.voice_words, 60u);
  EXPECT_EQ(end.gap_words, 4u);
}

TEST_F(Calls, RepeatsAndJitterAreNotGaps) {
  feed.duplicate = true;  // every frame twice: the same words again
  feed.voice(4);
  feed.duplicate = false;
  feed.skip(0.005);  // a frame 5 ms late
  feed.voice(10);
  feed.finish();
  // The sixteen duplicated words count once and the 5 ms delay adds none: 16 + 40 = 56.
  EXPECT_EQ(words().size(), 56u);
  for (const auto& c : factory->log->calls) {
    if (c.lost) {
      EXPECT_EQ(c.count, 0u);
    }
  }
  const auto end = only<CallEnd>(feed.items).at(0);
  EXPECT_EQ(end.voice_words, 56u);
  EXPECT_EQ(end.gap_words, 0u);
}

TEST_F(Calls, WordTenMillisecondsAfterTheLastIsIgnored) {
  feed.voice(13);
  // Flushing every pending item makes the call exist before single words are pushed by hand.
  ASSERT_TRUE(calls.advance(1e9).size() > 0);
  const double last = calls.call()->last;
  const std::uint64_t before = calls.call()->voice_words;
  // A word only 10 ms after the last one is dropped: it gives no item and is not counted.
  calls.push(PendingItem{last + 0.01, PendingVoice{VoiceBlock{}, 0, false}});
  EXPECT_TRUE(calls.advance(1e9).empty());
  EXPECT_EQ(calls.call()->voice_words, before);
  // At 20 ms, one word length after the last, the word is taken.
  calls.push(PendingItem{last + 0.02, PendingVoice{VoiceBlock{}, 0, false}});
  EXPECT_EQ(calls.advance(1e9).size(), 1u);  // its Audio
  EXPECT_EQ(calls.call()->voice_words, before + 1);
}

TEST_F(Calls, CallerChangeEndsTheCallAtTheNextWord) {
  feed.control(test::call_info_msg(UNIT_A, GROUP, 0, 24));
  feed.voice(15);
  feed.control(test::call_info_msg(UNIT_B, GROUP, 0, 24));
  feed.voice(15);
  feed.finish();
  const auto starts = only<CallStart>(feed.items);
  const auto ends = only<CallEnd>(feed.items);
  ASSERT_EQ(starts.size(), 2u);
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(starts[0].caller, UNIT_A);
  EXPECT_EQ(starts[0].destination, GROUP);
  EXPECT_EQ(ends[0].call.caller, UNIT_A);
  EXPECT_EQ(ends[0].voice_words, 60u);
  EXPECT_EQ(starts[1].caller, UNIT_B);
  EXPECT_EQ(ends[1].voice_words, 60u);
  EXPECT_EQ(kinds(feed.items).find('E'), kinds(feed.items).rfind('S') - 1);  // the first end comes right before the second start
  // One decoder per call, created at its start and destroyed at its end.
  EXPECT_EQ(factory->log->created, 2);
  EXPECT_EQ(factory->log->destroyed, 2);
}

TEST_F(Calls, ClearEndsTheCallAndTheNextHasNoCaller) {
  feed.control(test::call_info_msg(UNIT_A, GROUP, 1, 5));
  feed.voice(15);
  feed.control(test::call_clear_msg(UNIT_A, GROUP));
  feed.voice(15);
  feed.finish();
  const auto starts = only<CallStart>(feed.items);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].caller, UNIT_A);
  EXPECT_FALSE(starts[1].caller.has_value());
  EXPECT_FALSE(starts[1].destination.has_value());
  EXPECT_FALSE(starts[1].cipher_mode.has_value());
  EXPECT_FALSE(starts[1].key_number.has_value());
  // With no cipher mode heard, the key counts as known.
  EXPECT_TRUE(starts[1].key_known);
  EXPECT_EQ(only<CallEnd>(feed.items).size(), 2u);
}

TEST_F(Calls, LongSilenceClosesAndReopensWithTheCurrentInformation) {
  feed.control(test::call_info_msg(UNIT_A, GROUP, 0, 24));
  feed.voice(15);
  // The second call starts at its first word after the silence and keeps the caller from the
  // earlier call information.
  const double second_start = feed.now() + 2.5;
  feed.skip(2.5);
  feed.voice(15);
  feed.finish();
  const auto starts = only<CallStart>(feed.items);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].caller, UNIT_A);
  EXPECT_NEAR(starts[1].start, second_start, 1e-9);
  // The silence closes the first call instead of counting as gap words.
  EXPECT_EQ(only<CallEnd>(feed.items).at(0).gap_words, 0u);
}

TEST_F(Calls, KeyNumbersAndCipherReachTheDecoder) {
  struct Case {
    std::optional<test::Msg> info;
    bool key_known;
    std::optional<std::uint8_t> cipher, key;
  };
  // Cipher modes 0 and 2 give a known key and 1 and 3 an unknown one, whatever the key number.
  // Without call information the key is known and both fields stay empty.
  const Case cases[] = {
      {std::nullopt, true, std::nullopt, std::nullopt},
      {test::call_info_msg(UNIT_A, GROUP, 0, 24), true, 0, 24},
      {test::call_info_msg(UNIT_A, GROUP, 2, 24), true, 2, 24},
      {test::call_info_msg(UNIT_A, GROUP, 1, 5), false, 1, 5},
      {test::call_info_msg(UNIT_A, GROUP, 3, 63), false, 3, 63},
  };
  for (const Case& c : cases) {
    auto fac = std::make_shared<RecordingFactory>();
    T102Calls tracker{1, fac};
    Feed f{tracker};
    if (c.info) f.control(*c.info);
    f.voice(13);
    f.finish();
    const auto start = only<CallStart>(f.items).at(0);
    EXPECT_EQ(start.key_known, c.key_known);
    EXPECT_EQ(start.cipher_mode, c.cipher);
    EXPECT_EQ(start.key_number, c.key);
    for (const auto& call : fac->log->calls) {
      if (call.lost) continue;
      EXPECT_EQ(call.cipher_mode, c.cipher);
      EXPECT_EQ(call.key_number, c.key);
    }
  }
}

TEST_F(Calls, CallInfoInTheFirstSuperframeNamesTheCaller) {
  // The superframe completes four frames into the call but carries the time of its first
  // segment, so after the hold-back it comes before the first word.
  feed.voice(16, test::call_info_msg(UNIT_B, GROUP, 0, 24));
  feed.finish();
  ASSERT_EQ(only<CallStart>(feed.items).size(), 1u);
  const auto start = only<CallStart>(feed.items).at(0);
  EXPECT_EQ(start.caller, UNIT_B);
  EXPECT_EQ(start.destination, GROUP);
  EXPECT_DOUBLE_EQ(start.start, 10.0);  // the very first word
  // Sixteen voice frames of four words each.
  EXPECT_EQ(only<CallEnd>(feed.items).at(0).voice_words, 64u);
}

TEST_F(Calls, ErrorFiguresOfTheWords) {
  feed.block_flips = {0};  // one corrected c0 information bit in every word
  feed.voice(13);
  feed.block_flips = {40, 44, 48, 52};  // then words beyond repair
  feed.voice(2);
  feed.finish();
  const auto end = only<CallEnd>(feed.items).at(0);
  EXPECT_EQ(end.voice_words, 60u);
  // The last two frames hold eight words beyond repair.
  EXPECT_EQ(end.uncorrectable_words, 8u);
  // Each of the 52 repaired words had one error. A mean of 1.0 therefore shows the eight
  // unrepairable words are left out of it.
  EXPECT_DOUBLE_EQ(end.mean_errors, 1.0);
  EXPECT_EQ(words().at(0).corrected, 1u);
  EXPECT_GE(words().back().corrected, 255u);
}

TEST_F(Calls, PendingItemsAfterTheCutoffWait) {
  feed.voice(2);  // nothing reaches the tracker yet: every item is younger than 0.64 s
  EXPECT_FALSE(calls.call().has_value());
  // Two voice frames leave eight words waiting.
  EXPECT_EQ(calls.pending_count(), 8u);
  EXPECT_TRUE(calls.has_pending_voice());
  // Releasing up to 10.02 s takes the words at 10.00 and 10.02 s. No item comes out, because a
  // call is reported only from its fiftieth word.
  EXPECT_TRUE(calls.advance(10.0 + 0.02).empty());  // the first two words
  EXPECT_EQ(calls.call()->voice_words, 2u);
  EXPECT_EQ(calls.pending_count(), 6u);
  calls.advance(1e9);
  EXPECT_EQ(calls.call()->voice_words, 8u);
  EXPECT_FALSE(calls.has_pending_voice());
}

TEST(CallsWithoutDecoder, NoFactoryMeansNoAudio) {
  T102Calls calls{1, nullptr};
  Feed feed{calls};
  // The 60 words give only a start and an end.
  feed.voice(15);
  feed.finish();
  ASSERT_EQ(feed.items.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<CallStart>(feed.items[0]));
  EXPECT_TRUE(std::holds_alternative<CallEnd>(feed.items[1]));
}

TEST(CallsWithoutDecoder, FactoryWithoutADecoderGivesASilentCallAndTheNotice) {
  zyr::log::CaptureScope capture;
  auto factory = std::make_shared<RecordingFactory>();
  factory->fail = true;
  T102Calls calls{1, factory};
  Feed feed{calls};
  feed.voice(13);
  feed.finish();
  // The notice is logged once for the call, not once per word.
  EXPECT_EQ(capture.sink().count_containing("追加ファイルを使えない（この通話は音声なし）: "), 1u);
  const auto audio = only<Audio>(feed.items);
  ASSERT_EQ(audio.size(), 3u);  // the held-back block and two more words, all silent
  for (const Audio& a : audio) EXPECT_TRUE(a.pcm.empty());
}

// ---- unit names and tags --------------------------------------------------------------

// Credits `times` name segments to `unit`.
void vote_name(Feed& feed, std::uint16_t unit, std::array<std::uint8_t, 6> bytes, int times) {
  // The call information credits `unit`, so the name segments that follow vote for it.
  feed.control(test::call_info_msg(unit, GROUP, 0, 24));
  for (int i = 0; i < times; ++i) feed.control(test::name_segment_msg(bytes));
}

TEST_F(Calls, NameVotesDecideOrNot) {
  const std::array<std::uint8_t, 6> name = {0x93, 0x8C, 0x8B, 0x9E, 0x89, 0x77};  // 東京駅
  struct Case {
    int votes_a, votes_b;
    bool a_named, b_named;
  };
  // A unit gets the name only with at least two votes and three times its votes above the other
  // unit's votes for the same bytes. So 2 votes lose to 6 and win against 1, while 4 and 11 both
  // win.
  const Case cases[] = {
      {1, 0, false, false},
      {2, 0, true, false},
      {2, 6, false, true},  // 3 x 2 <= 6
      {2, 1, true, false},  // 6 > 1
      {3, 9, false, true},
      {4, 11, true, true},  // 12 > 11 and 33 > 4
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.votes_a << " votes for A, " << c.votes_b << " for B");
    T102Calls tracker;
    Feed f{tracker};
    vote_name(f, UNIT_A, name, c.votes_a);
    if (c.votes_b) vote_name(f, UNIT_B, name, c.votes_b);
    f.finish();
    EXPECT_EQ(tracker.decode_text(UNIT_A).has_value(), c.a_named);
    EXPECT_EQ(tracker.decode_text(UNIT_B).has_value(), c.b_named);
    if (c.a_named) {
      EXPECT_EQ(tracker.decode_text(UNIT_A), "東京駅");
    }
  }
}

TEST_F(Calls, NameTextsWithMarksAndShiftJis) {
  using Tail = std::optional<std::pair<std::uint8_t, std::uint8_t>>;
  struct Case {
    std::array<std::uint8_t, 6> segment;
    Tail tail;
    const char* name;
  };
  // The two tail bytes follow the six segment bytes. Leading EF BB BF, FF FE and FE FF switch to
  // UTF-8, UTF-16LE and UTF-16BE. The tail's trailing zero byte in the ABCDEFG case is dropped.
  const Case cases[] = {
      {{0x93, 0x8C, 0x8B, 0x9E, 0x89, 0x77}, std::nullopt, "東京駅"},
      {{0xC3, 0xBD, 0xC4, 0x31, 0x32, 0x33}, std::nullopt, "ﾃｽﾄ123"},
      {{0x41, 0x42, 0x43, 0x44, 0x93, 0x8C}, Tail{{0x8B, 0x9E}}, "ABCD東京"},
      {{0x41, 0x42, 0x43, 0x44, 0x45, 0x46}, Tail{{0x47, 0x00}}, "ABCDEFG"},
      {{0xEF, 0xBB, 0xBF, 0x41, 0x42, 0x43}, std::nullopt, "ABC"},
      {{0xFF, 0xFE, 0x41, 0x00, 0x42, 0x00}, Tail{{0x43, 0x30}}, "ABぃ"},
      {{0xFE, 0xFF, 0x30, 0x42, 0x30, 0x44}, std::nullopt, "あい"},
      {{0x41, 0x42, 0x43, 0x44, 0x93, 0x8C}, Tail{{0x01, 0x00}}, nullptr},  // control character from the tail
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(none)");
    T102Calls tracker;
    Feed f{tracker};
    vote_name(f, UNIT_A, c.segment, 2);
    if (c.tail) f.control(test::name_tail_msg(c.tail->first, c.tail->second));
    f.finish();
    const auto got = tracker.decode_text(UNIT_A);
    if (c.name) {
      EXPECT_EQ(got, c.name);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

TEST_F(Calls, MalformedSegmentsDoNotVote) {
  const std::array<std::uint8_t, 6> bad[] = {
      {0x41, 0x42, 0x43, 0x44, 0x45, 0x93},  // lead byte without its trail
      {0x41, 0xA0, 0x42, 0x43, 0x44, 0x45},  // not a Shift_JIS byte
      {0x81, 0x39, 0x41, 0x42, 0x43, 0x44},  // bad trail byte
      {0x41, 0x42, 0x43, 0x01, 0x44, 0x45},  // control character
      {0x41, 0x42, 0x43, 0x00, 0x00, 0x00},  // NUL is a control character too
      {0xEF, 0xBB, 0xBF, 0xC3, 0x28, 0x41},  // broken UTF-8
      {0xFF, 0xFE, 0x00, 0xD8, 0x41, 0x00},  // lone surrogate
  };
  for (const auto& segment : bad) {
    SCOPED_TRACE(::testing::Message() << std::hex << int{segment[0]} << " " << int{segment[1]});
    T102Calls tracker;
    Feed f{tracker};
    vote_name(f, UNIT_A, segment, 3);
    f.finish();
    // Three good votes would decide a name, so the missing text shows these segments never
    // counted.
    EXPECT_FALSE(tracker.decode_text(UNIT_A).has_value());
    // Had they voted, they would outnumber a good name heard twice.
    vote_name(f, UNIT_A, {0x41, 0x42, 0x43, 0x44, 0x45, 0x46}, 2);
    f.finish();
    EXPECT_EQ(tracker.decode_text(UNIT_A), "ABCDEF");
  }
}

TEST_F(Calls, NamesAndTagsWithoutACreditedUnitAreIgnored) {
  feed.control(test::name_segment_msg({0x41, 0x42, 0x43, 0x44, 0x45, 0x46}));
  feed.control(test::name_segment_msg({0x41, 0x42, 0x43, 0x44, 0x45, 0x46}));
  feed.control(test::unit_tag_msg({1, 2, 3, 4}));
  feed.finish();
  // With no call information first, no unit is credited, so units 0..3 get no name and unit 0 gets
  // no tag.
  for (std::uint16_t u = 0; u < 4; ++u) EXPECT_FALSE(calls.decode_text(u).has_value());
  EXPECT_FALSE(calls.best_tag(0).has_value());
}

TEST_F(Calls, TagsAndNamesReachTheCallItems) {
  feed.control(test::call_info_msg(UNIT_A, GROUP, 0, 24));
  // Before the call starts, tag 1,1,1,1 gets two votes and 2,2,2,2 gets one.
  feed.control(test::unit_tag_msg({1, 1, 1, 1}), test::unit_tag_msg({2, 2, 2, 2}));
  feed.control(test::unit_tag_msg({1, 1, 1, 1}));
  // The call starts before the name has two votes; the end looks it up again.
  feed.control(test::name_segment_msg({0x41, 0x42, 0x43, 0x44, 0x45, 0x46}));
  feed.voice(13);
  feed.control(test::name_segment_msg({0x41, 0x42, 0x43, 0x44, 0x45, 0x46}));
  feed.voice(2);
  feed.finish();
  const auto start = only<CallStart>(feed.items).at(0);
  const auto end = only<CallEnd>(feed.items).at(0);
  EXPECT_EQ(start.caller_tag, (std::array<std::uint8_t, 4>{1, 1, 1, 1}));
  // One name vote is not enough when the call starts.
  EXPECT_FALSE(start.caller_name.has_value());
  EXPECT_EQ(end.call.caller_name, "ABCDEF");
  EXPECT_EQ(end.call.caller_tag, (std::array<std::uint8_t, 4>{1, 1, 1, 1}));
  // Equal tag votes: the greatest key wins.
  feed.control(test::unit_tag_msg({2, 2, 2, 2}));
  feed.finish();
  EXPECT_EQ(calls.best_tag(UNIT_A), (std::array<std::uint8_t, 4>{2, 2, 2, 2}));
}

// ---- over the air ---------------------------------------------------------------------

TEST(CallsOverTheAir, ACallFromTheDemodulator) {
  namespace tx = test::tx;
  // Fixed seeds make the random voice words and the channel noise the same on every run.
  std::mt19937_64 rng(77);
  std::vector<tx::FrameBits> bits;
  std::vector<std::uint64_t> sent_words;
  tx::Frame ctrl;
  ctrl.lich = tx::LICH_CONTROL;
  ctrl.facch = {test::call_info_msg(UNIT_A, GROUP, 0, 24), test::idle_msg()};
  bits.push_back(tx::frame_bits(ctrl));
  for (int i = 0; i < 16; ++i) {
    tx::Frame v = tx::random_frame(tx::LICH_VOICE, rng);
    v.sacch_info = tx::sacch_info(static_cast<std::uint8_t>(3 - i % 4), 1, 0);
    bits.push_back(tx::frame_bits(v));
    sent_words.insert(sent_words.end(), v.voice.begin(), v.voice.end());
  }
  const auto sig = test::on_air(bits, {.snr_db = 15.0, .delay = 4.5, .seed = 78});
  const auto frames = test::receive(sig.samples);
  // All 17 frames, one control and sixteen voice, must be cut again from the received signal.
  ASSERT_EQ(frames.size(), bits.size());

  auto factory = std::make_shared<RecordingFactory>();
  T102Calls calls{1, factory};
  Feed feed{calls};
  // Sample positions are at 38400 Hz, the demodulator's input rate, so dividing by it gives
  // seconds.
  for (const T102Frame& f : frames) feed.frame_at(f, static_cast<double>(f.sample_position) / 38400.0);
  feed.finish();
  const auto start = only<CallStart>(feed.items).at(0);
  EXPECT_EQ(start.caller, UNIT_A);
  const auto end = only<CallEnd>(feed.items).at(0);
  // Sixteen voice frames of four words; the control frame adds none.
  EXPECT_EQ(end.voice_words, 64u);
  EXPECT_EQ(end.gap_words, 0u);
  std::vector<std::uint64_t> got;
  std::vector<std::uint8_t> phases;
  for (const auto& c : factory->log->calls) {
    if (!c.lost) {
      got.push_back(c.word);
      phases.push_back(c.phase);
    }
  }
  EXPECT_EQ(got, sent_words);
  // The words reach the decoder in sending order, with phases cycling as in the directly fed
  // tests.
  for (std::size_t i = 0; i < phases.size(); ++i) EXPECT_EQ(phases[i], i % 16);
}

}  // namespace
}  // namespace zyr::t102
