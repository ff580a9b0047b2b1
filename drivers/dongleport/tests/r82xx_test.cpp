// The R820T/R828D tuner against the register-level I2C model: initialisation, filter
// calibration, gain, IF filter, PLL and the R828D / Blog V4 / V4L input switching.

#include "dongleport/tuners/r82xx.hpp"
#include "platform/log/log.hpp"
#include "support/fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

namespace dongleport {
namespace {

using fake::DongleOptions;
using fake::TunerChip;

// Tuner-level fixture over fake::DongleTest; r82xx(), tuner_writes(), open(), dev and dongle come
// from the base.
class Tuning : public fake::DongleTest {
 protected:
  // Opens with the tuner model prepared by `prepare` before the opening runs.
  template <class F>
  void open_prepared(const DongleOptions& o, F prepare) {
    // The prepare callback runs before RtlDevice::open, because opening already runs init and
    // filter calibration, and changes made afterwards would miss them. It needs o.serial to be
    // set, since it is dereferenced.
    dongle = fake::add_dongle(backend, o);
    prepare(*dongle.tuner);
    auto r = RtlDevice::open(backend, *o.serial);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    dev.emplace(std::move(*r));
  }

  // Tuning goes through the device's set_center_freq, so input switching and GPIO changes take
  // part, not just the PLL.
  void tune(std::uint32_t f) { ASSERT_TRUE(dev->set_center_freq(f).has_value()) << f; }
  bool gpio5() const { return dongle.rtl->block_reg(SYSB, GPO) & 0x20; }
  // A multi-byte write counts for every register it spans. For example, an 8-byte write starting
  // at 0x05 covers 0x05 through 0x0c.
  bool wrote(std::uint8_t reg) const {
    for (const auto& w : tuner_writes()) {
      if (w.reg <= reg && reg < w.reg + w.bytes.size()) return true;
    }
    return false;
  }
  // Any control transfer with index 0x0200 or 0x0210 counts, whether it reads or writes.
  bool touched_gpio() const {
    for (const auto& t : dongle.rtl->transfers()) {
      if (t.index == 0x0200 || t.index == 0x0210) return true;
    }
    return false;
  }
  // Both the RTL transfer log and the tuner write log are emptied, so checks after it see only
  // later traffic.
  void clear() {
    dongle.rtl->clear_log();
    dongle.tuner->clear_writes();
  }
};

// freq_range_for picks the row with the greatest lower bound not above the frequency. So 49999999
// Hz stays in the 0 row, 50 MHz exactly starts the 50 row, 649999999 Hz stays in the 588 row, and
// anything from 650 MHz up, even 4 GHz, uses the 650 row.
TEST(R82xxHelpers, BitReverseAndBandRows) {
  for (int b = 0; b < 256; ++b) ASSERT_EQ(bit_reverse(std::uint8_t(b)), fake::reverse_bits(std::uint8_t(b)));
  EXPECT_EQ(freq_range_for(49999999).lower_mhz, 0u);
  EXPECT_EQ(freq_range_for(50000000).lower_mhz, 50u);
  EXPECT_EQ(freq_range_for(103570000).lower_mhz, 100u);
  EXPECT_EQ(freq_range_for(649999999).lower_mhz, 588u);
  EXPECT_EQ(freq_range_for(4000000000u).lower_mhz, 650u);
}

TEST_F(Tuning, InitWriteList) {
  dongle = fake::add_dongle(backend);
  auto r = RtlDevice::open(backend, "00000001");
  ASSERT_TRUE(r.has_value());
  const auto w = tuner_writes();

  // The whole initial array in pieces of at most 8 bytes.
  ASSERT_GE(w.size(), 10u);
  // The 27-byte init array, starting at register 0x05, goes out in chunks of at most 8 bytes. The
  // last chunk at 0x1d holds 27 - 24 = 3 bytes.
  const std::uint8_t starts[] = {0x05, 0x0d, 0x15, 0x1d};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(w[i].reg, starts[i]);
    const auto first = R82XX_INIT_ARRAY.begin() + (starts[i] - 5);
    EXPECT_EQ(w[i].bytes, std::vector<std::uint8_t>(first, first + std::min<int>(8, 27 - (starts[i] - 5))));
  }
  // Three single-register writes follow before calibration begins at 0x0b.
  EXPECT_EQ(w[4].reg, 0x0c);
  EXPECT_EQ(w[4].bytes, std::vector<std::uint8_t>{0xf0});
  EXPECT_EQ(w[5].reg, 0x13);
  EXPECT_EQ(w[5].bytes, std::vector<std::uint8_t>{0x31});
  EXPECT_EQ(w[6].reg, 0x1d);
  EXPECT_EQ(w[6].bytes, std::vector<std::uint8_t>{0x86});
  EXPECT_EQ(w[7].reg, 0x0b);  // calibration starts
  EXPECT_EQ(w[8].reg, 0x0f);
  EXPECT_EQ(w[9].reg, 0x10);

  // After the calibration: each step's register and its masked value, replayed on a
  // shadow built from everything written before.
  struct Step {
    std::uint8_t reg, value, mask;
  };
  // The first tail step puts 0x10 | 0x07 = 0x17 into the low five bits of register 0x0a.
  const std::uint8_t code = 0x07;  // the model's calibration code
  const Step tail[] = {{0x0a, std::uint8_t(0x10 | code), 0x1f},
                       {0x0b, 0x6b, 0xef},
                       {0x07, 0x00, 0x80},
                       {0x06, 0x10, 0x30},
                       {0x1e, 0x60, 0x60},
                       {0x05, 0x00, 0x80},
                       {0x1f, 0x00, 0x80},
                       {0x0f, 0x00, 0x80},
                       {0x19, 0x60, 0x60},
                       {0x1d, 0xc5, 0xc7},
                       {0x1c, 0x20, 0xf8},
                       {0x0d, 0x53, 0xff},
                       {0x0e, 0x75, 0xff},
                       {0x05, 0x00, 0x60},
                       {0x06, 0x00, 0x08},
                       {0x11, 0x38, 0x38},
                       {0x17, 0x30, 0x30},
                       {0x0a, 0x40, 0x60},
                       {0x1d, 0x00, 0x38},
                       {0x1c, 0x00, 0x04},
                       {0x06, 0x00, 0x40},
                       {0x1a, 0x30, 0x30},
                       {0x1d, 0x18, 0x38},
                       {0x1c, 0x04, 0x04},
                       {0x1e, 0x0e, 0x1f},
                       {0x1a, 0x20, 0x30},
                       {0x10, 0x04, 0x04}};
  const std::size_t n = std::size(tail);
  ASSERT_GT(w.size(), n);
  // The shadow is built from every write before the tail, calibration writes included. Each tail
  // byte must equal the old shadow bits outside the mask merged with the step's value inside it,
  // which checks every masked write.
  std::array<std::uint8_t, 32> shadow{};
  for (std::size_t i = 0; i + n < w.size(); ++i) {
    for (std::size_t k = 0; k < w[i].bytes.size(); ++k) shadow[w[i].reg + k] = w[i].bytes[k];
  }
  for (std::size_t i = 0; i < n; ++i) {
    const auto& got = w[w.size() - n + i];
    const std::uint8_t want = std::uint8_t((shadow[tail[i].reg] & ~tail[i].mask) | (tail[i].value & tail[i].mask));
    ASSERT_EQ(got.reg, tail[i].reg) << "step " << i;
    ASSERT_EQ(got.bytes, std::vector<std::uint8_t>{want}) << "step " << i;
    shadow[got.reg] = want;
  }
  auto& t = static_cast<R82xx&>(*r->tuner);
  EXPECT_EQ(t.fil_cal_code, code);
  EXPECT_EQ(t.int_freq, 3570000u);
  EXPECT_EQ(t.xtal_cap_sel, XtalCap::XtalHighCap0p);
  EXPECT_TRUE(t.init_done);
  // After init no input has been selected yet, so the first tuning on a switching model always
  // writes its input.
  EXPECT_FALSE(t.last_input_sel.has_value());
}

TEST_F(Tuning, FilterCalibrationRetriesOnce) {
  struct Case {
    std::vector<std::uint8_t> codes;
    std::uint8_t result;
    std::size_t passes;
  } cases[] = {{{0x07}, 0x07, 1}, {{0x0f, 0x05}, 0x05, 2}, {{0x0f, 0x0f}, 0x00, 2}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string serial = fmt::format("C{}", n++);
    SCOPED_TRACE(serial);
    zyr::log::CaptureScope capture;
    open_prepared(DongleOptions{.serial = serial}, [&](fake::FakeR82xx& t) { t.set_calibration_codes(c.codes); });
    EXPECT_EQ(r82xx().fil_cal_code, c.result);
    EXPECT_EQ(dongle.tuner->reg(0x0a) & 0x1f, 0x10 | c.result);
    EXPECT_EQ(capture.sink().count("freq (kHz): 56000", "dongleport::tuners::r82xx"), c.passes);
  }
}

TEST_F(Tuning, EveryListedGainSelectsTheStepPairThatSumsToIt) {
  open();
  // Open leaves the repeater off, so direct tuner calls need it switched on first.
  ASSERT_TRUE(dev->set_i2c_repeater(true).has_value());
  auto gains = r82xx().get_gains();
  ASSERT_TRUE(gains.has_value());
  ASSERT_EQ(gains->size(), 29u);
  for (std::int32_t g : *gains) {
    // get_gain reads the registers back from the fake chip, so each listed gain is checked through
    // its encoded LNA and mixer indices.
    ASSERT_TRUE(r82xx().set_gain(*dev, g).has_value());
    const int lna = dongle.tuner->reg(0x05) & 0x0f;
    const int mix = dongle.tuner->reg(0x07) & 0x0f;
    const int sum = std::accumulate(LNA_GAIN_STEPS.begin() + 1, LNA_GAIN_STEPS.begin() + 1 + lna, 0) +
                    std::accumulate(MIXER_GAIN_STEPS.begin() + 1, MIXER_GAIN_STEPS.begin() + 1 + mix, 0);
    EXPECT_EQ(sum, g);
    EXPECT_TRUE(lna == mix || lna == mix + 1) << g;
    // Read back through the chip: the step pair plus the fixed VGA step 8 (210), less 47.
    auto back = r82xx().get_gain(*dev);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, g + 210 - 47);
  }
}

// A negative request clamps to 0/0. Then 9 takes LNA step 1 alone, 10 and 14 give 1/1, 484 and 496
// give 15/14, and 497 and above saturate at 15/15.
TEST_F(Tuning, ManualGainEdges) {
  open();
  ASSERT_TRUE(dev->set_i2c_repeater(true).has_value());
  struct Case {
    std::int32_t gain;
    int lna, mix;
  } cases[] = {{-5, 0, 0},   {0, 0, 0},     {9, 1, 0},     {10, 1, 1},    {14, 1, 1},  {480, 14, 13},
               {484, 15, 14}, {496, 15, 14}, {497, 15, 15}, {1000, 15, 15}};
  for (const auto& c : cases) {
    ASSERT_TRUE(r82xx().set_gain(*dev, c.gain).has_value());
    EXPECT_EQ(dongle.tuner->reg(0x05) & 0x0f, c.lna) << c.gain;
    EXPECT_EQ(dongle.tuner->reg(0x07) & 0x0f, c.mix) << c.gain;
  }
  // All steps at 0, VGA too.
  ASSERT_TRUE(r82xx().set_gain(*dev, 0).has_value());
  // With both indices and the VGA nibble of 0x0c at 0, the read-back is just the fixed -47 offset.
  ASSERT_TRUE(r82xx().write_reg_mask(*dev, 0x0c, 0x00, 0x0f).has_value());
  EXPECT_EQ(*r82xx().get_gain(*dev), -47);
}

TEST_F(Tuning, ManualAndAutomaticGainRegisters) {
  open();
  ASSERT_TRUE(dev->set_i2c_repeater(true).has_value());
  clear();
  // Manual gain writes 0x05, 0x07 and 0x0c, then 0x05 and 0x07 again with the indices. It sets bit
  // 0x10 in 0x05, clears it in 0x07, and puts 0x08 under mask 0x9f in 0x0c.
  ASSERT_TRUE(r82xx().set_gain(*dev, 197).has_value());
  auto w = tuner_writes();
  ASSERT_EQ(w.size(), 5u);
  const std::uint8_t order[] = {0x05, 0x07, 0x0c, 0x05, 0x07};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(w[i].reg, order[i]);
  EXPECT_EQ(dongle.tuner->reg(0x05) & 0x10, 0x10);
  EXPECT_EQ(dongle.tuner->reg(0x07) & 0x10, 0x00);
  EXPECT_EQ(dongle.tuner->reg(0x0c) & 0x9f, 0x08);

  // Automatic gain flips both 0x10 bits and sets 0x0c to 0x0b under the same mask.
  ASSERT_TRUE(r82xx().set_gain(*dev, std::nullopt).has_value());
  EXPECT_EQ(dongle.tuner->reg(0x05) & 0x10, 0x00);
  EXPECT_EQ(dongle.tuner->reg(0x07) & 0x10, 0x10);
  EXPECT_EQ(dongle.tuner->reg(0x0c) & 0x9f, 0x0b);
}

TEST_F(Tuning, BandwidthTable) {
  open();
  ASSERT_TRUE(dev->set_i2c_repeater(true).has_value());
  struct Case {
    std::uint32_t bw, int_freq;
    std::uint8_t a, b;
  } cases[] = {{2400000, 1815000, 0x00, 0x8f}, {2048000, 1625000, 0x00, 0xaf}, {1024000, 1700000, 0x00, 0xeb},
               {300000, 2125000, 0x00, 0xe6},  {6000000, 3570000, 0x10, 0x6b}, {6500000, 4570000, 0x10, 0x2a},
               {8000000, 4570000, 0x10, 0x0b}};
  for (const auto& c : cases) {
    ASSERT_TRUE(r82xx().set_bandwidth(*dev, c.bw, 0).has_value());
    EXPECT_EQ(r82xx().int_freq, c.int_freq) << c.bw;
    EXPECT_EQ(dongle.tuner->reg(0x0a) & 0x10, c.a) << c.bw;
    EXPECT_EQ(dongle.tuner->reg(0x0b) & 0xef, c.b & 0xef) << c.bw;
  }
}

TEST_F(Tuning, PllExample) {
  open();
  ASSERT_TRUE(dev->set_i2c_repeater(true).has_value());
  zyr::log::CaptureScope capture;
  // Worked case: 103570000 × 32 = 3314240000 Hz. Dividing by 57.6 MHz gives 57 whole steps (3283.2
  // MHz) and leaves 31.04 MHz, so the word is about 31040 / 57600 × 65536 ≈ 35316.
  ASSERT_TRUE(r82xx().set_pll(*dev, 103570000).has_value());
  const auto& sink = capture.sink();
  EXPECT_EQ(sink.count("freq (kHz): 103570"), 1u);
  EXPECT_EQ(sink.count("vco_freq: 3314240000"), 1u);
  EXPECT_EQ(sink.count("nint: 57"), 1u);
  EXPECT_EQ(sink.count("ni: 11, si: 0, reg: 11"), 1u);
  EXPECT_EQ(dongle.tuner->reg(0x14), 11);
  EXPECT_EQ(dongle.tuner->reg(0x10) >> 5, 4);  // mix_div 32, fine tune at the reference
  // The sigma-delta word approximates the fractional part vco_fra / (2 × 28800 kHz).
  const int sdm = (dongle.tuner->reg(0x16) << 8) | dongle.tuner->reg(0x15);
  EXPECT_NEAR(sdm, 31040.0 / 57600.0 * 65536.0, 2.0);
  EXPECT_EQ(dongle.tuner->reg(0x12) & 0x08, 0x00);
  EXPECT_TRUE(r82xx().has_lock);
  EXPECT_EQ(dongle.tuner->reg(0x1a) & 0x08, 0x08);
}

TEST_F(Tuning, PllDividerFollowsTheVcoFineTune) {
  struct Case {
    std::uint8_t fine;
    int div_num;
  } cases[] = {{0, 5}, {1, 5}, {2, 4}, {3, 3}};
  open();
  ASSERT_TRUE(dev->set_i2c_repeater(true).has_value());
  for (const auto& c : cases) {
    dongle.tuner->set_vco_fine(c.fine);
    ASSERT_TRUE(r82xx().set_pll(*dev, 103570000).has_value());
    EXPECT_EQ(dongle.tuner->reg(0x10) >> 5, c.div_num) << int(c.fine);
  }
}

TEST_F(Tuning, PllOutOfRange) {
  open();
  ASSERT_TRUE(dev->set_i2c_repeater(true).has_value());
  zyr::log::CaptureScope capture;
  // At 1.8 GHz, nint 160 is logged and then the call fails with the frequency in Hz. The divider
  // write made before the failure is left on the chip.
  auto r = r82xx().set_pll(*dev, 1800000000);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "[R82xx] No valid PLL values for 1800000000 Hz!");
  EXPECT_EQ(capture.sink().count("nint: 160"), 1u);
  EXPECT_EQ(dongle.tuner->reg(0x10) >> 5, 0);  // mix_div 128, div_num 0 was written
}

TEST_F(Tuning, PllLockCheck) {
  struct Case {
    int unlocked_reads;
    bool locked;
    std::size_t retries;
  } cases[] = {{0, true, 0}, {1, true, 1}, {1000, false, 1}};
  open();
  ASSERT_TRUE(dev->set_i2c_repeater(true).has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unlocked_reads);
    dongle.tuner->set_unlocked_reads(c.unlocked_reads);
    clear();
    zyr::log::CaptureScope capture;
    ASSERT_TRUE(r82xx().set_pll(*dev, 103570000).has_value());
    EXPECT_EQ(r82xx().has_lock, c.locked);
    EXPECT_EQ(capture.sink().count("[R82xx] PLL not locked!", "dongleport::tuners::r82xx"), c.locked ? 0u : 1u);
    // Each retry rewrites register 0x12 after the sigma-delta word (register 0x15).
    const auto w = tuner_writes();
    std::size_t last_sdm = 0;
    for (std::size_t i = 0; i < w.size(); ++i) {
      if (w[i].reg == 0x15) last_sdm = i;
    }
    std::size_t retries = 0;
    for (std::size_t i = last_sdm + 1; i < w.size(); ++i) {
      if (w[i].reg == 0x12) ++retries;
    }
    EXPECT_EQ(retries, c.retries);
  }
}

TEST_F(Tuning, PlainR820tSwitchesNoInput) {
  open();
  // A plain R820T never writes input registers 0x05 or 0x06 and never touches GPIO at any tuned
  // frequency.
  for (std::uint32_t f : {10000000u, 100000000u, 400000000u}) {
    clear();
    tune(f);
    EXPECT_FALSE(wrote(0x05)) << f;
    EXPECT_FALSE(wrote(0x06)) << f;
    EXPECT_FALSE(touched_gpio()) << f;
  }
}

// A plain R828D uses Cable1 up to 345 MHz inclusive, with bits 0x60 of 0x05 set, and AirIn above
// it, with those bits clear. Staying on AirIn at 500 MHz writes nothing, so inputs are switched
// only on a change.
TEST_F(Tuning, PlainR828dSwitchesAt345MHz) {
  open(DongleOptions{.chip = TunerChip::R828D});
  tune(345000000);
  EXPECT_EQ(r82xx().last_input_sel, RfInput::Cable1);
  EXPECT_EQ(dongle.tuner->reg(0x05) & 0x60, 0x60);
  tune(345000001);
  EXPECT_EQ(r82xx().last_input_sel, RfInput::AirIn);
  EXPECT_EQ(dongle.tuner->reg(0x05) & 0x60, 0x00);
  clear();
  tune(500000000);
  EXPECT_FALSE(wrote(0x05));
  EXPECT_FALSE(touched_gpio());
}

TEST_F(Tuning, BlogV4NotchBit) {
  open(DongleOptions{.manufacturer = "RTLSDRBlog", .product = "Blog V4", .chip = TunerChip::R828D});
  struct Case {
    std::uint32_t f;
    std::uint8_t bit;
  } cases[] = {{2200000, 0x00},   {2200001, 0x08},   {85000000, 0x00},  {112000000, 0x00},
               {112000001, 0x08}, {172000000, 0x00}, {242000000, 0x00}, {242000001, 0x08}};
  for (const auto& c : cases) {
    tune(c.f);
    EXPECT_EQ(dongle.tuner->reg(0x17) & 0x08, c.bit) << c.f;
  }
}

TEST_F(Tuning, BlogV4Inputs) {
  open(DongleOptions{.manufacturer = "RTLSDRBlog", .product = "Blog V4", .chip = TunerChip::R828D});
  struct Case {
    std::uint32_t f;
    RfInput input;
    std::uint8_t r06, r05_40, r05_20;
    bool gpio;
  } cases[] = {{28800000, RfInput::Cable2, 0x08, 0x00, 0x20, false},
               {28800001, RfInput::Cable1, 0x00, 0x40, 0x20, true},
               {250000000, RfInput::Cable1, 0x00, 0x40, 0x20, true},
               {250000001, RfInput::AirIn, 0x00, 0x00, 0x00, true},
               {1000000, RfInput::Cable2, 0x08, 0x00, 0x20, false}};
  for (const auto& c : cases) {
    tune(c.f);
    EXPECT_EQ(r82xx().last_input_sel, c.input) << c.f;
    EXPECT_EQ(dongle.tuner->reg(0x06) & 0x08, c.r06) << c.f;
    EXPECT_EQ(dongle.tuner->reg(0x05) & 0x40, c.r05_40) << c.f;
    EXPECT_EQ(dongle.tuner->reg(0x05) & 0x20, c.r05_20) << c.f;
    EXPECT_EQ(gpio5(), c.gpio) << c.f;
  }
}

TEST_F(Tuning, BlogHfUpconversion) {
  struct Case {
    const char* product;
    TunerChip chip;
  } models[] = {{"Blog V4", TunerChip::R828D}, {"Blog V4L", TunerChip::R828D}};
  int n = 0;
  for (const auto& m : models) {
    SCOPED_TRACE(m.product);
    // Closing the previous device first leaves one open device. Each model gets its own serial
    // because earlier fakes remain listed.
    dev.reset();
    open(DongleOptions{.manufacturer = "RTLSDRBlog", .product = m.product, .serial = fmt::format("U{}", n++),
                       .chip = m.chip});
    const std::uint32_t if_freq = r82xx().int_freq;
    zyr::log::CaptureScope capture;
    tune(28799999);
    // Below 28.8 MHz the LO adds 28.8 MHz as well as the IF. For example, 28799999 becomes
    // 57599999 + IF, while 28800000 exactly gets only the IF.
    EXPECT_EQ(capture.sink().count(fmt::format("set_freq - lo_freq: {}", 28799999u + 28800000u + if_freq)), 1u);
    tune(28800000);
    EXPECT_EQ(capture.sink().count(fmt::format("set_freq - lo_freq: {}", 28800000u + if_freq)), 1u);
    // Both HF tunings ran the HF filter.
    EXPECT_EQ(dongle.tuner->reg(0x1a) & 0xc3, 0x40);
    EXPECT_EQ(dongle.tuner->reg(0x1b), 0x00);
  }
  // A plain R828D never upconverts.
  dev.reset();
  // A plain R828D's LO at 1 MHz is just the frequency plus the IF.
  open(DongleOptions{.serial = "U9", .chip = TunerChip::R828D});
  zyr::log::CaptureScope capture;
  tune(1000000);
  EXPECT_EQ(capture.sink().count(fmt::format("set_freq - lo_freq: {}", 1000000u + r82xx().int_freq)), 1u);
}

TEST_F(Tuning, BlogV4lInputsAndRetuneWithinOneInput) {
  open(DongleOptions{.manufacturer = "RTLSDRBlog", .product = "Blog V4L", .chip = TunerChip::R828D});
  // Blog V4L: up to 28.8 MHz it uses Cable1 with GPIO 5 low, and above that AirIn with GPIO 5
  // high.
  EXPECT_EQ(r82xx().vco_power_ref(), 1);
  tune(28800000);
  EXPECT_EQ(r82xx().last_input_sel, RfInput::Cable1);
  EXPECT_FALSE(gpio5());
  EXPECT_EQ(dongle.tuner->reg(0x05) & 0x60, 0x60);
  tune(28800001);
  EXPECT_EQ(r82xx().last_input_sel, RfInput::AirIn);
  EXPECT_TRUE(gpio5());
  EXPECT_EQ(dongle.tuner->reg(0x05) & 0x60, 0x00);

  clear();
  tune(150000000);  // still AirIn
  EXPECT_FALSE(wrote(0x05));
  EXPECT_FALSE(touched_gpio());

  tune(10000000);
  clear();
  // Moving within HF re-runs the HF filter, which writes 0x1b, but repeats no input write or GPIO
  // transfer.
  tune(20000000);  // still HF: the filter again, but no input writes
  EXPECT_TRUE(wrote(0x1b));
  EXPECT_FALSE(wrote(0x05));
  EXPECT_FALSE(touched_gpio());
}

TEST_F(Tuning, FailedSwitchIsTriedAgainAtTheNextTuning) {
  open(DongleOptions{.chip = TunerChip::R828D});
  // Fail the input write only: the I2C write that carries register 0x05.
  dongle.rtl->fail_when(
      [](const fake::Transfer& t) { return t.out && t.index == 0x0610 && t.data.size() == 2 && t.data[0] == 0x05; },
      zyr::usb::make_error(zyr::usb::ErrorCode::Pipe), 1);
  EXPECT_FALSE(dev->set_center_freq(100000000).has_value());
  // Because the failed switch leaves last_input_sel empty, the next tuning at the same frequency
  // counts as a change and writes the input again.
  EXPECT_FALSE(r82xx().last_input_sel.has_value());
  clear();
  tune(100000000);
  EXPECT_TRUE(wrote(0x05));
  EXPECT_EQ(r82xx().last_input_sel, RfInput::Cable1);
}

TEST_F(Tuning, ExitBeforeInitWritesNothing) {
  open();
  clear();
  // A freshly constructed tuner that never ran init issues no transfers on exit.
  R82xx fresh(known_tuners()[0], R82xxChip::R820T, 0x34, BlogModel::None);
  ASSERT_TRUE(fresh.exit(*dev).has_value());
  EXPECT_TRUE(dongle.rtl->transfers().empty());
}

TEST_F(Tuning, DebugDescriptionNamesTheFields) {
  open();
  std::string text;
  r82xx().fmt(text);
  // rfind with position 0 tests for a prefix. The other fields only need to appear somewhere in
  // the text.
  EXPECT_EQ(text.rfind("R82xx { info: TunerInfo { id: \"r820t\", name: \"Rafael Micro R820T\"", 0), 0u);
  for (const char* part : {"int_freq: 3570000", "xtal_cap_sel: XtalHighCap0p", "init_done: true", "chip: R820T",
                           "blog: None", "last_input_sel: None"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part;
  }
}

}  // namespace
}  // namespace dongleport
