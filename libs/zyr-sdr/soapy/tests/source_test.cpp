/*
 * Checks SoapySource against a scripted fake SoapySDR library. Each test edits the fake's device
 * script (gain ranges, rate ranges, read results, injected failures), then opens a source through
 * a per-test TestBook. It then checks the recorded library calls, the error kinds and texts, the
 * registry claim and the cached capabilities. The fixture starts every test with one rtlsdr
 * device, serial S1, that declares LNA 0–40 and MIX 0–15. Because the fake numbers its samples,
 * the reading tests can see from a block's contents whether samples were carried over or lost.
 */
#include "zyr-sdr/soapy/source.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "platform/log/log.hpp"
#include "support/fake_soapy_control.hpp"

namespace zyr::sdr::soapy {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FakeSoapyTest;
using testing::TestBook;

// Used as ppm, as a gain element value and as a read-back rate, to check that a value that is not
// a number is skipped or rejected instead of being passed on.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The default request asks for 100 MHz at 2.4 MS/s, which is exactly the single rate range
// testing::device declares by default, so a plain open() succeeds unless a test changes the
// script.
SoapyOpenRequest request(std::string driver = "rtlsdr", std::string serial = "S1") {
  SoapyOpenRequest r;
  r.driver = std::move(driver);
  r.serial = std::move(serial);
  r.center_hz = 100000000;
  r.sample_rate = 2400000;
  return r;
}

class SoapySourceTest : public FakeSoapyTest {
 protected:
  void SetUp() override {
    FakeSoapyTest::SetUp();
    auto d = testing::device("rtlsdr", "S1");
    // These declared ranges drive every clamping check below: LNA 50 becomes 40, MIX -4 becomes 0
    // and MIX 99 becomes 15.
    d.gains = {{"LNA", 0, 40, 1}, {"MIX", 0, 15, 1}};
    fake().devices = {d};
  }
  // Refers to the first scripted device; tests that replace fake().devices with their own entry
  // use those entries directly instead.
  fake_soapy::DeviceScript& dev() { return fake().devices[0]; }
  SourceResult<std::unique_ptr<SoapySource>> open(const SoapyOpenRequest& r = request()) {
    return SoapySource::open(book.ctx(), r);
  }
  // Turns a failed open into an exception carrying the source's message, so the test fails with
  // the reason as its text.
  std::unique_ptr<SoapySource> open_ok(const SoapyOpenRequest& r = request()) {
    auto s = open(r);
    if (!s) throw std::runtime_error(s.error().message);
    return std::move(*s);
  }
  // Collects the numeric argument of every recorded call named `op`, in call order.
  std::vector<double> values(const std::string& op) {
    std::vector<double> out;
    for (const auto& c : fake().calls_of(op)) out.push_back(c.value);
    return out;
  }
  // Collects the text argument of every recorded call named `op`, in call order.
  std::vector<std::string> texts(const std::string& op) {
    std::vector<std::string> out;
    for (const auto& c : fake().calls_of(op)) out.push_back(c.text);
    return out;
  }
  // The registry waits up to 2000 ms for a claim held by a capabilities query;
  // OpenWaitsForAQueryThatEnds needs this to be well above its 100 ms check.
  TestBook book{2000ms};
};

// The fake counts samples from 0 on every open: sample k is (k, -k).
void expect_counter_block(const SampleBlock& block, std::uint64_t first) {
  // Block sizes here stay far below 2^24, so each counter value is exact as a float and an exact
  // comparison is valid.
  ASSERT_EQ(block.size(), kBlockSamples);
  for (std::size_t i = 0; i < block.size(); ++i) {
    const float k = float(first + i);
    ASSERT_EQ(block[i], Sample(k, -k)) << "sample " << i;
  }
}

// ---- Opening -----------------------------------------------------------------------------

TEST_F(SoapySourceTest, OpensInOrderAndStreamsContinuously) {
  auto r = request();
  r.ppm = -2.5;
  r.elements = {{"LNA", 50.0}, {"MIX", 3.0}};
  r.bias_t = true;
  // The extra argument must not reach the library: the make text below contains only driver and
  // serial.
  r.args = {{"ignored", "because the serial names it"}};
  auto src = open_ok(r);
  // The whole call order is pinned: the rate is set and read back before tuning, and gains come
  // before the bias tee, which comes before the stream is set up and started.
  EXPECT_EQ(fake().ops(), (std::vector<std::string>{"enumerate",
                                                    "KwargsList_clear",
                                                    "make",
                                                    "getSampleRateRange",
                                                    "free",
                                                    "setSampleRate",
                                                    "getSampleRate",
                                                    "hasFrequencyCorrection",
                                                    "setFrequency",
                                                    "setFrequencyCorrection",
                                                    "listGains",
                                                    "getGainElementRange",
                                                    "getGainElementRange",
                                                    "Strings_clear",
                                                    "hasGainMode",
                                                    "setGainElement",
                                                    "setGainElement",
                                                    "writeSetting",
                                                    "setupStream",
                                                    "activateStream"}));
  EXPECT_EQ(texts("make"), std::vector<std::string>{"driver=rtlsdr,serial=S1"});
  EXPECT_EQ(values("setSampleRate"), std::vector<double>{2400000.0});
  EXPECT_EQ(values("setFrequency"), std::vector<double>{100000000.0});
  // -2.5 ppm rounds to -3, not -2.
  EXPECT_EQ(values("setFrequencyCorrection"), std::vector<double>{-3.0}) << "whole ppm, half away from zero";
  EXPECT_EQ(texts("setGainElement"), (std::vector<std::string>{"LNA", "MIX"}));
  EXPECT_EQ(values("setGainElement"), (std::vector<double>{40.0, 3.0})) << "limited to the declared maximum";
  EXPECT_EQ(texts("writeSetting"), std::vector<std::string>{"biastee=true"});
  EXPECT_EQ(src->sample_rate(), 2400000.0);
  EXPECT_EQ(src->center_hz(), 100000000.0);
  // While the source is open the registry reports a holder (false); after release it reports none
  // (nullopt).
  EXPECT_EQ(book.registry.holder("rtlsdr", "serial=S1"), false);
  // Open stores the capabilities it learned: both gain elements, no gain mode, the one rate range
  // and bias tee support.
  EXPECT_EQ(cached_soapy_caps(book.caps, "rtlsdr", "S1", {}),
            (SoapyCapabilities{{{"LNA", 0, 40, 1}, {"MIX", 0, 15, 1}}, false, {{2400000.0, 2400000.0}}, true}));

  SampleBlock block;
  // Three consecutive blocks continue the counter, so no samples are lost or repeated between
  // blocks.
  for (std::uint64_t b = 0; b < 3; ++b) {
    ASSERT_EQ(src->read_block(block).value(), kBlockSamples);
    expect_counter_block(block, b * kBlockSamples);
  }
  const auto reads = fake().calls_of("readStream");
  // 3 blocks of 262144 samples at 65536 per library read give 12 readStream calls.
  ASSERT_EQ(reads.size(), 12u) << "65536 samples per library read";
  EXPECT_EQ(reads[0].ch, 65536);
  EXPECT_EQ(reads[0].value, 1000000.0) << "one second time-out";
  EXPECT_EQ(src->dropped_count(), 0u);

  fake().calls.clear();
  // Dropping the source stops the stream, closes it and releases the device, in that order.
  src.reset();
  EXPECT_EQ(fake().ops(), (std::vector<std::string>{"deactivateStream", "closeStream", "unmake"}));
  EXPECT_EQ(book.registry.holder("rtlsdr", "serial=S1"), std::nullopt);
}

// A radio that already holds the device makes a second open fail at once, without the claim wait,
// and without a second make.
TEST_F(SoapySourceTest, SecondRadioOnTheSameDevice) {
  auto first = open_ok();
  const auto t0 = Clock::now();
  auto second = open();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "このデバイスはすでに開いている");
  EXPECT_LT(Clock::now() - t0, 500ms);
  EXPECT_EQ(fake().count("make"), 1u);
  first.reset();
  EXPECT_TRUE(open());
}

TEST_F(SoapySourceTest, OpenWaitsForAQueryThatEnds) {
  // The `true` claim stands for a capabilities query; an open waits for it, and releasing it lets
  // the waiting open succeed within the 2000 ms wait.
  auto held = std::make_optional(soapy_claim_device(book.registry, "rtlsdr", "S1", {}, true).value());
  auto opening = std::async(std::launch::async, [&] { return open(); });
  ASSERT_EQ(opening.wait_for(100ms), std::future_status::timeout) << "the open waits";
  held.reset();
  auto s = opening.get();
  EXPECT_TRUE(s) << s.error().message;
}

TEST_F(SoapySourceTest, OpenGivesUpOnAQueryPastTheWait) {
  // With only 150 ms of wait, the open gives up while the query still holds the claim, and it
  // never reaches make.
  TestBook quick(150ms);
  auto held = soapy_claim_device(quick.registry, "rtlsdr", "S1", {}, true);
  ASSERT_TRUE(held);
  auto s = SoapySource::open(quick.ctx(), request());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "このデバイスは能力の問い合わせ中で開けなかった");
  EXPECT_EQ(fake().count("make"), 0u);
}

// A missing library and a library that fails to load are reported before any device work; a serial
// the enumeration lacks gives NotFound naming the driver.
TEST_F(SoapySourceTest, LibraryAndResolutionFailures) {
  const SoapyLoad missing = SoapyNotFound{};
  auto s = SoapySource::open(SoapyContext{missing, book.devices, book.registry, book.caps}, request());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(s.error().message, "SoapySDR が見つからない");

  const SoapyLoad broken = SoapyLoadFailed{"why"};
  s = SoapySource::open(SoapyContext{broken, book.devices, book.registry, book.caps}, request());
  EXPECT_EQ(s.error().message, "SoapySDR を読み込めない: why");

  s = open(request("rtlsdr", "other"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(s.error().message, "SoapySDR の列挙に無いデバイスは開けない（driver=rtlsdr）");
}

// Three rejections: no declared ranges, a request above the maximum (2000000.4 is shown as
// 2000000), and a request below a single fixed rate of 3000003.
TEST_F(SoapySourceTest, RatesTheDeviceCannotTake) {
  struct Case {
    std::vector<std::pair<double, double>> ranges;
    std::uint32_t wanted;
    const char* text;
  };
  for (const Case& c :
       {Case{{}, 2400000, "この機種はサンプルレート 2400000 Hz を受けられない（機種がレートを申告していない）"},
        Case{{{250000, 2000000.4}},
             3000001,
             "この機種はサンプルレート 3000001 Hz を受けられない（機種の最大レートは 2000000 Hz）"},
        Case{{{3000003, 3000003}},
             1000000,
             "この機種はサンプルレート 1000000 Hz を受けられない（機種の最大レートは 3000003 Hz）"}}) {
    fake().calls.clear();
    dev().rate_ranges = c.ranges;
    auto r = request();
    r.sample_rate = c.wanted;
    auto s = open(r);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(s.error().message, c.text);
    // A rejected rate still releases the device and the claim.
    EXPECT_EQ(fake().ops().back(), "unmake") << "the device is released";
    EXPECT_EQ(book.registry.holder("rtlsdr", "serial=S1"), std::nullopt) << "and the claim";
  }
  // Rate failures store no capabilities; compare StreamFailureKeepsTheStoredCapabilities, where
  // they are kept.
  EXPECT_EQ(cached_soapy_caps(book.caps, "rtlsdr", "S1", {}), std::nullopt);
}

TEST_F(SoapySourceTest, ReadBackRateOffByMoreThanOneHertz) {
  // 2399998.6 is 1.4 Hz off the 2400000 request, which exceeds the 1 Hz tolerance; the message
  // shows it rounded to 2399999.
  dev().rate_read_back = 2399998.6;
  auto s = open();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "要求 2400000 Hz に対して機種が 2399999 Hz を設定した");
  dev().rate_read_back = kNaN;
  EXPECT_EQ(open().error().message, "要求 2400000 Hz に対して機種が NaN Hz を設定した");
  dev().rate_read_back = 2400000.9;
  EXPECT_TRUE(open()) << "within 1 Hz";
}

TEST_F(SoapySourceTest, DecimatesToTheWantedRate) {
  auto r = request();
  // 1.2 MS/s is reached by running the device at 2.4 MS/s and decimating by 2.
  r.sample_rate = 1200000;
  auto src = open_ok(r);
  EXPECT_EQ(values("setSampleRate"), std::vector<double>{2400000.0});
  EXPECT_EQ(src->sample_rate(), 1200000.0);
  SampleBlock block;
  ASSERT_EQ(src->read_block(block).value(), kBlockSamples);
  // One 262144-sample block needs 524288 device samples, which is 8 reads of 65536.
  EXPECT_EQ(fake().count("readStream"), 8u) << "two device samples per delivered one";
}

TEST_F(SoapySourceTest, FrequencyAndCorrection) {
  struct Case {
    const char* driver;
    bool hw;
    double ppm;
    double frequency;
    std::optional<double> correction;  // none: no correction call
    bool asks;                         // hasFrequencyCorrection is called
  };
  // HackRF and hackrf are never asked about hardware correction and always scale the frequency by
  // 1/(1+ppm·1e-6). lime has no hardware correction, so it scales too. rtlsdr in either case
  // rounds ppm to a whole number (2.4 becomes 2). uhd passes ppm unrounded, and NaN becomes 0. At
  // -1e6 ppm the divisor is 0, so the frequency is left as it is.
  const std::vector<Case> cases = {
      {"HackRF", true, 10.0, 100000000.0 / (1.0 + 10.0 * 1e-6), std::nullopt, false},
      {"hackrf", true, -1e6, 100000000.0, std::nullopt, false},  // 1 + ppm·1e-6 is not above 0
      {"lime", false, 10.0, 100000000.0 / (1.0 + 10.0 * 1e-6), std::nullopt, true},
      {"lime", false, kNaN, 100000000.0, std::nullopt, true},
      {"rtlsdr", true, -2.5, 100000000.0, -3.0, true},
      {"RTLSDR", true, 2.4, 100000000.0, 2.0, true},
      {"uhd", true, 1.5, 100000000.0, 1.5, true},
      {"uhd", true, kNaN, 100000000.0, 0.0, true},
      {"uhd", true, 0.0, 100000000.0, 0.0, true},
  };
  for (const Case& c : cases) {
    fake().calls.clear();
    auto d = testing::device(c.driver, "F1");
    d.has_frequency_correction = c.hw;
    fake().devices = {d};
    auto r = request(c.driver, "F1");
    r.ppm = c.ppm;
    auto src = open(r);
    ASSERT_TRUE(src) << c.driver << ": " << src.error().message;
    EXPECT_EQ(values("setFrequency"), std::vector<double>{c.frequency}) << c.driver << " " << c.ppm;
    EXPECT_EQ(fake().count("hasFrequencyCorrection"), c.asks ? 1u : 0u) << c.driver;
    if (c.correction) {
      EXPECT_EQ(values("setFrequencyCorrection"), std::vector<double>{*c.correction}) << c.driver << " " << c.ppm;
    } else {
      EXPECT_EQ(fake().count("setFrequencyCorrection"), 0u) << c.driver;
    }
  }
}

TEST_F(SoapySourceTest, GainModeAndElements) {
  struct Case {
    bool gain_mode;
    bool agc;
    std::vector<std::string> mode_calls;
    std::vector<std::string> elements;
  };
  // With gain mode and AGC, only "auto" is sent. With gain mode and no AGC, "manual" is sent and
  // then the elements. Without gain mode, no mode call is made and the elements are set even when
  // AGC is asked for.
  for (const Case& c : {Case{true, true, {"auto"}, {}}, Case{true, false, {"manual"}, {"LNA", "MIX"}},
                        Case{false, true, {}, {"LNA", "MIX"}}, Case{false, false, {}, {"LNA", "MIX"}}}) {
    fake().calls.clear();
    dev().has_gain_mode = c.gain_mode;
    auto r = request();
    r.agc = c.agc;
    r.elements = {{"LNA", 20.0}, {"MIX", -4.0}};
    auto src = open(r);
    ASSERT_TRUE(src) << src.error().message;
    EXPECT_EQ(texts("setGainMode"), c.mode_calls) << "mode=" << c.gain_mode << " agc=" << c.agc;
    EXPECT_EQ(texts("setGainElement"), c.elements) << "mode=" << c.gain_mode << " agc=" << c.agc;
    if (!c.elements.empty()) {
      // MIX -4 is raised to its declared minimum of 0.
      EXPECT_EQ(values("setGainElement"), (std::vector<double>{20.0, 0.0})) << "limited to the declared minimum";
    }
  }
}

TEST_F(SoapySourceTest, UndeclaredAndNonNumericElementsAreSkipped) {
  log::CaptureScope capture;
  auto r = request();
  // IF is not declared and LNA is not a number; both are skipped with a warning, and only MIX is
  // set.
  r.elements = {{"IF", 3.0}, {"LNA", kNaN}, {"MIX", 5.0}};
  auto src = open_ok(r);
  EXPECT_EQ(texts("setGainElement"), std::vector<std::string>{"MIX"});
  const std::string undeclared = "SoapySDR: この機種が申告していないゲイン要素 IF は無視する";
  EXPECT_EQ(capture.sink().count_at(log::Level::Warn, undeclared, kSourceTarget), 1u);
  EXPECT_EQ(
      capture.sink().count_at(log::Level::Warn, "SoapySDR: ゲイン要素 LNA の値が数でないので無視する", kSourceTarget),
      1u);

  // Once more for every gain change.
  ASSERT_TRUE(src->set_gain(GainSetting{GainSetting::Soapy{false, {{"IF", 1.0}}}}));
  // The undeclared element warning is logged again on each set_gain, not only once per source.
  EXPECT_EQ(capture.sink().count_at(log::Level::Warn, undeclared, kSourceTarget), 2u);
}

TEST_F(SoapySourceTest, GainFailureEndsTheOpen) {
  // A failure injected at LNA stops the open, so MIX is never tried, and the claim is released.
  dev().failures["setGainElement:LNA"] = "i2c";
  auto r = request();
  r.elements = {{"LNA", 1.0}, {"MIX", 2.0}};
  auto s = open(r);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "SoapySDR: ゲイン要素 LNA の設定に失敗した: i2c");
  EXPECT_EQ(texts("setGainElement"), std::vector<std::string>{"LNA"}) << "later elements are not set";
  EXPECT_EQ(book.registry.holder("rtlsdr", "serial=S1"), std::nullopt);
}

TEST_F(SoapySourceTest, BiasTeeKeys) {
  struct Case {
    const char* driver;
    bool bias_t;
    std::vector<std::string> settings;
    bool caps_bias;
  };
  // rtlsdr and airspy use the key biastee and hackrf uses bias_tx; rtlsdr writes false as well as
  // true. lime and a capitalised "Airspy" get no write, and their capabilities report no bias tee.
  for (const Case& c :
       {Case{"rtlsdr", false, {"biastee=false"}, true}, Case{"airspy", true, {"biastee=true"}, true},
        Case{"hackrf", true, {"bias_tx=true"}, true}, Case{"lime", true, {}, false}, Case{"Airspy", true, {}, false}}) {
    fake().calls.clear();
    fake().devices = {testing::device(c.driver, "B1")};
    auto r = request(c.driver, "B1");
    r.bias_t = c.bias_t;
    auto src = open(r);
    ASSERT_TRUE(src) << src.error().message;
    EXPECT_EQ(texts("writeSetting"), c.settings) << c.driver;
    EXPECT_EQ(cached_soapy_caps(book.caps, c.driver, "B1", {}).value().bias_t, c.caps_bias) << c.driver;
  }
}

TEST_F(SoapySourceTest, RefusedBiasTeeOnlyWarns) {
  log::CaptureScope capture;
  // A refused bias tee is only logged; the warning nests the library error text, and the open
  // still succeeds.
  dev().failures["writeSetting:biastee"] = "no such setting";
  auto r = request();
  r.bias_t = true;
  auto src = open(r);
  ASSERT_TRUE(src) << src.error().message;
  EXPECT_EQ(
      capture.sink().count_at(
          log::Level::Warn,
          "SoapySDR: 給電の設定（biastee）に失敗した: SoapySDR: 設定 biastee の書き込みに失敗した: no such setting",
          kSourceTarget),
      1u);
}

TEST_F(SoapySourceTest, StreamFailureKeepsTheStoredCapabilities) {
  // Capabilities are stored before the stream starts, so they survive an activateStream failure,
  // while the device is still released.
  dev().failures["activateStream"] = "busy";
  auto s = open();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "SoapySDR: ストリームの開始に失敗した: busy");
  EXPECT_TRUE(cached_soapy_caps(book.caps, "rtlsdr", "S1", {}).has_value());
  EXPECT_EQ(fake().ops().back(), "unmake");
}

// ---- Reading -----------------------------------------------------------------------------

TEST_F(SoapySourceTest, OverflowsAreCountedAsDrops) {
  log::CaptureScope capture;
  // Three overflow results add 3 to the drop count but consume no counter values; the block still
  // starts at 0, and the run of three gives a single warning.
  dev().reads = {-4, -4, -4};
  auto src = open_ok();
  SampleBlock block;
  ASSERT_EQ(src->read_block(block).value(), kBlockSamples);
  expect_counter_block(block, 0);
  EXPECT_EQ(src->dropped_count(), 3u);
  EXPECT_EQ(capture.sink().count_at(log::Level::Warn,
                                    "SDR read 一過性エラー(継続します) x1: SoapySDR readStream が overflow を報告",
                                    kSourceTarget),
            1u)
      << "one warning per run";
}

TEST_F(SoapySourceTest, PassingFailuresKeepWhatTheBlockHolds) {
  log::CaptureScope capture;
  // A partial read of 1000 samples is kept, and the 0, -1 and -3 results that follow are passed
  // over, so the block still runs 0 onward without drops.
  dev().reads = {1000, 0, -1, -3, 65536};
  auto src = open_ok();
  SampleBlock block;
  ASSERT_EQ(src->read_block(block).value(), kBlockSamples);
  expect_counter_block(block, 0);
  EXPECT_EQ(src->dropped_count(), 0u);
  EXPECT_EQ(capture.sink().count_at(log::Level::Warn,
                                    "SDR read 一過性エラー(継続します) x1: SoapySDR readStream が 0 サンプルを返した",
                                    kSourceTarget),
            1u);
}

TEST_F(SoapySourceTest, ThirtyOneTimeoutsBreakTheStream) {
  // 32 scripted time-outs: the 31st consecutive one breaks the stream, and the 32nd is left for
  // the next read_block.
  dev().reads.assign(31, -1);
  dev().reads.push_back(-1);
  auto src = open_ok();
  SampleBlock block;
  auto r = src->read_block(block);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Other);
  EXPECT_EQ(r.error().message, "SDR readが30回連続で失敗しました(ストリーム断と判断)");
  EXPECT_TRUE(block.empty());
  // A broken stream returns an empty block after exactly 31 library reads.
  EXPECT_EQ(fake().count("readStream"), 31u);

  // The run is not over: the next read fails at its first time-out.
  r = src->read_block(block);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "SDR readが30回連続で失敗しました(ストリーム断と判断)");
  EXPECT_EQ(fake().count("readStream"), 32u);
  // Samples end the run.
  ASSERT_EQ(src->read_block(block).value(), kBlockSamples);
}

// Exactly 30 consecutive time-outs are tolerated, and the block still fills.
TEST_F(SoapySourceTest, ThirtyTimeoutsAreSurvived) {
  dev().reads.assign(30, -1);
  auto src = open_ok();
  SampleBlock block;
  ASSERT_EQ(src->read_block(block).value(), kBlockSamples);
}

TEST_F(SoapySourceTest, HardReadFailures) {
  // -7 carries the injected text and -2 has none; after them, the 0 result and four full reads
  // make one complete block.
  dev().reads = {-7, -2, 0, 65536, 65536, 65536, 65536};
  dev().failures["readStream"] = "device gone";
  auto src = open_ok();
  SampleBlock block;
  auto r = src->read_block(block);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Other);
  EXPECT_EQ(r.error().message, "SoapySDR readStream 失敗（-7）: device gone");
  EXPECT_TRUE(block.empty());
  dev().failures.clear();
  r = src->read_block(block);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "SoapySDR readStream 失敗（-2）: 理由は不明");
  // The source stays usable.
  ASSERT_EQ(src->read_block(block).value(), kBlockSamples);
}

TEST_F(SoapySourceTest, StopRequestKeepsTheCarryOver) {
  auto src = open_ok();
  StopFlag flag;
  src->set_stop_flag(flag);
  // The hook sets the flag during the first readStream, so read_block sees the stop right after
  // one library read.
  fake().read_hook = [flag] { flag.set(); };
  SampleBlock block;
  auto r = src->read_block(block);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_interrupted());
  EXPECT_EQ(r.error().message, "停止要求");
  EXPECT_TRUE(block.empty());
  EXPECT_EQ(fake().count("readStream"), 1u);

  fake().read_hook = nullptr;
  // A fresh flag replaces the set one; copies of a StopFlag share one atomic, so the old flag
  // stays set.
  src->set_stop_flag(StopFlag{});
  ASSERT_EQ(src->read_block(block).value(), kBlockSamples);
  // The 65536 samples read before the stop are carried over, not discarded, so the counter still
  // starts at 0.
  expect_counter_block(block, 0);  // the samples read before the stop come first
}

// ---- Gain changes ------------------------------------------------------------------------

TEST_F(SoapySourceTest, SetGainAppliesSoapyGainOnly) {
  dev().has_gain_mode = true;
  auto src = open_ok();
  fake().calls.clear();
  // set_gain switches to manual mode and clamps MIX 99 to its maximum of 15.
  ASSERT_TRUE(src->set_gain(GainSetting{GainSetting::Soapy{false, {{"LNA", 12.0}, {"MIX", 99.0}}}}));
  EXPECT_EQ(texts("setGainMode"), std::vector<std::string>{"manual"});
  EXPECT_EQ(values("setGainElement"), (std::vector<double>{12.0, 15.0}));
  EXPECT_EQ(fake().count("writeSetting"), 0u) << "the bias tee is not applied again";

  fake().calls.clear();
  struct Case {
    GainSetting gain;
    const char* text;
  };
  // Every non-Soapy gain kind is refused with InvalidInput before any library call; the Airspy
  // text is worded differently from the others.
  const std::vector<Case> foreign = {
      {GainSetting{GainSetting::RtlSdr{}}, "SoapySDR のデバイスに RTL-SDR のゲインは渡せない"},
      {GainSetting{GainSetting::HackRf{}}, "SoapySDR のデバイスに HackRF のゲインは渡せない"},
      {GainSetting{GainSetting::SpyServer{}}, "SoapySDR のデバイスに SpyServer のゲインは渡せない"},
      {GainSetting{GainSetting::Airspy{}}, "このデバイスに Airspy のゲインは渡せない"},
  };
  for (const Case& c : foreign) {
    auto r = src->set_gain(c.gain);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message, c.text);
  }
  EXPECT_TRUE(fake().calls.empty()) << "nothing changes";

  // An AGC switch that the library refuses is returned as an error from set_gain.
  dev().failures["setGainMode"] = "x";
  auto r = src->set_gain(GainSetting{GainSetting::Soapy{true, {}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "SoapySDR: AGC の切り替えに失敗した: x");
}

// ---- With the capabilities query ---------------------------------------------------------

TEST_F(SoapySourceTest, QueryWhileARadioHoldsTheDeviceUsesWhatTheOpenStored) {
  dev().has_gain_mode = true;
  auto src = open_ok();
  const auto t0 = Clock::now();
  // A query against a device that a radio holds answers from the stored capabilities in under 500
  // ms, and it does not make the device again.
  auto caps = query_soapy_caps(book.ctx(), "rtlsdr", "S1", {});
  ASSERT_TRUE(caps) << caps.error().message;
  EXPECT_LT(Clock::now() - t0, 500ms);
  EXPECT_EQ(*caps, (SoapyCapabilities{{{"LNA", 0, 40, 1}, {"MIX", 0, 15, 1}}, true, {{2400000.0, 2400000.0}}, true}));
  EXPECT_EQ(fake().count("make"), 1u) << "the device is not touched";
}

TEST_F(SoapySourceTest, FromConfig) {
  engine::RadioConfig c;
  c.device = engine::DeviceSelector{engine::DeviceSelector::Soapy{"rtlsdr", "S1", {{"k", "v"}}}};
  // The elements are given MIX before LNA; from_config returns them in name order.
  c.gain = engine::GainConfig{engine::GainConfig::Soapy{true, {{"MIX", 2.0}, {"LNA", 1.0}}, true}};
  c.center_hz = 429000000;
  c.sample_rate = 1200000;
  c.ppm = 1.5;
  auto r = SoapyOpenRequest::from_config(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->driver, "rtlsdr");
  EXPECT_EQ(r->serial, "S1");
  EXPECT_EQ(r->args, (SoapyArgs{{"k", "v"}}));
  EXPECT_TRUE(r->agc);
  EXPECT_TRUE(r->bias_t);
  EXPECT_EQ(r->elements, (std::vector<std::pair<std::string, double>>{{"LNA", 1.0}, {"MIX", 2.0}}));
  EXPECT_EQ(r->center_hz, 429000000u);
  EXPECT_EQ(r->sample_rate, 1200000u);
  EXPECT_EQ(r->ppm, 1.5);

  c.gain = engine::GainConfig{engine::GainConfig::RtlSdr{}};
  // A Soapy device with an RTL-SDR gain is a mismatch; an RTL-SDR device with that gain is refused
  // as InvalidInput.
  EXPECT_EQ(SoapyOpenRequest::from_config(c).error().message, "デバイス種別とゲイン設定の種別が一致しない");
  c.device = engine::DeviceSelector{engine::DeviceSelector::RtlSdr{"S1"}};
  EXPECT_EQ(SoapyOpenRequest::from_config(c).error().kind, ErrorKind::InvalidInput);
}

TEST_F(SoapySourceTest, ProcessWideOpenThroughZyrSoapyLib) {
  fake().devices = {testing::device("rtlsdr", "process-wide-source")};
  // The open without a context uses the process-wide registry.
  auto src = SoapySource::open(request("rtlsdr", "process-wide-source"));
  ASSERT_TRUE(src) << src.error().message;
  EXPECT_EQ(soapy_registry().holder("rtlsdr", "serial=process-wide-source"), false);
  src->reset();
  EXPECT_EQ(soapy_registry().holder("rtlsdr", "serial=process-wide-source"), std::nullopt);
}

}  // namespace
}  // namespace zyr::sdr::soapy
