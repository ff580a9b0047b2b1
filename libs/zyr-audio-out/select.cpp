/*
 * Implements the device commands over the handle's queue. It lists devices, with exceptions
 * caught, and writes the list as JSON. It opens or closes the output by sending a command and, for
 * an open, waiting for the reply. It also builds the notifier called when an output stops.
 */
#include "zyr-audio-out/select.hpp"

#include <utility>

#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/queue.hpp"

namespace zyr::audio_out {

namespace {

constexpr std::string_view kThreadStopped = "音声の出力のスレッドが止まっています";

AudioOutputList guarded_listing(const std::function<std::vector<device::AudioDeviceInfo>()>& list) {
  AudioOutputList out;
  try {
    out.devices = list();
  } catch (...) {
    out.devices.clear();
  }
  return out;
}

}  // namespace

std::string to_json(const AudioOutputList& list) {
  json::Writer w;
  w.begin_object();
  w.key("supported");
  w.boolean(list.supported);
  w.key("devices");
  w.begin_array();
  for (const auto& d : list.devices) {
    w.begin_object();
    w.key("id");
    w.string(d.id);
    w.key("name");
    w.string(d.name);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

AudioOutputList audio_outputs() {
  return guarded_listing([] { return device::list_output_devices(); });
}

AudioOutputList audio_outputs(platform::audio::AudioBackend& backend) {
  return guarded_listing([&] { return device::list_output_devices(backend); });
}

std::expected<void, std::string> audio_output_select(const AudioOutHandle& handle,
                                                     const std::optional<std::string>& id) {
  if (!id) {
    (void)handle.sender.send(AudioOutCommand{AudioOutCommand::Close{}});
    // The send's result is ignored, so closing reports success even when the thread is gone.
    log::info(kAppLogTarget, "音声の出力デバイスを閉じた（OS の既定で再生する）");
    return {};
  }
  std::string message;
  {
    auto [reply, answer] = runtime::unbounded<OpenReply>();
    // The only reply sender travels with the command, so a thread that drops it unanswered
    // closes the channel instead of leaving us waiting.
    if (!handle.sender.send(AudioOutCommand{AudioOutCommand::Open{std::move(reply), *id}})) {
      message = kThreadStopped;
    } else if (auto outcome = answer.recv(); !outcome) {
      message = kThreadStopped;
    } else if (*outcome) {
      log::info(kAppLogTarget, "音声の出力デバイスを開いた: {}", *id);
      return {};
    } else {
      // The thread's own message goes to the window unchanged.
      message = std::move(outcome->error());
    }
  }
  log::warn(kAppLogTarget, "音声の出力デバイスを開けない（{}）: {}", *id, message);
  return std::unexpected(std::move(message));
}

OnLost lost_output_notifier(EmitWindowEvent emit) {
  return [emit = std::move(emit)](std::string message) {
    log::warn(kAppLogTarget, "音声の出力デバイスが止まった: {}", message);
    std::string payload;
    json::append_string(payload, message);
    // The message is encoded as a JSON string; with no emitter set, it is only logged.
    if (emit) emit(kLostEvent, payload);
  };
}

}  // namespace zyr::audio_out
