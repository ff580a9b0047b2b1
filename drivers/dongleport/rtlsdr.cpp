// Device set-up of the RTL2832U: opening a dongle, the baseband registers, FIR, sample
// rate, IF, ppm correction, tuning, direct sampling, gain, FIFO reset and power-down.

#include "dongleport/rtlsdr.hpp"

#include "dongleport/device/device_handle.hpp"
#include "dongleport/tuners/r82xx.hpp"
#include "platform/log/log.hpp"

#include <cmath>
#include <limits>

namespace dongleport {

namespace {

constexpr std::string_view kRtlsdrTarget = "dongleport::rtlsdr";

// Converts without undefined behaviour: anything not above zero, NaN included, gives 0, values at
// or past 4294967295 give that maximum, and the rest are truncated, so 28800028.8 becomes
// 28800028.
std::uint32_t clamp_u32(double v) {
  if (!(v > 0.0)) return 0;  // NaN too
  if (v >= 4294967295.0) return 4294967295u;
  return std::uint32_t(v);
}

// The signed counterpart: NaN gives 0, out-of-range values stop at the int32 limits, and the rest
// truncate toward zero, so -519918.93 becomes -519918.
std::int32_t saturate_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v <= double(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (v >= double(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return std::int32_t(v);
}

// Runs `f` and returns its error; for the long register sequences below.
#define DP_TRY(expr)                                 \
  do {                                               \
    auto dp_r_ = (expr);                             \
    if (!dp_r_) return std::unexpected(dp_r_.error()); \
  } while (0)

// Repeater on, `f`, repeater off. A failure inside leaves the repeater on.
template <class F>
RtlResult<> with_repeater(RtlDevice& dev, F&& f) {
  // Every tuner call in this file that is handed the device runs inside this bracket.
  DP_TRY(dev.set_i2c_repeater(true));
  DP_TRY(f());
  DP_TRY(dev.set_i2c_repeater(false));
  return {};
}

}  // namespace

// The first eight coefficients go out as one signed byte each. The last eight are packed in pairs,
// two 12-bit values in three bytes: c0 = 101 (0x065) and c1 = 156 (0x09c) give 0x06, 0x50, 0x9c.
std::array<std::uint8_t, 20> fir_bytes(const std::array<std::int32_t, 16>& fir) {
  std::array<std::uint8_t, 20> out{};
  for (int i = 0; i < 8; ++i) out[i] = std::uint8_t(std::int8_t(fir[i]));
  for (int i = 0; i < 8; i += 2) {
    const std::int32_t c0 = fir[8 + i];
    const std::int32_t c1 = fir[8 + i + 1];
    // Pair i/2 starts at byte 8 + 3·(i/2), so at 8, 11, 14 and 17, which fills bytes 8..19
    // exactly.
    const int j = 8 + i / 2 * 3;
    out[j] = std::uint8_t(c0 >> 4);
    out[j + 1] = std::uint8_t(((c0 << 4) | ((c1 >> 8) & 0x0f)) & 0xff);
    out[j + 2] = std::uint8_t(c1 & 0xff);
  }
  return out;
}

// For example, 28800000 Hz at +1 ppm gives 28800028.8, which is truncated to 28800028.
std::uint32_t corrected_xtal(std::uint32_t xtal, std::int32_t ppm) {
  return clamp_u32(double(xtal) * (1.0 + double(ppm) / 1e6));
}

// Two writes to the same register, the first with bit 0x04 set and the second with it cleared;
// both must succeed for the reset to be complete.
RtlResult<> RtlDevice::soft_reset() {
  DP_TRY(demod_write_reg(1, 0x01, 0x14, 1));
  DP_TRY(demod_write_reg(1, 0x01, 0x10, 1));
  return {};
}

RtlResult<> RtlDevice::set_fir() {
  const auto bytes = fir_bytes(fir);
  // The 20 bytes go to consecutive page-1 registers 0x1c..0x2f, one single-byte write each. The
  // first failed write ends the loop.
  for (std::size_t i = 0; i < bytes.size(); ++i) DP_TRY(demod_write_reg(1, std::uint16_t(0x1c + i), bytes[i], 1));
  return {};
}

// Stops at the first failed write. It ends with the I2C repeater on, and open switches it off only
// after the tuner's init.
RtlResult<> RtlDevice::init_baseband() {
  DP_TRY(write_reg(USBB, USB_SYSCTL, 0x09, 1));
  DP_TRY(write_reg(USBB, USB_EPA_MAXPKT, 0x0002, 2));
  DP_TRY(write_reg(USBB, USB_EPA_CTL, 0x1002, 2));
  DP_TRY(write_reg(SYSB, DEMOD_CTL_1, 0x22, 1));
  DP_TRY(write_reg(SYSB, DEMOD_CTL, 0xe8, 1));
  DP_TRY(soft_reset());
  DP_TRY(demod_write_reg(1, 0x15, 0x00, 1));
  DP_TRY(demod_write_reg(1, 0x16, 0x0000, 2));
  for (std::uint16_t addr = 0x16; addr <= 0x1a; ++addr) DP_TRY(demod_write_reg(1, addr, 0x00, 1));
  // Loads the record's fir array, which holds DEFAULT_FIR unless it was changed before this call.
  DP_TRY(set_fir());
  DP_TRY(demod_write_reg(0, 0x19, 0x05, 1));
  DP_TRY(demod_write_reg(1, 0x93, 0xf0, 1));
  DP_TRY(demod_write_reg(1, 0x94, 0x0f, 1));
  DP_TRY(demod_write_reg(1, 0x11, 0x00, 1));
  DP_TRY(demod_write_reg(1, 0x04, 0x00, 1));
  DP_TRY(demod_write_reg(0, 0x61, 0x60, 1));
  DP_TRY(demod_write_reg(0, 0x06, 0x80, 1));
  DP_TRY(demod_write_reg(1, 0xb1, 0x1b, 1));
  DP_TRY(demod_write_reg(0, 0x0d, 0x83, 1));
  return set_i2c_repeater(true);
}

RtlResult<> RtlDevice::set_sample_rate(std::uint32_t requested) {
  // Accepted rates are 225001..300000 and 900001..3200000 Hz. For example 500000 is refused before
  // any register is written.
  if (requested <= 225000 || requested > 3200000 || (requested > 300000 && requested <= 900000)) {
    return std::unexpected(RtlError::other(fmt::format("Invalid sample rate: {} Hz", requested)));
  }
  // With the 28.8 MHz crystal and 2048000 Hz: 28800000 << 22 = 120795955200000, and dividing by
  // 2048000 gives 58982400 (0x3840000). The mask clears bits 0–1 and bits 28 and up, and this
  // value already has them clear.
  const std::uint64_t scaled = std::uint64_t(rtl_xtal) << 22;
  const std::uint32_t rsamp_ratio = std::uint32_t(scaled / requested) & 0x0ffffffc;
  zyr::log::info(kRtlsdrTarget, "set_sample_rate: rate: {}, xtal: {}, rsamp_ratio: {}", requested, rtl_xtal, rsamp_ratio);
  // Bit 27 is copied into bit 28. The rate stored in `rate` is derived from this programmed ratio,
  // not taken from the request: 120795955200000 / 58982400 gives exactly 2048000.
  const std::uint32_t real_resamp_ratio = rsamp_ratio | ((rsamp_ratio & 0x08000000) << 1);
  zyr::log::info(kRtlsdrTarget, "real_resamp_ratio: {}", real_resamp_ratio);
  const double exact = double(scaled) / double(real_resamp_ratio);
  if (exact != double(requested)) zyr::log::info(kRtlsdrTarget, "Exact sample rate is {} Hz", exact);
  rate = clamp_u32(exact);

  // The tuner bandwidth follows the new rate unless bw is nonzero, so `rate` must be stored before
  // this call.
  DP_TRY(with_repeater(*this, [&] { return tuner->set_bandwidth(*this, bw != 0 ? bw : rate, rate); }));
  auto info = tuner->get_info();
  if (!info) return std::unexpected(info.error());
  // For the two R82xx chips, the IF is read back from the tuner after the bandwidth change and
  // programmed again, and then the stored centre frequency is retuned.
  if (info->id == "r820t" || info->id == "r828d") {
    auto if_freq = tuner->get_if_freq();
    if (!if_freq) return std::unexpected(if_freq.error());
    DP_TRY(set_if_freq(*if_freq));
    DP_TRY(set_center_freq(freq));
  }
  // The ratio goes out as two 16-bit writes, the high half at 0x9f and the low half at 0xa1; for
  // 58982400 these are 0x0384 and 0x0000.
  DP_TRY(demod_write_reg(1, 0x9f, std::uint16_t(rsamp_ratio >> 16), 2));
  DP_TRY(demod_write_reg(1, 0xa1, std::uint16_t(rsamp_ratio & 0xffff), 2));
  // The correction and the soft reset come last, once the new ratio is in place.
  DP_TRY(set_sample_freq_correction(corr));
  return soft_reset();
}

RtlResult<> RtlDevice::set_if_freq(std::uint32_t if_freq) {
  const std::uint32_t xtal = corrected_xtal(rtl_xtal, corr);
  // The IF is scaled by 2^22 over the corrected crystal and negated. 3570000 Hz at 28800000 Hz
  // gives -519918.93, which is truncated to -519918.
  const std::int32_t v = saturate_i32(double(if_freq) * -4194304.0 / double(xtal));
  // Only the low 22 bits are written, high six bits first. -519918 is 0xfff81112, so the three
  // writes are 0x38, 0x11 and 0x12.
  DP_TRY(demod_write_reg(1, 0x19, std::uint16_t((v >> 16) & 0x3f), 1));
  DP_TRY(demod_write_reg(1, 0x1a, std::uint16_t((v >> 8) & 0xff), 1));
  DP_TRY(demod_write_reg(1, 0x1b, std::uint16_t(v & 0xff), 1));
  return {};
}

RtlResult<> RtlDevice::set_sample_freq_correction(std::int32_t ppm) {
  // ppm × 2^24 / 10^6 is computed in 64 bits and negated, with the division truncating toward
  // zero. +1 ppm gives -16, written as 0xf0 to 0x3f and 0x3f to 0x3e.
  const std::int64_t offs = -(std::int64_t(ppm) * (std::int64_t(1) << 24)) / 1000000;
  DP_TRY(demod_write_reg(1, 0x3f, std::uint16_t(offs & 0xff), 1));
  DP_TRY(demod_write_reg(1, 0x3e, std::uint16_t((offs >> 8) & 0x3f), 1));
  return {};
}

RtlResult<> RtlDevice::set_freq_correction(std::int32_t ppm) {
  // An unchanged value returns at once without touching any register.
  if (ppm == corr) return {};
  // At -1000000 ppm or below the corrected crystals become 0, which the PLL and the IF
  // programming divide by; the range is kept symmetric.
  if (ppm <= -1000000 || ppm >= 1000000) {
    return std::unexpected(RtlError::other(fmt::format("Invalid frequency correction: {} ppm", ppm)));
  }
  // Stored before anything else, because set_if_freq reads corr to correct the crystal.
  corr = ppm;
  DP_TRY(set_sample_freq_correction(ppm));
  // The tuner's own crystal is corrected by the same ppm; for example 16000000 at +10 ppm becomes
  // 16000160.
  DP_TRY(tuner->set_xtal_freq(corrected_xtal(tun_xtal, ppm)));
  // In direct sampling the centre frequency is itself programmed as the IF, so the tuner's IF is
  // reprogrammed only in tuner mode.
  if (direct_sampling == 0) {
    auto if_freq = tuner->get_if_freq();
    if (!if_freq) return std::unexpected(if_freq.error());
    DP_TRY(set_if_freq(*if_freq));
  }
  return set_center_freq(freq);
}

RtlResult<> RtlDevice::set_center_freq(std::uint32_t f) {
  // In direct sampling the wanted frequency becomes the demodulator IF and the tuner is left
  // alone. Otherwise the tuner is tuned to f minus offs_freq.
  if (direct_sampling != 0) {
    DP_TRY(set_if_freq(f));
  } else {
    DP_TRY(with_repeater(*this, [&] { return tuner->set_freq(*this, f - offs_freq); }));
  }
  // Updated only after the hardware accepted the new frequency, so a failure keeps the old value.
  freq = f;
  return {};
}

// The tuner is put to rest first, then the demodulator is switched. force_ds, taken from EEPROM
// byte 7, selects mode 2 (register value 0x90) over mode 1 (0x80).
RtlResult<> RtlDevice::set_direct_sampling() {
  DP_TRY(with_repeater(*this, [&] { return tuner->exit(*this); }));
  DP_TRY(demod_write_reg(1, 0xb1, 0x1a, 1));
  DP_TRY(demod_write_reg(1, 0x15, 0x00, 1));
  DP_TRY(demod_write_reg(0, 0x08, 0x4d, 1));
  if (force_ds) {
    DP_TRY(demod_write_reg(0, 0x06, 0x90, 1));
    zyr::log::info(kRtlsdrTarget, "Enabled direct sampling mode: ON (swapped)");
    direct_sampling = 2;
  } else {
    DP_TRY(demod_write_reg(0, 0x06, 0x80, 1));
    zyr::log::info(kRtlsdrTarget, "Enabled direct sampling mode: ON");
    direct_sampling = 1;
  }
  // direct_sampling is now nonzero, so this retune programs freq as the IF.
  return set_center_freq(freq);
}

RtlResult<> RtlDevice::set_tuner_gain(std::optional<std::int32_t> gain) {
  return with_repeater(*this, [&] { return tuner->set_gain(*this, gain); });
}

// Writes 0x1002 and then 0x0000 to the endpoint control register, which leaves it at 0x00.
RtlResult<> RtlDevice::reset_buffer() {
  DP_TRY(write_reg(USBB, USB_EPA_CTL, 0x1002, 2));
  DP_TRY(write_reg(USBB, USB_EPA_CTL, 0x0000, 2));
  return {};
}

RtlResult<> RtlDevice::deinit_baseband() {
  // Once powered_down is set, later calls do nothing, the destructor's call included. The flag is
  // set only after both the tuner exit and the DEMOD_CTL write have succeeded.
  if (powered_down) return {};
  DP_TRY(with_repeater(*this, [&] { return tuner->exit(*this); }));
  DP_TRY(write_reg(SYSB, DEMOD_CTL, 0x20, 1));
  powered_down = true;
  return {};
}

RtlResult<RtlDevice> RtlDevice::open(std::string_view serial) { return open(zyr::usb::system_backend(), serial); }

RtlResult<RtlDevice> RtlDevice::open(zyr::usb::Backend& backend, std::string_view wanted) {
  auto usb = open_usb_by_serial(backend, wanted);
  if (!usb) return std::unexpected(usb.error());

  RtlDevice dev(std::move(usb->device), std::move(usb->interface));
  dev.manufacturer = std::move(usb->manufacturer);
  dev.product = std::move(usb->product);
  dev.serial = std::move(usb->serial);
  // A failed opening releases what it opened without powering anything down.
  dev.powered_down = true;

  DP_TRY(dev.write_reg(USBB, USB_SYSCTL, 0x09, 1));
  DP_TRY(dev.init_baseband());

  // A Blog model is recognised only by the exact manufacturer and product strings; any other
  // product from that manufacturer stays None.
  if (dev.manufacturer && *dev.manufacturer == "RTLSDRBlog" && dev.product) {
    if (*dev.product == "Blog V4L") {
      dev.blog = BlogModel::V4L;
    } else if (*dev.product == "Blog V4") {
      dev.blog = BlogModel::V4;
    }
  }
  if (dev.blog != BlogModel::None) zyr::log::info(kRtlsdrTarget, "RTL-SDR Blog {} detected", blog_model_text(dev.blog));

  const TunerInfo* found = nullptr;
  // A failed I2C read is logged and the next row is tried. If no row matches, open returns an
  // error, and dropping the record releases the USB handles without a power-down because
  // powered_down is still true.
  for (const auto& row : known_tuners()) {
    auto v = dev.i2c_read_reg(row.i2c_addr, row.check_addr);
    zyr::log::info(kRtlsdrTarget, "Probing I2C address {:#02x} checking address {:#02x}", row.i2c_addr, row.check_addr);
    if (!v) {
      zyr::log::error(kRtlsdrTarget, "Reading failed, continuing. Err: {}", v.error());
      continue;
    }
    if (*v == row.check_val) {
      found = &row;
      break;
    }
  }
  if (found == nullptr) return std::unexpected(RtlError::other("Failed to find tuner, aborting"));
  zyr::log::info(kRtlsdrTarget, "Got tuner ID {}", found->id);

  const bool r828d = found->id == "r828d";
  // The I2C address is 0x74 for the R828D and 0x34 for the R820T.
  auto r82xx = std::make_unique<R82xx>(*found, r828d ? R82xxChip::R828D : R82xxChip::R820T,
                                       std::uint16_t(r828d ? 0x74 : 0x34), dev.blog);
  // The R828D uses a 16 MHz crystal unless the device is a Blog V4. Every other case, the R820T
  // included, uses rtl_xtal.
  dev.tun_xtal = (r828d && dev.blog != BlogModel::V4) ? 16000000u : dev.rtl_xtal;
  r82xx->xtal = corrected_xtal(dev.tun_xtal, dev.corr);
  dev.tuner = std::move(r82xx);

  DP_TRY(dev.demod_write_reg(1, 0xb1, 0x1a, 1));
  DP_TRY(dev.demod_write_reg(0, 0x08, 0x4d, 1));
  // A 3570000 Hz IF at the 28.8 MHz crystal writes 0x38, 0x11 and 0x12.
  DP_TRY(dev.set_if_freq(3570000));
  DP_TRY(dev.demod_write_reg(1, 0x15, 0x01, 1));

  auto eeprom = dev.read_eeprom();
  if (!eeprom) return std::unexpected(eeprom.error());
  // In byte 7, bit 1 clear forces the bias tee and bit 0 set forces swapped direct sampling. The
  // model's value 0x02 gives neither.
  const std::uint8_t b = (*eeprom)[7];
  dev.force_bt = (b & 0x02) == 0;
  dev.force_ds = (b & 0x01) != 0;

  zyr::log::info(kRtlsdrTarget, "Init tuner");
  DP_TRY(dev.tuner->init(dev));
  DP_TRY(dev.set_i2c_repeater(false));
  zyr::log::info(kRtlsdrTarget, "Init complete");
  // Only a fully opened device is marked powered up, so from here on dropping it powers the dongle
  // down.
  dev.powered_down = false;
  dev.direct_sampling = 0;
  return dev;
}

}  // namespace dongleport
