#pragma once
// RTL2832U register access: the known-dongle table, register blocks and names, and the
// claimed interface through which every vendor control transfer goes.

#include "dongleport/error.hpp"
#include "platform/usb/usb.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace dongleport {

struct KnownDevice {
  std::string_view name;
  std::uint16_t vid;
  std::uint16_t pid;
};

extern const std::array<KnownDevice, 42> KNOWN_DEVICES;

// Whether (vid, pid) is a known dongle; the lookup set is built once, on first use.
bool is_known_device(std::uint16_t vid, std::uint16_t pid);

// Register blocks, addressed through the high byte of a control transfer's index.
enum Block : std::uint8_t { USBB = 1, SYSB = 2, IICB = 6 };

inline constexpr std::uint16_t USB_SYSCTL = 0x2000;
inline constexpr std::uint16_t USB_EPA_CTL = 0x2148;
inline constexpr std::uint16_t USB_EPA_MAXPKT = 0x2158;
inline constexpr std::uint16_t DEMOD_CTL = 0x3000;
inline constexpr std::uint16_t GPO = 0x3001;
inline constexpr std::uint16_t GPOE = 0x3003;
inline constexpr std::uint16_t GPD = 0x3004;
inline constexpr std::uint16_t DEMOD_CTL_1 = 0x300b;

inline constexpr std::uint8_t EEPROM_ADDR = 0xa0;
inline constexpr std::chrono::milliseconds CONTROL_TIMEOUT{300};

// Interface 0 of an opened dongle, claimed; released when the handle goes.
class UsbHandle {
 public:
  UsbHandle(std::shared_ptr<zyr::usb::DeviceHandle> device, std::uint8_t number);
  ~UsbHandle();
  UsbHandle(UsbHandle&& other) noexcept;
  UsbHandle& operator=(UsbHandle&&) = delete;
  UsbHandle(const UsbHandle&) = delete;
  UsbHandle& operator=(const UsbHandle&) = delete;

  // Vendor request 0, device to host; returns the number of bytes copied into `buffer`.
  RtlResult<std::size_t> read_array(std::uint16_t value, std::uint16_t index, std::span<std::uint8_t> buffer) const;
  // Vendor request 0, host to device; returns the number of bytes asked for.
  RtlResult<std::size_t> write_array(std::uint16_t value, std::uint16_t index,
                                     std::span<const std::uint8_t> data) const;

  zyr::usb::DeviceHandle& device() const { return *device_; }
  std::uint8_t number() const { return number_; }

 private:
  std::shared_ptr<zyr::usb::DeviceHandle> device_;
  std::uint8_t number_;
};

}  // namespace dongleport
