#pragma once
// The audio output layer: endpoints with ids, names and data flow, a device's mix format, and
// output streams whose render and error callbacks run on a thread of the layer, one per stream.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zyr::platform::audio {

// A failure of the layer, with its text description.
struct Error {
  std::string text;
};

template <class T>
using Result = std::expected<T, Error>;

enum class DataFlow { Render, Capture };

// Sample formats in the layer's order.
enum class SampleFormat {
  I8,
  I16,
  I24,  // signed 24 bits in a 32-bit container
  I32,
  I64,
  U8,
  U16,
  U24,
  U32,
  U64,
  F32,
  F64,
  DsdU8,
  DsdU16,
  DsdU32,
};

// "i8", "i16", "i24", "i32", "i64", "u8", "u16", "u24", "u32", "u64", "f32", "f64", "dsdu8",
// "dsdu16", "dsdu32".
std::string_view sample_format_name(SampleFormat format);

// One signed 24-bit sample in its 32-bit container (the low three bytes carry it).
struct I24 {
  std::int32_t value = 0;
  friend bool operator==(I24, I24) = default;
};

// What a device plays natively: its mix format.
struct SupportedStreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  SampleFormat sample_format = SampleFormat::F32;
  friend bool operator==(const SupportedStreamConfig&, const SupportedStreamConfig&) = default;
};

// What a stream is built with; the buffer size is always the layer's default.
struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  friend bool operator==(const StreamConfig&, const StreamConfig&) = default;
};

// Kinds of errors of a running stream, in the layer's order.
enum class StreamErrorKind {
  DeviceBusy,
  RouteChanged,
  DeviceNotAvailable,
  HostUnavailable,
  InvalidInput,
  PermissionDenied,
  RealtimeDenied,
  ResourceLimit,
  StreamInvalidated,
  UnsupportedConfig,
  UnsupportedOperation,
  Xrun,
  BackendError,
  Other,
};

// The standard English sentence of each kind.
std::string_view standard_sentence(StreamErrorKind kind);

struct StreamError {
  StreamErrorKind kind = StreamErrorKind::Other;
  std::optional<std::string> text;  // present when the failure brought a description of its own
  // The error's own text when present, else the standard sentence of its kind.
  std::string displayed_text() const;
};

// Fills one device buffer of interleaved frames.
template <class T>
using RenderFn = std::move_only_function<void(std::span<T>)>;

// A render callback for one sample type; the stream's sample format follows from the member.
using RenderCallback =
    std::variant<RenderFn<std::int8_t>, RenderFn<std::int16_t>, RenderFn<I24>, RenderFn<std::int32_t>,
                 RenderFn<std::int64_t>, RenderFn<std::uint8_t>, RenderFn<std::uint16_t>,
                 RenderFn<std::uint32_t>, RenderFn<std::uint64_t>, RenderFn<float>, RenderFn<double>>;

// The sample format a render callback writes.
SampleFormat format_of(const RenderCallback& render);

using ErrorCallback = std::move_only_function<void(const StreamError&)>;

// An output stream. Built paused; dropping it stops playback and its thread, and drops both
// callbacks with everything they hold.
class OutputStream {
 public:
  virtual ~OutputStream() = default;
  virtual Result<void> play() = 0;
};

// The names the system gives an endpoint; either may be missing.
struct DeviceProperties {
  std::optional<std::string> friendly_name;
  std::optional<std::string> device_desc;
};

// One endpoint. Dropping it releases it; a stream built on it keeps what it needs.
class Device {
 public:
  virtual ~Device() = default;
  // The host this device belongs to ("alsa").
  virtual std::string_view host_name() const = 0;
  virtual Result<DataFlow> data_flow() const = 0;
  virtual Result<DeviceProperties> properties() const = 0;
  // The system's id string of the endpoint.
  virtual Result<std::string> endpoint_id() const = 0;
  // The mix format: what the device plays without conversion on our side.
  virtual Result<SupportedStreamConfig> default_output_config() const = 0;
  virtual Result<std::unique_ptr<OutputStream>> build_output_stream(const StreamConfig& config,
                                                                    RenderCallback render,
                                                                    ErrorCallback error) const = 0;
};

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;
  // Every active endpoint of either data flow, in the system's order.
  virtual Result<std::vector<std::unique_ptr<Device>>> active_endpoints() = 0;
};

// The process-wide default host (ALSA).
std::shared_ptr<AudioBackend> default_backend();

}  // namespace zyr::platform::audio
