#include "platform/audio/fake.hpp"

#include <utility>

namespace zyr::platform::audio::fake {

FakeStream::FakeStream(std::string id, StreamConfig cfg, RenderCallback render, ErrorCallback error,
                       std::optional<Error> play_error, std::size_t n)
    : endpoint_id(std::move(id)),
      config(cfg),
      format(format_of(render)),
      number(n),
      render_(std::move(render)),
      error_(std::move(error)),
      play_error_(std::move(play_error)) {}

bool FakeStream::playing() const {
  std::lock_guard lock(mu_);
  return playing_ && !released_;
}

bool FakeStream::released() const {
  std::lock_guard lock(mu_);
  return released_;
}

bool FakeStream::raise(const StreamError& error) {
  std::lock_guard lock(mu_);
  if (released_) return false;
  if (error_) error_(error);
  return true;
}

Result<void> FakeStream::play() {
  std::lock_guard lock(mu_);
  if (play_error_) return std::unexpected(*play_error_);
  playing_ = true;
  return {};
}

void FakeStream::release() {
  RenderCallback render;
  ErrorCallback error;
  {
    std::lock_guard lock(mu_);
    released_ = true;
    playing_ = false;
    render = std::move(render_);
    error = std::move(error_);
    render_ = RenderFn<float>{};
    error_ = nullptr;
  }
  // What the callbacks hold goes here, outside the lock.
}

namespace {

class FakeOutputStream final : public OutputStream {
 public:
  FakeOutputStream(std::shared_ptr<FakeStream> stream, std::shared_ptr<FakeBackend::Shared> shared)
      : stream_(std::move(stream)), shared_(std::move(shared)) {}
  ~FakeOutputStream() override {
    stream_->release();
    shared_->changed.notify_all();
  }
  Result<void> play() override {
    auto r = stream_->play();
    shared_->changed.notify_all();
    return r;
  }

 private:
  std::shared_ptr<FakeStream> stream_;
  std::shared_ptr<FakeBackend::Shared> shared_;
};

class FakeDevice final : public Device {
 public:
  FakeDevice(FakeEndpoint endpoint, std::shared_ptr<FakeBackend::Shared> shared)
      : endpoint_(std::move(endpoint)), shared_(std::move(shared)) {
    std::lock_guard lock(shared_->mu);
    ++shared_->live_devices;
  }
  ~FakeDevice() override {
    std::lock_guard lock(shared_->mu);
    --shared_->live_devices;
  }

  std::string_view host_name() const override { return kHostName; }
  Result<DataFlow> data_flow() const override {
    if (endpoint_.data_flow_fails) return std::unexpected(Error{"data flow unreadable"});
    return endpoint_.flow;
  }
  Result<DeviceProperties> properties() const override {
    if (endpoint_.properties_fail) return std::unexpected(Error{"property store unreadable"});
    return DeviceProperties{endpoint_.friendly_name, endpoint_.device_desc};
  }
  Result<std::string> endpoint_id() const override {
    if (endpoint_.id_fails) return std::unexpected(Error{"endpoint id unreadable"});
    return endpoint_.endpoint_id;
  }
  Result<SupportedStreamConfig> default_output_config() const override { return endpoint_.config; }

  Result<std::unique_ptr<OutputStream>> build_output_stream(const StreamConfig& config, RenderCallback render,
                                                            ErrorCallback error) const override {
    if (endpoint_.build_error) return std::unexpected(*endpoint_.build_error);
    std::shared_ptr<FakeStream> stream;
    {
      std::lock_guard lock(shared_->mu);
      stream = std::make_shared<FakeStream>(endpoint_.endpoint_id, config, std::move(render), std::move(error),
                                            endpoint_.play_error, shared_->streams.size() + 1);
      shared_->streams.push_back(stream);
    }
    shared_->changed.notify_all();
    return std::unique_ptr<OutputStream>(std::make_unique<FakeOutputStream>(std::move(stream), shared_));
  }

 private:
  FakeEndpoint endpoint_;
  std::shared_ptr<FakeBackend::Shared> shared_;
};

}  // namespace

void FakeBackend::set_endpoints(std::vector<FakeEndpoint> endpoints) {
  std::lock_guard lock(shared_->mu);
  shared_->endpoints = std::move(endpoints);
}

void FakeBackend::fail_enumeration(std::optional<Error> error) {
  std::lock_guard lock(shared_->mu);
  shared_->enumeration_error = std::move(error);
}

Result<std::vector<std::unique_ptr<Device>>> FakeBackend::active_endpoints() {
  std::vector<FakeEndpoint> endpoints;
  {
    std::lock_guard lock(shared_->mu);
    ++shared_->enumerations;
    if (shared_->enumeration_error) return std::unexpected(*shared_->enumeration_error);
    endpoints = shared_->endpoints;
  }
  std::vector<std::unique_ptr<Device>> out;
  for (auto& e : endpoints) out.push_back(std::make_unique<FakeDevice>(std::move(e), shared_));
  return out;
}

std::vector<std::shared_ptr<FakeStream>> FakeBackend::streams() const {
  std::lock_guard lock(shared_->mu);
  return shared_->streams;
}

std::shared_ptr<FakeStream> FakeBackend::wait_streams(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(shared_->mu);
  if (!shared_->changed.wait_for(lock, limit, [&] { return shared_->streams.size() >= count; })) return nullptr;
  return shared_->streams.back();
}

int FakeBackend::live_devices() const {
  std::lock_guard lock(shared_->mu);
  return shared_->live_devices;
}

std::size_t FakeBackend::enumerations() const {
  std::lock_guard lock(shared_->mu);
  return shared_->enumerations;
}

}  // namespace zyr::platform::audio::fake
