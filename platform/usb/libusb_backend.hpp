#pragma once
// The libusb-1.0 implementation of the USB interface; `system_backend()` hands it out.
// Exposed here only for the mapping of libusb's result codes.

#include "platform/usb/usb.hpp"

namespace zyr::usb {

// A libusb error code (LIBUSB_ERROR_*) as this layer's error.
Error libusb_failure(int code);
// A libusb transfer status (LIBUSB_TRANSFER_*); absent for a completed transfer.
std::optional<Error> libusb_transfer_failure(int status);

}  // namespace zyr::usb
