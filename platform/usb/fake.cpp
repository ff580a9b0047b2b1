// The fake USB backend: devices as the test describes them, transfers handed to the test's models.

#include "platform/usb/fake.hpp"

#include <algorithm>

namespace zyr::usb::fake {

// Each pushed item finishes one pending transfer, oldest first; the notify wakes a wait() that has
// a transfer but lacked a script item.
void BulkScript::push_data(std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(mu_);
  script_.emplace_back(std::move(bytes));
  cv_.notify_all();
}

// Like push_data, but the transfer it meets completes with `error` and no data.
void BulkScript::push_error(Error error) {
  std::lock_guard lock(mu_);
  script_.emplace_back(std::move(error));
  cv_.notify_all();
}

// One-shot: submit consumes it, and a second call before that replaces the first error.
void BulkScript::fail_next_submit(Error error) {
  std::lock_guard lock(mu_);
  submit_error_ = std::move(error);
}

bool BulkScript::wait_idle(std::size_t pending, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // Checks the exact count, so a stream holding more transfers than `pending` keeps this waiting
  // too; false when `limit` passes first.
  return cv_.wait_for(lock, limit, [&] { return script_.empty() && pending_.size() == pending; });
}

std::size_t BulkScript::pending() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

std::size_t BulkScript::submitted() const {
  std::lock_guard lock(mu_);
  return submitted_;
}

std::size_t BulkScript::cancel_requests() const {
  std::lock_guard lock(mu_);
  return cancel_requests_;
}

int BulkScript::open_streams() const {
  std::lock_guard lock(mu_);
  return open_streams_;
}

Result<void> BulkScript::submit(std::vector<std::uint8_t> buffer) {
  std::lock_guard lock(mu_);
  // A failing submission is neither queued nor counted in submitted_.
  if (submit_error_) {
    Error e = std::move(*submit_error_);
    submit_error_.reset();
    return std::unexpected(std::move(e));
  }
  pending_.push_back(std::move(buffer));
  ++submitted_;
  cv_.notify_all();
  return {};
}

std::optional<Completion> BulkScript::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Ready when a cancelled transfer is owed, or when a transfer and a script item can be paired;
  // cancelled_ never exceeds pending_.size(), since it is only set to that size and each decrement
  // pops one transfer, so front() below always has an element.
  auto ready = [&] { return cancelled_ > 0 || (!pending_.empty() && !script_.empty()); };
  if (!cv_.wait_for(lock, timeout, ready)) return std::nullopt;
  Completion c;
  c.buffer = std::move(pending_.front());
  pending_.pop_front();
  // Cancelled transfers finish first, oldest first, and consume no script item; those items stay
  // for later transfers.
  if (cancelled_ > 0) {
    --cancelled_;
    c.error = make_error(ErrorCode::Cancelled);
  } else {
    auto item = std::move(script_.front());
    script_.pop_front();
    if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&item)) {
      // Data is cut to the buffer: 10 scripted bytes into a 4-byte buffer give length 4 and the
      // other 6 are dropped; 2 bytes give length 2 and leave the rest of the buffer as submitted.
      c.length = std::min(bytes->size(), c.buffer.size());
      std::copy_n(bytes->begin(), c.length, c.buffer.begin());
    } else {
      c.error = std::get<Error>(std::move(item));
    }
  }
  cv_.notify_all();
  return c;
}

void BulkScript::cancel_all() {
  std::lock_guard lock(mu_);
  ++cancel_requests_;
  // Set, not added: calling twice with 3 pending still cancels 3, and transfers submitted
  // afterwards are not cancelled.
  cancelled_ = pending_.size();
  cv_.notify_all();
}

void BulkScript::stream_opened() {
  std::lock_guard lock(mu_);
  ++open_streams_;
}

void BulkScript::stream_closed() {
  std::lock_guard lock(mu_);
  --open_streams_;
  cv_.notify_all();
}

namespace {

class FakeStream final : public BulkInStream {
 public:
  explicit FakeStream(std::shared_ptr<BulkScript> script) : script_(std::move(script)) { script_->stream_opened(); }
  ~FakeStream() override {
    // Cancels and drains every transfer pending on the script before counting the close.
    script_->cancel_all();
    while (script_->pending() > 0) script_->wait(std::chrono::milliseconds(100));
    script_->stream_closed();
  }
  Result<void> submit(std::vector<std::uint8_t> buffer) override { return script_->submit(std::move(buffer)); }
  std::optional<Completion> wait(std::chrono::milliseconds timeout) override { return script_->wait(timeout); }
  void cancel_all() override { script_->cancel_all(); }
  std::size_t pending() const override { return script_->pending(); }

 private:
  std::shared_ptr<BulkScript> script_;
};

class FakeHandle final : public DeviceHandle {
 public:
  FakeHandle(std::shared_ptr<const DeviceConfig> config, std::shared_ptr<DeviceState> state)
      : config_(std::move(config)), state_(std::move(state)) {
    // Opens and closes are counted in the DeviceState shared by every handle of the same added
    // device, which the test holds.
    ++state_->opens;
  }
  ~FakeHandle() override {
    // Only interface 0 is tracked, so only it is released here.
    if (claimed_) release_interface(0);
    ++state_->closes;
  }

  Result<std::vector<std::uint16_t>> languages() override { return config_->languages; }

  Result<std::string> string_descriptor(std::uint8_t index, std::uint16_t) override {
    auto it = config_->strings.find(index);
    // Index 0, the language table on a real device, and unknown indexes fail with Pipe; the
    // language argument is ignored.
    if (index == 0 || it == config_->strings.end()) return std::unexpected(make_error(ErrorCode::Pipe));
    return it->second;
  }

  Result<void> claim_interface(std::uint8_t number) override {
    // claim_error fails every claim of any interface; a successful claim is counted whatever the
    // number.
    if (config_->claim_error) return std::unexpected(*config_->claim_error);
    if (number == 0) claimed_ = true;
    ++state_->claims;
    return {};
  }

  void release_interface(std::uint8_t number) override {
    // Releasing twice, or releasing an interface other than 0, changes no count.
    if (number == 0 && claimed_) {
      claimed_ = false;
      ++state_->releases;
    }
  }

  Result<std::size_t> control_in(std::uint8_t rt, std::uint8_t req, std::uint16_t value, std::uint16_t index,
                                 std::span<std::uint8_t> data, std::chrono::milliseconds) override {
    // With no ControlHandler every control transfer fails with Pipe; otherwise the handler answers
    // and the timeout is dropped.
    if (!config_->control) return std::unexpected(make_error(ErrorCode::Pipe));
    return config_->control->control_in(rt, req, value, index, data);
  }

  Result<std::size_t> control_out(std::uint8_t rt, std::uint8_t req, std::uint16_t value, std::uint16_t index,
                                  std::span<const std::uint8_t> data, std::chrono::milliseconds) override {
    if (!config_->control) return std::unexpected(make_error(ErrorCode::Pipe));
    return config_->control->control_out(rt, req, value, index, data);
  }

  Result<std::unique_ptr<BulkInStream>> open_bulk_in(std::uint8_t interface_number, std::uint8_t endpoint) override {
    for (const auto& ep : config_->endpoints) {
      // The first endpoint matching both interface and address decides; whether the interface was
      // claimed is not checked.
      if (ep.interface_number != interface_number || ep.address != endpoint) continue;
      if (!ep.bulk) return std::unexpected(Error{ErrorCode::InvalidParam, std::string(kEndpointTypeText)});
      if (!config_->bulk) return std::unexpected(make_error(ErrorCode::Io));
      // Every stream from this device shares one BulkScript, so its counters cover all of them.
      return std::unique_ptr<BulkInStream>(new FakeStream(config_->bulk));
    }
    return std::unexpected(Error{ErrorCode::NotFound, std::string(kEndpointMissingText)});
  }

 private:
  std::shared_ptr<const DeviceConfig> config_;
  std::shared_ptr<DeviceState> state_;
  bool claimed_ = false;
};

class FakeDevice final : public Device {
 public:
  FakeDevice(std::shared_ptr<const DeviceConfig> config, std::shared_ptr<DeviceState> state)
      : config_(std::move(config)), state_(std::move(state)) {}

  const DeviceDescriptor& descriptor() const override { return config_->descriptor; }
  std::optional<std::string> serial_number() const override { return listed(config_->descriptor.serial_index); }
  std::optional<std::string> product() const override { return listed(config_->descriptor.product_index); }

  Result<std::shared_ptr<DeviceHandle>> open() override {
    // open_error fails every open, and no handle is made, so opens is not counted.
    if (config_->open_error) return std::unexpected(*config_->open_error);
    return std::shared_ptr<DeviceHandle>(std::make_shared<FakeHandle>(config_, state_));
  }

 private:
  std::optional<std::string> listed(std::uint8_t index) const {
    // With listed_strings false, serial and product are none even when strings holds them.
    if (!config_->listed_strings || index == 0) return std::nullopt;
    auto it = config_->strings.find(index);
    if (it == config_->strings.end()) return std::nullopt;
    return it->second;
  }

  std::shared_ptr<const DeviceConfig> config_;
  std::shared_ptr<DeviceState> state_;
};

}  // namespace

DeviceConfig make_device(std::uint16_t vid, std::uint16_t pid, std::optional<std::string> manufacturer,
                       std::optional<std::string> product, std::optional<std::string> serial) {
  DeviceConfig config;
  config.descriptor.vendor_id = vid;
  config.descriptor.product_id = pid;
  if (manufacturer) {
    // Indexes are fixed, so a device given only a serial still has it at index 3.
    config.descriptor.manufacturer_index = 1;
    config.strings[1] = *manufacturer;
  }
  if (product) {
    config.descriptor.product_index = 2;
    config.strings[2] = *product;
  }
  if (serial) {
    config.descriptor.serial_index = 3;
    config.strings[3] = *serial;
  }
  return config;
}

std::shared_ptr<DeviceState> FakeBackend::add_device(DeviceConfig config) {
  std::lock_guard lock(mu_);
  auto state = std::make_shared<DeviceState>();
  // The config is frozen as const and shared by every device listed from it; the returned state
  // lets the test read the counts.
  devices_.push_back(Entry{std::make_shared<const DeviceConfig>(std::move(config)), state});
  return state;
}

void FakeBackend::fail_listing(Error error) {
  std::lock_guard lock(mu_);
  list_error_ = std::move(error);
}

Result<std::vector<std::shared_ptr<Device>>> FakeBackend::list_devices() {
  std::lock_guard lock(mu_);
  // The error stays set, so every later listing fails too.
  if (list_error_) return std::unexpected(*list_error_);
  std::vector<std::shared_ptr<Device>> out;
  // Each listing makes new FakeDevice objects over the same config and state, so counts add up
  // across listings.
  for (const auto& e : devices_) out.push_back(std::make_shared<FakeDevice>(e.config, e.state));
  return out;
}

}  // namespace zyr::usb::fake
