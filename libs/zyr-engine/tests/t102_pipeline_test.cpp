// The T102 channel pipeline: its pass cadence, the call events built from the tracker's items
// (summaries, details, unit names) and the flush.

#include "zyr-engine/pipeline/t102.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "zyr-engine/pipeline/stamp.hpp"

namespace zyr::engine {
namespace {

// The half-second fraction checks that event times keep it. Event times are event_time(base, the
// pass time minus the item's time): a call start at 10.0 seen at 12.5 gives event_time(kT102Base,
// 2.5).
const time::Timestamp kT102Base{1'700'000'000, 500'000'000};

Channel t102_channel() {
  Channel c;
  c.id = "v1";
  c.name = "署活系";
  c.freq_hz = 351'200'000;
  c.standard = ChannelStandard::T102S;
  return c;
}

// Keeps only the EventRecord outputs, in order, skipping voice blocks and any other value.
std::vector<EventRecord> event_records(const ChannelBatch& b) {
  std::vector<EventRecord> out;
  for (const auto& o : b.outputs) {
    if (const auto* e = std::get_if<EventRecord>(&o.value)) out.push_back(*e);
  }
  return out;
}

class T102 : public ::testing::Test {
 protected:
  T102Pipeline p = T102Pipeline::create(t102_channel(), "r9", 200000.0f, 2048000.0f, 2048000.0, nullptr);
  ChannelBatch batch;

  // Every call built here starts at 10.0, so each test's lag is its pass time minus 10.0.
  static t102::CallStart start(std::optional<std::uint16_t> caller, std::optional<std::string> name,
                               std::optional<std::uint16_t> dest, std::optional<std::uint8_t> cipher,
                               std::optional<std::uint8_t> key, bool key_known) {
    t102::CallStart s;
    s.start = 10.0;
    s.caller = caller;
    s.caller_name = std::move(name);
    s.destination = dest;
    s.cipher_mode = cipher;
    s.key_number = key;
    s.key_known = key_known;
    return s;
  }
};

TEST_F(T102, CallStartSummaries) {
  struct Case {
    t102::CallStart item;
    std::string summary;
  };
  // A caller name wins over the caller number, and a missing caller or destination reads 不明. Mode
  // 0 gives 平文. Modes 1 and 2 give 秘話 with the key number, followed by 未知 when key_known is false,
  // or 鍵不明 when there is no key.
  const Case cases[] = {
      // cipher mode 0: plain
      {start(77, "ＡＢＣ", std::nullopt, 0, std::nullopt, true), "ＡＢＣ → 宛先不明（平文）"},
      {start(5, "北", 9, 0, 0, true), "北 → 宛先9（平文）"},
      {start(1234, std::nullopt, 56, 0, 3, false), "発信者1234 → 宛先56（平文）"},
      // cipher mode 1 (and 2): the key, known or not
      {start(1234, std::nullopt, 56, 1, 3, false), "発信者1234 → 宛先56（秘話 鍵3 未知）"},
      {start(1234, std::nullopt, 56, 1, 24, true), "発信者1234 → 宛先56（秘話 鍵24）"},
      {start(5, "北", 9, 1, std::nullopt, true), "北 → 宛先9（秘話 鍵不明）"},
      {start(1234, std::nullopt, 56, 2, 24, true), "発信者1234 → 宛先56（秘話 鍵24）"},
      // cipher mode unknown: nothing about the cipher, whatever the key fields say
      {start(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, true), "発信者不明 → 宛先不明"},
      {start(1234, std::nullopt, 56, std::nullopt, 3, false), "発信者1234 → 宛先56"},
      {start(5, "北", 9, std::nullopt, std::nullopt, true), "北 → 宛先9"},
  };
  for (const Case& c : cases) {
    ChannelBatch b;
    // Each case gets a fresh batch but shares the pipeline, and a unit_name event can come before
    // the call start, so the last event is the one checked.
    p.t102_track_call({c.item}, kT102Base, 12.0, b);
    const auto ev = event_records(b);
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back().kind, "call_start");
    EXPECT_EQ(ev.back().summary, c.summary);
  }
}

TEST_F(T102, CallStartRecordAndDetail) {
  t102::CallStart s = start(1234, "ＡＢ", 56, 1, 3, false);
  // Expected in the detail as lowercase hex, two digits per byte: "dead0b01".
  s.caller_tag = std::array<std::uint8_t, 4>{0xde, 0xad, 0x0b, 0x01};
  p.t102_track_call({s, t102::Audio{{1, 2, 3}}, t102::Audio{{}}}, kT102Base, 12.5, batch);
  // Order is unit name, then call start, then audio. An Audio item with no samples produces no
  // output.
  ASSERT_EQ(batch.outputs.size(), 3u);  // unit name, call start, one voice block (the empty one is dropped)
  const auto ev = event_records(batch);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].kind, "unit_name");
  EXPECT_EQ(ev[0].summary, "ユニット名 1234 = ＡＢ");
  EXPECT_EQ(ev[0].detail, (json::Value{{"caller", 1234}, {"name", "ＡＢ"}, {"tag", "dead0b01"}}));
  const EventRecord& r = ev[1];
  EXPECT_EQ(r.ts, event_time(kT102Base, 2.5));
  EXPECT_EQ(r.radio, "r9");
  EXPECT_EQ(r.ch, "v1");
  EXPECT_EQ(r.standard, "t102-s");
  // The expected si here and in CallEndDetailAndSummary is the item's time × 2400: 10.0 gives
  // 24000, and the end at 13.26 gives 31824.
  EXPECT_EQ(r.si, 24000u);
  EXPECT_EQ(r.summary, "ＡＢ → 宛先56（秘話 鍵3 未知）");
  EXPECT_EQ(r.detail, (json::Value{{"caller", 1234},
                                   {"caller_name", "ＡＢ"},
                                   {"caller_tag", "dead0b01"},
                                   {"destination", 56},
                                   {"cipher_mode", 1},
                                   {"key_number", 3},
                                   {"key_known", false}}));
  EXPECT_EQ(std::get<std::vector<std::int16_t>>(batch.outputs[2].value), (std::vector<std::int16_t>{1, 2, 3}));
}

TEST_F(T102, CallEndDetailAndSummary) {
  t102::CallEnd e;
  e.call = start(1234, std::nullopt, 56, 0, std::nullopt, true);
  e.end = 13.26;
  e.voice_words = 160;
  e.gap_words = 3;
  e.inferred_phase_words = 4;
  // A NaN mean error must show up in the detail as null, not as a number.
  e.mean_errors = std::numeric_limits<double>::quiet_NaN();
  e.uncorrectable_words = 2;
  p.t102_track_call({e}, kT102Base, 14.0, batch);
  const auto ev = event_records(batch);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, "call_end");
  // Duration is end minus start, 13.26 − 10.0 = 3.26, printed with one decimal as 3.3.
  EXPECT_EQ(ev[0].summary, "通話終了 発信者1234 3.3 秒");
  EXPECT_EQ(ev[0].si, 31824u);
  // Timed at the end of the call, not its start: the lag is 14.0 − 13.26.
  EXPECT_EQ(ev[0].ts, event_time(kT102Base, 14.0 - 13.26));
  EXPECT_TRUE(ev[0].detail["mean_errors"].is_null());
  EXPECT_NEAR(ev[0].detail["duration_s"].get<double>(), 3.26, 1e-12);
  EXPECT_EQ(ev[0].detail["voice_words"], 160);
  EXPECT_EQ(ev[0].detail["gap_words"], 3);
  EXPECT_EQ(ev[0].detail["inferred_phase_words"], 4);
  EXPECT_EQ(ev[0].detail["uncorrectable_words"], 2);
  EXPECT_TRUE(ev[0].detail["caller_name"].is_null());
  EXPECT_TRUE(ev[0].detail["caller_tag"].is_null());
  // Ten keys in total, counting caller_name and caller_tag, which are present as nulls.
  EXPECT_EQ(ev[0].detail.size(), 10u);
}

// The batch collects across both calls. A name is announced again only for a new caller-and-name
// pair: 7=あ repeated, even after a call ends, is silent, while 7=い and 8=い are new.
TEST_F(T102, EachUnitNameIsAnnouncedOncePerPipeline) {
  p.t102_track_call({start(7, "あ", 1, 0, 0, true)}, kT102Base, 12.0, batch);
  t102::CallEnd e;
  e.call = start(7, "あ", 1, 0, 0, true);
  e.end = 11.0;
  p.t102_track_call({e, start(7, "あ", 1, 0, 0, true), start(7, "い", 1, 0, 0, true), start(8, "い", 1, 0, 0, true)},
                    kT102Base, 12.0, batch);
  std::vector<std::string> names;
  for (const auto& ev : event_records(batch)) {
    if (ev.kind == "unit_name") names.push_back(ev.summary);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"ユニット名 7 = あ", "ユニット名 7 = い", "ユニット名 8 = い"}));
  // Without a caller number no name is announced.
  ChannelBatch b;
  p.t102_track_call({start(std::nullopt, "う", 1, 0, 0, true)}, kT102Base, 12.0, b);
  // Only the call_start event is left.
  EXPECT_EQ(event_records(b).size(), 1u);
}

TEST_F(T102, APassRunsForEveryTwoSecondsOfInput) {
  // Two seconds at 2048000 samples per second.
  EXPECT_EQ(p.pass_interval, 4'096'000u);
  std::vector<std::complex<float>> block(262144);
  // 15 × 262144 = 3932160, still below 4096000, so no pass runs and all of it stays pending.
  for (int i = 0; i < 15; ++i) p.push(block, kT102Base);
  EXPECT_EQ(p.pending_input, 15u * 262144u);
  p.push(block, kT102Base);  // crosses 4096000
  // 16 × 262144 = 4194304; one pass takes 4096000 off and leaves 98304.
  EXPECT_EQ(p.pending_input, 16u * 262144u - 4'096'000u);
  // A block that crosses the threshold twice over still runs one pass and keeps the rest.
  p.push(std::vector<std::complex<float>>(9'000'000), kT102Base);
  // 98304 + 9000000 = 9098304. Only one interval is taken off, so 5002304 stays pending even
  // though it is still above the threshold.
  EXPECT_EQ(p.pending_input, 16u * 262144u - 4'096'000u + 9'000'000u - 4'096'000u);
  // Negative or NaN rates give 0, a huge rate saturates at the uint64 maximum, and 1000000.25
  // gives 2000000.5, which comes out as 2000001.
  EXPECT_EQ(t102_pass_interval(-1.0), 0u);
  EXPECT_EQ(t102_pass_interval(std::numeric_limits<double>::quiet_NaN()), 0u);
  EXPECT_EQ(t102_pass_interval(1e300), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(t102_pass_interval(1000000.25), 2'000'001u);
}

TEST(T102Texts, ValueAndTagTexts) {
  const json::Value d{{"caller", 12}, {"s", "x"}, {"n", nullptr}, {"f", 1.5}};
  EXPECT_EQ(value_text(&d["caller"]), "12");
  EXPECT_EQ(value_text(&d["s"]), "x");
  // A null value and a missing value (nullptr) both read 不明.
  EXPECT_EQ(value_text(&d["n"]), "不明");
  EXPECT_EQ(value_text(nullptr), "不明");
  EXPECT_EQ(value_text(&d["f"]), "1.5");
  // Each byte is zero-padded to two hex digits.
  EXPECT_EQ(caller_tag_text({0, 1, 0xab, 0xff}), "0001abff");
  // A call_end with no duration reads as 0.0 seconds, and a kind with no summary text comes back
  // as the kind itself.
  EXPECT_EQ(t102_event_summary("call_end", json::Value{{"caller", nullptr}}), "通話終了 発信者不明 0.0 秒");
  EXPECT_EQ(t102_event_summary("unit_name", json::Value::object()), "unit_name");
  // A detail without a cipher mode says nothing about the cipher.
  EXPECT_EQ(t102_event_summary("call_start", json::Value{{"caller", 12}, {"key_known", false}}), "発信者12 → 宛先不明");
}

}  // namespace
}  // namespace zyr::engine
