// Baseband set-up, sample rate, IF, ppm correction, tuning and direct sampling, checked
// at the demodulator's registers.

#include "dongleport/rtlsdr.hpp"
#include "platform/log/log.hpp"
#include "support/fixture.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace dongleport {
namespace {

using fake::block_write;
using fake::demod_write;
using fake::RegWrite;
using zyr::usb::ErrorCode;
using zyr::usb::make_error;

// Every test starts from the default fake dongle, already opened by SetUp, with the register and
// tuner logs emptied by open().
class Baseband : public fake::DongleTest {
 protected:
  void SetUp() override { open(); }

  std::uint16_t demod16(std::uint8_t page, std::uint8_t addr) const {
    // Joins two consecutive demodulator registers big-endian, with addr as the high byte and addr
    // + 1 as the low byte, as the 0x9f and 0xa1 pairs are read below.
    return std::uint16_t((dongle.rtl->demod_reg(page, addr) << 8) | dongle.rtl->demod_reg(page, addr + 1));
  }
  // True if any logged transfer is an I2C write (index 0x0610) or read (index 0x0600) to address
  // 0x34, where add_dongle attaches the default R820T model; this shows whether tuning reached the
  // tuner.
  bool tuner_touched() const {
    for (const auto& t : dongle.rtl->transfers()) {
      if ((t.index == 0x0610 || t.index == 0x0600) && t.value == 0x34) return true;
    }
    return false;
  }
};

// Pins the packed FIR bytes to a fixed table; the init test below expects these same 20 bytes,
// written one at a time.
TEST(Fir, CoefficientsPackIntoTwentyBytes) {
  const std::array<std::uint8_t, 20> expected = {0xca, 0xdc, 0xd7, 0xd8, 0xe0, 0xf2, 0x0e, 0x35, 0x06, 0x50,
                                                 0x9c, 0x0d, 0x71, 0x11, 0x14, 0x71, 0x74, 0x19, 0x41, 0xa5};
  EXPECT_EQ(fir_bytes(DEFAULT_FIR), expected);
}

TEST_F(Baseband, InitSequenceIsExact) {
  ASSERT_TRUE(dev->init_baseband().has_value());
  // EXPECT_EQ compares the whole decoded write list, so any added, dropped or reordered register
  // write fails the test.
  std::vector<RegWrite> expected = {
      block_write(USBB, USB_SYSCTL, {0x09}),
      block_write(USBB, USB_EPA_MAXPKT, {0x00, 0x02}),
      block_write(USBB, USB_EPA_CTL, {0x10, 0x02}),
      block_write(SYSB, DEMOD_CTL_1, {0x22}),
      block_write(SYSB, DEMOD_CTL, {0xe8}),
      demod_write(1, 0x01, {0x14}),
      demod_write(1, 0x01, {0x10}),
      demod_write(1, 0x15, {0x00}),
      demod_write(1, 0x16, {0x00, 0x00}),
  };
  // Register 0x16 appears twice: once in the two-byte write above, and again as the first of these
  // single-byte clears of 0x16 to 0x1a.
  for (std::uint16_t a = 0x16; a <= 0x1a; ++a) expected.push_back(demod_write(1, a, {0x00}));
  const auto fir = fir_bytes(DEFAULT_FIR);
  // The 20 FIR bytes go to page 1 registers 0x1c to 0x2f, each in its own transfer.
  for (std::uint16_t i = 0; i < 20; ++i) expected.push_back(demod_write(1, std::uint16_t(0x1c + i), {fir[i]}));
  for (auto w : {demod_write(0, 0x19, {0x05}), demod_write(1, 0x93, {0xf0}), demod_write(1, 0x94, {0x0f}),
                 demod_write(1, 0x11, {0x00}), demod_write(1, 0x04, {0x00}), demod_write(0, 0x61, {0x60}),
                 demod_write(0, 0x06, {0x80}), demod_write(1, 0xb1, {0x1b}), demod_write(0, 0x0d, {0x83}),
                 demod_write(1, 0x01, {0x18})}) {
    expected.push_back(w);
  }
  EXPECT_EQ(dongle.rtl->writes(), expected);

  // Every demodulator write is followed by the dummy read of page 0x0a, register 0x01.
  std::size_t demod = 0;
  std::size_t dummy = 0;
  for (const auto& t : dongle.rtl->transfers()) {
    // In the fake's encoding only demodulator writes have an OUT index below 0x100; block writes
    // carry block 1 or 2 in the high byte, and I2C writes use 0x0610.
    if (t.out && t.index < 0x100) ++demod;
    if (!t.out && t.index == 0x000a && t.value == 0x0120) ++dummy;
  }
  EXPECT_EQ(demod, dummy);
}

// One sample-rate case: the expected 16-bit values at page 1 0x9f and 0xa1, the ratio the driver
// should log, and whether an exact-rate line is logged.
struct RateCase {
  std::uint32_t rate;
  std::uint16_t reg9f;
  std::uint16_t rega1;
  std::uint32_t real_ratio;
  bool exact_line;
};

TEST_F(Baseband, SampleRateRegistersAndExactRate) {
  // real_ratio is 28800000·2^22 / rate with the low two bits cleared. For 1000000 Hz that is
  // 0x07333333, logged as 0x07333330; the rate no longer comes out whole, so an exact-rate line
  // appears, while 2400000 (0x03000000) and 300000 (0x18000000) stay exact. reg9f keeps only the
  // low 12 bits of the ratio's upper half, so 0x1800 shows as 0x0800 and 0x1fff as 0x0fff.
  const RateCase cases[] = {
      {2400000, 0x0300, 0x0000, 0x03000000, false},
      {1000000, 0x0733, 0x3330, 0x07333330, true},
      {300000, 0x0800, 0x0000, 0x18000000, false},
      {225001, 0x0fff, 0xf6ac, 0x1ffff6ac, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    zyr::log::CaptureScope capture;
    ASSERT_TRUE(dev->set_sample_rate(c.rate).has_value());
    EXPECT_EQ(demod16(1, 0x9f), c.reg9f);
    EXPECT_EQ(demod16(1, 0xa1), c.rega1);
    // The expected rate is recomputed from the logged ratio and truncated to match dev->rate.
    const double exact = double(28800000ull << 22) / double(c.real_ratio);
    EXPECT_EQ(dev->rate, std::uint32_t(exact));
    EXPECT_EQ(capture.sink().count(fmt::format("real_resamp_ratio: {}", c.real_ratio), "dongleport::rtlsdr"), 1u);
    EXPECT_EQ(capture.sink().count_containing("Exact sample rate is"), c.exact_line ? 1u : 0u);
    // The register write ends with a soft reset, which leaves the repeater off.
    EXPECT_EQ(dongle.rtl->demod_reg(1, 0x01), 0x10);
  }
}

TEST_F(Baseband, SampleRateMovesTunerIfAndRetunes) {
  ASSERT_TRUE(dev->set_center_freq(100000000).has_value());
  ASSERT_TRUE(dev->set_sample_rate(2400000).has_value());
  EXPECT_EQ(r82xx().int_freq, 1815000u);  // the 2.4 MHz filter moves the IF
  // v = 1815000 × −2^22 / 28800000 = −264328 = 0x...bf778
  EXPECT_EQ(dongle.rtl->demod_reg(1, 0x19), 0x3b);
  EXPECT_EQ(dongle.rtl->demod_reg(1, 0x1a), 0xf7);
  EXPECT_EQ(dongle.rtl->demod_reg(1, 0x1b), 0x78);
  EXPECT_EQ(dev->freq, 100000000u);
  EXPECT_TRUE(tuner_touched());
}

TEST_F(Baseband, RefusedRatesWriteNothing) {
  ASSERT_TRUE(dev->set_sample_rate(2400000).has_value());
  dongle.rtl->clear_log();
  // These bracket two accepted windows: 225000 and 300001 fail while 225001 and 300000 pass, and
  // 900000 and 3200001 fail while 900001 and 3200000 pass.
  for (std::uint32_t rate : {0u, 225000u, 300001u, 500000u, 900000u, 3200001u}) {
    auto r = dev->set_sample_rate(rate);
    ASSERT_FALSE(r.has_value()) << rate;
    EXPECT_EQ(r.error().to_string(), fmt::format("Invalid sample rate: {} Hz", rate));
  }
  // A refused rate sends no transfer at all and keeps the last accepted rate, 2400000.
  EXPECT_TRUE(dongle.rtl->transfers().empty());
  EXPECT_EQ(dev->rate, 2400000u);
  for (std::uint32_t rate : {225001u, 300000u, 900001u, 3200000u}) EXPECT_TRUE(dev->set_sample_rate(rate)) << rate;
}

TEST_F(Baseband, SampleClockCorrectionRegisters) {
  // Expected offsets are −ppm·2^24/10^6, truncated, stored as 14-bit two's complement with bits
  // 8-13 in 0x3e and the low byte in 0x3f. 50 ppm gives −838, and 0x4000 − 838 = 0x3cba. 1 ppm
  // gives −16 = 0x3ff0, and −1 ppm gives 16 = 0x0010.
  struct Case {
    std::int32_t ppm;
    std::uint8_t r3f;
    std::uint8_t r3e;
  } cases[] = {{1, 0xf0, 0x3f}, {0, 0x00, 0x00}, {-1, 0x10, 0x00}, {50, 0xba, 0x3c}};
  for (const auto& c : cases) {
    ASSERT_TRUE(dev->set_sample_freq_correction(c.ppm).has_value());
    EXPECT_EQ(dongle.rtl->demod_reg(1, 0x3f), c.r3f) << c.ppm;
    EXPECT_EQ(dongle.rtl->demod_reg(1, 0x3e), c.r3e) << c.ppm;
  }
  // Low byte first.
  auto w = dongle.rtl->demod_writes();
  ASSERT_GE(w.size(), 2u);
  EXPECT_EQ(w[w.size() - 2].addr, 0x3f);
  EXPECT_EQ(w.back().addr, 0x3e);
}

TEST_F(Baseband, FrequencyCorrectionCorrectsBothCrystalsAndRetunes) {
  ASSERT_TRUE(dev->set_center_freq(100000000).has_value());
  dongle.rtl->clear_log();
  ASSERT_TRUE(dev->set_freq_correction(0).has_value());  // unchanged: nothing at all
  EXPECT_TRUE(dongle.rtl->transfers().empty());

  // 50 ppm scales the tuner crystal to 28800000 + 28800000·50/10^6 = 28801440 Hz, writes the same
  // 0x3f byte as the sample-clock test, then retunes.
  ASSERT_TRUE(dev->set_freq_correction(50).has_value());
  EXPECT_EQ(dev->corr, 50);
  EXPECT_EQ(r82xx().xtal, 28801440u);
  EXPECT_EQ(dongle.rtl->demod_reg(1, 0x3f), 0xba);
  EXPECT_TRUE(tuner_touched());

  dongle.rtl->clear_log();
  // Repeating the current correction is a no-op, like setting 0 at the start.
  ASSERT_TRUE(dev->set_freq_correction(50).has_value());
  EXPECT_TRUE(dongle.rtl->transfers().empty());
}

TEST_F(Baseband, CorrectionThatZeroesTheCrystalIsRefused) {
  // Both ±1000000 ppm and the int32 extremes must be refused with no transfer sent, leaving corr
  // at 0 and the tuner crystal at 28800000.
  for (std::int32_t ppm : {-1000000, 1000000, std::numeric_limits<std::int32_t>::min(),
                           std::numeric_limits<std::int32_t>::max()}) {
    auto r = dev->set_freq_correction(ppm);
    ASSERT_FALSE(r.has_value()) << ppm;
    EXPECT_EQ(r.error().to_string(), fmt::format("Invalid frequency correction: {} ppm", ppm));
  }
  EXPECT_EQ(dev->corr, 0);
  EXPECT_EQ(r82xx().xtal, 28800000u);
  EXPECT_TRUE(dongle.rtl->transfers().empty());
  // The extremes that remain are usable, if useless: no division by zero anywhere.
  (void)dev->set_freq_correction(-999999);
  EXPECT_EQ(dev->corr, -999999);
  // The calls after this line are run only to see that they complete; their results are not
  // checked.
  EXPECT_GT(r82xx().xtal, 0u);
  (void)dev->set_center_freq(100000000);
  (void)dev->set_freq_correction(999999);
}

TEST_F(Baseband, IfRegistersFor3570000) {
  // 3570000 Hz gives v = −3570000·2^22/28800000 = −519918 after truncation. As a 22-bit value that
  // is 0x400000 − 519918 = 0x381112, split from high to low over 0x19, 0x1a and 0x1b.
  ASSERT_TRUE(dev->set_if_freq(3570000).has_value());
  const std::vector<RegWrite> expected = {demod_write(1, 0x19, {0x38}), demod_write(1, 0x1a, {0x11}),
                                          demod_write(1, 0x1b, {0x12})};
  EXPECT_EQ(dongle.rtl->demod_writes(), expected);
}

TEST_F(Baseband, TuningSubtractsOffsetAndKeepsFrequencyOnFailure) {
  zyr::log::CaptureScope capture;
  // offs_freq is taken off before the tuner sees the value: 100000000 − 1000 = 99999000 in the
  // tuner's log line, while dev->freq keeps the requested 100000000.
  dev->offs_freq = 1000;
  ASSERT_TRUE(dev->set_center_freq(100000000).has_value());
  EXPECT_EQ(capture.sink().count("set_freq - freq: 99999000", "dongleport::tuners::r82xx"), 1u);
  EXPECT_EQ(dev->freq, 100000000u);
  EXPECT_EQ(dongle.rtl->demod_reg(1, 0x01), 0x10);  // repeater off again

  // From here every I2C write to the tuner stalls, so the retune fails partway and the stored
  // frequency stays at the last good one.
  dongle.rtl->fail_when(fake::is_i2c_write(0x34), make_error(ErrorCode::Pipe));
  EXPECT_FALSE(dev->set_center_freq(120000000).has_value());
  EXPECT_EQ(dev->freq, 100000000u);
  EXPECT_EQ(dongle.rtl->demod_reg(1, 0x01), 0x18);  // a failed bracket leaves it on
}

TEST_F(Baseband, DirectSamplingTunesTheDemodulatorOnly) {
  struct Case {
    bool force_ds;
    std::uint8_t reg06;
    std::uint8_t mode;
    const char* line;
  } cases[] = {{false, 0x80, 1, "Enabled direct sampling mode: ON"},
               {true, 0x90, 2, "Enabled direct sampling mode: ON (swapped)"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.force_ds);
    // Each case adds another fake dongle with a fresh serial, so that open selects the newly added
    // dongle rather than an earlier one.
    dev.reset();
    open(fake::DongleOptions{.serial = fmt::format("DS{}", n++)});
    dev->force_ds = c.force_ds;
    zyr::log::CaptureScope capture;
    ASSERT_TRUE(dev->set_direct_sampling().has_value());
    EXPECT_EQ(dev->direct_sampling, c.mode);
    EXPECT_EQ(dongle.rtl->demod_reg(0, 0x06), c.reg06);
    EXPECT_EQ(dongle.rtl->demod_reg(1, 0xb1), 0x1a);
    EXPECT_EQ(dongle.rtl->demod_reg(0, 0x08), 0x4d);
    EXPECT_EQ(capture.sink().count(c.line, "dongleport::rtlsdr"), 1u);
    EXPECT_EQ(dongle.tuner->reg(0x06), 0xb1);  // the tuner went to standby

    dongle.rtl->clear_log();
    ASSERT_TRUE(dev->set_center_freq(14000000).has_value());
    // In direct sampling the centre frequency goes only to the demodulator's IF registers; no I2C
    // transfer reaches the tuner.
    EXPECT_FALSE(tuner_touched());
    // v = 14000000 × −2^22 / 28800000 = −2038897 = 0x...e0e38f
    EXPECT_EQ(dongle.rtl->demod_reg(1, 0x19), 0x20);
    EXPECT_EQ(dongle.rtl->demod_reg(1, 0x1a), 0xe3);
    EXPECT_EQ(dongle.rtl->demod_reg(1, 0x1b), 0x8f);
    EXPECT_EQ(dev->freq, 14000000u);
  }
}

TEST_F(Baseband, BufferResetAndPowerDown) {
  // A buffer reset is two writes to the same endpoint control register: first set, then cleared.
  ASSERT_TRUE(dev->reset_buffer().has_value());
  const std::vector<RegWrite> reset = {block_write(USBB, USB_EPA_CTL, {0x10, 0x02}),
                                       block_write(USBB, USB_EPA_CTL, {0x00, 0x00})};
  EXPECT_EQ(dongle.rtl->writes(), reset);

  dongle.rtl->clear_log();
  ASSERT_TRUE(dev->deinit_baseband().has_value());
  EXPECT_TRUE(dev->powered_down);
  EXPECT_EQ(dongle.rtl->block_reg(SYSB, DEMOD_CTL), 0x20);
  EXPECT_EQ(dongle.tuner->reg(0x19), 0x0c);  // last standby write
  dongle.rtl->clear_log();
  // A second power-down is expected to send nothing.
  ASSERT_TRUE(dev->deinit_baseband().has_value());
  EXPECT_TRUE(dongle.rtl->transfers().empty());
}

TEST_F(Baseband, TunerGainIsBracketedByTheRepeater) {
  // The gain change must open with the repeater-on value 0x18 at page 1 register 0x01 and close
  // with 0x10, so every tuner I2C write falls inside that bracket.
  ASSERT_TRUE(dev->set_tuner_gain(297).has_value());
  auto w = dongle.rtl->demod_writes();
  ASSERT_GE(w.size(), 2u);
  EXPECT_EQ(w.front(), demod_write(1, 0x01, {0x18}));
  EXPECT_EQ(w.back(), demod_write(1, 0x01, {0x10}));
  EXPECT_EQ(dongle.tuner->reg(0x05) & 0x10, 0x10);  // manual LNA
}

}  // namespace
}  // namespace dongleport
