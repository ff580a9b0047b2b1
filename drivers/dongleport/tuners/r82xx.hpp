/*
 * Declares the R82xx tuner driver behind the Tuner interface, along with the constant tables it
 * works from. Its mutable state sits in public fields. `regs` holds one byte per register from
 * 0x05 to 0x1f, starts as R82XX_INIT_ARRAY, and the write helpers keep it in step with the chip.
 * The band table FREQ_RANGES is looked up by local-oscillator frequency through freq_range_for,
 * and set_mux takes the same kind of frequency. Frequencies and gains that cross the interface
 * follow the Tuner conventions of hertz and tenths of a decibel.
 */
#pragma once
// The Rafael Micro R820T/R828D tuner over the RTL2832U's I2C master: register shadow,
// initialisation with filter calibration, gain, IF filter, PLL, band set-up and RF inputs.

#include "dongleport/tuners/tuner.hpp"

#include <array>
#include <cstdint>
#include <optional>

namespace dongleport {

// Five capacitor choices; FreqRange carries a value for three of them (20p, 10p and 0p), and
// xtal_cap_sel starts at XtalLowCap30p.
enum class XtalCap { XtalLowCap30p, XtalLowCap20p, XtalLowCap10p, XtalLowCap0p, XtalHighCap0p };
enum class R82xxChip { R820T, R828D };
enum class RfInput { Cable1, Cable2, AirIn };

// 27 = 0x1f − 0x05 + 1, so register r sits at regs[r − REG_SHADOW_START]: 0x05 is index 0 and 0x1f
// is index 26.
inline constexpr std::size_t NUM_CACHE_REGS = 27;  // registers 0x05..0x1f
inline constexpr std::uint8_t REG_SHADOW_START = 0x05;

// The shadow's starting content, one byte per register from 0x05 upward in order; `regs` is
// default-initialised from it.
inline constexpr std::array<std::uint8_t, NUM_CACHE_REGS> R82XX_INIT_ARRAY = {
    0x83, 0x32, 0x75, 0xc0, 0x40, 0xd6, 0x6c, 0xf5, 0x63, 0x75, 0x68, 0x6c, 0x83, 0x80,
    0x00, 0x0f, 0x00, 0xc0, 0x30, 0x48, 0xcc, 0x60, 0x00, 0x54, 0xae, 0x4a, 0xc0};

inline constexpr std::array<std::int32_t, 16> LNA_GAIN_STEPS = {0,  9,  13, 40, 38, 13, 31, 22,
                                                                 26, 31, 26, 14, 19, 5,  35, 13};
inline constexpr std::array<std::int32_t, 16> MIXER_GAIN_STEPS = {0,  5,  10, 10, 19, 9,  10, 25,
                                                                   17, 10, 8,  16, 13, 6,  3,  -8};
inline constexpr std::array<std::int32_t, 16> VGA_GAIN_STEPS = {0,  26, 26, 30, 42, 35, 24, 13,
                                                                 14, 32, 36, 34, 35, 37, 35, 36};
inline constexpr std::array<std::int32_t, 29> R82XX_GAINS = {0,   9,   14,  27,  37,  77,  87,  125, 144, 157,
                                                              166, 197, 207, 229, 254, 280, 297, 328, 338, 364,
                                                              372, 386, 402, 421, 434, 439, 445, 480, 496};
// Ten bandwidths in descending order, from 1,700,000 down to 350,000.
inline constexpr std::array<std::uint32_t, 10> IF_LOW_PASS_BW = {1700000, 1600000, 1550000, 1450000, 1200000,
                                                                  900000,  700000,  550000,  450000,  350000};

// One band row; lower_mhz is in megahertz, while freq_range_for is given its frequency in hertz.
struct FreqRange {
  std::uint32_t lower_mhz;
  std::uint8_t open_d;
  std::uint8_t rf_mux_ploy;
  std::uint8_t tf_c;
  std::uint8_t xtal_cap20p;
  std::uint8_t xtal_cap10p;
  std::uint8_t xtal_cap0p;
};

extern const std::array<FreqRange, 21> FREQ_RANGES;

// The row for a local-oscillator frequency in Hz.
const FreqRange& freq_range_for(std::uint32_t lo);

// The byte with its bits in reverse order: the chip sends least-significant bit first.
std::uint8_t bit_reverse(std::uint8_t b);

class R82xx final : public Tuner {
 public:
  R82xx(TunerInfo info, R82xxChip chip, std::uint16_t i2c_addr, BlogModel blog);

  void fmt(std::string& out) const override;
  RtlResult<> init(RtlDevice& dev) override;
  RtlResult<TunerInfo> get_info() const override { return info; }
  RtlResult<std::vector<std::int32_t>> get_gains() const override;
  RtlResult<std::int32_t> get_gain(RtlDevice& dev) override;
  RtlResult<> set_gain(RtlDevice& dev, std::optional<std::int32_t> gain) override;
  RtlResult<> set_freq(RtlDevice& dev, std::uint32_t freq) override;
  RtlResult<> set_bandwidth(RtlDevice& dev, std::uint32_t bw, std::uint32_t rate) override;
  RtlResult<std::uint32_t> get_if_freq() const override { return int_freq; }
  RtlResult<std::uint32_t> get_xtal_freq() const override { return xtal; }
  RtlResult<> set_xtal_freq(std::uint32_t value) override {
    xtal = value;
    return {};
  }
  RtlResult<> exit(RtlDevice& dev) override;

  // Register access: the shadow is updated first, then the chip in pieces of 8 bytes.
  RtlResult<> write_regs(RtlDevice& dev, std::uint8_t reg, std::span<const std::uint8_t> values);
  RtlResult<> write_reg(RtlDevice& dev, std::uint8_t reg, std::uint8_t value);
  RtlResult<> write_reg_mask(RtlDevice& dev, std::uint8_t reg, std::uint8_t value, std::uint8_t mask);
  // Reads registers 0x00.. into `out`, each byte bit-reversed back.
  RtlResult<> read_regs(RtlDevice& dev, std::span<std::uint8_t> out) const;

  RtlResult<> set_pll(RtlDevice& dev, std::uint32_t freq);
  RtlResult<> set_mux(RtlDevice& dev, std::uint32_t lo);
  RtlResult<> set_blog_hf_filter(RtlDevice& dev);

  // 1 for an R828D or a Blog V4L, otherwise 2.
  std::uint8_t vco_power_ref() const;

  // Public state shared by the overrides. int_freq and xtal are what get_if_freq and get_xtal_freq
  // report, and both start at 0. set_xtal_freq only stores its value and does not touch the chip.
  TunerInfo info;
  std::array<std::uint8_t, NUM_CACHE_REGS> regs = R82XX_INIT_ARRAY;
  std::uint32_t int_freq = 0;
  XtalCap xtal_cap_sel = XtalCap::XtalLowCap30p;
  std::uint32_t xtal = 0;
  bool use_predetect = false;
  bool has_lock = false;
  std::uint8_t fil_cal_code = 0;
  bool init_done = false;
  R82xxChip chip;
  std::uint16_t i2c_addr;
  BlogModel blog;
  // Starts empty, meaning no RF input has been recorded yet.
  std::optional<RfInput> last_input_sel;

 private:
  RtlResult<> switch_input(RtlDevice& dev, std::uint32_t freq);
};

}  // namespace dongleport
