#pragma once
// The thread "audio-out": owns the one open output device, opens and closes it on request, plays
// the shared mixer through it, and reports a device that stopped working.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "platform/audio/audio.hpp"
#include "platform/runtime/queue.hpp"
#include "zyr-audio-out/mixer.hpp"

namespace zyr::audio_out {

// The one outcome of an Open: success once the new stream plays, or the message why not.
using OpenReply = std::expected<void, std::string>;
using ReplySender = runtime::UnboundedSender<OpenReply>;

struct AudioOutCommand {
  struct Open {
    ReplySender reply;
    std::string id;  // as device_info gives it
  };
  struct Close {};
  struct StreamError {
    std::string message;
    std::uint64_t generation = 0;  // of the output whose stream failed
  };
  struct Shutdown {};

  std::variant<Open, Close, StreamError, Shutdown> value;
};

using CommandSender = runtime::UnboundedSender<AudioOutCommand>;
using CommandReceiver = runtime::QueueReceiver<AudioOutCommand>;
// Called on "audio-out" with the message when the open device stops.
using OnLost = std::move_only_function<void(std::string)>;

// What the thread owns.
struct AudioOutWorker {
  CommandSender notify;  // handed to the error reporter of every stream
  std::unique_ptr<platform::audio::OutputStream> current;
  std::shared_ptr<SharedMixer> mixer;
  std::uint64_t generation = 0;  // raised at every Open, before any device is looked up
  CommandReceiver commands;
  OnLost on_lost;
  std::shared_ptr<platform::audio::AudioBackend> backend;  // the host the devices come from
};

// The body of "audio-out": serves commands one at a time until Shutdown.
void audio_out_thread_main(AudioOutWorker worker);

// The desktop's handle on the thread. Dropping the last reference sends Shutdown.
class AudioOutHandle {
 public:
  AudioOutHandle(CommandSender sender, std::shared_ptr<SharedMixer> mixer);
  ~AudioOutHandle();
  AudioOutHandle(const AudioOutHandle&) = delete;
  AudioOutHandle& operator=(const AudioOutHandle&) = delete;

  CommandSender sender;
  std::shared_ptr<SharedMixer> mixer;
};

// A worker and the handle on its queue, sharing `mixer`; nothing runs yet.
struct AudioOutParts {
  AudioOutWorker worker;
  std::shared_ptr<AudioOutHandle> handle;
};
AudioOutParts make_audio_out(std::shared_ptr<SharedMixer> mixer, OnLost on_lost,
                             std::shared_ptr<platform::audio::AudioBackend> backend);

// The launch-time start: builds the resampler table and the one mixer, starts "audio-out" (never
// joined) and gives the handle to keep as managed state. When the thread cannot be created the
// failure is logged and the handle's commands find the queue closed.
std::shared_ptr<AudioOutHandle> start_audio_out(
    OnLost on_lost, std::shared_ptr<platform::audio::AudioBackend> backend = platform::audio::default_backend());

}  // namespace zyr::audio_out
