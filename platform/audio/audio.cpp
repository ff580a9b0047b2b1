#include "platform/audio/audio.hpp"

namespace zyr::platform::audio {

std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return "i8";
    case SampleFormat::I16: return "i16";
    case SampleFormat::I24: return "i24";
    case SampleFormat::I32: return "i32";
    case SampleFormat::I64: return "i64";
    case SampleFormat::U8: return "u8";
    case SampleFormat::U16: return "u16";
    case SampleFormat::U24: return "u24";
    case SampleFormat::U32: return "u32";
    case SampleFormat::U64: return "u64";
    case SampleFormat::F32: return "f32";
    case SampleFormat::F64: return "f64";
    case SampleFormat::DsdU8: return "dsdu8";
    case SampleFormat::DsdU16: return "dsdu16";
    case SampleFormat::DsdU32: return "dsdu32";
  }
  return "?";
}

std::string_view standard_sentence(StreamErrorKind kind) {
  switch (kind) {
    case StreamErrorKind::DeviceBusy:
      return "The requested device is temporarily busy. Another application or stream may be using it.";
    case StreamErrorKind::RouteChanged:
      return "The audio route changed. The stream was automatically rerouted to a different device.";
    case StreamErrorKind::DeviceNotAvailable:
      return "The requested audio device is not available. It may have been disconnected.";
    case StreamErrorKind::HostUnavailable:
      return "The requested audio host is not available. The subsystem or daemon may not be installed or "
             "running.";
    case StreamErrorKind::InvalidInput: return "Invalid input or argument.";
    case StreamErrorKind::PermissionDenied: return "Permission denied. Grant the required access and retry.";
    case StreamErrorKind::RealtimeDenied:
      return "Real-time scheduling was refused for the audio thread. Audio may be subject to increased latency "
             "or glitches under load.";
    case StreamErrorKind::ResourceLimit:
      return "An OS resource limit was reached. Freeing resources and retrying may succeed.";
    case StreamErrorKind::StreamInvalidated: return "The stream configuration is no longer valid and must be rebuilt.";
    case StreamErrorKind::UnsupportedConfig: return "The requested stream configuration is not supported by the device.";
    case StreamErrorKind::UnsupportedOperation: return "The requested operation is not supported.";
    case StreamErrorKind::Xrun: return "A buffer underrun or overrun occurred.";
    case StreamErrorKind::BackendError: return "The audio backend returned an unclassified error.";
    case StreamErrorKind::Other: return "An error occurred.";
  }
  return "An error occurred.";
}

std::string StreamError::displayed_text() const {
  if (text) return *text;
  return std::string(standard_sentence(kind));
}

SampleFormat format_of(const RenderCallback& render) {
  static constexpr SampleFormat kByIndex[] = {
      SampleFormat::I8,  SampleFormat::I16, SampleFormat::I24, SampleFormat::I32,
      SampleFormat::I64, SampleFormat::U8,  SampleFormat::U16, SampleFormat::U32,
      SampleFormat::U64, SampleFormat::F32, SampleFormat::F64,
  };
  static_assert(std::size(kByIndex) == std::variant_size_v<RenderCallback>);
  return kByIndex[render.index()];
}

}  // namespace zyr::platform::audio
