/*
 * Tests AirspySource against a fake Airspy library, which is loaded through an environment
 * variable set before any test runs. Each test resets the fake and registers one device serial.
 * TearDown then checks that no serial is still held, so every source must be destroyed before its
 * test ends. The tests cover opening: settings checks that happen before any library call, the
 * exact order of library calls, the choice of sample rate, cleanup after a failure, and one user
 * per serial. They also cover reading blocks built from pushed transfers, the drop counter,
 * timeouts and the stop flag, gain changes, and the absence of callbacks after destruction.
 */
#include "zyr-sdr/airspy/source.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "platform/log/log.hpp"
#include "support/fake_airspy.hpp"

namespace zyr::sdr::airspy {
namespace {

using namespace std::chrono_literals;
using testing::fake;

// The binding finds the fake the way a user points it at the real library.
const bool kLibrarySet = [] {
  ::setenv("ZYR_AIRSPY_LIB", ZYR_FAKE_AIRSPY, 1);
  // The lambda runs during static initialisation and overwrites any existing value. SetUp asserts
  // on the result, so the variable is set before any source is opened.
  return true;
}();

// Log target that the capture checks must match exactly.
constexpr std::string_view kSourceTarget = "zyr_sdr::airspy::source";
// The settings serial "abcdef01" parses to this value. Messages and the open call show it
// zero-padded to 16 digits.
constexpr std::uint64_t kSerial = 0x00000000abcdef01ull;

// The defaults (LNA 10, mixer 5, VGA 7, LNA AGC off, mixer AGC on, bias tee on) are the values
// behind the expected call sequence in the ordering test.
engine::GainConfig airspy_gain(engine::AirspyGain g = {10, 5, 7, false, true}, bool bias_t = true) {
  return engine::GainConfig{engine::GainConfig::Airspy{g, bias_t}};
}

// Baseline valid settings. 429 MHz lies inside the centre range probed by the validation cases,
// and 2.5 MHz is an offered rate, so no conversion is needed.
AirspySettings settings(std::uint32_t rate = 2500000) {
  AirspySettings s;
  s.serial = "abcdef01";
  s.gain = airspy_gain();
  s.center_hz = 429000000;
  s.sample_rate = rate;
  s.ppm = 0.0;
  return s;
}

// Short timings keep the timeout-driven tests fast. StopRequestEndsTheWait passes longer ones.
AirspyTimings quick() { return AirspyTimings{20ms, 1ms}; }

// Samples whose I values count up from `first`.
bool is_ramp(const SampleBlock& b, float first) {
  // Exact float comparison is sound here because every ramp value stays well below 2^24, where
  // floats hold integers exactly.
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (b[i] != Sample(first + float(i), 0.0f)) return false;
  }
  return true;
}

class AirspySourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kLibrarySet);
    // Each test starts from an empty fake with a cleared call log. Tests that need other rates or
    // failures reset it again.
    fake().reset();
    fake().set_devices({kSerial});
  }
  // A source still alive at this point would leave its serial in the registry and fail here.
  void TearDown() override { EXPECT_TRUE(open_airspy_serials().empty()); }

  // Records the open error as a test failure and returns nullptr, so callers only need ASSERT_TRUE
  // on the result.
  std::unique_ptr<AirspySource> open_ok(const AirspySettings& s = settings(), AirspyTimings t = quick()) {
    auto r = AirspySource::open(s, t);
    if (!r) ADD_FAILURE() << r.error().message;
    return r ? std::move(*r) : nullptr;
  }
  // After a failed open nothing is held.
  void expect_released() {
    // A failed open must leave the device closed and the serial unregistered, with airspy_close as
    // the last library call made.
    EXPECT_FALSE(fake().is_open(kSerial));
    EXPECT_TRUE(open_airspy_serials().empty());
    const auto calls = fake().calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "airspy_close");
  }
};

// ---- Opening -------------------------------------------------------------------------------

TEST_F(AirspySourceTest, SettingsAreCheckedBeforeTheLibrary) {
  struct Case {
    const char* what;
    AirspySettings s;
    const char* message;
  };
  const char* kGain = "Airspy のゲインは LNA 0〜14、MIX / VGA 0〜15 の段数で指定する";
  const char* kSerialText = "Airspy の serial は 1〜16 桁の 16 進数で指定する";
  const char* kRange = "Airspy の周波数・ppm・サンプルレートが範囲外";
  const char* kTune = "Airspy の ppm 補正後の周波数が範囲外";
  // Copies the baseline settings and applies one change, so each case differs from a valid
  // configuration in exactly one field.
  auto with = [](auto change) {
    AirspySettings s = settings();
    change(s);
    return s;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The bounds are probed one unit past the limits. The tuned cases pass the centre check but fail
  // after ppm correction: 24000000 Hz at +1 ppm tunes to 23999976, and 1750000000 Hz at -1 ppm
  // tunes to 1750001750, both out of range.
  const Case cases[] = {
      {"rtl gain", with([](auto& s) { s.gain = engine::GainConfig{engine::GainConfig::RtlSdr{}}; }),
       "デバイス種別とゲイン設定の種別が一致しない"},
      {"lna 15", with([](auto& s) { s.gain = airspy_gain({15, 0, 0}); }), kGain},
      {"mixer 16", with([](auto& s) { s.gain = airspy_gain({0, 16, 0}); }), kGain},
      {"vga 16", with([](auto& s) { s.gain = airspy_gain({0, 0, 16}); }), kGain},
      {"empty serial", with([](auto& s) { s.serial = ""; }), kSerialText},
      {"blank serial", with([](auto& s) { s.serial = "  \t "; }), kSerialText},
      {"17 digits", with([](auto& s) { s.serial = "00000000000000001"; }), kSerialText},
      {"0x prefix", with([](auto& s) { s.serial = "0x12"; }), kSerialText},
      {"plus sign", with([](auto& s) { s.serial = "+12"; }), kSerialText},
      {"not hex", with([](auto& s) { s.serial = "12g"; }), kSerialText},
      {"full-width digits", with([](auto& s) { s.serial = "\xEF\xBC\x91\xEF\xBC\x92"; }), kSerialText},
      {"inner blank", with([](auto& s) { s.serial = "12 34"; }), kSerialText},
      {"centre low", with([](auto& s) { s.center_hz = 23999999; }), kRange},
      {"centre high", with([](auto& s) { s.center_hz = 1750000001; }), kRange},
      {"ppm NaN", with([&](auto& s) { s.ppm = nan; }), kRange},
      {"ppm inf", with([&](auto& s) { s.ppm = -inf; }), kRange},
      {"ppm 1000.5", with([](auto& s) { s.ppm = 1000.5; }), kRange},
      {"rate 0", with([](auto& s) { s.sample_rate = 0; }), kRange},
      {"tuned below", with([](auto& s) { s.center_hz = 24000000, s.ppm = 1.0; }), kTune},
      {"tuned above", with([](auto& s) { s.center_hz = 1750000000, s.ppm = -1.0; }), kTune},
  };
  for (const auto& c : cases) {
    fake().clear_calls();
    auto r = AirspySource::open(c.s, quick());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput) << c.what;
    EXPECT_EQ(r.error().message, c.message) << c.what;
    // An empty call log shows that the settings were rejected before the library was touched.
    EXPECT_TRUE(fake().calls().empty()) << c.what;
  }
}

TEST_F(AirspySourceTest, OpensFromTheRadioConfigurationInOrder) {
  engine::RadioConfig radio;
  // The serial has leading blanks, trailing bytes and mixed-case hex digits, yet it still opens as
  // 00000000abcdef01. The log line below shows the text exactly as configured.
  radio.device = engine::DeviceSelector{engine::DeviceSelector::Airspy{" \t00000000ABCDef01\xE3\x80\x80"}};
  radio.gain = airspy_gain({10, 5, 7, false, true}, true);
  radio.center_hz = 24000000;
  radio.sample_rate = 2500000;
  radio.ppm = -1.0;  // tunes 24 Hz above the centre, still in range
  log::CaptureScope capture;
  auto r = AirspySource::open(radio, quick());
  ASSERT_TRUE(r) << r.error().message;
  // Sample rates are queried twice, first for the count and then for the list of two. Both AGCs
  // are turned off before the manual stages are set, and the configured AGC flags are applied
  // last. The frequency is 24000000 corrected by -1 ppm.
  const std::vector<std::string> want = {
      "airspy_open_sn 00000000abcdef01",
      "airspy_set_sample_type 0",
      "airspy_get_samplerates 0",
      "airspy_get_samplerates 2",
      "airspy_set_samplerate 2500000",
      "airspy_set_freq 24000024",
      "airspy_set_rf_bias 1",
      "airspy_set_lna_agc 0",
      "airspy_set_mixer_agc 0",
      "airspy_set_lna_gain 10",
      "airspy_set_mixer_gain 5",
      "airspy_set_vga_gain 7",
      "airspy_set_lna_agc 0",
      "airspy_set_mixer_agc 1",
      "airspy_start_rx",
  };
  EXPECT_EQ(fake().calls(), want);
  EXPECT_EQ((*r)->sample_rate(), 2500000.0);
  EXPECT_EQ((*r)->center_hz(), 24000000.0);  // the configured centre, not the tuned frequency
  EXPECT_EQ((*r)->dropped_count(), 0u);
  EXPECT_EQ(capture.sink().count_at(log::Level::Info,
                                    "Airspy: serial= \t00000000ABCDef01\xE3\x80\x80 rate=2500000（ハード 2500000） "
                                    "tune=24000024Hz（中心 24000000Hz, -1ppm） gain=AirspyGain { lna: 10, mixer: 5, "
                                    "vga: 7, lna_agc: false, mixer_agc: true } bias_t=true",
                                    kSourceTarget),
            1u);
}

// The fake offers 10 MHz and 2.5 MHz. Index 4 of the call log is the set_samplerate call, after
// the open, the sample-type call and the two rate queries.
TEST_F(AirspySourceTest, RateChoice) {
  struct Case {
    std::uint32_t wanted;
    const char* device_rate_call;
  };
  // Offered: 10 MHz and 2.5 MHz.
  const Case cases[] = {
      {2500000, "airspy_set_samplerate 2500000"},   // offered: taken directly
      {1250000, "airspy_set_samplerate 2500000"},   // decimation by 2
      {3000000, "airspy_set_samplerate 10000000"},  // rational 3/10 from the smallest rate above
  };
  for (const auto& c : cases) {
    fake().clear_calls();
    auto src = open_ok(settings(c.wanted));
    ASSERT_TRUE(src) << c.wanted;
    const auto calls = fake().calls();
    EXPECT_EQ(calls.at(4), c.device_rate_call) << c.wanted;
    EXPECT_EQ(src->sample_rate(), double(c.wanted));
  }
  fake().clear_calls();
  // 20 MHz is above every offered rate, so no conversion exists. The device must still be closed
  // and released.
  auto r = AirspySource::open(settings(20000000), quick());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(r.error().message, "Airspy はこのサンプルレートへ変換できない");
  expect_released();
}

TEST_F(AirspySourceTest, DeviceFailuresCloseTheReceiver) {
  struct Case {
    const char* what;
    std::vector<std::uint32_t> rates;
    int reported;
    const char* fail_entry;
    int code;
    ErrorKind kind;
    const char* message;
  };
  // Library error codes map to error kinds: -5 to NotFound, -2 to InvalidInput, -6 to the busy
  // kind, and -1000 to Other. Each message ends with the code. Bad rate lists, such as a count of
  // 0 or 257, or a 0 Hz entry, are reported as Other.
  const Case cases[] = {
      {"no rates", {}, 0, nullptr, 0, ErrorKind::Other, "Airspy のサンプルレート数が不正"},
      {"257 rates", {2500000}, 257, nullptr, 0, ErrorKind::Other, "Airspy のサンプルレート数が不正"},
      {"0 Hz rate", {2500000, 0}, -1, nullptr, 0, ErrorKind::Other, "Airspy が 0 Hz のサンプルレートを返した"},
      {"sample type", {2500000}, -1, "airspy_set_sample_type", -1000, ErrorKind::Other,
       "Airspy サンプル形式: other failure (-1000)"},
      {"rate count", {2500000}, -1, "airspy_get_samplerates", -5, ErrorKind::NotFound,
       "Airspy サンプルレート数: not found (-5)"},
      {"frequency", {2500000}, -1, "airspy_set_freq", -2, ErrorKind::InvalidInput,
       "Airspy 周波数: invalid parameter (-2)"},
      {"bias", {2500000}, -1, "airspy_set_rf_bias", -6, kBusyKind, "Airspy バイアス T: busy (-6)"},
      {"gain", {2500000}, -1, "airspy_set_vga_gain", -1000, ErrorKind::Other, "Airspy VGA ゲイン: other failure (-1000)"},
      {"start", {2500000}, -1, "airspy_start_rx", -1000, ErrorKind::Other, "Airspy 受信開始: other failure (-1000)"},
  };
  for (const auto& c : cases) {
    // Each case configures its own rates and failure, so the fake is reset every round.
    // expect_released then checks that no case leaks the device.
    fake().reset();
    fake().set_devices({kSerial});
    fake().set_rates(c.rates, c.reported);
    if (c.fail_entry) fake().fail(c.fail_entry, c.code);
    auto r = AirspySource::open(settings(), quick());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, c.kind) << c.what;
    EXPECT_EQ(r.error().message, c.message) << c.what;
    expect_released();
  }
  // After all the failures the same serial still opens, so no failed open left it registered.
  fake().reset();
  fake().set_devices({kSerial});
  EXPECT_TRUE(open_ok());  // the serial is free again
}

TEST_F(AirspySourceTest, SecondRadioOnOneSerialIsBusyUntilTheFirstGoes) {
  // The first source holds the serial until it is destroyed. A second open fails with the busy
  // kind, and resetting the first frees the serial.
  auto first = open_ok();
  ASSERT_TRUE(first);
  auto second = AirspySource::open(settings(), quick());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, kBusyKind);
  EXPECT_EQ(second.error().message, "Airspy 00000000abcdef01 は使用中");
  first.reset();
  EXPECT_TRUE(open_ok());
}

// ---- Reading -------------------------------------------------------------------------------

TEST_F(AirspySourceTest, TransfersFillBlocksWithoutLossBetweenThem) {
  auto src = open_ok();
  ASSERT_TRUE(src);
  // 100000 + 162144 = 262144 samples make the first block. Then 50 + 262094 make the second, whose
  // ramp starts at 262144, so transfers split across block edges lose nothing.
  fake().push_ramp(kSerial, 100000, 0.0f);
  fake().push_ramp(kSerial, 162144, 100000.0f);
  fake().push_ramp(kSerial, 50, 262144.0f);
  fake().push_ramp(kSerial, 262094, 262194.0f);
  SampleBlock block;
  auto n = src->read_block(block);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, kBlockSamples);
  ASSERT_EQ(block.size(), kBlockSamples);
  EXPECT_TRUE(is_ramp(block, 0.0f));
  n = src->read_block(block);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_TRUE(is_ramp(block, 262144.0f));
  EXPECT_EQ(src->dropped_count(), 0u);
}

TEST_F(AirspySourceTest, FullQueueDiscardsAndCounts) {
  auto src = open_ok();
  ASSERT_TRUE(src);
  // 16 × 16384 = 262144, one block. The 17th piece cannot be queued and counts one drop.
  constexpr int kPiece = 16384;  // 16 of them make one block
  for (int k = 0; k < 17; ++k) fake().push_ramp(kSerial, kPiece, float(k * kPiece));
  ASSERT_TRUE(fake().wait_delivered(kSerial, 5000));
  EXPECT_EQ(src->dropped_count(), 1u);
  // Lost samples reported by the library count once per transfer; here it is also not queued.
  fake().push_ramp(kSerial, kPiece, 0.0f, 0, 1234);
  ASSERT_TRUE(fake().wait_delivered(kSerial, 5000));
  EXPECT_EQ(src->dropped_count(), 3u);

  SampleBlock block;
  // Reading frees the queue, and the block holds the first 16 pieces as one continuous ramp from
  // 0.
  auto n = src->read_block(block);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_TRUE(is_ramp(block, 0.0f));  // the first 16 transfers, in order

  fake().push_ramp(kSerial, 10, 0.0f, 0, 1);  // queued, with lost samples before it
  ASSERT_TRUE(fake().wait_delivered(kSerial, 5000));
  EXPECT_EQ(src->dropped_count(), 4u);
}

TEST_F(AirspySourceTest, RefusedTransfersStopTheStream) {
  struct Case {
    const char* what;
    int count;
    int sample_type;
    bool null_samples;
  };
  // Each case is a transfer the callback rejects: sample type 2, a negative count, a count above
  // the 4194304 limit, or a missing buffer.
  const Case cases[] = {
      {"int16 samples", 100, 2, false},
      {"negative count", -1, 0, true},
      {"over 4194304", 0x400001, 0, false},
      {"no sample buffer", 100, 0, true},
  };
  for (const auto& c : cases) {
    auto src = open_ok();
    ASSERT_TRUE(src);
    // The negative-count case sends a null buffer, so no vector of size size_t(-1) × 2 is built.
    if (c.null_samples) {
      fake().push_raw(kSerial, nullptr, c.count, c.sample_type, 0);
    } else {
      std::vector<float> iq(std::size_t(c.count) * 2, 0.5f);
      fake().push_raw(kSerial, iq.data(), c.count, c.sample_type, 0);
    }
    ASSERT_TRUE(fake().wait_delivered(kSerial, 5000)) << c.what;
    SampleBlock block;
    auto n = src->read_block(block);
    ASSERT_FALSE(n) << c.what;
    EXPECT_EQ(n.error().kind, ErrorKind::Other);
    EXPECT_EQ(n.error().message, "Airspy が不正な IQ ブロックを返した") << c.what;
    EXPECT_TRUE(block.empty());
    // The callback asked the library to stop: later transfers are not delivered.
    const int before = fake().callbacks(kSerial);
    fake().push_ramp(kSerial, 10, 0.0f);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(fake().callbacks(kSerial), before) << c.what;
  }
}

TEST_F(AirspySourceTest, EmptyTransferIsAcceptedAndIgnored) {
  auto src = open_ok();
  ASSERT_TRUE(src);
  // A zero-length transfer with no buffer is skipped rather than treated as an error, and the
  // following full transfer fills the block.
  fake().push_raw(kSerial, nullptr, 0, 0, 0);
  fake().push_ramp(kSerial, int(kBlockSamples), 0.0f);
  SampleBlock block;
  auto n = src->read_block(block);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_TRUE(is_ramp(block, 0.0f));
}

TEST_F(AirspySourceTest, UnpluggedReceiverEndsTheRead) {
  auto src = open_ok();
  ASSERT_TRUE(src);
  // Setting streaming to 0 makes the fake report the stream as stopped, so the read ends at once
  // with a USB-connection message.
  fake().set_streaming(kSerial, 0);
  SampleBlock block;
  auto n = src->read_block(block);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind, ErrorKind::Other);
  EXPECT_EQ(n.error().message, "Airspy の受信ストリームが停止した（USB 接続を確認）");
  EXPECT_TRUE(block.empty());
}

TEST_F(AirspySourceTest, SilenceWhileStreamingIsPassingUntilTheLimit) {
  auto src = open_ok();
  ASSERT_TRUE(src);
  log::CaptureScope capture;
  SampleBlock block;
  // No data is ever pushed, so reads keep timing out until the limit of 30 consecutive failures.
  // The transient warning is logged only once, marked x1.
  auto n = src->read_block(block);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message, "SDR readが30回連続で失敗しました(ストリーム断と判断)");
  EXPECT_TRUE(block.empty());
  EXPECT_EQ(capture.sink().count_at(log::Level::Warn, "SDR read 一過性エラー(継続します) x1: Airspy read がタイムアウト",
                                    kSourceTarget),
            1u);
  EXPECT_EQ(capture.sink().count_containing("一過性エラー"), 1u);
}

TEST_F(AirspySourceTest, MomentaryStallOnlyCountsAsPassing) {
  auto src = open_ok();
  ASSERT_TRUE(src);
  log::CaptureScope capture;
  // The push arrives after 70 ms, longer than the quick timings, so at least one wait times out
  // first. The read still succeeds, and exactly one timeout warning appears.
  std::thread late([] {
    std::this_thread::sleep_for(70ms);
    fake().push_ramp(kSerial, int(kBlockSamples), 0.0f);
  });
  SampleBlock block;
  auto n = src->read_block(block);
  late.join();
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_TRUE(is_ramp(block, 0.0f));
  EXPECT_EQ(capture.sink().count_containing("Airspy read がタイムアウト"), 1u);
}

TEST_F(AirspySourceTest, TransferYieldingNothingIsPassing) {
  auto src = open_ok(settings(1250000));  // decimation by 2
  ASSERT_TRUE(src);
  log::CaptureScope capture;
  // With decimation by 2, the first single-sample transfer yields one output and the second yields
  // none. The second is logged once as a zero-sample transient, and the large ramp then fills the
  // block.
  fake().push_ramp(kSerial, 1, 0.0f);  // one output
  fake().push_ramp(kSerial, 1, 1.0f);  // none
  fake().push_ramp(kSerial, int(2 * kBlockSamples), 2.0f);
  SampleBlock block;
  auto n = src->read_block(block);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(capture.sink().count_at(log::Level::Warn, "SDR read 一過性エラー(継続します) x1: 0サンプル", kSourceTarget),
            1u);
}

TEST_F(AirspySourceTest, StopRequestEndsTheWait) {
  // The timings are long, so a read that waited them out would take far more than the 2 s bound
  // checked below.
  auto src = open_ok(settings(), AirspyTimings{5000ms, 5ms});
  ASSERT_TRUE(src);
  StopFlag stop;
  src->set_stop_flag(stop);
  // 1000 samples is less than one block, so the read is still waiting when the stop flag is set
  // after 50 ms.
  fake().push_ramp(kSerial, 1000, 0.0f);
  std::thread stopper([stop] {
    std::this_thread::sleep_for(50ms);
    stop.set();
  });
  const auto t0 = std::chrono::steady_clock::now();
  SampleBlock block;
  auto n = src->read_block(block);
  stopper.join();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind, ErrorKind::Interrupted);
  EXPECT_EQ(n.error().message, "停止要求");
  EXPECT_TRUE(block.empty());  // the partial block is not delivered
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

// ---- Gain changes --------------------------------------------------------------------------

TEST_F(AirspySourceTest, GainChanges) {
  auto src = open_ok();
  ASSERT_TRUE(src);
  fake().clear_calls();
  // A HackRF gain is rejected as the wrong kind. An LNA of 15 is out of range and is rejected
  // before any library call.
  auto r = src->set_gain(GainSetting{GainSetting::HackRf{true, 8, 20}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(r.error().message, "Airspy には Airspy のゲインを指定する");

  r = src->set_gain(GainSetting{GainSetting::Airspy{engine::AirspyGain{15, 0, 0}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Airspy のゲインは LNA 0〜14、MIX / VGA 0〜15 の段数で指定する");
  EXPECT_TRUE(fake().calls().empty());

  // A valid change repeats the open's gain sequence: AGCs off, the three stages, then the
  // requested AGC flags. Unlike open, it makes no bias tee call.
  r = src->set_gain(GainSetting{GainSetting::Airspy{engine::AirspyGain{10, 2, 3, true, true}}});
  ASSERT_TRUE(r) << r.error().message;
  const std::vector<std::string> want = {
      "airspy_set_lna_agc 0",   "airspy_set_mixer_agc 0", "airspy_set_lna_gain 10", "airspy_set_mixer_gain 2",
      "airspy_set_vga_gain 3", "airspy_set_lna_agc 1",   "airspy_set_mixer_agc 1",
  };
  EXPECT_EQ(fake().calls(), want);  // no bias tee call
}

// ---- Dropping ------------------------------------------------------------------------------

TEST_F(AirspySourceTest, NoCallbackAfterTheSourceGoes) {
  // Ten rounds repeat the destruction race. Each round waits for up to 40 continuous 4096-sample
  // transfers (up to 5 s), then destroys the source mid-stream. The device must close, and the
  // callback count must not change over the next 5 ms.
  for (int round = 0; round < 10; ++round) {
    auto src = open_ok();
    ASSERT_TRUE(src);
    const int before = fake().callbacks(kSerial);
    fake().continuous(kSerial, 4096);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (fake().callbacks(kSerial) < before + 40 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    SampleBlock block;
    ASSERT_TRUE(src->read_block(block));
    src.reset();  // while transfers keep arriving
    EXPECT_FALSE(fake().is_open(kSerial));
    const int after = fake().callbacks(kSerial);
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(fake().callbacks(kSerial), after);
  }
}

}  // namespace
}  // namespace zyr::sdr::airspy
