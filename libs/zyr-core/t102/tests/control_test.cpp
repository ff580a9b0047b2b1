// Control messages: SACCH superframe assembly, FACCH message selection and classes.

#include "zyr-core/t102/control.hpp"

#include <gtest/gtest.h>

#include "support/calls.hpp"

namespace zyr::t102 {
namespace {

namespace tx = test::tx;
using test::Msg;

using test::segment_data;

// One frame of a SACCH run: dt is its gap in seconds after the previous frame, along with its
// user, its CRC outcome and its LICH.
struct SacchStep {
  std::uint8_t s;
  double dt = 0.08;  // after the previous frame
  std::uint8_t user = 1;
  bool crc_ok = true;
  std::uint8_t lich = tx::LICH_VOICE;
};

// Sends segment s of m in an otherwise default frame and decodes the ideal raw bits. When crc_ok
// is false, bits 36 to 95 are zeroed with empty costs so the SACCH check fails.
T102Frame sacch_frame(const Msg& m, const SacchStep& step) {
  tx::Frame f;
  f.lich = step.lich;
  f.sacch_info = tx::sacch_info(step.s, step.user, segment_data(m, step.s));
  RawFrame raw = test::ideal_raw_frame(tx::frame_bits(f));
  if (!step.crc_ok) {
    for (std::size_t i = 36; i < 96; ++i) {
      raw.hard_bits[i] = 0;
      raw.soft_bits[i] = SoftBit{};
    }
  }
  return decode_frame(raw);
}

// Spacing is checked per gap: 82.1 ms is refused, while 81.9 ms followed by 78.1 ms is accepted.
// Anything out of order, repeated, failed or on a control frame drops the partial superframe, and
// a new segment 3 starts a fresh one.
TEST(ParseControl, SuperframeAssemblyTable) {
  struct Case {
    const char* what;
    std::vector<SacchStep> steps;
    std::vector<std::size_t> message_at;    // steps that complete a message
    std::vector<std::size_t> first_step;    // the step whose time each message carries
  };
  const Case cases[] = {
      {"four segments 80 ms apart", {{3}, {2}, {1}, {0}}, {3}, {0}},
      {"one frame missing", {{3}, {2, 0.16}, {1}, {0}}, {}, {}},
      {"spacing off by 2.1 ms", {{3}, {2, 0.0821}, {1}, {0}}, {}, {}},
      {"spacing off by 1.9 ms", {{3}, {2, 0.0819}, {1}, {0, 0.0781}}, {3}, {0}},
      {"repeated segment", {{3}, {2}, {2}, {1}, {0}}, {}, {}},
      {"CRC failure in between", {{3}, {2}, {1, 0.08, 1, false}, {0}}, {}, {}},
      {"control frame in between", {{3}, {2}, {1, 0.08, 1, true, tx::LICH_CONTROL}, {0}}, {}, {}},
      {"new segment 3 restarts", {{3}, {2}, {3}, {2}, {1}, {0}}, {5}, {2}},
      {"user mismatch discards, next superframe works",
       {{3}, {2}, {1, 0.08, 2}, {0}, {3}, {2}, {1}, {0}},
       {7},
       {4}},
      {"joined mid superframe", {{1}, {0}, {3}, {2}, {1}, {0}}, {5}, {2}},
      {"two in a row", {{3}, {2}, {1}, {0}, {3}, {2}, {1}, {0}}, {3, 7}, {0, 4}},
  };
  const Msg m = test::call_info_msg(0x1234, 0x5678, 2, 24);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SacchAssembler assembler;
    // Step 0 is at 5.0 s, and each later step adds its own dt.
    double t = 5.0;
    std::vector<double> times;
    std::vector<std::size_t> got_at;
    std::vector<ControlMessage> got;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      if (i > 0) t += c.steps[i].dt;
      times.push_back(t);
      if (auto msg = parse_control(assembler, t, sacch_frame(m, c.steps[i]))) {
        got_at.push_back(i);
        got.push_back(*msg);
      }
    }
    EXPECT_EQ(got_at, c.message_at);
    for (std::size_t k = 0; k < got.size() && k < c.first_step.size(); ++k) {
      EXPECT_DOUBLE_EQ(got[k].time, times[c.first_step[k]]);
      // The assembled raw holds the message's first nine bytes.
      EXPECT_EQ(got[k].raw, std::vector<std::uint8_t>(m.begin(), m.begin() + 9));
      EXPECT_FALSE(got[k].from_facch);
      // call_info_msg takes its arguments in a different order from the CallInfo fields it yields.
      EXPECT_EQ(std::get<CallInfo>(got[k].class_), (CallInfo{2, 24, 0x1234, 0x5678}));
    }
    // A message completed on the last step leaves no segments behind.
    if (!got_at.empty() && got_at.back() + 1 == c.steps.size()) {
      EXPECT_TRUE(assembler.segments.empty());
    }
  }
}

// A second byte of 4 or 6 gives Other, as does a third byte of 0x44 after 0xE7, or a message one
// byte short. A name tail drops trailing zero bytes but keeps leading ones.
TEST(ClassifyMessage, Table) {
  using B = std::vector<std::uint8_t>;
  struct Case {
    B raw;
    ControlClass want;
  };
  const Case cases[] = {
      {{0xE7, 5, 0x13, 1, 2, 3, 4, 5, 6}, NameSegment{{1, 2, 3, 4, 5, 6}}},
      {{0xE7, 5, 0x23, 0x41, 0x00, 9, 9, 9, 9}, NameTail{{0x41}}},
      {{0xE7, 5, 0x23, 0x00, 0x00, 9, 9, 9, 9}, NameTail{{}}},
      {{0xE7, 5, 0x23, 0x00, 0x41, 9, 9, 9, 9}, NameTail{{0x00, 0x41}}},
      {{0xE7, 5, 0x23, 0x41, 0x42, 9, 9, 9, 9}, NameTail{{0x41, 0x42}}},
      {{0xE7, 5, 0x33, 0xAA, 0xBB, 1, 2, 3, 4, 0}, UnitTag{{1, 2, 3, 4}}},
      {{0xE1, 5, 0, 0, 0x12, 0x34, 0x56, 0x78, 0x98}, CallInfo{2, 24, 0x1234, 0x5678}},
      {{0xE1, 5, 0, 0, 0, 1, 0, 2, 0x00, 0xFF}, CallInfo{0, 0, 1, 2}},
      {{0xE8, 5, 7, 7, 0x12, 0x34, 0x56, 0x78, 0xFF}, CallClear{std::nullopt, std::nullopt, 0x1234, 0x5678}},
      {{0xE1, 4, 0, 0, 0x12, 0x34, 0x56, 0x78, 0x98}, Other{}},
      {{0xE7, 6, 0x13, 1, 2, 3, 4, 5, 6}, Other{}},
      {{0xE7, 5, 0x44, 1, 2, 3, 4, 5, 6}, Other{}},
      {{0xE2, 5, 0, 0, 0, 0, 0, 0, 0}, Other{}},
      {{0x00, 5, 0, 0, 0, 0, 0, 0, 0, 0}, Other{}},
      {{0xE1, 5, 0, 0, 0x12, 0x34, 0x56, 0x78}, Other{}},  // too short
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_message(c.raw), c.want) << "first bytes " << int{c.raw[0]} << " " << int{c.raw[1]};
  }
}

// The same block twice is kept once. Idle and CRC-failed blocks are dropped, the order of the rest
// is kept, and each gets the given time and the FACCH flag.
TEST(PushMessages, KeepsValidDistinctNonIdleBlocksInOrder) {
  const Msg a = test::call_info_msg(1, 2, 0, 24);
  const Msg b = test::unit_tag_msg({9, 8, 7, 6});
  struct Case {
    const char* what;
    Msg first, second;
    bool second_crc_ok;
    std::vector<Msg> want;
  };
  const Case cases[] = {
      {"same message twice", a, a, true, {a}},
      {"two messages", a, b, true, {a, b}},
      {"idle twice", test::idle_msg(), test::idle_msg(), true, {}},
      {"idle and a message", test::idle_msg(), b, true, {b}},
      {"second block damaged", a, b, false, {a}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tx::Frame f;
    f.lich = tx::LICH_CONTROL;
    f.facch = {c.first, c.second};
    RawFrame raw = test::ideal_raw_frame(tx::frame_bits(f));
    if (!c.second_crc_ok) {
      // Zeroes the second FACCH block's span, bits 240 to 383, so only that block fails its CRC.
      for (std::size_t i = 240; i < 384; ++i) {
        raw.hard_bits[i] = 0;
        raw.soft_bits[i] = SoftBit{};
      }
    }
    const T102Frame frame = decode_frame(raw);
    const auto got = T102Calls::push_messages(3.5, frame.control_messages);
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].raw, std::vector<std::uint8_t>(c.want[k].begin(), c.want[k].end()));
      EXPECT_EQ(got[k].class_, classify_message(got[k].raw));
      EXPECT_EQ(got[k].time, 3.5);
      EXPECT_TRUE(got[k].from_facch);
    }
  }
}

// Shift JIS by default; a UTF-8 or UTF-16 byte-order mark switches the decoding. Odd-length
// UTF-16, lone surrogates and bad lead bytes set malformed.
TEST(DecodeUnitText, MarksAndShiftJis) {
  using B = std::vector<std::uint8_t>;
  struct Case {
    B bytes;
    const char* text;
    bool malformed;
  };
  const Case cases[] = {
      {{0x93, 0x8C, 0x8B, 0x9E, 0x89, 0x77}, "東京駅", false},
      {{0xC3, 0xBD, 0xC4, 0x31, 0x32, 0x33}, "ﾃｽﾄ123", false},
      {{0x5C, 0x7E, 0x41}, "\\~A", false},
      {{0x41, 0x80, 0x42}, "A\xC2\x80" "B", false},
      {{0x87, 0x40}, "①", false},
      {{0xEF, 0xBB, 0xBF, 0x41, 0xE3, 0x81, 0x82}, "Aあ", false},
      {{0xFF, 0xFE, 0x41, 0x00, 0x42, 0x30}, "Aあ", false},
      {{0xFE, 0xFF, 0x30, 0x42, 0x30, 0x44}, "あい", false},
      {{0xFF, 0xFE}, "", false},
      {{0x41, 0xA0, 0x42}, "A\xEF\xBF\xBD" "B", true},
      {{0x41, 0x93}, "A\xEF\xBF\xBD", true},
      {{0x81, 0x39, 0x41}, nullptr, true},
      {{0xFD}, nullptr, true},
      {{0xEF, 0xBB, 0xBF, 0xC3, 0x28}, nullptr, true},
      {{0xEF, 0xBB, 0xBF, 0xED, 0xA0, 0x80}, nullptr, true},
      {{0xFF, 0xFE, 0x41, 0x00, 0x42}, nullptr, true},
      {{0xFF, 0xFE, 0x00, 0xD8, 0x41, 0x00}, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case starting " << std::hex << int{c.bytes[0]} << " " << c.bytes.size());
    const DecodedText d = decode_unit_text(c.bytes);
    EXPECT_EQ(d.malformed, c.malformed);
    // A null text means only the malformed flag is checked.
    if (c.text) {
      EXPECT_EQ(d.text, c.text);
    }
  }
}

}  // namespace
}  // namespace zyr::t102
