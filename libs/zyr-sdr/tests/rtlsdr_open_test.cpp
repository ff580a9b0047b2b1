// Opening the RTL-SDR source on the driver's register-level dongle model: the set-up it
// programs (rate, correction, gain, bias tee), the open log line, failed steps by name, and
// the gain list.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "dongleport/device.hpp"
#include "platform/log/log.hpp"
#include "support/dongle.hpp"
#include "zyr-sdr/rtlsdr.hpp"

namespace zyr::sdr {
namespace {

using dongleport::DEMOD_CTL;
using dongleport::GPO;
using dongleport::SYSB;
using dongleport::USB_EPA_CTL;
using dongleport::USBB;
using zyr::usb::ErrorCode;
using zyr::usb::make_error;

// `count_at` matches level, exact text and target, so the open line must be logged under this
// target.
constexpr std::string_view kOpenLogTarget = "zyr_sdr::rtlsdr";

engine::RtlGain manual(float db) { return engine::RtlGain{engine::RtlGain::ManualDb{db}}; }

// A write to a register block (USB or system), as the driver addresses it.
std::function<bool(const fake::Transfer&)> is_block_write(std::uint8_t block, std::uint16_t addr) {
  // The high byte of the index carries the block and the low byte is 0x10, while the value is the
  // register address; for example block 1, address 0x3000 matches index 0x0110 and value 0x3000.
  return [=](const fake::Transfer& t) { return t.out && t.index == ((block << 8) | 0x10) && t.value == addr; };
}

// Every test gets its own backend, log capture and defaults: serial 00000001, a 100 MHz centre,
// 2.048 MS/s and a default RTL-SDR gain config, which logs as gain=Auto.
class RtlSdrOpenTest : public ::testing::Test {
 protected:
  RtlSdrOpenTest() {
    params.serial = "00000001";
    params.center_hz = 100000000;
    params.sample_rate = 2048000;
    params.gain.value = engine::GainConfig::RtlSdr{};
  }

  // The reference points into the params variant; `std::get` throws `std::bad_variant_access` if a
  // test has set another gain kind first.
  engine::GainConfig::RtlSdr& gain() { return std::get<engine::GainConfig::RtlSdr>(params.gain.value); }

  // A fresh fake dongle is added to the shared backend on each call, so `dongle` always names the
  // newest one. A failed open is recorded as a test failure and yields nullptr instead of
  // aborting.
  std::unique_ptr<RtlSdrSource> open(const fake::DongleOptions& options = {}) {
    dongle = fake::add_dongle(backend, options);
    auto r = RtlSdrSource::open(params, backend);
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r ? std::move(*r) : nullptr;
  }

  // If the open unexpectedly succeeds, a default SourceError comes back, so the caller's field
  // checks fail rather than reading a missing error.
  SourceError open_error(const fake::DongleOptions& options = {}) {
    dongle = fake::add_dongle(backend, options);
    auto r = RtlSdrSource::open(params, backend);
    EXPECT_FALSE(r.has_value());
    return r ? SourceError() : r.error();
  }

  bool released(const fake::Dongle& d) const {
    // A second release or close would also fail this check, because the counts must be exactly
    // one.
    return d.state->releases.load() == 1 && d.state->closes.load() == 1 &&
           d.rtl->block_reg(SYSB, DEMOD_CTL) == 0x20;  // powered down
  }

  // Members are destroyed in reverse order, so the log capture outlives the backend and the
  // dongle.
  log::CaptureScope capture;
  zyr::usb::fake::FakeBackend backend;
  fake::Dongle dongle;
  RtlSdrParams params;
};

TEST_F(RtlSdrOpenTest, OpensProgramsAndLogsTheSetUp) {
  auto src = open();
  ASSERT_TRUE(src);
  EXPECT_EQ(src->sample_rate(), 2048000.0);
  EXPECT_EQ(src->center_hz(), 100000000.0);
  EXPECT_EQ(src->dropped_count(), 0u);
  // The whole line is matched, including the tuner name, the tuned frequency next to the centre
  // and ppm, and the gain, bias tee and direct flags.
  EXPECT_EQ(capture.sink().count_at(log::Level::Info,
                                    "RTL-SDR: 開いた serial=00000001 tuner=r820t blog=- rate=2048000 "
                                    "tune=100000000Hz（中心 100000000Hz, 0ppm） gain=Auto bias_t=false direct=false",
                                    kOpenLogTarget),
            1u);
  EXPECT_EQ(dongle.tuner->reg(0x05) & 0x10, 0x00);  // automatic gain
  EXPECT_EQ(dongle.bulk->open_streams(), 1);        // the streaming reader runs
  // Destroying the source must stop the streaming reader and release and power down the dongle.
  src.reset();
  EXPECT_TRUE(released(dongle));
  EXPECT_EQ(dongle.bulk->open_streams(), 0);
}

TEST_F(RtlSdrOpenTest, GainKindOfAnotherInputIsRefusedWithoutOpening) {
  // A HackRF gain config is refused as invalid input before any device is opened, so the fake
  // records no opens.
  params.gain.value = engine::GainConfig::HackRf{};
  const SourceError e = open_error();
  EXPECT_EQ(e.kind, ErrorKind::InvalidInput);
  EXPECT_EQ(e.message, "デバイス種別とゲイン設定の種別が一致しない");
  EXPECT_EQ(dongle.state->opens.load(), 0);
}

TEST_F(RtlSdrOpenTest, UnknownSerialNamesTheOpeningStep) {
  // The backend's own text is kept, with the opening step's name put in front.
  params.serial = "nope";
  const SourceError e = open_error();
  EXPECT_EQ(e.kind, ErrorKind::Other);
  EXPECT_EQ(e.message, "デバイスを開く: No device found with serial nope");
}

TEST_F(RtlSdrOpenTest, RefusedRateNamesItsStepAndReleasesTheDongle) {
  // After the dongle has been opened, a refused rate must still release and power it down.
  params.sample_rate = 500000;
  const SourceError e = open_error();
  EXPECT_EQ(e.kind, ErrorKind::Other);
  EXPECT_EQ(e.message, "サンプルレート: Invalid sample rate: 500000 Hz");
  EXPECT_TRUE(released(dongle));
}

// Each step fails on the last transfer of its kind that a good open makes.
TEST_F(RtlSdrOpenTest, EveryFailedStepIsNamedAndReleasesTheDongle) {
  // `change` enables the step where a default open skips it: direct sampling needs its flag, and
  // frequency correction needs a non-zero ppm.
  struct Case {
    std::string step;
    std::function<bool(const fake::Transfer&)> match;
    std::function<void(RtlSdrParams&)> change;
  };
  const std::vector<Case> cases = {
      {"ダイレクトサンプリング", fake::is_demod_write(1, 0xb1),
       [](RtlSdrParams& p) { std::get<engine::GainConfig::RtlSdr>(p.gain.value).direct_sampling = true; }},
      {"サンプルレート", fake::is_demod_write(1, 0x9f), [](RtlSdrParams&) {}},
      {"周波数補正", fake::is_demod_write(1, 0x3f), [](RtlSdrParams& p) { p.ppm = 3.0; }},
      {"ゲイン", fake::is_i2c_write(0x34), [](RtlSdrParams&) {}},
      {"バイアス T", is_block_write(SYSB, GPO), [](RtlSdrParams&) {}},
      {"バッファのリセット", is_block_write(USBB, USB_EPA_CTL), [](RtlSdrParams&) {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case uses its own params copy and serial, because the dongles of earlier cases stay
    // registered on the shared backend.
    RtlSdrParams p = params;
    c.change(p);
    const std::string serial = "S" + std::to_string(n++);
    p.serial = serial;

    // A good open, to count the transfers of that kind it makes.
    zyr::usb::fake::FakeBackend good_backend;
    auto good = fake::add_dongle(good_backend, fake::DongleOptions{.serial = serial});
    auto ok = RtlSdrSource::open(p, good_backend);
    ASSERT_TRUE(ok.has_value()) << c.step << ": " << ok.error().message;
    std::size_t matches = 0;
    for (const auto& t : good.rtl->transfers()) matches += c.match(t) ? 1 : 0;
    // This destroys the counting source and releases its dongle.
    ok->reset();
    // A step with no matching transfer could never have its failure injected.
    ASSERT_GT(matches, 0u) << c.step;

    auto d = fake::add_dongle(backend, fake::DongleOptions{.serial = serial});
    // The counter is shared between copies of the predicate. The failure hits exactly the
    // matches-th matching transfer: with three matching writes in a good open, the third one
    // fails.
    auto seen = std::make_shared<std::size_t>(0);
    d.rtl->fail_when([=](const fake::Transfer& t) { return c.match(t) && ++*seen == matches; },
                     make_error(ErrorCode::Pipe), 1);
    auto r = RtlSdrSource::open(p, backend);
    ASSERT_FALSE(r.has_value()) << c.step;
    EXPECT_EQ(r.error().kind, ErrorKind::Other);
    // The message is the step name, ": ", then the USB text for a pipe error.
    EXPECT_EQ(r.error().message, c.step + ": " + std::string(zyr::usb::error_text(ErrorCode::Pipe)));
    EXPECT_TRUE(released(d)) << c.step;
  }
}

TEST_F(RtlSdrOpenTest, PpmIsRoundedToWholeParts) {
  // The demodulator's sample-rate offset registers hold −ppm × 2^24 / 10^6.
  struct Case {
    double ppm;
    std::uint8_t reg3f, reg3e;
  };
  // 0.4 rounds to 0 and leaves both registers zero, while ±0.5 round away from zero to ±1 ppm and
  // write offsets of opposite sign.
  const std::vector<Case> cases = {{0.4, 0x00, 0x00}, {0.5, 0xf0, 0x3f}, {-0.5, 0x10, 0x00}};
  int n = 0;
  for (const auto& c : cases) {
    params.ppm = c.ppm;
    params.serial = "P" + std::to_string(n++);
    // A distinct serial per case, because each `open` adds another dongle to the same backend.
    auto src = open(fake::DongleOptions{.serial = params.serial});
    ASSERT_TRUE(src);
    EXPECT_EQ(dongle.rtl->demod_reg(1, 0x3f), c.reg3f) << c.ppm;
    EXPECT_EQ(dongle.rtl->demod_reg(1, 0x3e), c.reg3e) << c.ppm;
  }

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Halves round away from zero (2.5→3, −0.5→−1), non-finite values give 0, and values beyond
  // int32 saturate to its limits.
  const std::vector<std::pair<double, std::int32_t>> rounding = {{0.4, 0},
                                                                 {0.5, 1},
                                                                 {-0.5, -1},
                                                                 {2.5, 3},
                                                                 {-2.4, -2},
                                                                 {nan, 0},
                                                                 {inf, 0},
                                                                 {-inf, 0},
                                                                 {1e12, std::numeric_limits<std::int32_t>::max()},
                                                                 {-1e12, std::numeric_limits<std::int32_t>::min()}};
  for (const auto& [ppm, want] : rounding) EXPECT_EQ(rtl_ppm_correction(ppm), want) << ppm;
}

TEST_F(RtlSdrOpenTest, ManualGainGoesInTenthsOfADecibel) {
  gain().gain = manual(29.66f);
  auto src = open();
  ASSERT_TRUE(src);
  EXPECT_EQ(dongle.tuner->reg(0x05) & 0x10, 0x10);  // manual LNA gain
  // The log shows the requested dB value, not the rounded tenths.
  EXPECT_EQ(capture.sink().count_containing("gain=ManualDb { db: 29.66 }"), 1u);

  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The value is dB×10 rounded to nearest: 29.66→297, 29.64→296, −1.25→−12.5→−13. NaN gives 0, too
  // large a value saturates, and a default (automatic) gain gives no value.
  const std::vector<std::pair<engine::RtlGain, std::optional<std::int32_t>>> cases = {
      {manual(29.66f), 297},
      {manual(29.64f), 296},
      {manual(-1.25f), -13},
      {manual(0.0f), 0},
      {manual(nan), 0},
      {manual(1e10f), std::numeric_limits<std::int32_t>::max()},
      {engine::RtlGain{}, std::nullopt}};
  for (const auto& [g, want] : cases) EXPECT_EQ(rtl_gain_tenths(g), want) << rtl_gain_debug_text(g);
  // At least one decimal is always shown, so 20 prints as "20.0".
  EXPECT_EQ(rtl_gain_debug_text(manual(29.7f)), "ManualDb { db: 29.7 }");
  EXPECT_EQ(rtl_gain_debug_text(manual(20.0f)), "ManualDb { db: 20.0 }");
}

TEST_F(RtlSdrOpenTest, BiasTeeFollowsTheSettingOrTheEeprom) {
  struct Case {
    std::uint8_t eeprom7;  // bit 1 clear: the EEPROM forces the bias tee
    bool bias_t;
    bool powered;
    bool note;
  };
  // In the third case, EEPROM byte 7 with bit 1 clear powers the bias tee although the setting is
  // off, and the log adds a note. When the setting is on, no note appears.
  const std::vector<Case> cases = {
      {0x02, false, false, false}, {0x02, true, true, false}, {0x00, false, true, true}, {0x00, true, true, false}};
  int n = 0;
  for (const auto& c : cases) {
    // Clearing the log makes the count below refer to this case's open only.
    capture.sink().clear();
    gain().bias_t = c.bias_t;
    params.serial = "B" + std::to_string(n++);
    auto src = open(fake::DongleOptions{.serial = params.serial, .eeprom7 = c.eeprom7});
    ASSERT_TRUE(src);
    // Bit 0 of GPO shows whether bias power is on.
    EXPECT_EQ((dongle.rtl->block_reg(SYSB, GPO) & 0x01) != 0, c.powered) << n;
    const std::string shown = c.bias_t ? "bias_t=true direct"
                              : c.note ? "bias_t=false（EEPROM の設定により給電中） direct"
                                       : "bias_t=false direct";
    EXPECT_EQ(capture.sink().count_containing(shown), 1u) << n;
  }
}

TEST_F(RtlSdrOpenTest, CentreAboveThirtyTwoBitsIsTunedAtTheLimit) {
  // 5 GHz does not fit in 32 bits, so the tuner is set to 4294967295 Hz while the source still
  // reports the requested centre.
  params.center_hz = 5000000000;
  auto src = open();
  ASSERT_TRUE(src);
  EXPECT_EQ(src->center_hz(), 5000000000.0);
  EXPECT_EQ(capture.sink().count_containing("tune=4294967295Hz（中心 5000000000Hz, 0ppm）"), 1u);
}

// The list holds the tuner's 29 gain steps from 0 to 49.6 dB. Listing opens the dongle, then
// closes it and leaves it powered down.
TEST(RtlGainList, ListsTheTunerStepsAndClosesTheDongle) {
  zyr::usb::fake::FakeBackend backend;
  auto d = fake::add_dongle(backend);
  auto gains = list_rtl_gains("00000001", backend);
  ASSERT_TRUE(gains.has_value()) << gains.error().message;
  ASSERT_EQ(gains->size(), 29u);
  EXPECT_EQ(gains->front(), 0.0f);
  EXPECT_EQ((*gains)[1], 0.9f);
  EXPECT_EQ((*gains)[16], 29.7f);
  EXPECT_EQ(gains->back(), 49.6f);
  EXPECT_EQ(d.state->closes.load(), 1);
  EXPECT_EQ(d.rtl->block_reg(SYSB, DEMOD_CTL), 0x20);

  auto missing = list_rtl_gains("X", backend);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ErrorKind::Other);
  // Unlike a failed open, the text here has no step name in front.
  EXPECT_EQ(missing.error().message, "No device found with serial X");
}

}  // namespace
}  // namespace zyr::sdr
