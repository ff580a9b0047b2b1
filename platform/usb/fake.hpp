#pragma once
// A fake USB backend for tests: listed devices with descriptors and strings, control
// transfers answered by a handler (a chip model), bulk IN transfers finished by a script.

#include "platform/usb/usb.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <variant>

namespace zyr::usb::fake {

// Answers a fake device's control transfers.
class ControlHandler {
 public:
  virtual ~ControlHandler() = default;
  virtual Result<std::size_t> control_in(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                                         std::uint16_t index, std::span<std::uint8_t> data) = 0;
  virtual Result<std::size_t> control_out(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                                          std::uint16_t index, std::span<const std::uint8_t> data) = 0;
};

// A bulk IN endpoint whose transfers finish only as the test scripts them: each scripted
// item finishes the oldest pending transfer. Safe to drive from the test thread while
// another thread streams.
class BulkScript {
 public:
  void push_data(std::vector<std::uint8_t> bytes);
  void push_error(Error error);
  // The next submission fails with `error`.
  void fail_next_submit(Error error);
  // Waits (at most `limit`) until the script is used up and `pending` transfers are queued.
  bool wait_idle(std::size_t pending, std::chrono::milliseconds limit) const;
  std::size_t pending() const;
  std::size_t submitted() const;
  std::size_t cancel_requests() const;
  // Streams opened and not yet closed.
  int open_streams() const;

  // The stream side, used by the fake device.
  Result<void> submit(std::vector<std::uint8_t> buffer);
  std::optional<Completion> wait(std::chrono::milliseconds timeout);
  void cancel_all();
  void stream_opened();
  void stream_closed();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<std::vector<std::uint8_t>> pending_;
  std::size_t cancelled_ = 0;  // how many of the oldest pending transfers were cancelled
  std::deque<std::variant<std::vector<std::uint8_t>, Error>> script_;
  std::optional<Error> submit_error_;
  std::size_t submitted_ = 0;
  std::size_t cancel_requests_ = 0;
  int open_streams_ = 0;
};

struct Endpoint {
  std::uint8_t interface_number = 0;
  std::uint8_t address = 0;
  bool bulk = true;
};

struct DeviceConfig {
  DeviceDescriptor descriptor;
  std::vector<std::uint16_t> languages{0x0409};
  std::map<std::uint8_t, std::string> strings;  // by descriptor index
  bool listed_strings = true;                   // the listing knows serial and product
  std::optional<Error> open_error;
  std::optional<Error> claim_error;
  std::vector<Endpoint> endpoints{{0, 0x81, true}};
  std::shared_ptr<ControlHandler> control;
  std::shared_ptr<BulkScript> bulk;
};

// A device with the strings given at indexes 1 (manufacturer), 2 (product), 3 (serial);
// an absent string has index 0.
DeviceConfig make_device(std::uint16_t vid, std::uint16_t pid, std::optional<std::string> manufacturer,
                       std::optional<std::string> product, std::optional<std::string> serial);

// What happened to one fake device.
struct DeviceState {
  std::atomic<int> opens{0};
  std::atomic<int> closes{0};
  std::atomic<int> claims{0};
  std::atomic<int> releases{0};
};

class FakeBackend final : public Backend {
 public:
  std::shared_ptr<DeviceState> add_device(DeviceConfig config);
  void fail_listing(Error error);
  Result<std::vector<std::shared_ptr<Device>>> list_devices() override;

 private:
  struct Entry {
    std::shared_ptr<const DeviceConfig> config;
    std::shared_ptr<DeviceState> state;
  };
  std::mutex mu_;
  std::vector<Entry> devices_;
  std::optional<Error> list_error_;
};

}  // namespace zyr::usb::fake
