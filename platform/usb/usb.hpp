#pragma once
// A small USB access interface: listing, descriptors and strings, opening, claiming,
// control and bulk transfers. `system_backend()` is libusb-1.0; fake.hpp serves tests.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zyr::usb {

enum class ErrorCode {
  Io,
  InvalidParam,
  Access,
  NoDevice,
  NotFound,
  Busy,
  Timeout,
  Overflow,
  Pipe,
  Interrupted,
  NoMem,
  NotSupported,
  Cancelled,
  Other,
};

// A failure of the USB layer: what kind it is and the layer's own text for it.
struct Error {
  ErrorCode code = ErrorCode::Other;
  std::string text;
};

// The layer's text for each kind of failure.
std::string_view error_text(ErrorCode code);
inline Error make_error(ErrorCode code) { return Error{code, std::string(error_text(code))}; }

template <class T>
using Result = std::expected<T, Error>;

// bmRequestType of vendor requests addressed to the device.
inline constexpr std::uint8_t kVendorIn = 0xc0;
inline constexpr std::uint8_t kVendorOut = 0x40;

struct DeviceDescriptor {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint8_t manufacturer_index = 0;
  std::uint8_t product_index = 0;
  std::uint8_t serial_index = 0;
};

// The bytes of one finished bulk transfer, handed back with its buffer for reuse.
struct Completion {
  std::vector<std::uint8_t> buffer;
  std::size_t length = 0;           // bytes received into `buffer`
  std::optional<Error> error;       // absent when the transfer completed normally
};

// Bulk IN transfers kept in flight on one endpoint. Used by one thread at a time.
class BulkInStream {
 public:
  virtual ~BulkInStream() = default;  // cancels what is pending and waits for it
  // Queues one transfer of buffer.size() bytes.
  virtual Result<void> submit(std::vector<std::uint8_t> buffer) = 0;
  // The next finished transfer, waiting at most `timeout`; nothing when none finished.
  virtual std::optional<Completion> wait(std::chrono::milliseconds timeout) = 0;
  // Asks every pending transfer to stop; each still comes back through `wait`.
  virtual void cancel_all() = 0;
  virtual std::size_t pending() const = 0;
};

class DeviceHandle {
 public:
  virtual ~DeviceHandle() = default;  // closes the device
  // Language ids of string descriptor 0; empty when the device lists none.
  virtual Result<std::vector<std::uint16_t>> languages() = 0;
  virtual Result<std::string> string_descriptor(std::uint8_t index, std::uint16_t language) = 0;
  // Claims an interface, first detaching a kernel driver (such as the DVB driver) that
  // holds it; the kernel driver gets it back when the interface is released.
  virtual Result<void> claim_interface(std::uint8_t number) = 0;
  virtual void release_interface(std::uint8_t number) = 0;
  virtual Result<std::size_t> control_in(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                                         std::uint16_t index, std::span<std::uint8_t> data,
                                         std::chrono::milliseconds timeout) = 0;
  virtual Result<std::size_t> control_out(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                                          std::uint16_t index, std::span<const std::uint8_t> data,
                                          std::chrono::milliseconds timeout) = 0;
  // A stream on a bulk IN endpoint of a claimed interface. Fails with NotFound
  // ("specified endpoint does not exist on this interface") or InvalidParam
  // ("incorrect endpoint type").
  virtual Result<std::unique_ptr<BulkInStream>> open_bulk_in(std::uint8_t interface_number,
                                                             std::uint8_t endpoint) = 0;
};

// One listed device. The strings are the ones the system knows without opening it.
class Device {
 public:
  virtual ~Device() = default;
  virtual const DeviceDescriptor& descriptor() const = 0;
  virtual std::optional<std::string> serial_number() const = 0;
  virtual std::optional<std::string> product() const = 0;
  virtual Result<std::shared_ptr<DeviceHandle>> open() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual Result<std::vector<std::shared_ptr<Device>>> list_devices() = 0;
};

// The process-wide libusb backend (one context, created on first use).
Backend& system_backend();

inline constexpr std::string_view kEndpointMissingText = "specified endpoint does not exist on this interface";
inline constexpr std::string_view kEndpointTypeText = "incorrect endpoint type";

// A string descriptor's payload (UTF-16LE after the two header bytes) as UTF-8.
// Unpaired surrogates become U+FFFD.
std::string decode_string_descriptor(std::span<const std::uint8_t> descriptor);

}  // namespace zyr::usb
