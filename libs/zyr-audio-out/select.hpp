#pragma once
// The bodies of the desktop's device commands, as plain functions over the audio handle: list the
// output devices, open the chosen one or close it; and the notice of an output that stopped.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio/audio.hpp"
#include "zyr-audio-out/device.hpp"
#include "zyr-audio-out/output_thread.hpp"

namespace zyr::audio_out {

inline constexpr std::string_view kAppLogTarget = "zyr_app::audio_out";
inline constexpr std::string_view kLostEvent = "audio_output_lost";

// The reply of `audio_outputs`.
struct AudioOutputList {
  bool supported = true;
  std::vector<device::AudioDeviceInfo> devices;
};

// {"supported":true,"devices":[{"id":"...","name":"..."}, ...]}
std::string to_json(const AudioOutputList& list);

// `audio_outputs` on the default host, or on `backend`. Always succeeds; a listing that ends
// abnormally gives no devices.
AudioOutputList audio_outputs();
AudioOutputList audio_outputs(platform::audio::AudioBackend& backend);

// `audio_output_select`: with an id, opens that device and waits for the thread's answer; without
// one, closes the output. Blocks the calling thread; the error is the message for the window.
std::expected<void, std::string> audio_output_select(const AudioOutHandle& handle,
                                                     const std::optional<std::string>& id);

// Sends one window event (name, JSON payload) to every window; failures are the sender's to ignore.
using EmitWindowEvent = std::function<void(std::string_view name, const std::string& payload_json)>;

// The lost-output notifier: logs the message and sends "audio_output_lost" with it as a JSON string.
OnLost lost_output_notifier(EmitWindowEvent emit);

}  // namespace zyr::audio_out
