#pragma once
// Which output devices the machine has, each with a text id and a display name, and what a
// failing output stream's error means to the user.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio/audio.hpp"

namespace zyr::audio_out::device {

inline constexpr std::string_view kLogTarget = "zyr_audio_out::device::imp";

struct AudioDeviceInfo {
  std::string id;    // the host name, a colon and the endpoint id; the name when the id is unreadable
  std::string name;  // the friendly name, else the device description
  friend bool operator==(const AudioDeviceInfo&, const AudioDeviceInfo&) = default;
};

// Every active endpoint that renders, in the system's order. Endpoints whose data flow cannot be
// read are left out.
platform::audio::Result<std::vector<std::unique_ptr<platform::audio::Device>>> output_devices(
    platform::audio::AudioBackend& backend);

// The output devices of the default host, or of `backend`. Never fails: an enumeration failure
// is logged and gives an empty list.
std::vector<AudioDeviceInfo> list_output_devices();
std::vector<AudioDeviceInfo> list_output_devices(platform::audio::AudioBackend& backend);

// The id and name of one device; nothing when it has no readable name.
std::optional<AudioDeviceInfo> device_info(const platform::audio::Device& device);

// The message for an error of a running stream, or nothing for the errors that need no report.
std::optional<std::string> on_stream_error(const platform::audio::StreamError& error);

}  // namespace zyr::audio_out::device
