/*
 * Lists the backend's active endpoints that render, turns each into an id and display name, and
 * turns a running stream's error into a user message or into nothing. list_output_devices gets its
 * devices from output_devices, then passes each one to device_info and silently drops those that
 * give nothing. output_devices passes a backend failure on, while list_output_devices logs it and
 * returns an empty list.
 */
#include "zyr-audio-out/device.hpp"

#include <utility>

#include "platform/log/log.hpp"

namespace zyr::audio_out::device {

namespace pa = platform::audio;

pa::Result<std::vector<std::unique_ptr<pa::Device>>> output_devices(pa::AudioBackend& backend) {
  auto all = backend.active_endpoints();
  if (!all) return std::unexpected(all.error());
  std::vector<std::unique_ptr<pa::Device>> out;
  for (auto& d : *all) {
    const auto flow = d->data_flow();
    // An endpoint whose flow is Capture, or whose flow query fails, is not moved and is destroyed
    // with `all` when the function returns.
    if (flow && *flow == pa::DataFlow::Render) out.push_back(std::move(d));
  }
  return out;
}

std::vector<AudioDeviceInfo> list_output_devices() { return list_output_devices(*pa::default_backend()); }

std::vector<AudioDeviceInfo> list_output_devices(pa::AudioBackend& backend) {
  auto devices = output_devices(backend);
  if (!devices) {
    log::warn(kLogTarget, "出力デバイスの列挙に失敗: {}", devices.error().text);
    return {};
  }
  std::vector<AudioDeviceInfo> out;
  for (const auto& d : *devices) {
    if (auto info = device_info(*d)) out.push_back(std::move(*info));
  }
  return out;
}

std::optional<AudioDeviceInfo> device_info(const pa::Device& device) {
  auto props = device.properties();
  if (!props) return std::nullopt;
  // The friendly name wins when present, so the description only serves devices that lack one.
  std::optional<std::string> name = props->friendly_name ? props->friendly_name : props->device_desc;
  if (!name) return std::nullopt;
  auto endpoint = device.endpoint_id();
  // Ids are unique per host only when endpoint ids are; the name fallback can give two devices the
  // same id.
  std::string id = endpoint ? std::string(device.host_name()) + ":" + *endpoint : *name;
  return AudioDeviceInfo{std::move(id), std::move(*name)};
}

std::optional<std::string> on_stream_error(const pa::StreamError& error) {
  using K = pa::StreamErrorKind;
  switch (error.kind) {
    case K::RouteChanged:
    case K::RealtimeDenied:
    // Route changes, realtime refusal and xruns give nothing, so the caller shows no message for
    // them.
    case K::Xrun: return std::nullopt;
    case K::DeviceNotAvailable: return std::string("出力デバイスが使えなくなりました");
    default: return "出力デバイスが止まりました: " + error.displayed_text();
  }
}

}  // namespace zyr::audio_out::device
