// libusb-1.0 behind the USB interface: one process-wide context, listing with the
// strings from sysfs (no device is opened to list), and bulk streams driven by the
// thread that waits on them.

#include "platform/usb/libusb_backend.hpp"

#include <libusb.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <mutex>

namespace zyr::usb {

// Any code not listed, including 0, becomes Other; every caller here passes only a failed result.
Error libusb_failure(int code) {
  switch (code) {
    case LIBUSB_ERROR_IO: return make_error(ErrorCode::Io);
    case LIBUSB_ERROR_INVALID_PARAM: return make_error(ErrorCode::InvalidParam);
    case LIBUSB_ERROR_ACCESS: return make_error(ErrorCode::Access);
    case LIBUSB_ERROR_NO_DEVICE: return make_error(ErrorCode::NoDevice);
    case LIBUSB_ERROR_NOT_FOUND: return make_error(ErrorCode::NotFound);
    case LIBUSB_ERROR_BUSY: return make_error(ErrorCode::Busy);
    case LIBUSB_ERROR_TIMEOUT: return make_error(ErrorCode::Timeout);
    case LIBUSB_ERROR_OVERFLOW: return make_error(ErrorCode::Overflow);
    case LIBUSB_ERROR_PIPE: return make_error(ErrorCode::Pipe);
    case LIBUSB_ERROR_INTERRUPTED: return make_error(ErrorCode::Interrupted);
    case LIBUSB_ERROR_NO_MEM: return make_error(ErrorCode::NoMem);
    case LIBUSB_ERROR_NOT_SUPPORTED: return make_error(ErrorCode::NotSupported);
    default: return make_error(ErrorCode::Other);
  }
}

// LIBUSB_TRANSFER_ERROR and any other unlisted status become Io.
std::optional<Error> libusb_transfer_failure(int status) {
  switch (status) {
    case LIBUSB_TRANSFER_COMPLETED: return std::nullopt;
    case LIBUSB_TRANSFER_TIMED_OUT: return make_error(ErrorCode::Timeout);
    case LIBUSB_TRANSFER_CANCELLED: return make_error(ErrorCode::Cancelled);
    case LIBUSB_TRANSFER_STALL: return make_error(ErrorCode::Pipe);
    case LIBUSB_TRANSFER_NO_DEVICE: return make_error(ErrorCode::NoDevice);
    case LIBUSB_TRANSFER_OVERFLOW: return make_error(ErrorCode::Overflow);
    default: return make_error(ErrorCode::Io);
  }
}

namespace {

// libusb takes a timeout of 0 as unlimited, so zero or negative durations become 1 ms to keep a
// bound.
unsigned timeout_ms(std::chrono::milliseconds t) { return t.count() <= 0 ? 1u : unsigned(t.count()); }

class LibusbBulkIn final : public BulkInStream {
 public:
  // `owner` keeps the device open for as long as transfers may be in flight.
  LibusbBulkIn(std::shared_ptr<DeviceHandle> owner, libusb_context* ctx, libusb_device_handle* h, std::uint8_t ep)
      : owner_(std::move(owner)), ctx_(ctx), h_(h), ep_(ep) {}

  // Cancels, then runs event handling until every in-flight transfer is handed back, so no
  // callback reaches this stream or a Slot after it is gone; only then are the pooled transfers
  // freed.
  ~LibusbBulkIn() override {
    cancel_all();
    while (pending() > 0) wait(std::chrono::milliseconds(100));
    for (auto* t : free_) libusb_free_transfer(t);
  }

  Result<void> submit(std::vector<std::uint8_t> buffer) override {
    // Reuses a transfer from an earlier completion or failed submission before allocating a new
    // one.
    libusb_transfer* t = nullptr;
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        t = free_.back();
        free_.pop_back();
      }
    }
    if (t == nullptr) t = libusb_alloc_transfer(0);
    if (t == nullptr) return std::unexpected(make_error(ErrorCode::NoMem));
    // The Slot owns the buffer while libusb writes into it and leads the callback back to this
    // stream; wait() or the failure path below deletes it.
    auto* slot = new Slot{this, std::move(buffer)};
    // A transfer timeout of 0 means no limit: the transfer ends on data, an error or cancel_all.
    libusb_fill_bulk_transfer(t, h_, ep_, slot->buffer.data(), int(slot->buffer.size()), &LibusbBulkIn::on_done,
                              slot, 0);
    {
      std::lock_guard lock(mu_);
      // Recorded before submitting, so a callback run by another thread's event handling always
      // finds the transfer counted in pending().
      in_flight_.push_back(t);
    }
    int rc = libusb_submit_transfer(t);
    if (rc != 0) {
      std::lock_guard lock(mu_);
      // On failure the transfer returns to the pool and the buffer is dropped with its Slot.
      std::erase(in_flight_, t);
      free_.push_back(t);
      delete slot;
      return std::unexpected(libusb_failure(rc));
    }
    return {};
  }

  std::optional<Completion> wait(std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        // Hands back the oldest finished transfer with its buffer, the bytes received and the
        // mapped status, and returns the transfer to the pool.
        if (!done_.empty()) {
          libusb_transfer* t = done_.front();
          done_.pop_front();
          std::erase(in_flight_, t);
          auto* slot = static_cast<Slot*>(t->user_data);
          Completion c{std::move(slot->buffer), std::size_t(t->actual_length), libusb_transfer_failure(t->status)};
          delete slot;
          free_.push_back(t);
          return c;
        }
        // With nothing in flight no completion can come, so this returns at once instead of
        // waiting out the timeout.
        if (in_flight_.empty()) return std::nullopt;
      }
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
      // The remaining time split for timeval: 1500000 µs left gives {1, 500000}.
      timeval tv{long(left.count() / 1000000), long(left.count() % 1000000)};
      // Called without mu_ held: on_done may run on this thread inside this call and locks mu_,
      // which is not recursive.
      libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
    }
  }

  void cancel_all() override {
    std::lock_guard lock(mu_);
    for (auto* t : in_flight_) {
      // Transfers already in done_ have finished and need no cancel; cancelled ones come back
      // through wait() with Cancelled.
      if (std::find(done_.begin(), done_.end(), t) == done_.end()) libusb_cancel_transfer(t);
    }
  }

  std::size_t pending() const override {
    std::lock_guard lock(mu_);
    return in_flight_.size();
  }

 private:
  struct Slot {
    LibusbBulkIn* owner;
    std::vector<std::uint8_t> buffer;
  };

  // Runs inside libusb's event handling, possibly on another thread that handles events.
  static void LIBUSB_CALL on_done(libusb_transfer* t) {
    auto* slot = static_cast<Slot*>(t->user_data);
    std::lock_guard lock(slot->owner->mu_);
    // Only queues the transfer; the Slot and its buffer stay until wait() hands them back.
    slot->owner->done_.push_back(t);
  }

  std::shared_ptr<DeviceHandle> owner_;
  libusb_context* ctx_;
  libusb_device_handle* h_;
  std::uint8_t ep_;
  mutable std::mutex mu_;
  std::vector<libusb_transfer*> in_flight_;  // submitted and not yet handed back
  std::deque<libusb_transfer*> done_;
  std::vector<libusb_transfer*> free_;
};

class LibusbHandle final : public DeviceHandle, public std::enable_shared_from_this<LibusbHandle> {
 public:
  LibusbHandle(libusb_context* ctx, libusb_device_handle* h) : ctx_(ctx), h_(h) {}
  // Releases each interface still claimed, which reattaches any kernel driver this handle
  // detached, before closing.
  ~LibusbHandle() override {
    for (int i = 0; i < 32; ++i) {
      if (claimed_ & (1u << i)) release_interface(std::uint8_t(i));
    }
    libusb_close(h_);
  }

  Result<std::vector<std::uint16_t>> languages() override {
    std::uint8_t buf[255] = {};
    // String descriptor 0 is the language table: a 2-byte header, then 16-bit little-endian
    // language IDs.
    int n = libusb_get_string_descriptor(h_, 0, 0, buf, sizeof buf);
    if (n < 0) return std::unexpected(libusb_failure(n));
    std::vector<std::uint16_t> out;
    // Bounded by both the bytes read and the descriptor's own length byte; i + 1 < end keeps each
    // ID whole. Example: {4, 3, 0x09, 0x04} gives one ID, 0x0409.
    int end = std::min<int>(n, buf[0]);
    for (int i = 2; i + 1 < end; i += 2) out.push_back(std::uint16_t(buf[i] | (buf[i + 1] << 8)));
    return out;
  }

  Result<std::string> string_descriptor(std::uint8_t index, std::uint16_t language) override {
    std::uint8_t buf[255] = {};
    int n = libusb_get_string_descriptor(h_, index, language, buf, sizeof buf);
    if (n < 0) return std::unexpected(libusb_failure(n));
    // Fewer than 2 bytes, or a type byte other than string, counts as an I/O failure.
    if (n < 2 || buf[1] != LIBUSB_DT_STRING) return std::unexpected(make_error(ErrorCode::Io));
    return decode_string_descriptor(std::span<const std::uint8_t>(buf, std::size_t(n)));
  }

  Result<void> claim_interface(std::uint8_t number) override {
    bool detached = false;
    // Any result other than 1 (no driver, or an error) skips the detach and goes straight to
    // claiming.
    int active = libusb_kernel_driver_active(h_, number);
    if (active == 1) {
      int rc = libusb_detach_kernel_driver(h_, number);
      // NOT_FOUND means no driver was bound after all; the claim goes on with nothing to reattach.
      if (rc != 0 && rc != LIBUSB_ERROR_NOT_FOUND) return std::unexpected(libusb_failure(rc));
      detached = rc == 0;
    }
    int rc = libusb_claim_interface(h_, number);
    if (rc != 0) {
      // On a failed claim the driver detached above is reattached, leaving the interface as it was
      // found.
      if (detached) libusb_attach_kernel_driver(h_, number);
      return std::unexpected(libusb_failure(rc));
    }
    // The low five bits of the interface number pick the bit in claimed_ and detached_.
    claimed_ |= 1u << (number & 31);
    if (detached) detached_ |= 1u << (number & 31);
    return {};
  }

  void release_interface(std::uint8_t number) override {
    const unsigned bit = 1u << (number & 31);
    // Interfaces this handle did not claim are left alone, and only drivers it detached are
    // reattached.
    if (!(claimed_ & bit)) return;
    libusb_release_interface(h_, number);
    claimed_ &= ~bit;
    if (detached_ & bit) {
      libusb_attach_kernel_driver(h_, number);
      detached_ &= ~bit;
    }
  }

  Result<std::size_t> control_in(std::uint8_t rt, std::uint8_t req, std::uint16_t value, std::uint16_t index,
                                 std::span<std::uint8_t> data, std::chrono::milliseconds timeout) override {
    // libusb returns the number of bytes transferred, or a negative error code.
    int n = libusb_control_transfer(h_, rt, req, value, index, data.data(), std::uint16_t(data.size()),
                                    timeout_ms(timeout));
    if (n < 0) return std::unexpected(libusb_failure(n));
    return std::size_t(n);
  }

  Result<std::size_t> control_out(std::uint8_t rt, std::uint8_t req, std::uint16_t value, std::uint16_t index,
                                  std::span<const std::uint8_t> data, std::chrono::milliseconds timeout) override {
    // libusb takes a mutable pointer for both directions; an OUT transfer only reads it.
    int n = libusb_control_transfer(h_, rt, req, value, index, const_cast<std::uint8_t*>(data.data()),
                                    std::uint16_t(data.size()), timeout_ms(timeout));
    if (n < 0) return std::unexpected(libusb_failure(n));
    return std::size_t(n);
  }

  Result<std::unique_ptr<BulkInStream>> open_bulk_in(std::uint8_t interface_number, std::uint8_t endpoint) override {
    // The interface must have been claimed through this handle; otherwise NotFound, as for a
    // missing endpoint.
    if (!(claimed_ & (1u << (interface_number & 31)))) return std::unexpected(make_error(ErrorCode::NotFound));
    libusb_config_descriptor* cfg = nullptr;
    int rc = libusb_get_active_config_descriptor(libusb_get_device(h_), &cfg);
    if (rc != 0) return std::unexpected(libusb_failure(rc));
    std::optional<std::uint8_t> attributes;
    // Searches every alternate setting of that interface in the active configuration; the first
    // endpoint whose address, direction bit included, equals `endpoint` gives its attributes.
    for (int i = 0; i < cfg->bNumInterfaces && !attributes; ++i) {
      const libusb_interface& itf = cfg->interface[i];
      for (int a = 0; a < itf.num_altsetting && !attributes; ++a) {
        const libusb_interface_descriptor& alt = itf.altsetting[a];
        if (alt.bInterfaceNumber != interface_number) continue;
        for (int e = 0; e < alt.bNumEndpoints; ++e) {
          if (alt.endpoint[e].bEndpointAddress == endpoint) {
            attributes = alt.endpoint[e].bmAttributes;
            break;
          }
        }
      }
    }
    // Freed before the checks below, so it is freed exactly once on every path after a successful
    // lookup.
    libusb_free_config_descriptor(cfg);
    if (!attributes) return std::unexpected(Error{ErrorCode::NotFound, std::string(kEndpointMissingText)});
    // The low two bits of bmAttributes hold the transfer type.
    if ((*attributes & 0x03) != LIBUSB_TRANSFER_TYPE_BULK)
      return std::unexpected(Error{ErrorCode::InvalidParam, std::string(kEndpointTypeText)});
    // shared_from_this works because open() creates handles with make_shared; the stream's
    // reference keeps the handle alive as long as the stream.
    return std::unique_ptr<BulkInStream>(new LibusbBulkIn(shared_from_this(), ctx_, h_, endpoint));
  }

 private:
  libusb_context* ctx_;
  libusb_device_handle* h_;
  unsigned claimed_ = 0;
  unsigned detached_ = 0;
};

std::optional<std::string> read_sysfs(const std::string& dir, const char* name) {
  // Only the first line is read; a missing file gives none, an empty one an empty string.
  std::ifstream in(dir + "/" + name);
  if (!in) return std::nullopt;
  std::string s;
  std::getline(in, s);
  return s;
}

class LibusbDevice final : public Device {
 public:
  // The extra reference keeps the device valid after list_devices frees its list; the destructor
  // drops it. If the descriptor cannot be read, desc_ keeps its defaults.
  LibusbDevice(libusb_context* ctx, libusb_device* dev) : ctx_(ctx), dev_(libusb_ref_device(dev)) {
    libusb_device_descriptor d{};
    if (libusb_get_device_descriptor(dev_, &d) == 0) {
      desc_ = DeviceDescriptor{d.idVendor, d.idProduct, d.iManufacturer, d.iProduct, d.iSerialNumber};
    }
    read_strings();
  }
  ~LibusbDevice() override { libusb_unref_device(dev_); }

  const DeviceDescriptor& descriptor() const override { return desc_; }
  std::optional<std::string> serial_number() const override { return serial_; }
  std::optional<std::string> product() const override { return product_; }

  Result<std::shared_ptr<DeviceHandle>> open() override {
    libusb_device_handle* h = nullptr;
    int rc = libusb_open(dev_, &h);
    if (rc != 0) return std::unexpected(libusb_failure(rc));
    return std::shared_ptr<DeviceHandle>(std::make_shared<LibusbHandle>(ctx_, h));
  }

 private:
  // sysfs shows the strings to every user; a device opened only to read them would
  // need access rights that listing should not.
  void read_strings() {
    std::uint8_t ports[8];
    // Builds the sysfs name from the bus and port chain: bus 1 with ports {2, 4} gives
    // "/sys/bus/usb/devices/1-2.4"; a device with no port numbers falls through to the open below.
    int n = libusb_get_port_numbers(dev_, ports, sizeof ports);
    if (n > 0) {
      std::string dir = "/sys/bus/usb/devices/" + std::to_string(libusb_get_bus_number(dev_)) + "-";
      for (int i = 0; i < n; ++i) dir += (i ? "." : "") + std::to_string(ports[i]);
      // An idVendor file confirms the directory is a USB device; without it the device is asked
      // directly.
      std::ifstream probe(dir + "/idVendor");
      if (probe) {
        // Only strings the descriptor claims are read; an index of 0 leaves the value none.
        if (desc_.serial_index != 0) serial_ = read_sysfs(dir, "serial");
        if (desc_.product_index != 0) product_ = read_sysfs(dir, "product");
        return;
      }
    }
    // No sysfs: ask the device itself, when we may open it.
    libusb_device_handle* h = nullptr;
    // Without the rights to open the device, serial and product stay none.
    if (libusb_open(dev_, &h) != 0) return;
    auto ascii = [&](std::uint8_t index) -> std::optional<std::string> {
      if (index == 0) return std::nullopt;
      unsigned char buf[256] = {};
      int len = libusb_get_string_descriptor_ascii(h, index, buf, sizeof buf);
      // A failed read leaves that one string none; the other is still tried.
      if (len < 0) return std::nullopt;
      return std::string(reinterpret_cast<char*>(buf), std::size_t(len));
    };
    serial_ = ascii(desc_.serial_index);
    product_ = ascii(desc_.product_index);
    libusb_close(h);
  }

  libusb_context* ctx_;
  libusb_device* dev_;
  DeviceDescriptor desc_;
  std::optional<std::string> serial_;
  std::optional<std::string> product_;
};

class LibusbBackend final : public Backend {
 public:
  Result<std::vector<std::shared_ptr<Device>>> list_devices() override {
    libusb_context* ctx = context();
    // A failed init is not retried: every listing returns the same error.
    if (ctx == nullptr) return std::unexpected(init_error_);
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &list);
    if (n < 0) return std::unexpected(libusb_failure(int(n)));
    std::vector<std::shared_ptr<Device>> out;
    // Each LibusbDevice takes its own reference, so freeing the list with unref set to 1 below
    // leaves them valid.
    for (ssize_t i = 0; i < n; ++i) out.push_back(std::make_shared<LibusbDevice>(ctx, list[i]));
    libusb_free_device_list(list, 1);
    return out;
  }

 private:
  libusb_context* context() {
    // call_once runs libusb_init a single time even when several threads list devices at once.
    std::call_once(once_, [this] {
      int rc = libusb_init(&ctx_);
      if (rc != 0) {
        ctx_ = nullptr;
        init_error_ = libusb_failure(rc);
      }
    });
    return ctx_;
  }

  std::once_flag once_;
  libusb_context* ctx_ = nullptr;  // kept for the life of the process
  Error init_error_;
};

}  // namespace

Backend& system_backend() {
  // A function-local static is initialized once, even under concurrent first calls.
  static LibusbBackend* backend = new LibusbBackend();  // never torn down: threads may stream at exit
  return *backend;
}

}  // namespace zyr::usb
