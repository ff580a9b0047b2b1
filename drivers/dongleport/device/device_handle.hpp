#pragma once
// Finding a dongle among the USB devices and opening it: listing, serial matching, the
// USB strings and claiming interface 0.

#include "dongleport/device.hpp"
#include "dongleport/error.hpp"
#include "platform/usb/usb.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dongleport {

// One listed USB device, known dongle or not.
struct UsbDeviceEntry {
  std::shared_ptr<zyr::usb::Device> device;
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::optional<std::string> serial;
  std::optional<std::string> product;
};

// Every USB device, in listing order. A failure is logged and returned as a USB error.
RtlResult<std::vector<UsbDeviceEntry>> list_usb_devices(zyr::usb::Backend& backend);

// The first known dongle whose serial-number string equals `serial` byte for byte.
const UsbDeviceEntry* find_by_serial(const std::vector<UsbDeviceEntry>& devices, std::string_view serial);

struct OpenedUsbDevice {
  std::shared_ptr<zyr::usb::DeviceHandle> device;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  std::optional<std::string> serial;
  std::optional<UsbHandle> interface;  // claimed interface 0
};

// Lists, finds by serial, opens, reads the strings and claims interface 0.
RtlResult<OpenedUsbDevice> open_usb_by_serial(zyr::usb::Backend& backend, std::string_view serial);

}  // namespace dongleport
