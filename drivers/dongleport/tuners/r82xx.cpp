// The R820T/R828D tuner: register shadow and I2C access, initialisation with the IF
// filter calibration, gain and bandwidth, PLL and band set-up, Blog RF input switching.

#include "dongleport/tuners/r82xx.hpp"

#include "dongleport/dongleport.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/panic.hpp"

#include <fmt/ranges.h>

namespace dongleport {

namespace {

// Log target for every line here; tests count the 'set_freq - freq:' lines under it.
constexpr std::string_view kR82xxTarget = "dongleport::tuners::r82xx";

// Evaluates expr once and returns its error unchanged from the enclosing function. The do/while(0)
// wrapper keeps it a single statement, so it can sit under a bare if, as in init.
#define R82_TRY(expr)                                  \
  do {                                                 \
    auto r82_r_ = (expr);                              \
    if (!r82_r_) return std::unexpected(r82_r_.error()); \
  } while (0)

constexpr std::uint8_t kNibbleReverse[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};

// Gives the enumerator's name for fmt; an out-of-range value yields an empty string.
std::string_view xtal_cap_name(XtalCap c) {
  switch (c) {
    case XtalCap::XtalLowCap30p: return "XtalLowCap30p";
    case XtalCap::XtalLowCap20p: return "XtalLowCap20p";
    case XtalCap::XtalLowCap10p: return "XtalLowCap10p";
    case XtalCap::XtalLowCap0p: return "XtalLowCap0p";
    case XtalCap::XtalHighCap0p: return "XtalHighCap0p";
  }
  return "";
}

std::string_view rf_input_name(RfInput i) {
  switch (i) {
    case RfInput::Cable1: return "Cable1";
    case RfInput::Cable2: return "Cable2";
    case RfInput::AirIn: return "AirIn";
  }
  return "";
}

}  // namespace

const std::array<FreqRange, 21> FREQ_RANGES = {{
    {0, 0x08, 0x02, 0xdf, 0x02, 0x01, 0x00},   {50, 0x08, 0x02, 0xbe, 0x02, 0x01, 0x00},
    {55, 0x08, 0x02, 0x8b, 0x02, 0x01, 0x00},  {60, 0x08, 0x02, 0x7b, 0x02, 0x01, 0x00},
    {65, 0x08, 0x02, 0x69, 0x02, 0x01, 0x00},  {70, 0x08, 0x02, 0x58, 0x02, 0x01, 0x00},
    {75, 0x00, 0x02, 0x44, 0x02, 0x01, 0x00},  {80, 0x00, 0x02, 0x44, 0x02, 0x01, 0x00},
    {90, 0x00, 0x02, 0x34, 0x01, 0x01, 0x00},  {100, 0x00, 0x02, 0x34, 0x01, 0x01, 0x00},
    {110, 0x00, 0x02, 0x24, 0x01, 0x01, 0x00}, {120, 0x00, 0x02, 0x24, 0x01, 0x01, 0x00},
    {140, 0x00, 0x02, 0x14, 0x01, 0x01, 0x00}, {180, 0x00, 0x02, 0x13, 0x00, 0x00, 0x00},
    {220, 0x00, 0x02, 0x13, 0x00, 0x00, 0x00}, {250, 0x00, 0x02, 0x11, 0x00, 0x00, 0x00},
    {280, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00}, {310, 0x00, 0x41, 0x00, 0x00, 0x00, 0x00},
    {450, 0x00, 0x41, 0x00, 0x00, 0x00, 0x00}, {588, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00},
    {650, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00},
}};

// Returns the last row whose lower_mhz is at most the LO in whole MHz, so rows must stay in
// ascending order. An LO of 103569000 becomes 103 MHz and picks the row starting at 100; anything
// under 50 MHz gets the first row, and anything from 650 MHz up gets the last.
const FreqRange& freq_range_for(std::uint32_t lo) {
  const std::uint32_t mhz = lo / 1000000;
  const FreqRange* row = &FREQ_RANGES[0];
  for (const auto& r : FREQ_RANGES) {
    if (r.lower_mhz <= mhz) row = &r;
  }
  return *row;
}

// Looks up each nibble in kNibbleReverse and swaps the two halves, undoing the
// least-significant-bit-first order of the tuner's status reads.
std::uint8_t bit_reverse(std::uint8_t b) {
  return std::uint8_t((kNibbleReverse[b & 0x0f] << 4) | kNibbleReverse[b >> 4]);
}

// Only stores the identity fields; the register shadow and tuning state keep their defaults until
// init runs.
R82xx::R82xx(TunerInfo info_, R82xxChip chip_, std::uint16_t i2c_addr_, BlogModel blog_)
    : info(std::move(info_)), chip(chip_), i2c_addr(i2c_addr_), blog(blog_) {}

// Doubled braces in the format string are literal braces; the register shadow is joined with
// commas, and an unset input prints as None.
void R82xx::fmt(std::string& out) const {
  out += fmt::format(
      "R82xx {{ info: TunerInfo {{ id: \"{}\", name: \"{}\", i2c_addr: {}, check_addr: {}, check_val: {} }}, "
      "regs: [{}], int_freq: {}, xtal_cap_sel: {}, xtal: {}, use_predetect: {}, has_lock: {}, fil_cal_code: {}, "
      "init_done: {}, chip: {}, i2c_addr: {}, blog: {}, last_input_sel: {} }}",
      info.id, info.name, info.i2c_addr, info.check_addr, info.check_val, fmt::join(regs, ", "), int_freq,
      xtal_cap_name(xtal_cap_sel), xtal, use_predetect, has_lock, fil_cal_code, init_done,
      chip == R82xxChip::R820T ? "R820T" : "R828D", i2c_addr,
      blog == BlogModel::None ? "None" : (blog == BlogModel::V4 ? "V4" : "V4L"),
      last_input_sel ? fmt::format("Some({})", rf_input_name(*last_input_sel)) : std::string("None"));
}

// set_pll compares the VCO fine code against this reference and caps nint at 128 / ref − 1, which
// is 63 for 2 and 127 for 1.
std::uint8_t R82xx::vco_power_ref() const { return (chip == R82xxChip::R828D || blog == BlogModel::V4L) ? 1 : 2; }

// The invariant panics on any range that leaves the shadow. The shadow is updated before any
// transfer, so after a failed transfer it holds values the chip may not have received. Values go
// out in chunks of at most 8 at successive register numbers: 20 values from 0x05 become writes of
// 8, 8 and 4 bytes at 0x05, 0x0d and 0x15.
RtlResult<> R82xx::write_regs(RtlDevice& dev, std::uint8_t reg, std::span<const std::uint8_t> values) {
  zyr::invariant(reg >= REG_SHADOW_START && std::size_t(reg - REG_SHADOW_START) + values.size() <= NUM_CACHE_REGS,
                 "r82xx register write outside the shadow");
  std::copy(values.begin(), values.end(), regs.begin() + (reg - REG_SHADOW_START));
  std::size_t done = 0;
  while (done < values.size()) {
    const std::size_t n = std::min<std::size_t>(8, values.size() - done);
    R82_TRY(dev.i2c_write_reg(std::uint8_t(i2c_addr), std::uint8_t(reg + done), values.subspan(done, n)));
    done += n;
  }
  return {};
}

RtlResult<> R82xx::write_reg(RtlDevice& dev, std::uint8_t reg, std::uint8_t value) {
  const std::uint8_t v[1] = {value};
  return write_regs(dev, reg, v);
}

// Merges with the shadow, not a chip read-back: old 0x6b with value 0x10 and mask 0x10 gives 0x7b.
// It writes even when the merged value is unchanged.
RtlResult<> R82xx::write_reg_mask(RtlDevice& dev, std::uint8_t reg, std::uint8_t value, std::uint8_t mask) {
  zyr::invariant(reg >= REG_SHADOW_START && reg - REG_SHADOW_START < int(NUM_CACHE_REGS),
                 "r82xx register write outside the shadow");
  const std::uint8_t old = regs[reg - REG_SHADOW_START];
  return write_reg(dev, reg, std::uint8_t((old & ~mask) | (value & mask)));
}

// Always reads from register 0, as many bytes as out holds, so the status bytes come first; each
// byte is bit-reversed back to normal order.
RtlResult<> R82xx::read_regs(RtlDevice& dev, std::span<std::uint8_t> out) const {
  R82_TRY(dev.i2c_read_regs(std::uint8_t(i2c_addr), 0x00, out));
  for (auto& b : out) b = bit_reverse(b);
  return {};
}

// Resets the predetect, capacitor and input selections, loads the init array from 0x05, calibrates
// the IF filter, then applies a fixed series of masked writes. init_done is set only after every
// step succeeds, so exit() sends nothing after a failed init.
RtlResult<> R82xx::init(RtlDevice& dev) {
  use_predetect = false;
  xtal_cap_sel = XtalCap::XtalHighCap0p;
  last_input_sel.reset();

  R82_TRY(write_regs(dev, 0x05, R82XX_INIT_ARRAY));
  R82_TRY(write_reg_mask(dev, 0x0c, 0x00, 0x0f));
  R82_TRY(write_reg_mask(dev, 0x13, 0x31, 0x3f));
  R82_TRY(write_reg_mask(dev, 0x1d, 0x00, 0x38));
  // Default IF, which set_freq adds to the LO until set_bandwidth picks another.
  int_freq = 3570000;

  // IF filter calibration: a code of 0x0f means it did not settle; one retry.
  for (int pass = 0; pass < 2; ++pass) {
    // Each pass runs the PLL at 56 MHz, sets trigger bit 0x10 and clears bit 0x04 of 0x0b, then
    // reads the code from the low nibble of status byte 4.
    R82_TRY(write_reg_mask(dev, 0x0b, 0x60, 0x60));
    R82_TRY(write_reg_mask(dev, 0x0f, 0x04, 0x04));
    R82_TRY(write_reg_mask(dev, 0x10, 0x00, 0x03));
    R82_TRY(set_pll(dev, 56000000));
    R82_TRY(write_reg_mask(dev, 0x0b, 0x10, 0x10));
    R82_TRY(write_reg_mask(dev, 0x0b, 0x00, 0x04));
    std::array<std::uint8_t, 5> data{};
    R82_TRY(read_regs(dev, data));
    fil_cal_code = data[4] & 0x0f;
    if (fil_cal_code != 0x0f) break;
    // After two unsettled passes the code falls back to 0.
    fil_cal_code = 0;
  }

  // The code lands in the low nibble of 0x0a, next to bit 0x10.
  R82_TRY(write_reg_mask(dev, 0x0a, std::uint8_t(0x10 | fil_cal_code), 0x1f));
  R82_TRY(write_reg_mask(dev, 0x0b, 0x6b, 0xef));
  R82_TRY(write_reg_mask(dev, 0x07, 0x00, 0x80));
  R82_TRY(write_reg_mask(dev, 0x06, 0x10, 0x30));
  R82_TRY(write_reg_mask(dev, 0x1e, 0x60, 0x60));
  R82_TRY(write_reg_mask(dev, 0x05, 0x00, 0x80));
  R82_TRY(write_reg_mask(dev, 0x1f, 0x00, 0x80));
  R82_TRY(write_reg_mask(dev, 0x0f, 0x00, 0x80));
  R82_TRY(write_reg_mask(dev, 0x19, 0x60, 0x60));
  if (use_predetect) R82_TRY(write_reg_mask(dev, 0x06, 0x40, 0x40));
  R82_TRY(write_reg_mask(dev, 0x1d, 0xc5, 0xc7));
  R82_TRY(write_reg_mask(dev, 0x1c, 0x20, 0xf8));
  R82_TRY(write_reg(dev, 0x0d, 0x53));
  R82_TRY(write_reg(dev, 0x0e, 0x75));
  R82_TRY(write_reg_mask(dev, 0x05, 0x00, 0x60));
  R82_TRY(write_reg_mask(dev, 0x06, 0x00, 0x08));
  R82_TRY(write_reg_mask(dev, 0x11, 0x38, 0x38));
  R82_TRY(write_reg_mask(dev, 0x17, 0x30, 0x30));
  R82_TRY(write_reg_mask(dev, 0x0a, 0x40, 0x60));
  R82_TRY(write_reg_mask(dev, 0x1d, 0x00, 0x38));
  R82_TRY(write_reg_mask(dev, 0x1c, 0x00, 0x04));
  R82_TRY(write_reg_mask(dev, 0x06, 0x00, 0x40));
  R82_TRY(write_reg_mask(dev, 0x1a, 0x30, 0x30));
  R82_TRY(write_reg_mask(dev, 0x1d, 0x18, 0x38));
  R82_TRY(write_reg_mask(dev, 0x1c, 0x04, 0x04));
  R82_TRY(write_reg_mask(dev, 0x1e, 0x0e, 0x1f));
  R82_TRY(write_reg_mask(dev, 0x1a, 0x20, 0x30));
  R82_TRY(write_reg_mask(dev, 0x10, 0x04, 0x04));
  init_done = true;
  return {};
}

// Returns a copy of R82XX_GAINS without touching the chip.
RtlResult<std::vector<std::int32_t>> R82xx::get_gains() const {
  return std::vector<std::int32_t>(R82XX_GAINS.begin(), R82XX_GAINS.end());
}

// The LNA and mixer indices come from the chip's status byte 3 (low and high nibble), while the
// VGA index comes from the shadow of 0x0c. Each part sums its step table up to and including its
// index.
RtlResult<std::int32_t> R82xx::get_gain(RtlDevice& dev) {
  std::array<std::uint8_t, 4> data{};
  R82_TRY(read_regs(dev, data));
  const int lna = data[3] & 0x0f;
  const int mix = data[3] >> 4;
  const int vga = regs[0x0c - REG_SHADOW_START] & 0x0f;
  std::int32_t total = 0;
  for (int i = 0; i <= lna; ++i) total += LNA_GAIN_STEPS[i];
  for (int i = 0; i <= mix; ++i) total += MIXER_GAIN_STEPS[i];
  for (int i = 0; i <= vga; ++i) total += VGA_GAIN_STEPS[i];
  return total - 47;
}

RtlResult<> R82xx::set_gain(RtlDevice& dev, std::optional<std::int32_t> gain) {
  // No value selects automatic gain: LNA bit 0x10 of 0x05 cleared, mixer bit 0x10 of 0x07 set, VGA
  // code 0x0b.
  if (!gain) {
    R82_TRY(write_reg_mask(dev, 0x05, 0x00, 0x10));
    R82_TRY(write_reg_mask(dev, 0x07, 0x10, 0x10));
    R82_TRY(write_reg_mask(dev, 0x0c, 0x0b, 0x9f));
    return {};
  }
  R82_TRY(write_reg_mask(dev, 0x05, 0x10, 0x10));
  R82_TRY(write_reg_mask(dev, 0x07, 0x00, 0x10));
  std::array<std::uint8_t, 4> data{};
  R82_TRY(read_regs(dev, data));
  // Manual mode fixes the VGA code at 0x08 before the LNA and mixer search.
  R82_TRY(write_reg_mask(dev, 0x0c, 0x08, 0x9f));

  const std::int32_t g = *gain;
  std::int32_t total = 0;
  int lna = 0;
  int mix = 0;
  // Steps the LNA, then the mixer, in turn, adding each next table step until the total reaches g.
  // The 15 rounds keep both indices within their 4-bit fields, and a g of 0 or less leaves both at
  // 0.
  for (int i = 0; i < 15; ++i) {
    if (total >= g) break;
    ++lna;
    total += LNA_GAIN_STEPS[lna];
    if (total >= g) break;
    ++mix;
    total += MIXER_GAIN_STEPS[mix];
  }
  R82_TRY(write_reg_mask(dev, 0x05, std::uint8_t(lna), 0x0f));
  R82_TRY(write_reg_mask(dev, 0x07, std::uint8_t(mix), 0x0f));
  return {};
}

// The second argument is ignored. Requests above 7 MHz, above 6 MHz and above 2.43 MHz get fixed
// IFs and filter codes; narrower ones build the IF from 2300000 Hz.
RtlResult<> R82xx::set_bandwidth(RtlDevice& dev, std::uint32_t bw, std::uint32_t) {
  std::uint8_t a;
  std::uint8_t b;
  if (bw > 7000000) {
    int_freq = 4570000;
    a = 0x10;
    b = 0x0b;
  } else if (bw > 6000000) {
    int_freq = 4570000;
    a = 0x10;
    b = 0x2a;
  } else if (bw > 2430000) {
    int_freq = 3570000;
    a = 0x10;
    b = 0x6b;
  } else {
    a = 0x00;
    b = 0x80;
    std::uint32_t f = 2300000;
    std::uint32_t real = 0;
    // Bit 0x20 or 0x40 of b is set for each of the 380 kHz and 350 kHz stages not taken. For bw
    // 2400000 both are taken: bw becomes 1670000, f 3030000 and real 730000, so int_freq = 3030000
    // − (730000 + IF_LOW_PASS_BW[i]) / 2.
    if (bw > 2050000) {
      bw -= 380000;
      f += 380000;
      real += 380000;
    } else {
      b |= 0x20;
    }
    if (bw > 1700000) {
      bw -= 350000;
      f += 350000;
      real += 350000;
    } else {
      b |= 0x40;
    }
    std::size_t i = IF_LOW_PASS_BW.size() - 1;
    for (std::size_t k = 0; k < IF_LOW_PASS_BW.size(); ++k) {
      if (IF_LOW_PASS_BW[k] < bw) {
        // The narrowest filter that still passes bw (bw is at most 1700000 here).
        i = k == 0 ? 0 : k - 1;
        break;
      }
    }
    // The filter index is stored reversed, as 15 − i, in the low nibble of b.
    b |= std::uint8_t(15 - i);
    real += IF_LOW_PASS_BW[i];
    int_freq = f - real / 2;
  }
  // Only bit 0x10 of 0x0a and the bits of 0x0b outside 0x10 change, so the calibration code that
  // init wrote into 0x0a stays.
  R82_TRY(write_reg_mask(dev, 0x0a, a, 0x10));
  R82_TRY(write_reg_mask(dev, 0x0b, b, 0xef));
  return {};
}

RtlResult<> R82xx::exit(RtlDevice& dev) {
  // Sends nothing for a tuner that never finished init; otherwise writes the standby values in
  // table order, ending with 0x19.
  if (!init_done) return {};
  constexpr std::pair<std::uint8_t, std::uint8_t> standby[] = {
      {0x06, 0xb1}, {0x05, 0xa0}, {0x07, 0x3a}, {0x08, 0x40}, {0x09, 0xc0}, {0x0a, 0x36},
      {0x0c, 0x35}, {0x0f, 0x68}, {0x11, 0x03}, {0x17, 0xf4}, {0x19, 0x0c}};
  for (auto [reg, value] : standby) R82_TRY(write_reg(dev, reg, value));
  return {};
}

RtlResult<> R82xx::set_mux(RtlDevice& dev, std::uint32_t lo) {
  // Picks the band row for the LO and copies its settings into bit 0x08 of 0x17, bits 0xc3 of 0x1a
  // and all of 0x1b.
  const FreqRange& row = freq_range_for(lo);
  R82_TRY(write_reg_mask(dev, 0x17, row.open_d, 0x08));
  R82_TRY(write_reg_mask(dev, 0x1a, row.rf_mux_ploy, 0xc3));
  R82_TRY(write_reg(dev, 0x1b, row.tf_c));
  std::uint8_t cap = 0;
  // Each low-capacitance setting adds 0x08 to the row's value; 30p and 20p share the 20p column,
  // and the high setting takes the 0p column alone.
  switch (xtal_cap_sel) {
    case XtalCap::XtalLowCap30p:
    case XtalCap::XtalLowCap20p: cap = row.xtal_cap20p | 0x08; break;
    case XtalCap::XtalLowCap10p: cap = row.xtal_cap10p | 0x08; break;
    case XtalCap::XtalLowCap0p: cap = row.xtal_cap0p | 0x08; break;
    case XtalCap::XtalHighCap0p: cap = row.xtal_cap0p; break;
  }
  R82_TRY(write_reg_mask(dev, 0x10, cap, 0x0b));
  // Clears the low six bits of 0x08 and 0x09 on every band change.
  R82_TRY(write_reg_mask(dev, 0x08, 0x00, 0x3f));
  R82_TRY(write_reg_mask(dev, 0x09, 0x00, 0x3f));
  return {};
}

// An unlocked PLL clears has_lock and logs a line but still returns success; only an out-of-range
// nint fails.
RtlResult<> R82xx::set_pll(RtlDevice& dev, std::uint32_t freq) {
  const std::uint32_t pll_ref = xtal;
  // Rounds to the nearest kHz: 103569600 Hz becomes 103570.
  const std::uint32_t f_khz = std::uint32_t((std::uint64_t(freq) + 500) / 1000);
  zyr::log::info(kR82xxTarget, "freq (kHz): {}", f_khz);

  R82_TRY(write_reg_mask(dev, 0x10, 0x00, 0x10));
  R82_TRY(write_reg_mask(dev, 0x1a, 0x00, 0x0c));
  R82_TRY(write_reg_mask(dev, 0x12, 0x80, 0xe0));

  std::uint32_t mix_div = 128;
  std::uint8_t div_num = 0;
  // Takes the smallest divider from 2 to 64 whose product lands in [1770000, 3540000) kHz, with
  // div_num counting the doublings. For 103570 kHz, 16 gives 1657120 and 32 gives 3314240, so
  // mix_div is 32 and div_num 4. With no fit, mix_div stays 128 and div_num 0.
  for (std::uint32_t md = 2, dn = 0; md <= 64; md *= 2, ++dn) {
    const std::uint32_t product = f_khz * md;  // 32-bit, as the chip's reference arithmetic
    if (product >= 1770000 && product < 3540000) {
      mix_div = md;
      div_num = std::uint8_t(dn);
      break;
    }
  }

  std::array<std::uint8_t, 5> data{};
  R82_TRY(read_regs(dev, data));
  const std::uint8_t fine = (data[4] >> 4) & 0x03;
  const std::uint8_t ref = vco_power_ref();
  // The divider code moves one step according to the VCO fine code's offset from vco_power_ref();
  // with the fake's default fine code of 2 on an R820T it is unchanged.
  if (fine < ref) {
    ++div_num;
  } else if (fine > ref) {
    --div_num;
  }
  R82_TRY(write_reg_mask(dev, 0x10, std::uint8_t(div_num << 5), 0xe0));

  const std::uint64_t vco = std::uint64_t(freq) * mix_div;
  zyr::log::info(kR82xxTarget, "vco_freq: {}", vco);
  // nint is the integer part of vco / (2·xtal): 103570000 · 32 = 3314240000, divided by 57600000,
  // gives 57, under the R820T cap of 63.
  const std::uint8_t nint = std::uint8_t(vco / (2 * std::uint64_t(pll_ref)));
  zyr::log::info(kR82xxTarget, "nint: {}", nint);
  if (nint > 128 / ref - 1) {
    return std::unexpected(RtlError::other(fmt::format("[R82xx] No valid PLL values for {} Hz!", freq)));
  }

  // nint − 13 is split into a quotient by 4 in the low bits and a remainder shifted to bit 6. 57
  // gives t 44, ni 11, si 0, so 0x0b; 14 gives t 1, ni 0, si 1, so 0x40.
  const std::int8_t t = std::int8_t(nint - 13);
  const std::int8_t ni = std::int8_t(t / 4);
  const std::int8_t si = std::int8_t(t - 4 * ni);
  const std::uint8_t reg14 = std::uint8_t(std::uint8_t(ni) + std::uint8_t(std::uint8_t(si) << 6));
  zyr::log::info(kR82xxTarget, "ni: {}, si: {}, reg: {}", std::uint8_t(ni), std::uint8_t(si), reg14);
  R82_TRY(write_reg(dev, 0x14, reg14));

  // The fractional remainder in kHz: 3314240000 − 57600000·57 = 31040000, which gives 31040.
  std::uint64_t vco_fra = (vco - 2 * std::uint64_t(pll_ref) * nint) / 1000;
  std::uint32_t sdm = 0;
  // An integer VCO sets bit 0x08 of 0x12 and leaves sdm at 0.
  if (vco_fra == 0) {
    R82_TRY(write_reg_mask(dev, 0x12, 0x08, 0x08));
  } else {
    R82_TRY(write_reg_mask(dev, 0x12, 0x00, 0x08));
    // sdm builds a binary fraction of vco_fra over r, twice the crystal in kHz. Each pass halves
    // r/n, and when the remainder exceeds it, subtracts it and adds 32768 / (n / 2). With r 57600
    // and a remainder of 31040, the first pass adds 32768 and leaves 2240. The loop ends once the
    // remainder is at most 1, or after a subtraction at n 0x8000.
    const std::uint64_t r = 2 * ((std::uint64_t(pll_ref) + 500) / 1000);
    std::uint64_t n = 2;
    while (vco_fra > 1) {
      if (vco_fra > r / n) {
        sdm += std::uint32_t(32768 / (n / 2));
        vco_fra -= r / n;
        if (n >= 0x8000) break;
      }
      n *= 2;
    }
  }
  // The high byte goes to 0x16 first, so the write to 0x15 comes only after the whole word is set.
  R82_TRY(write_reg(dev, 0x16, std::uint8_t(sdm >> 8)));
  R82_TRY(write_reg(dev, 0x15, std::uint8_t(sdm & 0xff)));

  R82_TRY(read_regs(dev, data));
  // Lock is bit 0x40 of status byte 2; the one retry rewrites the top three bits of 0x12 and reads
  // again.
  if (!(data[2] & 0x40)) {
    R82_TRY(write_reg_mask(dev, 0x12, 0x80, 0xe0));
    R82_TRY(read_regs(dev, data));
  }
  // On lock, bit 0x08 of 0x1a is set again after being cleared near the start of this function.
  if (data[2] & 0x40) {
    has_lock = true;
    R82_TRY(write_reg_mask(dev, 0x1a, 0x08, 0x08));
  } else {
    zyr::log::info(kR82xxTarget, "[R82xx] PLL not locked!");
    has_lock = false;
  }
  return {};
}

// Sets the RF mux bits of 0x1a and zeroes 0x1b, replacing what set_mux took from the band row.
RtlResult<> R82xx::set_blog_hf_filter(RtlDevice& dev) {
  R82_TRY(write_reg_mask(dev, 0x1a, 0x40, 0xc3));
  R82_TRY(write_reg(dev, 0x1b, 0x00));
  return {};
}

RtlResult<> R82xx::set_freq(RtlDevice& dev, std::uint32_t freq) {
  zyr::log::info(kR82xxTarget, "set_freq - freq: {}", freq);
  std::uint32_t lo = freq;
  // Below 28.8 MHz, V4L tuners and V4 boards with an R828D add 28800000 to the LO before the IF.
  // With int_freq 3570000, a request of 99999000 gives lo 103569000.
  const bool upconvert = blog == BlogModel::V4L || (blog == BlogModel::V4 && chip == R82xxChip::R828D);
  if (freq < 28800000 && upconvert) lo += 28800000;
  lo += int_freq;
  zyr::log::info(kR82xxTarget, "set_freq - lo_freq: {}", lo);
  // set_mux runs before set_pll, and switch_input runs last so its HF filter and notch writes
  // override the band row.
  R82_TRY(set_mux(dev, lo));
  R82_TRY(set_pll(dev, lo));
  return switch_input(dev, freq);
}

RtlResult<> R82xx::switch_input(RtlDevice& dev, std::uint32_t freq) {
  // Each branch writes the input selection only when it differs from last_input_sel; init resets
  // it, so the first tune always writes.
  switch (blog) {
    case BlogModel::None: {
      if (chip != R82xxChip::R828D) return {};
      // An R828D without a Blog model uses AirIn above 345 MHz and Cable1 otherwise; other chips
      // skip switching.
      const RfInput input = freq > 345000000 ? RfInput::AirIn : RfInput::Cable1;
      if (last_input_sel == input) return {};
      R82_TRY(write_reg_mask(dev, 0x05, input == RfInput::Cable1 ? 0x60 : 0x00, 0x60));
      last_input_sel = input;
      return {};
    }
    case BlogModel::V4L: {
      // The HF filter is reapplied on every call at or below 28.8 MHz, before the input check,
      // since set_mux has just rewritten 0x1a and 0x1b.
      const bool hf = freq <= 28800000;
      if (hf) R82_TRY(set_blog_hf_filter(dev));
      const RfInput input = hf ? RfInput::Cable1 : RfInput::AirIn;
      if (last_input_sel == input) return {};
      // GPIO 5 goes high for AirIn and low for Cable1.
      R82_TRY(dev.set_gpio(5, input == RfInput::AirIn));
      R82_TRY(write_reg_mask(dev, 0x05, hf ? 0x40 : 0x00, 0x40));
      R82_TRY(write_reg_mask(dev, 0x05, hf ? 0x20 : 0x00, 0x20));
      last_input_sel = input;
      return {};
    }
    case BlogModel::V4: {
      if (chip != R82xxChip::R828D) return {};
      // Notch bit 0x08 of 0x17 is cleared inside these bands and set elsewhere, on every call,
      // because set_mux rewrites that bit from the band row.
      const bool notch_off = freq <= 2200000 || (freq >= 85000000 && freq <= 112000000) ||
                             (freq >= 172000000 && freq <= 242000000);
      R82_TRY(write_reg_mask(dev, 0x17, notch_off ? 0x00 : 0x08, 0x08));
      RfInput input;
      // Up to 28.8 MHz uses Cable2 with the HF filter, up to 250 MHz uses Cable1, and anything
      // above uses AirIn.
      if (freq <= 28800000) {
        R82_TRY(set_blog_hf_filter(dev));
        input = RfInput::Cable2;
      } else if (freq <= 250000000) {
        input = RfInput::Cable1;
      } else {
        input = RfInput::AirIn;
      }
      if (last_input_sel == input) return {};
      R82_TRY(write_reg_mask(dev, 0x06, input == RfInput::Cable2 ? 0x08 : 0x00, 0x08));
      // GPIO 5 is low only for Cable2.
      R82_TRY(dev.set_gpio(5, input != RfInput::Cable2));
      R82_TRY(write_reg_mask(dev, 0x05, input == RfInput::Cable1 ? 0x40 : 0x00, 0x40));
      R82_TRY(write_reg_mask(dev, 0x05, input == RfInput::AirIn ? 0x00 : 0x20, 0x20));
      last_input_sel = input;
      return {};
    }
  }
  return {};
}

}  // namespace dongleport
