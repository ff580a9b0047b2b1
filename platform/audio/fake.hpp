#pragma once
// A fake audio host for tests: scripted endpoints, and streams whose callbacks the test drives
// (render one buffer, raise an error) from any thread while their owner may release them.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/audio.hpp"

namespace zyr::platform::audio::fake {

inline constexpr std::string_view kHostName = "fake";

// One scripted endpoint.
struct FakeEndpoint {
  std::string endpoint_id;
  bool id_fails = false;
  std::optional<std::string> friendly_name = std::nullopt;
  std::optional<std::string> device_desc = std::nullopt;
  bool properties_fail = false;
  DataFlow flow = DataFlow::Render;
  bool data_flow_fails = false;
  Result<SupportedStreamConfig> config = SupportedStreamConfig{2, 48000, SampleFormat::F32};
  std::optional<Error> build_error = std::nullopt;
  std::optional<Error> play_error = std::nullopt;
};

// A stream the fake built: what it was built with, and its callbacks until it is released.
class FakeStream {
 public:
  FakeStream(std::string endpoint_id, StreamConfig config, RenderCallback render, ErrorCallback error,
             std::optional<Error> play_error, std::size_t number);

  const std::string endpoint_id;
  const StreamConfig config;
  const SampleFormat format;
  const std::size_t number;  // 1 for the first stream the backend built

  bool playing() const;
  bool released() const;

  // Runs the render callback on a zeroed buffer of `samples` samples and hands it back; nothing
  // once the stream is released or when it renders another sample type.
  template <class T>
  std::optional<std::vector<T>> render(std::size_t samples) {
    std::lock_guard lock(mu_);
    if (released_) return std::nullopt;
    auto* fn = std::get_if<RenderFn<T>>(&render_);
    if (!fn) return std::nullopt;
    std::vector<T> buf(samples);
    (*fn)(std::span<T>(buf));
    return buf;
  }
  // Runs the error callback; false once the stream is released.
  bool raise(const StreamError& error);

  // The stream side.
  Result<void> play();
  void release();

 private:
  mutable std::mutex mu_;
  RenderCallback render_;
  ErrorCallback error_;
  std::optional<Error> play_error_;
  bool playing_ = false;
  bool released_ = false;
};

class FakeBackend final : public AudioBackend {
 public:
  void set_endpoints(std::vector<FakeEndpoint> endpoints);
  void fail_enumeration(std::optional<Error> error);

  Result<std::vector<std::unique_ptr<Device>>> active_endpoints() override;

  // Every stream built so far, oldest first.
  std::vector<std::shared_ptr<FakeStream>> streams() const;
  // Waits (at most `limit`) until `count` streams have been built; the newest, or nothing.
  std::shared_ptr<FakeStream> wait_streams(std::size_t count, std::chrono::milliseconds limit) const;
  // Device objects handed out and not yet released.
  int live_devices() const;
  std::size_t enumerations() const;

  // The device side.
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

struct FakeBackend::Shared {
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::vector<FakeEndpoint> endpoints;
  std::optional<Error> enumeration_error;
  std::vector<std::shared_ptr<FakeStream>> streams;
  int live_devices = 0;
  std::size_t enumerations = 0;
};

}  // namespace zyr::platform::audio::fake
