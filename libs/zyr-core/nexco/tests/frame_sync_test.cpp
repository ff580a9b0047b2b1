// Frame search, flywheel tracking, train and phase selection, and the small fixed
// behaviours of the frame layer, on bit streams built by hand.

#include <gtest/gtest.h>

#include <functional>
#include <numbers>

#include "testing/t61/coding.hpp"
#include "testing/t61/tx.hpp"
#include "zyr-core/nexco/ctrl.hpp"
#include "zyr-core/nexco/demod.hpp"
#include "zyr-core/nexco/frame_sync.hpp"

namespace {

namespace nexco = zyr::nexco;
namespace t61 = zyr::testing::t61;
using Values = std::vector<long long>;

// An all-zero stream with sync words at the given positions; `errors` flips that many
// bits of the word at the same index (the all-zero background never matches the word).
struct SyncAt {
  // First bit of the 20-bit sync word; the caller must leave pos + 20 within the stream.
  std::size_t pos;
  // Each error flips one bit at offset 3, 8, 13 or 18 from pos, so up to four errors stay inside
  // the word.
  unsigned errors = 0;
};
std::vector<std::uint8_t> stream(std::size_t nbits, const std::vector<SyncAt>& syncs) {
  std::vector<std::uint8_t> b(nbits, 0);
  for (const SyncAt& s : syncs) {
    for (std::size_t i = 0; i < 20; ++i) b[s.pos + i] = nexco::SYNC_WORD[i];
    // Errors are applied after the word is written, so they always damage this word and never the
    // zero background.
    for (unsigned e = 0; e < s.errors; ++e) b[s.pos + 3 + 5 * e] ^= 1;
  }
  return b;
}
// Syncs 384 bits apart, one frame period, so every sync of a train shares the residue first % 384;
// `bad` holds (index, errors) pairs and each index must be below count.
std::vector<SyncAt> train(std::size_t first, std::size_t count, std::vector<std::pair<std::size_t, unsigned>> bad = {}) {
  std::vector<SyncAt> out;
  for (std::size_t k = 0; k < count; ++k) out.push_back({first + 384 * k, 0});
  for (auto [k, e] : bad) out[k].errors = e;
  return out;
}
std::vector<SyncAt> join(std::vector<SyncAt> a, const std::vector<SyncAt>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// All soft values are 1.0, so only the hard bits decide where find_frames places frames; the
// result is each returned frame's sync position.
Values frame_positions(const std::vector<std::uint8_t>& bits) {
  const std::vector<float> soft(bits.size(), 1.0f);
  Values v;
  for (const auto& f : nexco::find_frames(bits, soft)) v.push_back((long long)f.sync_pos);
  return v;
}
// One flag per tracked frame from track_frames: 1 where the sync word matched, 0 where the frame
// was only carried forward.
Values found_flags(const std::vector<std::uint8_t>& bits) {
  Values v;
  for (const auto& c : nexco::track_frames(bits)) v.push_back(c.found);
  return v;
}
// Expected sync positions of a train, leaving out the listed indices; positions(200, 12, {6})
// omits 200 + 384 * 6 = 2504.
Values positions(std::size_t first, std::size_t count, std::vector<std::size_t> skip = {}) {
  Values v;
  for (std::size_t k = 0; k < count; ++k)
    if (std::find(skip.begin(), skip.end(), k) == skip.end()) v.push_back((long long)(first + 384 * k));
  return v;
}
// The table expects n / 2 - 5 output bits, clamped at zero: 56 gives 23, 256 gives 123, 12 gives
// 1, 11 and 0 give 0.
Values viterbi_length(std::size_t n) {
  return {(long long)nexco::viterbi_k6(std::vector<std::uint8_t>(n, 0)).size()};
}
Values residual_candidate(float v) {
  // The candidate the residual was measured from, as its index in decision order.
  const float r = nexco::phase_residual(v);
  // Subtracting the residual and wrapping returns the decision point the residual was measured
  // from; the result is -1 if it is none of the four candidates within 1e-5.
  const float c = nexco::wrap_phase(v - r);
  const std::array<float, 4> cand = {0.7853982f, 2.3561945f, -2.3561945f, -0.7853982f};
  for (std::size_t i = 0; i < 4; ++i)
    if (std::fabs(c - cand[i]) < 1e-5f) return {(long long)i};
  return {-1};
}

// One named check: `got` computes values lazily when the test runs, and the whole vector must
// equal `want`.
struct Spot {
  const char* what;
  std::function<Values()> got;
  Values want;
};

// Two trains at different frame phases: the first ends (three flywheel frames, then
// lost), the second runs to the end of the stream, which leaves it no flywheel frames.
std::vector<std::uint8_t> two_phases(std::size_t first_count, std::size_t second_count) {
  // 300 + 384 * 16 + 284 = 6728, and 6728 - 384 * 17 = 200, so the second train's residue is 200.
  const std::size_t a = 300, b = 300 + 384 * 16 + 284;  // residues 300 and 200
  // The stream ends 380 bits after the last sync, short of the next 384-bit period, so the second
  // train gets no frame after its last sync.
  const std::size_t nbits = b + 384 * (second_count - 1) + 380;
  return stream(nbits, join(train(a, first_count), train(b, second_count)));
}

// Built once on first use; test names and parameters depend on its order, so new cases belong at
// the end.
const std::vector<Spot>& spots() {
  static const std::vector<Spot> table = {
      {"scrambler prefix",
       [] {
         // The first 16 bits of the scrambling window are compared against a fixed pattern.
         const auto& s = nexco::scramble_window();
         return Values(s.begin(), s.begin() + 16);
       },
       {1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 1, 1}},
      {"viterbi of 56 bits", [] { return viterbi_length(56); }, {23}},
      {"viterbi of 256 bits", [] { return viterbi_length(256); }, {123}},
      {"viterbi of 12 bits", [] { return viterbi_length(12); }, {1}},
      {"viterbi of 11 bits", [] { return viterbi_length(11); }, {0}},
      {"viterbi of no bits", [] { return viterbi_length(0); }, {0}},
      {"sync with 2 wrong bits is found",
       [] { return found_flags(stream(200 + 384 * 4 + 400, train(200, 5, {{2, 2}}))); },
       {1, 1, 1, 1, 1}},
      {"sync with 3 wrong bits is kept by counting",
       [] { return found_flags(stream(200 + 384 * 4 + 400, train(200, 5, {{2, 3}}))); },
       {1, 1, 0, 1, 1}},
      {"three missed syncs keep the train",
       [] { return frame_positions(stream(200 + 384 * 11 + 400, train(200, 12, {{3, 3}, {4, 3}, {5, 3}}))); },
       positions(200, 12)},
      {"the fourth missed sync loses it",
       [] {
         // A fourth consecutive miss at index 6: only that frame is expected to vanish, and the
         // train from index 7 on is still returned.
         return frame_positions(stream(200 + 384 * 11 + 400, train(200, 12, {{3, 3}, {4, 3}, {5, 3}, {6, 3}})));
       },
       positions(200, 12, {6})},
      {"sync before bit 56 yields no frame, tracking goes on",
       [] { return frame_positions(stream(40 + 384 * 11 + 400, train(40, 12))); },
       positions(424, 11)},
      {"sync before bit 56 does not count for its train",
       [] {
         // Matches at 40 and 424 only, then lost; a train at the same phase follows.
         // Without the match at 40 the first train has one match and is dropped.
         const auto early = train(40, 2);
         // 40 + 384 * 7 = 2728 has residue 40, the same frame phase as the early pair.
         const auto later = train(40 + 384 * 7, 10);
         return frame_positions(stream(40 + 384 * 16 + 330, join(early, later)));
       },
       positions(40 + 384 * 7, 10)},
      {"train with only its first sync matched is dropped",
       [] {
         // Same frame phase as the train that follows, so only the run rule removes it.
         const auto lone = train(500, 1);
         // 500 + 384 * 6 = 2804 keeps residue 500 % 384 = 116, the lone sync's phase.
         const auto kept = train(500 + 384 * 6, 10);
         return frame_positions(stream(500 + 384 * 15 + 330, join(lone, kept)));
       },
       positions(500 + 384 * 6, 10)},
      {"9 usable positions give no frames",
       [] { return frame_positions(stream(200 + 384 * 8 + 330, train(200, 9))); },
       {}},
      {"10 usable positions give frames",
       [] { return frame_positions(stream(200 + 384 * 9 + 330, train(200, 10))); },
       positions(200, 10)},
      {"more frames at a phase win",
       [] { return frame_positions(two_phases(10, 12)); },  // 10 + 3 flywheel frames against 12
       positions(300, 13)},
      {"equal counts: the smaller residue wins",
       [] { return frame_positions(two_phases(10, 13)); },
       positions(300 + 384 * 16 + 284, 13)},
      {"equal counts won by the earlier train's smaller residue",
       [] {
         // 200 + 384 * 16 + 100 = 6444, and 6444 - 6144 = 300, so here the earlier train has the
         // smaller residue.
         const std::size_t a = 200, b = 200 + 384 * 16 + 100;  // residues 200 and 300
         return frame_positions(stream(b + 384 * 12 + 380, join(train(a, 10), train(b, 13))));
       },
       positions(200, 13)},
      {"halfway phase 0 takes plus pi/4", [] { return residual_candidate(0.0f); }, {0}},
      {"halfway phase pi/2 takes plus pi/4", [] { return residual_candidate(std::numbers::pi_v<float> / 2.0f); }, {0}},
      {"halfway phase minus pi/2 takes minus 3pi/4", [] { return residual_candidate(-std::numbers::pi_v<float> / 2.0f); }, {2}},
  };
  return table;
}

// The parameter is an index into spots().
class SpotValues : public ::testing::TestWithParam<std::size_t> {};

TEST_P(SpotValues, Hold) {
  const Spot& s = spots()[GetParam()];
  EXPECT_EQ(s.got(), s.want) << s.what;
}

// Runs one test per table row, in table order.
INSTANTIATE_TEST_SUITE_P(Frames, SpotValues, ::testing::Range<std::size_t>(0, spots().size()),
                         [](const auto& info) {
                           // The case's words as a test name: letters and digits, the rest as '_'.
                           std::string name;
                           // "halfway phase pi/2 takes plus pi/4" becomes
                           // halfway_phase_pi_2_takes_plus_pi_4; gtest requires distinct names, so
                           // descriptions must stay distinct after this mapping.
                           for (const char* p = spots()[info.param].what; *p; ++p) {
                             const char c = *p;
                             const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
                             if (word) name.push_back(c);
                             else if (!name.empty() && name.back() != '_') name.push_back('_');
                           }
                           return name;
                         });

TEST(FrameSync, NextReportsTheEndOfTheStream) {
  const auto bits = stream(200 + 384 + 19, train(200, 1));
  // Starts already locked with a sync at 200, so next() only has to check the following period.
  nexco::FrameSync sync{.locked = true, .misses = 0, .found = true, .position = 200};
  // With 603 bits the next word at 584 would need up to bit 603, one bit past the end.
  EXPECT_FALSE(sync.next(bits).has_value());  // 200 + 404 bits would be needed
  const auto longer = stream(200 + 384 + 20, train(200, 2));
  // With 604 bits the word at 200 + 384 = 584 fits and matches, so found is set.
  EXPECT_EQ(sync.next(longer), std::optional<std::size_t>(584));
  EXPECT_TRUE(sync.found);
}

// A frame record's fields come from the right places of the stream.
TEST(FrameRecord, WindowRichAndSyncAreTakenFromTheStream) {
  // A fixed seed keeps the random windows, prefix and frame bits the same on every run.
  std::mt19937_64 rng(3);
  std::vector<t61::TxFrame> frames(12);
  for (auto& f : frames) {
    const auto w = t61::random_bits(256, rng);
    std::copy(w.begin(), w.end(), f.window.begin());
    f.rich = t61::rich_fields(3, 5, 6, 7, 42);
  }
  std::vector<std::uint8_t> bits = t61::random_bits(200, rng);
  std::vector<std::size_t> sync;
  for (const auto& f : frames) {
    // Recorded before appending, so it is the absolute position of the sync inside this frame's
    // bits.
    sync.push_back(bits.size() + t61::SYNC_OFFSET);
    const auto air = t61::frame_bits(f, rng);
    bits.insert(bits.end(), air.begin(), air.end());
  }
  // Only frame 4 should report one sync error; all others expect zero.
  bits[sync[4] + 7] ^= 1;  // one wrong sync bit in frame 4
  std::vector<float> soft(bits.size());
  // Magnitudes cycle through 1..5, so soft_window must carry these values with their signs
  // (negative for a 1 bit) and never a smaller magnitude.
  for (std::size_t i = 0; i < bits.size(); ++i) soft[i] = (bits[i] ? -1.0f : 1.0f) * float(1 + i % 5);

  const auto out = nexco::find_frames(bits, soft);
  // Twelve frames are sent; only eleven are expected.
  ASSERT_EQ(out.size(), 11u);  // the last frame's 384 bits run past the end
  for (std::size_t k = 0; k < out.size(); ++k) {
    const auto& f = out[k];
    EXPECT_EQ(f.sync_pos, sync[k]);
    EXPECT_EQ(f.sync_errors, k == 4 ? 1 : 0);
    EXPECT_EQ(f.window, frames[k].window);
    for (std::size_t i = 0; i < 256; ++i) {
      const float mag = std::fabs(f.soft_window[i]);
      EXPECT_EQ(f.soft_window[i] < 0, f.window[i] == 1) << "frame " << k << " bit " << i;
      EXPECT_GE(mag, 1.0f);
    }
    // RICH bits are the 56 stream bits just before the sync word.
    for (std::size_t i = 0; i < 56; ++i) EXPECT_EQ(f.rich_bits[i], bits[sync[k] - 56 + i]);
    EXPECT_TRUE(f.rich.crc_ok);
    EXPECT_EQ(f.rich.value_d, 42);
  }
}

// RICH decoding over the four modes, error-free and damaged.
struct RichCase {
  std::uint8_t mode;
  std::uint8_t mode_class;
};
class Rich : public ::testing::TestWithParam<RichCase> {};

TEST_P(Rich, ErrorFreeWordDecodesToItsBits) {
  const RichCase c = GetParam();
  // Mode 2 carries these 15 raw bits, expected back as text; other modes carry the four numeric
  // fields.
  std::array<std::uint8_t, 15> tail = {1, 0, 1, 1, 0, 0, 1, 1, 1, 0, 0, 0, 1, 0, 1};
  const t61::RichInfoBits info = c.mode == 2 ? t61::rich_mode2(tail) : t61::rich_fields(c.mode, 5, 2, 7, 45);
  const auto air = t61::encode_rich(info);
  const nexco::RichInfo r = nexco::decode_rich(air);
  EXPECT_TRUE(r.crc_ok);
  // Exact 1.0: an error-free word agrees with its re-encoding in all 56 bits.
  EXPECT_EQ(r.agreement, 1.0);
  EXPECT_EQ(r.mode, c.mode);
  EXPECT_EQ(r.mode_class, c.mode_class);
  if (c.mode == 2) {
    EXPECT_EQ(r.bits_text, "101100111000101");
    EXPECT_FALSE(r.value_a || r.value_b || r.value_c || r.value_d);
  } else {
    EXPECT_FALSE(r.bits_text);
    EXPECT_EQ(r.value_a, 5);
    EXPECT_EQ(r.value_b, 2);
    EXPECT_EQ(r.value_c, 7);
    EXPECT_EQ(r.value_d, 45);
  }
}

TEST_P(Rich, TwoBitErrorsAreCorrectedAndShowInTheAgreement) {
  // Mode 2 is encoded as mode 1 here, so the mode 2 case repeats the mode 1 check.
  const auto air0 = t61::encode_rich(t61::rich_fields(GetParam().mode == 2 ? 1 : GetParam().mode, 1, 2, 3, 4));
  auto air = air0;
  air[3] ^= 1;
  // Two flipped air bits out of 56 leave an agreement of 54 / 56.
  air[40] ^= 1;
  const nexco::RichInfo r = nexco::decode_rich(air);
  EXPECT_TRUE(r.crc_ok);
  EXPECT_DOUBLE_EQ(r.agreement, 54.0 / 56.0);
  EXPECT_EQ(r.value_d, 4);
}

// Test names become mode0 to mode3.
INSTANTIATE_TEST_SUITE_P(Modes, Rich, ::testing::Values(RichCase{0, 2}, RichCase{1, 0}, RichCase{2, 1}, RichCase{3, 2}),
                         [](const auto& info) { return "mode" + std::to_string(info.param.mode); });

TEST(Rich, WrongCheckBitsFailTheCrc) {
  // Re-encode the word with its last check bit flipped: a valid codeword, a wrong check.
  const auto info = t61::rich_fields(1, 1, 2, 3, 4);
  std::vector<std::uint8_t> word(info.begin(), info.end());
  const unsigned check = t61::crc6(info) ^ 5u ^ 1u;
  // Check bits are appended highest bit first after the info bits.
  for (int i = 5; i >= 0; --i) word.push_back(std::uint8_t((check >> i) & 1));
  // Padded with zeros to 28 bits, which the coder turns into the 56 air bits.
  word.resize(28, 0);
  const auto coded = t61::conv_encode(word);
  std::array<std::uint8_t, 56> air{};
  // Interleaving: coded bit idx goes to 8 * (idx % 7) + idx / 7, so idx 9 lands at 17 and idx 55
  // at 55.
  for (std::size_t idx = 0; idx < 56; ++idx) air[8 * (idx % 7) + idx / 7] = coded[idx];
  const nexco::RichInfo r = nexco::decode_rich(air);
  EXPECT_FALSE(r.crc_ok);
  // The word is a valid codeword, so agreement stays 1.0 although the CRC fails, and the fields
  // still decode.
  EXPECT_EQ(r.agreement, 1.0);
  EXPECT_EQ(r.value_d, 4);
}

}  // namespace
