/*
 * Tests the SpyServer protocol pieces without a socket. They cover how commands are encoded and
 * how MessageReader reassembles messages from arbitrary byte pieces into a SpyServerStream.
 * Further tests check IQ conversion for each sample type and digital gain, sequence-gap counting
 * and its warnings, device-info and sync handling, and the out-of-band check. The rest covers the
 * stream choice of candidate_rates and choose_stream, the format, gain and frequency helpers, and
 * the connection description text. Messages are built with the fake server's encoders and fed to a
 * fresh reader, and the stream fields and captured logs are then compared.
 */
#include "zyr-sdr/spyserver/protocol.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "platform/log/log.hpp"
#include "support/fake_spyserver.hpp"
#include "zyr-sdr/spyserver/connection.hpp"

namespace zyr::sdr::spyserver {
namespace {

namespace fake = testing;
// The same target the source logs under, so captured warnings can be matched by target.
constexpr std::string_view kTarget = "zyr_sdr::spyserver::source";

std::vector<std::uint8_t> le_words(std::initializer_list<std::uint32_t> words) {
  std::vector<std::uint8_t> out;
  for (auto w : words) fake::put_u32(out, w);
  return out;
}

// Runs a whole message (header and body as the server writes them) through a fresh reader.
std::expected<void, std::string> feed_all(MessageReader& reader, SpyServerStream& stream,
                                          const std::vector<std::uint8_t>& bytes) {
  return reader.feed(bytes, stream);
}

// IQ messages yield samples only while the stream is streaming.
SpyServerStream streaming_stream() {
  SpyServerStream s;
  s.streaming = true;
  return s;
}

// ---- Commands ----------------------------------------------------------------------------

TEST(SpyServerCommands, HelloAndSettingsAreLittleEndianWithTheirBodySizes) {
  std::vector<std::uint8_t> hello = le_words({0, 16, 0x020006A4});
  const std::string name = "zyr-receiver";
  hello.insert(hello.end(), name.begin(), name.end());
  EXPECT_EQ(hello_command(), hello);
  EXPECT_EQ(hello_command().size(), 24u);

  std::vector<std::uint8_t> s;
  append_set_setting(s, Setting::IqFrequency, 429012345);
  // Type 2, body size 8, setting 101 for the IQ frequency, then the value.
  EXPECT_EQ(s, le_words({2, 8, 101, 429012345}));
}

// ---- IQ conversion -----------------------------------------------------------------------

struct IqCase {
  const char* name;
  std::uint32_t type;
  // The message flags, which carry the digital gain in dB: 6 divides the samples by 10^(6/20).
  std::uint32_t flags;
  std::vector<std::uint8_t> body;
  std::vector<Sample> expected;
};

class SpyServerIq : public ::testing::TestWithParam<IqCase> {};

TEST_P(SpyServerIq, ConvertsEachPairByItsMessageType) {
  const IqCase& c = GetParam();
  SpyServerStream s = streaming_stream();
  MessageReader reader;
  ASSERT_TRUE(feed_all(reader, s, fake::message(c.type, 0, c.body, c.flags)).has_value());
  ASSERT_EQ(s.samples.size(), c.expected.size());
  for (std::size_t i = 0; i < c.expected.size(); ++i) {
    EXPECT_EQ(s.samples[i], c.expected[i]) << i;
  }
}

// The expected sample is x / (full_scale × gain), computed as the float x times the float
// reciprocal. Compared by exact equality, the expected value must come out in this form.
float scaled(double x, double full_scale, double gain) { return float(x) * float(1.0 / (full_scale * gain)); }

std::vector<std::uint8_t> floats(std::initializer_list<float> v) {
  std::vector<std::uint8_t> out;
  for (float f : v) fake::put_u32(out, std::bit_cast<std::uint32_t>(f));
  return out;
}

// 10^(6/20) ≈ 1.995, the factor for 6 dB.
const double kGain6 = std::pow(10.0, 6.0 / 20.0);

// U8 takes (x−128)/128: 0 → -1, 128 → 0, 255 → 127/128, 1 → -127/128, and the odd fifth byte is
// dropped. I16 and I24 are little-endian and divided by 32768 and 8388608. F32 values pass through
// unclamped (3.0 stays 3.0), except NaN and infinities, which become 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpyServerIq,
    ::testing::Values(
        IqCase{"u8", fake::kUint8, 0, {0, 128, 255, 1, 7}, {{-1.0f, 0.0f}, {scaled(127, 128, 1), scaled(-127, 128, 1)}}},
        IqCase{"u8_with_digital_gain", fake::kUint8, 6, {0, 200},
               {{scaled(-128, 128, kGain6), scaled(72, 128, kGain6)}}},
        // 10 bytes: two samples, the last 2 bytes ignored.
        IqCase{"i16_trailing_bytes", fake::kInt16, 0, {0x00, 0x80, 0xFF, 0x7F, 0x01, 0x00, 0xFF, 0xFF, 0x12, 0x34},
               {{-1.0f, scaled(32767, 32768, 1)}, {scaled(1, 32768, 1), scaled(-1, 32768, 1)}}},
        IqCase{"i24_sign_extension", fake::kInt24, 0, {0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00},
               {{-1.0f, scaled(8388607, 8388608, 1)}, {scaled(-1, 8388608, 1), scaled(1, 8388608, 1)}}},
        IqCase{"i24_with_digital_gain", fake::kInt24, 12, {0x00, 0x00, 0x40, 0x00, 0x00, 0xC0},
               {{scaled(4194304, 8388608, std::pow(10.0, 0.6)), scaled(-4194304, 8388608, std::pow(10.0, 0.6))}}},
        IqCase{"f32_nan_and_infinity_become_zero", fake::kFloat, 0,
               floats({std::numeric_limits<float>::quiet_NaN(), 0.25f, -0.5f, std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity(), 3.0f}),
               {{0.0f, 0.25f}, {-0.5f, 0.0f}, {0.0f, 3.0f}}},
        IqCase{"f32_with_digital_gain", fake::kFloat, 6, floats({1.0f, -2.0f}),
               {{scaled(1.0, 1, kGain6), scaled(-2.0, 1, kGain6)}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Sequence numbers are tracked even before streaming, so message 9 after message 7 counts one lost
// message. Samples are kept only once streaming.
TEST(SpyServerIqState, SamplesOnlyWhileStreamingButSequenceAlways) {
  SpyServerStream s;
  MessageReader reader;
  ASSERT_TRUE(feed_all(reader, s, fake::message(fake::kInt16, 7, le_words({0x00010002}))).has_value());
  EXPECT_TRUE(s.samples.empty());
  EXPECT_TRUE(s.have_sequence);
  EXPECT_EQ(s.last_sequence, 7u);
  s.streaming = true;
  ASSERT_TRUE(feed_all(reader, s, fake::message(fake::kInt16, 9, le_words({0x00010002}))).has_value());
  EXPECT_EQ(s.samples.size(), 1u);
  EXPECT_EQ(s.lost_messages, 1u);
}

// ---- Sequence numbers --------------------------------------------------------------------

TEST(SpyServerSequence, GapsAreCountedAndWarnedAtTheFirstAndEveryFiftieth) {
  log::CaptureScope logs;
  SpyServerStream s = streaming_stream();
  MessageReader reader;
  auto send = [&](std::uint32_t seq) {
    ASSERT_TRUE(feed_all(reader, s, fake::message(fake::kUint8, seq, std::vector<std::uint8_t>{128, 128})).has_value());
  };
  send(7);
  send(8);
  // Each gap is one event counted by the messages it skipped: 8 to 11 skips two.
  send(11);  // 9 and 10 missing
  EXPECT_EQ(s.lost_messages, 2u);
  EXPECT_EQ(s.gap_events, 1u);
  send(10);  // backwards: one lost message
  EXPECT_EQ(s.lost_messages, 3u);
  EXPECT_EQ(s.gap_events, 2u);
  // From 10 to 0xFFFFFFFF is treated as going backwards, one lost message; the step from
  // 0xFFFFFFFF to 0 wraps and is in order.
  send(0xFFFFFFFFu);  // far backwards still counts as one
  send(0);            // wraps: no gap
  EXPECT_EQ(s.lost_messages, 4u);
  EXPECT_EQ(s.gap_events, 3u);
  EXPECT_EQ(logs.sink().count_at(log::Level::Warn, "SpyServer: 通し番号が飛んだ（サーバーの側でサンプルが落ちた）x1: 累計 2 メッセージ",
                                 kTarget),
            1u);
  EXPECT_EQ(logs.sink().count_containing("通し番号が飛んだ"), 1u);
  std::uint32_t seq = 0;
  // 47 more sends of 2, 4, …, 94, each skipping one number, bring the events to 3 + 47 = 50 and
  // the lost messages to 4 + 47 = 51. The 50th event logs the second warning.
  for (int i = 3; i < 50; ++i) {
    seq += 2;
    send(seq);
  }
  EXPECT_EQ(s.gap_events, 50u);
  EXPECT_EQ(logs.sink().count_containing("通し番号が飛んだ"), 2u);
  EXPECT_EQ(logs.sink().count("SpyServer: 通し番号が飛んだ（サーバーの側でサンプルが落ちた）x50: 累計 51 メッセージ", kTarget),
            1u);
  // Each two-byte U8 message gives one sample: 6 + 47 = 53.
  EXPECT_EQ(s.samples.size(), 53u);
}

// ---- Device information and sync ---------------------------------------------------------

TEST(SpyServerDeviceInfo, IsStoredUntilStreamingThenMustStayTheSame) {
  SpyServerStream s;
  MessageReader reader;
  fake::Device d;
  ASSERT_TRUE(feed_all(reader, s, fake::device_message(d)).has_value());
  ASSERT_TRUE(s.device_info.has_value());
  EXPECT_EQ(s.device_info->maximum_sample_rate, 10000000u);
  EXPECT_EQ(s.device_info->decimation_stage_count, 9u);
  EXPECT_EQ(s.device_info->maximum_gain_index, 21u);
  EXPECT_EQ(s.device_info->device_serial, 0x12345678u);

  // Before streaming a new device message simply replaces the stored one.
  d.maximum_gain_index = 29;  // replaced while not streaming
  ASSERT_TRUE(feed_all(reader, s, fake::device_message(d)).has_value());
  EXPECT_EQ(s.device_info->maximum_gain_index, 29u);

  s.streaming = true;
  // An identical device message is accepted while streaming; only a changed one, such as a new
  // resolution, is an error.
  ASSERT_TRUE(feed_all(reader, s, fake::device_message(d)).has_value());
  d.resolution = 16;
  auto r = feed_all(reader, s, fake::device_message(d));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "サーバーのデバイス情報が変わった");
}

TEST(SpyServerDeviceInfo, ShortBodiesAreRefusedAndLongerOnesRead) {
  SpyServerStream s;
  auto body = fake::device_body({});
  MessageReader a;
  // 47 bytes of the 48-byte device body are refused, and a 35-byte sync body likewise. Extra bytes
  // after a full body are ignored.
  auto r = feed_all(a, s, fake::message(fake::kDeviceInfo, 0, std::span(body).first(47)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "壊れた応答（デバイス情報が短い）");

  auto sync = fake::sync_body({});
  MessageReader b;
  r = feed_all(b, s, fake::message(fake::kClientSync, 0, std::span(sync).first(35)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "壊れた応答（同期が短い）");

  body.insert(body.end(), {1, 2, 3, 4, 5});
  MessageReader c;
  ASSERT_TRUE(feed_all(c, s, fake::message(fake::kDeviceInfo, 0, body)).has_value());
  EXPECT_TRUE(s.device_info.has_value());
}

TEST(SpyServerSync, IsStoredAndChangesAreLoggedOnlyOnceRunning) {
  log::CaptureScope logs;
  SpyServerStream s;
  s.tuned_hz = 429000000;
  MessageReader reader;
  fake::Sync sync;
  sync.can_control = 7;
  sync.gain = 12;
  sync.device_center_frequency = 430000000;
  sync.iq_center_frequency = 429500000;
  sync.fft_center_frequency = 1;  // not kept
  ASSERT_TRUE(feed_all(reader, s, fake::sync_message(sync)).has_value());
  ASSERT_TRUE(s.sync.has_value());
  // Any nonzero can_control reads as true. The last two values are the fake sync's default IQ
  // centre range, and the FFT centre is not stored.
  EXPECT_EQ(*s.sync, (ClientSync{true, 12, 430000000, 429500000, 24000000, 1800000000}));
  EXPECT_TRUE(s.sync_received);

  // A change before the source owns the connection is quiet.
  sync.can_control = 0;
  ASSERT_TRUE(feed_all(reader, s, fake::sync_message(sync)).has_value());
  EXPECT_FALSE(s.sync->can_control);
  EXPECT_TRUE(logs.sink().records().empty());

  // Once running, a sync is logged only when the watched values change: control or the IQ centre
  // range.
  s.running = true;
  sync.gain = 3;  // not one of the watched values
  ASSERT_TRUE(feed_all(reader, s, fake::sync_message(sync)).has_value());
  EXPECT_TRUE(logs.sink().records().empty());

  sync.minimum_iq_center_frequency = 430000000;  // now outside, and no control
  sync.maximum_iq_center_frequency = 440000000;
  ASSERT_TRUE(feed_all(reader, s, fake::sync_message(sync)).has_value());
  EXPECT_EQ(logs.sink().count_at(log::Level::Info,
                                 "SpyServer: サーバーの状態が変わった control=false IQ の中心 430000000〜440000000 Hz", kTarget),
            1u);
  EXPECT_EQ(logs.sink().count_at(log::Level::Warn,
                                 "SpyServer: 中心 429000000 Hz が、サーバーの受けている帯域の外になった", kTarget),
            1u);

  // The state change is logged again, but with control granted the out-of-band warning is not
  // repeated.
  sync.can_control = 1;  // control granted: in range or not, no warning
  ASSERT_TRUE(feed_all(reader, s, fake::sync_message(sync)).has_value());
  EXPECT_EQ(logs.sink().count_containing("サーバーの状態が変わった control=true"), 1u);
  EXPECT_EQ(logs.sink().count_containing("帯域の外になった"), 1u);
}

TEST(SpyServerMessages, OtherTypesAreReadPastWithoutEffect) {
  SpyServerStream s = streaming_stream();
  MessageReader reader;
  // Types other than IQ, device info and sync are skipped by their body size. Their sequence
  // numbers (5 and 9) are not tracked, so last_sequence and lost_messages stay at the IQ message's
  // 0.
  std::vector<std::uint8_t> bytes = fake::message(301, 5, std::vector<std::uint8_t>(333, 0xAB));  // an FFT message
  const auto iq = fake::message(fake::kUint8, 0, std::vector<std::uint8_t>{0, 255});
  bytes.insert(bytes.end(), iq.begin(), iq.end());
  const auto empty = fake::message(2, 9, std::vector<std::uint8_t>{});
  bytes.insert(bytes.end(), empty.begin(), empty.end());
  ASSERT_TRUE(feed_all(reader, s, bytes).has_value());
  EXPECT_EQ(s.samples.size(), 1u);
  EXPECT_EQ(s.last_sequence, 0u);
  EXPECT_EQ(s.lost_messages, 0u);
  EXPECT_FALSE(s.device_info.has_value());
  EXPECT_FALSE(s.sync.has_value());
}

TEST(SpyServerOutOfBand, HoldsOnlyForADeniedClientOutsideASetRange) {
  struct Case {
    std::optional<ClientSync> sync;
    std::uint32_t tuned;
    bool holds;
  };
  auto sync = [](bool control, std::uint32_t lo, std::uint32_t hi) {
    return ClientSync{control, 0, 0, 0, lo, hi};
  };
  // Bounds are inclusive. The check holds only when a sync exists, control is denied, the range is
  // set (upper bound not 0, lower not above upper), and the tuned frequency lies outside it.
  const Case cases[] = {
      {std::nullopt, 5, false},
      {sync(false, 100, 200), 99, true},
      {sync(false, 100, 200), 201, true},
      {sync(false, 100, 200), 100, false},
      {sync(false, 100, 200), 200, false},
      {sync(true, 100, 200), 99, false},
      {sync(false, 100, 0), 99, false},   // no range given
      {sync(false, 200, 100), 99, false},  // range upside down
  };
  for (const Case& c : cases) {
    SpyServerStream s;
    s.sync = c.sync;
    s.tuned_hz = c.tuned;
    const auto r = spyserver_out_of_band(s);
    EXPECT_EQ(r.has_value(), c.holds) << c.tuned;
    if (r) {
      EXPECT_EQ(*r, (IqCenterRange{100, 200}));
    }
  }
}

// ---- Reassembly --------------------------------------------------------------------------

TEST(SpyServerReader, HeadersAndBodiesAreGatheredAcrossReceives) {
  const auto info = fake::device_message({});
  const auto iq = fake::message(fake::kInt16, 3, le_words({0x7FFF8000, 0x00010002, 0x00030004}));
  std::vector<std::uint8_t> all = info;
  all.insert(all.end(), iq.begin(), iq.end());

  SpyServerStream whole = streaming_stream();
  MessageReader a;
  ASSERT_TRUE(a.feed(all, whole).has_value());

  // Header 7 + 7 + 6, body in two; then the IQ message one byte at a time.
  SpyServerStream split = streaming_stream();
  MessageReader b;
  std::span<const std::uint8_t> rest(all);
  // The device info appears only once its last body byte has arrived. The IQ message fed one byte
  // at a time must then match the whole-buffer result.
  for (std::size_t n : {7, 7, 6, 20}) {
    ASSERT_TRUE(b.feed(rest.first(n), split).has_value());
    EXPECT_FALSE(split.device_info.has_value());
    rest = rest.subspan(n);
  }
  ASSERT_TRUE(b.feed(rest.first(28), split).has_value());
  EXPECT_TRUE(split.device_info.has_value());
  rest = rest.subspan(28);
  ASSERT_EQ(rest.size(), iq.size());
  for (std::size_t i = 0; i < rest.size(); ++i) ASSERT_TRUE(b.feed(rest.subspan(i, 1), split).has_value());

  EXPECT_EQ(split.device_info, whole.device_info);
  EXPECT_EQ(split.samples, whole.samples);
  EXPECT_EQ(split.samples.size(), 3u);
  EXPECT_EQ(split.last_sequence, 3u);
}

TEST(SpyServerReader, AnotherMajorVersionIsRefusedAfterFourBytes) {
  SpyServerStream s;
  MessageReader reader;
  const auto bytes = fake::message(fake::kDeviceInfo, 0, fake::device_body({}), 0, 0x030006A4);
  // Three bytes of the first header word are simply held. The fourth completes a word that does
  // not match, and the reader refuses it without waiting for the rest of the header.
  ASSERT_TRUE(reader.feed(std::span(bytes).first(3), s).has_value());
  auto r = reader.feed(std::span(bytes).subspan(3, 1), s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "SpyServer ではない（プロトコルの版が合わない）");
}

TEST(SpyServerReader, AnAbsurdBodySizeIsRefusedBeforeAnyAllocation) {
  auto header = [](std::uint32_t size) {
    // The fifth header word is the body size.
    return le_words({0x020006A4, fake::kInt16, 1, 0, size});
  };
  for (std::uint32_t size : {1048577u, 0xFFFFFFFFu}) {
    SpyServerStream s;
    MessageReader reader;
    auto r = reader.feed(header(size), s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), fmt::format("壊れた応答（本体の長さ {} バイトが上限を超える）", size));
  }
  // The limit itself is allowed: the body is awaited.
  SpyServerStream s = streaming_stream();
  MessageReader reader;
  // Exactly 1 MiB is accepted: 1048576 bytes of I16 pairs, 4 bytes each, give 262144 samples.
  ASSERT_TRUE(reader.feed(header(1048576), s).has_value());
  ASSERT_TRUE(reader.feed(std::vector<std::uint8_t>(1048576, 0), s).has_value());
  EXPECT_EQ(s.samples.size(), 262144u);
}

// ---- Choosing the stream -----------------------------------------------------------------

TEST(SpyServerStreamChoice, CandidatesFollowTheDecimationStages) {
  DeviceInfo d;
  d.maximum_sample_rate = 10000000;
  d.decimation_stage_count = 9;
  // Decimation 0 to 9 gives 10 candidates, down to 10 MHz / 2^9 = 19531.25 Hz.
  const auto c = candidate_rates(d);
  ASSERT_EQ(c.size(), 10u);
  EXPECT_EQ(c.front(), (std::pair<std::uint32_t, double>{0, 10000000.0}));
  EXPECT_EQ(c.back(), (std::pair<std::uint32_t, double>{9, 19531.25}));

  d.minimum_iq_decimation = 3;
  EXPECT_EQ(candidate_rates(d).front().first, 3u);
  // With a maximum of 6, the integer shift 6 >> 3 is 0, so only stages 0–2 remain; the listed rate
  // is still the exact 6 / 4 = 1.5. A maximum of 0xFFFFFFFF keeps every stage from 0 to 31.
  d.decimation_stage_count = 40;  // capped at 31; rates that shift to 0 are left out
  d.minimum_iq_decimation = 0;
  d.maximum_sample_rate = 6;
  const auto small = candidate_rates(d);
  ASSERT_EQ(small.size(), 3u);
  EXPECT_EQ(small.back(), (std::pair<std::uint32_t, double>{2, 1.5}));
  d.maximum_sample_rate = 0xFFFFFFFFu;
  EXPECT_EQ(candidate_rates(d).size(), 32u);
}

TEST(SpyServerStreamChoice, PicksTheFirstCandidateMatchingThePlan) {
  DeviceInfo d;
  d.maximum_sample_rate = 10000000;
  d.decimation_stage_count = 9;
  auto direct = choose_stream(2500000, d);
  ASSERT_TRUE(direct.has_value());
  // 10 MHz / 2^2 is exactly 2.5 MHz, so no resampling is needed.
  EXPECT_EQ(direct->decimation, 2u);
  EXPECT_EQ(direct->stream_rate, 2500000.0);
  EXPECT_EQ(direct->plan.plan, RatePlan{RatePlan::None{}});
  EXPECT_EQ(digital_gain_for(direct->decimation), 6u);

  auto rational = choose_stream(48000, d);
  ASSERT_TRUE(rational.has_value());
  // 10 MHz / 2^7 = 78125 Hz, and 48000 / 78125 reduces to 384 / 625.
  EXPECT_EQ(rational->decimation, 7u);
  EXPECT_EQ(rational->plan.plan, (RatePlan{RatePlan::Rational{384, 625}}));
  EXPECT_EQ(rational->plan.device_rate, 78125.0);

  // No power-of-two stage of 7.5 MHz gives 2.5 MHz, so stage 0 is chosen and decimated by 3.
  d.maximum_sample_rate = 7500000;
  auto decimated = choose_stream(2500000, d);
  ASSERT_TRUE(decimated.has_value());
  EXPECT_EQ(decimated->decimation, 0u);
  EXPECT_EQ(decimated->plan.plan, (RatePlan{RatePlan::Decimate{3}}));
}

TEST(SpyServerStreamChoice, RefusalNamesTheOfferedRates) {
  DeviceInfo d;
  d.maximum_sample_rate = 10000003;
  d.decimation_stage_count = 2;
  auto r = choose_stream(1000000, d);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
  // The offered rates are listed rounded: 5000001.5 shows as 5000002 and 2500000.75 as 2500001.
  EXPECT_EQ(r.error().message,
            "サーバーはサンプルレート 1000000 Hz を出せない（出せるのは 10000003 / 5000002 / 2500001 Hz）");

  d.minimum_iq_decimation = 5;  // above the stage count: nothing offered
  r = choose_stream(1000000, d);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "サーバーはサンプルレート 1000000 Hz を出せない（サーバーがレートを知らせていない）");
}

TEST(SpyServerStreamChoice, FormatsGainAndFrequency) {
  // Format 0, none forced, chooses 2 (I16); any other value is kept.
  EXPECT_EQ(iq_format_for(0), 2u);
  EXPECT_EQ(iq_format_for(1), 1u);
  EXPECT_EQ(iq_format_for(4), 4u);
  EXPECT_EQ(digital_gain_for(0), 0u);
  // The expected values follow decimation × about 3.01 dB, truncated: 9 gives 27.09 → 27.
  EXPECT_EQ(digital_gain_for(9), 27u);  // 27.09
  EXPECT_EQ(digital_gain_for(31), 93u);  // 93.31

  EXPECT_EQ(tuned_frequency(429000000.0, 0.0), 429000000u);
  // The centre is divided by (1 + ppm / 10^6) and rounded: 429000000 / 1.00001 ≈ 428995710.04. A
  // zero divisor or NaN leaves the centre, and results above the 32-bit range saturate.
  EXPECT_EQ(tuned_frequency(429000000.0, 10.0), 428995710u);  // 428995710.04...
  EXPECT_EQ(tuned_frequency(100000000.0, -2.5), 100000250u);  // 100000250.0006...
  EXPECT_EQ(tuned_frequency(100.5, 0.0), 101u);
  EXPECT_EQ(tuned_frequency(6e9, 0.0), 4294967295u);
  EXPECT_EQ(tuned_frequency(429000000.0, -1e6), 429000000u);  // divisor 0: the centre itself
  EXPECT_EQ(tuned_frequency(429000000.0, std::nan("")), 429000000u);
}

TEST(SpyServerDescription, NamesDeviceStageRatePlanControlAndFormat) {
  SpyServerConnection c;
  c.device_info.device_type = 3;
  c.device_info.maximum_sample_rate = 10000000;
  c.decimation = 9;
  c.stream_rate = 19531.25;
  c.plan = PlannedRate{RatePlan{RatePlan::Rational{384, 625}}, 19531.25};
  c.iq_format = 3;
  // The 19531.25 Hz stream rate prints as 19531. Control reads false while no sync is stored.
  EXPECT_EQ(describe_spyserver_connection(c),
            "device=3 max_rate=10000000 段=9 hw_rate=19531 変換=Rational { up: 384, down: 625 } control=false format=I24");
  c.stream.sync = ClientSync{true};
  c.plan.plan = RatePlan{RatePlan::Decimate{4}};
  c.iq_format = 1;
  EXPECT_EQ(describe_spyserver_connection(c),
            "device=3 max_rate=10000000 段=9 hw_rate=19531 変換=Decimate { factor: 4 } control=true format=U8");
  EXPECT_EQ(rate_plan_text(RatePlan{RatePlan::None{}}), "None");
  EXPECT_EQ(iq_format_name(4), "F32");
  EXPECT_EQ(iq_format_name(2), "I16");
}

}  // namespace
}  // namespace zyr::sdr::spyserver
