#pragma once
// An open RTL2832U dongle: its USB handles, tuner and settings, with the register access,
// baseband, tuning and streaming operations. Dropping it powers the dongle down.

#include "dongleport/device.hpp"
#include "dongleport/error.hpp"
#include "dongleport/tuners/tuner.hpp"
#include "platform/usb/usb.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace dongleport {

class AsyncReader;

inline constexpr std::array<std::int32_t, 16> DEFAULT_FIR = {-54, -36, -41, -40, -32, -14, 14,  53,
                                                              101, 156, 215, 273, 327, 372, 404, 421};

// Owned by one thread at a time; moved whole into the streaming reader.
class RtlDevice {
 public:
  // The record with its starting values (no tuner yet, crystal 28.8 MHz).
  RtlDevice(std::shared_ptr<zyr::usb::DeviceHandle> device, std::optional<UsbHandle> interface);
  RtlDevice(RtlDevice&& other) noexcept;
  RtlDevice& operator=(RtlDevice&&) = delete;
  RtlDevice(const RtlDevice&) = delete;
  RtlDevice& operator=(const RtlDevice&) = delete;
  // Closing: powers down (unless already done), then releases tuner, interface, device.
  ~RtlDevice();

  // Opens the known dongle whose USB serial-number string equals `serial`.
  static RtlResult<RtlDevice> open(std::string_view serial);
  static RtlResult<RtlDevice> open(zyr::usb::Backend& backend, std::string_view serial);

  // Control transfers on the claimed interface.
  RtlResult<std::size_t> read_array(std::uint16_t value, std::uint16_t index, std::span<std::uint8_t> buffer) const;
  RtlResult<std::size_t> write_array(std::uint16_t value, std::uint16_t index,
                                     std::span<const std::uint8_t> data) const;

  // Register access (device.cpp).
  RtlResult<std::size_t> write_reg(Block block, std::uint16_t addr, std::uint16_t val, std::size_t len) const;
  RtlResult<std::uint16_t> read_reg(Block block, std::uint16_t addr, std::size_t len) const;
  RtlResult<std::size_t> demod_write_reg(std::uint8_t page, std::uint16_t addr, std::uint16_t val,
                                         std::size_t len) const;
  RtlResult<std::uint16_t> demod_read_reg(std::uint8_t page, std::uint16_t addr, std::size_t len) const;
  RtlResult<> i2c_write_reg(std::uint8_t i2c_addr, std::uint8_t reg, std::span<const std::uint8_t> value) const;
  RtlResult<std::uint8_t> i2c_read_reg(std::uint8_t i2c_addr, std::uint8_t reg) const;
  // Register pointer `reg`, then `buffer.size()` bytes read back.
  RtlResult<> i2c_read_regs(std::uint8_t i2c_addr, std::uint8_t reg, std::span<std::uint8_t> buffer) const;
  RtlResult<> set_i2c_repeater(bool on) const;
  RtlResult<std::array<std::uint8_t, 256>> read_eeprom() const;
  RtlResult<> set_gpio(std::uint8_t gpio, bool on) const;
  RtlResult<> set_bias_tee(bool on) const;

  // Baseband, rate, correction and tuning (rtlsdr.cpp).
  RtlResult<> init_baseband();
  RtlResult<> soft_reset();
  RtlResult<> set_fir();
  RtlResult<> set_sample_rate(std::uint32_t rate);
  RtlResult<> set_if_freq(std::uint32_t freq);
  RtlResult<> set_sample_freq_correction(std::int32_t ppm);
  RtlResult<> set_freq_correction(std::int32_t ppm);
  RtlResult<> set_center_freq(std::uint32_t freq);
  RtlResult<> set_direct_sampling();
  RtlResult<> set_tuner_gain(std::optional<std::int32_t> gain);
  RtlResult<> reset_buffer();
  RtlResult<> deinit_baseband();

  // Hands the device to a streaming reader thread (async_read.cpp).
  RtlResult<AsyncReader> start_async() &&;

  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  std::optional<std::string> serial;
  std::shared_ptr<zyr::usb::DeviceHandle> device;
  std::optional<UsbHandle> interface;
  std::unique_ptr<Tuner> tuner;
  std::array<std::int32_t, 16> fir = DEFAULT_FIR;
  std::uint32_t freq = 0;
  std::uint32_t rate = 0;
  std::uint32_t bw = 0;
  std::uint32_t rtl_xtal = 28800000;
  std::uint32_t tun_xtal = 28800000;
  std::uint32_t offs_freq = 0;
  std::int32_t corr = 0;
  bool force_bt = false;
  bool force_ds = false;
  std::uint8_t direct_sampling = 0;
  BlogModel blog = BlogModel::None;
  bool powered_down = false;
};

}  // namespace dongleport
