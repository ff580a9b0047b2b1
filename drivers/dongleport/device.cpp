// Register access of the RTL2832U: USB blocks, demodulator pages, the I2C master with
// its EEPROM, and the GPIOs. Every access is one or two vendor control transfers.

#include "dongleport/device.hpp"

#include "dongleport/dongleport.hpp"
#include "platform/log/log.hpp"

#include <unordered_set>

namespace dongleport {

namespace {
constexpr std::string_view kDeviceTarget = "dongleport::device";
}

const std::array<KnownDevice, 42> KNOWN_DEVICES = {{
    {"Generic RTL2832U", 0x0bda, 0x2832},
    {"Generic RTL2832U OEM", 0x0bda, 0x2838},
    {"DigitalNow Quad DVB-T PCI-E card", 0x0413, 0x6680},
    {"Leadtek WinFast DTV Dongle mini D", 0x0413, 0x6f0f},
    {"Genius TVGo DVB-T03 USB dongle (Ver. B)", 0x0458, 0x707f},
    {"Terratec Cinergy T Stick Black (rev 1)", 0x0ccd, 0x00a9},
    {"Terratec NOXON DAB/DAB+ USB dongle (rev 1)", 0x0ccd, 0x00b3},
    {"Terratec Deutschlandradio DAB Stick", 0x0ccd, 0x00b4},
    {"Terratec NOXON DAB Stick - Radio Energy", 0x0ccd, 0x00b5},
    {"Terratec Media Broadcast DAB Stick", 0x0ccd, 0x00b7},
    {"Terratec BR DAB Stick", 0x0ccd, 0x00b8},
    {"Terratec WDR DAB Stick", 0x0ccd, 0x00b9},
    {"Terratec MuellerVerlag DAB Stick", 0x0ccd, 0x00c0},
    {"Terratec Fraunhofer DAB Stick", 0x0ccd, 0x00c6},
    {"Terratec Cinergy T Stick RC (Rev.3)", 0x0ccd, 0x00d3},
    {"Terratec T Stick PLUS", 0x0ccd, 0x00d7},
    {"Terratec NOXON DAB/DAB+ USB dongle (rev 2)", 0x0ccd, 0x00e0},
    {"PixelView PV-DT235U(RN)", 0x1554, 0x5020},
    {"Astrometa DVB-T/DVB-T2", 0x15f4, 0x0131},
    {"HanfTek DAB+FM+DVB-T", 0x15f4, 0x0133},
    {"Compro Videomate U620F", 0x185b, 0x0620},
    {"Compro Videomate U650F", 0x185b, 0x0650},
    {"Compro Videomate U680F", 0x185b, 0x0680},
    {"GIGABYTE GT-U7300", 0x1b80, 0xd393},
    {"DIKOM USB-DVBT HD", 0x1b80, 0xd394},
    {"Peak 102569AGPK", 0x1b80, 0xd395},
    {"KWorld KW-UB450-T USB DVB-T Pico TV", 0x1b80, 0xd397},
    {"Zaapa ZT-MINDVBZP", 0x1b80, 0xd398},
    {"SVEON STV20 DVB-T USB & FM", 0x1b80, 0xd39d},
    {"Twintech UT-40", 0x1b80, 0xd3a4},
    {"ASUS U3100MINI_PLUS_V2", 0x1b80, 0xd3a8},
    {"SVEON STV27 DVB-T USB & FM", 0x1b80, 0xd3af},
    {"SVEON STV21 DVB-T USB & FM", 0x1b80, 0xd3b0},
    {"Dexatek DK DVB-T Dongle (Logilink VG0002A)", 0x1d19, 0x1101},
    {"Dexatek DK DVB-T Dongle (MSI DigiVox mini II V3.0)", 0x1d19, 0x1102},
    {"Dexatek Technology Ltd. DK 5217 DVB-T Dongle", 0x1d19, 0x1103},
    {"MSI DigiVox Micro HD", 0x1d19, 0x1104},
    {"Sweex DVB-T USB", 0x1f4d, 0xa803},
    {"GTek T803", 0x1f4d, 0xb803},
    {"Lifeview LV5TDeluxe", 0x1f4d, 0xc803},
    {"MyGica TD312", 0x1f4d, 0xd286},
    {"PROlectrix DV107669", 0x1f4d, 0xd803},
}};

namespace {
const std::unordered_set<std::uint32_t>& known_device_set() {
  // A function-local static is built once; other threads asking meanwhile wait for it.
  static const std::unordered_set<std::uint32_t> set = [] {
    std::unordered_set<std::uint32_t> s;
    // Each pair is packed into one 32-bit key with the vendor ID in the high half, so 0x0bda and
    // 0x2832 give 0x0bda2832.
    for (const auto& d : KNOWN_DEVICES) s.insert((std::uint32_t(d.vid) << 16) | d.pid);
    return s;
  }();
  return set;
}
}  // namespace

bool is_known_device(std::uint16_t vid, std::uint16_t pid) {
  // Builds the key the same way as the set, so the two must stay in step. Duplicate pairs in the
  // table would collapse into one key.
  return known_device_set().contains((std::uint32_t(vid) << 16) | pid);
}

UsbHandle::UsbHandle(std::shared_ptr<zyr::usb::DeviceHandle> device, std::uint8_t number)
    : device_(std::move(device)), number_(number) {}

// Moving the shared pointer leaves the source empty, so only the new handle releases the
// interface.
UsbHandle::UsbHandle(UsbHandle&& other) noexcept : device_(std::move(other.device_)), number_(other.number_) {}

UsbHandle::~UsbHandle() {
  if (device_) device_->release_interface(number_);
}

RtlResult<std::size_t> UsbHandle::read_array(std::uint16_t value, std::uint16_t index,
                                             std::span<std::uint8_t> buffer) const {
  // Every register and I2C access goes through this one vendor request, number 0, with the 300 ms
  // CONTROL_TIMEOUT. What the access means lies only in value and index.
  auto r = device_->control_in(zyr::usb::kVendorIn, 0, value, index, buffer, CONTROL_TIMEOUT);
  if (!r) return std::unexpected(RtlError::usb(r.error()));
  // The backend's count is clamped to the buffer size, so callers can index by it without running
  // past the buffer.
  return std::min(*r, buffer.size());
}

RtlResult<std::size_t> UsbHandle::write_array(std::uint16_t value, std::uint16_t index,
                                              std::span<const std::uint8_t> data) const {
  auto r = device_->control_out(zyr::usb::kVendorOut, 0, value, index, data, CONTROL_TIMEOUT);
  if (!r) return std::unexpected(RtlError::usb(r.error()));
  // Reports the requested length rather than the count the backend returned.
  return data.size();
}

namespace {

RtlError not_claimed() { return RtlError::other("USB interface has not been claimed"); }

// A register value as it goes on the wire: big-endian, a length of 1 sends the low byte.
std::size_t reg_bytes(std::uint16_t val, std::size_t len, std::array<std::uint8_t, 2>& out) {
  // For example, 0x1234 with len 2 gives {0x12, 0x34}, and with len 1 gives {0x34}. Any len other
  // than 1 is treated as 2.
  if (len == 1) {
    out[0] = std::uint8_t(val & 0xff);
    return 1;
  }
  out[0] = std::uint8_t(val >> 8);
  out[1] = std::uint8_t(val & 0xff);
  return 2;
}

std::uint16_t reg_value(const std::array<std::uint8_t, 2>& in, std::size_t len) {
  // The inverse of reg_bytes: {0x12, 0x34} reads back as 0x1234 for len 2, and as only 0x12 for
  // len 1.
  return len == 1 ? in[0] : std::uint16_t((in[0] << 8) | in[1]);
}

}  // namespace

RtlResult<std::size_t> RtlDevice::read_array(std::uint16_t value, std::uint16_t index,
                                             std::span<std::uint8_t> buffer) const {
  // With no claimed interface, every access fails with the same error without touching USB.
  if (!interface) return std::unexpected(not_claimed());
  return interface->read_array(value, index, buffer);
}

RtlResult<std::size_t> RtlDevice::write_array(std::uint16_t value, std::uint16_t index,
                                              std::span<const std::uint8_t> data) const {
  if (!interface) return std::unexpected(not_claimed());
  return interface->write_array(value, index, data);
}

RtlResult<std::size_t> RtlDevice::write_reg(Block block, std::uint16_t addr, std::uint16_t val,
                                            std::size_t len) const {
  std::array<std::uint8_t, 2> data{};
  std::size_t n = reg_bytes(val, len, data);
  // The block sits in the index's high byte, and writes add 0x10 to the index. So a SYSB write
  // uses index 0x0210, while the matching read uses 0x0200.
  return write_array(addr, std::uint16_t((block << 8) | 0x10), std::span(data.data(), n));
}

RtlResult<std::uint16_t> RtlDevice::read_reg(Block block, std::uint16_t addr, std::size_t len) const {
  std::array<std::uint8_t, 2> data{};
  // Asks for one or two bytes and assembles the value from the zero-filled buffer, so bytes a
  // short read leaves unfilled count as zero.
  auto r = read_array(addr, std::uint16_t(block << 8), std::span(data.data(), len == 1 ? 1 : 2));
  if (!r) return std::unexpected(r.error());
  return reg_value(data, len);
}

RtlResult<std::size_t> RtlDevice::demod_write_reg(std::uint8_t page, std::uint16_t addr, std::uint16_t val,
                                                  std::size_t len) const {
  std::array<std::uint8_t, 2> data{};
  std::size_t n = reg_bytes(val, len, data);
  // The address goes in the high byte of value, so only addresses up to 0xff survive the 16-bit
  // cast; address 0x01 becomes 0x0120. The page is the index, with 0x10 added for a write.
  const std::uint16_t value = std::uint16_t((addr << 8) | 0x20);
  auto w = write_array(value, std::uint16_t(page | 0x10), std::span(data.data(), n));
  if (!w) {
    zyr::log::error(kDeviceTarget, "demod_write_reg failed: {} page: {:#02x} addr: {:#02x} val: {:#02x}", w.error(), page,
                    value, val);
    return w;
  }
  // The dummy read lets the demodulator finish the write before the next access.
  auto r = demod_read_reg(0x0a, 0x01, 1);
  if (!r) {
    zyr::log::error(kDeviceTarget, "demod_read_reg failed: {} page: {:#02x} addr: {:#02x}", r.error(), 0x0a, 0x01);
    return std::unexpected(r.error());
  }
  // On success the caller gets the write's byte count, not the dummy read's result.
  return w;
}

RtlResult<std::uint16_t> RtlDevice::demod_read_reg(std::uint8_t page, std::uint16_t addr, std::size_t len) const {
  std::array<std::uint8_t, 2> data{};
  // Reads use the bare page as the index, without the 0x10 that writes add.
  auto r = read_array(std::uint16_t((addr << 8) | 0x20), page, std::span(data.data(), len == 1 ? 1 : 2));
  if (!r) return std::unexpected(r.error());
  return reg_value(data, len);
}

RtlResult<> RtlDevice::i2c_write_reg(std::uint8_t i2c_addr, std::uint8_t reg,
                                     std::span<const std::uint8_t> value) const {
  // The register number and payload go out in one transfer, register first, so reg 0x05 with
  // {0xaa} sends {0x05, 0xaa}. The I2C address travels as the value.
  std::vector<std::uint8_t> data;
  data.reserve(value.size() + 1);
  data.push_back(reg);
  data.insert(data.end(), value.begin(), value.end());
  auto r = write_array(i2c_addr, 0x0610, data);
  if (!r) return std::unexpected(r.error());
  return {};
}

RtlResult<> RtlDevice::i2c_read_regs(std::uint8_t i2c_addr, std::uint8_t reg, std::span<std::uint8_t> buffer) const {
  const std::uint8_t pointer[1] = {reg};
  // Uses two transfers: the register number is written alone, then buffer.size() bytes are read
  // with index 0x0600. A failed first step skips the read.
  auto w = write_array(i2c_addr, 0x0610, pointer);
  if (!w) return std::unexpected(w.error());
  auto r = read_array(i2c_addr, 0x0600, buffer);
  if (!r) return std::unexpected(r.error());
  return {};
}

RtlResult<std::uint8_t> RtlDevice::i2c_read_reg(std::uint8_t i2c_addr, std::uint8_t reg) const {
  std::uint8_t b[1] = {0};
  auto r = i2c_read_regs(i2c_addr, reg, b);
  if (!r) return std::unexpected(r.error());
  return b[0];
}

RtlResult<> RtlDevice::set_i2c_repeater(bool on) const {
  // A 1-byte write to demodulator page 1, address 0x01. On and off differ only in the value
  // written.
  auto r = demod_write_reg(1, 0x01, on ? 0x18 : 0x10, 1);
  if (!r) return std::unexpected(r.error());
  return {};
}

RtlResult<std::array<std::uint8_t, 256>> RtlDevice::read_eeprom() const {
  const std::uint8_t start[1] = {0x00};
  // The pointer is set to 0 once, and then 256 one-byte reads follow. Any failed read discards
  // everything read so far.
  auto w = write_array(EEPROM_ADDR, 0x0610, start);
  if (!w) return std::unexpected(w.error());
  std::array<std::uint8_t, 256> out{};
  for (auto& b : out) {
    auto r = read_array(EEPROM_ADDR, 0x0600, std::span(&b, 1));
    if (!r) return std::unexpected(r.error());
  }
  return out;
}

RtlResult<> RtlDevice::set_gpio(std::uint8_t gpio, bool on) const {
  // For example, gpio 3 gives bit 0x0008. The registers are written one byte wide, so only gpio 0
  // to 7 reach the device.
  const std::uint16_t bit = std::uint16_t(1u << gpio);
  // A read-modify-write of one SYSB register; a failed read writes nothing.
  auto update = [&](std::uint16_t addr, auto change) -> RtlResult<> {
    auto r = read_reg(SYSB, addr, 1);
    if (!r) return std::unexpected(r.error());
    auto w = write_reg(SYSB, addr, change(*r), 1);
    if (!w) return std::unexpected(w.error());
    return {};
  };
  // Runs three steps in order: clear the bit in GPD, set it in GPOE, then set or clear it in GPO.
  // The first failure returns at once, leaving the earlier steps applied.
  if (auto r = update(GPD, [&](std::uint16_t v) { return std::uint16_t(v & ~bit); }); !r) return r;
  if (auto r = update(GPOE, [&](std::uint16_t v) { return std::uint16_t(v | bit); }); !r) return r;
  return update(GPO, [&](std::uint16_t v) { return on ? std::uint16_t(v | bit) : std::uint16_t(v & ~bit); });
}

// The bias tee is GPIO 0. With force_bt set, it is switched on even when `on` is false.
RtlResult<> RtlDevice::set_bias_tee(bool on) const { return set_gpio(0, on || force_bt); }

}  // namespace dongleport
