// Finding and opening the USB device of a dongle by its serial-number string.

#include "dongleport/device/device_handle.hpp"

#include "platform/log/log.hpp"

namespace dongleport {

namespace {
constexpr std::string_view kHandleTarget = "dongleport::device::device_handle";
// The USB language ID for US English, used when the device lists no languages.
constexpr std::uint16_t kUsEnglish = 0x0409;
}  // namespace

// Each entry keeps the backend's device plus its IDs and its serial and product strings. A listing
// failure is logged at info level and returned.
RtlResult<std::vector<UsbDeviceEntry>> list_usb_devices(zyr::usb::Backend& backend) {
  auto list = backend.list_devices();
  if (!list) {
    RtlError e = RtlError::usb(list.error());
    zyr::log::info(kHandleTarget, "Failed to get devices: {}", e);
    return std::unexpected(std::move(e));
  }
  std::vector<UsbDeviceEntry> out;
  out.reserve(list->size());
  for (auto& d : *list) {
    const auto& desc = d->descriptor();
    out.push_back(UsbDeviceEntry{d, desc.vendor_id, desc.product_id, d->serial_number(), d->product()});
  }
  return out;
}

// The first device that is in the known table and has this exact serial wins. An unknown device
// with a matching serial is skipped, and no match gives null.
const UsbDeviceEntry* find_by_serial(const std::vector<UsbDeviceEntry>& devices, std::string_view serial) {
  for (const auto& d : devices) {
    if (is_known_device(d.vid, d.pid) && d.serial && *d.serial == serial) return &d;
  }
  return nullptr;
}

RtlResult<OpenedUsbDevice> open_usb_by_serial(zyr::usb::Backend& backend, std::string_view serial) {
  // Lists afresh on every call, so the entry pointer from find_by_serial stays valid while
  // `devices` lives here.
  auto devices = list_usb_devices(backend);
  if (!devices) return std::unexpected(devices.error());
  const UsbDeviceEntry* entry = find_by_serial(*devices, serial);
  if (entry == nullptr) return std::unexpected(RtlError::other(fmt::format("No device found with serial {}", serial)));

  zyr::log::info(kHandleTarget, "Opening device with serial {}", serial);
  auto handle = entry->device->open();
  if (!handle) {
    RtlError e = RtlError::usb(handle.error());
    zyr::log::info(kHandleTarget, "Failed to open device: {}", e);
    return std::unexpected(std::move(e));
  }

  OpenedUsbDevice out;
  out.device = *handle;
  // Strings in the first language the device lists; index 0 or an unreadable string stays absent.
  std::uint16_t language = kUsEnglish;
  if (auto langs = out.device->languages(); langs && !langs->empty()) language = langs->front();
  auto read = [&](std::uint8_t index) -> std::optional<std::string> {
    if (index == 0) return std::nullopt;
    auto s = out.device->string_descriptor(index, language);
    if (!s) return std::nullopt;
    return *s;
  };
  // The descriptor's string indices come from the listed device, while the strings themselves are
  // read through the opened handle.
  const auto& desc = entry->device->descriptor();
  out.manufacturer = read(desc.manufacturer_index);
  out.product = read(desc.product_index);
  out.serial = read(desc.serial_index);

  // Linux: the kernel's DVB driver usually holds the interface; claiming detaches it.
  if (auto c = out.device->claim_interface(0); !c) return std::unexpected(RtlError::usb(c.error()));
  // The interface handle is made only after the claim succeeds, so its destructor releases only an
  // interface that was actually claimed.
  out.interface.emplace(out.device, 0);
  return out;
}

}  // namespace dongleport
