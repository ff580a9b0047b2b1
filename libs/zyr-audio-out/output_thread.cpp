/*
 * Runs the "audio-out" thread, which takes Open, Close, StreamError and Shutdown commands from one
 * queue and owns the open stream. An Open closes any current output, raises the generation and
 * finds the device by id. It then plays a stream whose render callback draws on the shared mixer;
 * the stream's error callback posts a StreamError, tagged with that generation, back into the same
 * queue. make_audio_out wires that queue between the worker, which keeps a sender copy for those
 * reports, and the handle, whose destruction sends Shutdown.
 */
#include "zyr-audio-out/output_thread.hpp"

#include <utility>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/runtime/thread.hpp"
#include "zyr-audio-out/device.hpp"
#include "zyr-audio-out/render.hpp"

namespace zyr::audio_out {

namespace pa = platform::audio;

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Lists the formats that make_render_callback gives nothing for. open_output checks this first, so
// the callback it later unwraps to build the stream is present.
bool has_render_callback(pa::SampleFormat format) {
  switch (format) {
    case pa::SampleFormat::U24:
    case pa::SampleFormat::DsdU8:
    case pa::SampleFormat::DsdU16:
    case pa::SampleFormat::DsdU32: return false;
    default: return true;
  }
}

// Releases the stream, if any, then empties every mixer track.
void close_output(AudioOutWorker& w) {
  w.current.reset();
  // The tracks are emptied under the mixer lock after the stream is gone, so the next output
  // begins with nothing queued.
  w.mixer->with([](Mixer& m) { m.clear_all(); });
}

OpenReply open_output(AudioOutWorker& w, const std::string& id) {
  close_output(w);
  // The generation is raised even if this Open fails, so an error report from any earlier stream
  // carries an older number and is ignored. On failure no output stays open.
  ++w.generation;

  std::unique_ptr<pa::Device> chosen;
  {
    auto devices = device::output_devices(*w.backend);
    if (!devices) return std::unexpected(fmt::format("出力デバイスの列挙に失敗: {}", devices.error().text));
    for (auto& d : *devices) {
      const auto info = device::device_info(*d);
      if (info && info->id == id) {
        chosen = std::move(d);
        break;
      }
    }
  }  // every device passed over is released here
  if (!chosen) return std::unexpected(std::string("出力デバイスが見つかりません"));

  const auto config = chosen->default_output_config();
  if (!config) return std::unexpected(fmt::format("出力の設定を読めません: {}", config.error().text));
  if (!has_render_callback(config->sample_format)) {
    return std::unexpected(
        fmt::format("対応していないサンプル形式です: {}", pa::sample_format_name(config->sample_format)));
  }
  const pa::StreamConfig stream_config{config->channels, config->sample_rate};

  auto render = make_render_callback(make_render_state(w.mixer, config->channels, config->sample_rate),
                                     config->sample_format);
  // Only reports that on_stream_error turns into a message are posted; if the queue is closed, the
  // send result is ignored.
  pa::ErrorCallback report = [notify = w.notify, generation = w.generation](const pa::StreamError& e) {
    if (auto message = device::on_stream_error(e)) {
      (void)notify.send(AudioOutCommand{AudioOutCommand::StreamError{std::move(*message), generation}});
    }
  };

  auto stream = chosen->build_output_stream(stream_config, std::move(*render), std::move(report));
  if (!stream) return std::unexpected(fmt::format("出力デバイスを開けません: {}", stream.error().text));
  if (auto played = (*stream)->play(); !played) {
    // The built stream is released here, so a failed start leaves nothing open.
    stream->reset();
    return std::unexpected(fmt::format("出力を始められません: {}", played.error().text));
  }
  w.current = std::move(*stream);
  return {};
}

}  // namespace

void audio_out_thread_main(AudioOutWorker w) {
  for (;;) {
    auto command = w.commands.recv();
    if (!command) break;  // every sender is gone
    const bool stop = std::visit(
        Overloaded{
            [&](AudioOutCommand::Open& open) {
              OpenReply outcome = open_output(w, open.id);
              (void)open.reply.send(std::move(outcome));  // a requester that left loses it
              return false;
            },
            [&](AudioOutCommand::Close&) {
              close_output(w);
              return false;
            },
            [&](AudioOutCommand::StreamError& error) {
              // A report of a stream already replaced or closed is stale.
              if (error.generation != w.generation || !w.current) return false;
              // A Close keeps the generation, so it is the empty current above that discards a
              // report arriving after a Close.
              close_output(w);
              if (w.on_lost) w.on_lost(std::move(error.message));
              return false;
            },
            [&](AudioOutCommand::Shutdown&) { return true; },
        },
        command->value);
    if (stop) break;
  }
  // Teardown order: the callback and both queue ends go first, then this mixer reference. Each
  // stream's render state holds its own mixer reference, and the backend is released last, after
  // the stream.
  w.on_lost = nullptr;
  { CommandReceiver gone = std::move(w.commands); }
  { CommandSender gone = std::move(w.notify); }
  w.mixer.reset();
  w.current.reset();
  w.backend.reset();
}

AudioOutHandle::AudioOutHandle(CommandSender s, std::shared_ptr<SharedMixer> m)
    : sender(std::move(s)), mixer(std::move(m)) {}

// The send's failure is ignored when the thread is already gone.
AudioOutHandle::~AudioOutHandle() { (void)sender.send(AudioOutCommand{AudioOutCommand::Shutdown{}}); }

AudioOutParts make_audio_out(std::shared_ptr<SharedMixer> mixer, OnLost on_lost,
                             std::shared_ptr<pa::AudioBackend> backend) {
  auto [sender, receiver] = runtime::unbounded<AudioOutCommand>();
  CommandSender notify = sender;
  // The generation starts at 0, and no stream is open until the first Open.
  AudioOutWorker worker{std::move(notify), nullptr, mixer, 0, std::move(receiver), std::move(on_lost),
                        std::move(backend)};
  auto handle = std::make_shared<AudioOutHandle>(std::move(sender), std::move(mixer));
  return AudioOutParts{std::move(worker), std::move(handle)};
}

std::shared_ptr<AudioOutHandle> start_audio_out(OnLost on_lost, std::shared_ptr<pa::AudioBackend> backend) {
  auto mixer = std::make_shared<SharedMixer>(Mixer(ResamplerTable::standard()));
  auto parts = make_audio_out(std::move(mixer), std::move(on_lost), std::move(backend));
  auto thread = runtime::Thread::spawn("audio-out", runtime::kDefaultStackSize,
                                       [w = std::move(parts.worker)]() mutable { audio_out_thread_main(std::move(w)); });
  if (!thread) {
    // The worker went with the body: the queue has no receiver now.
    log::error(device::kLogTarget, "音声の出力のスレッドを起こせない: {}", thread.error());
  } else {
    // Detached: the thread ends on its own once it handles Shutdown.
    thread->detach();
  }
  return std::move(parts.handle);
}

}  // namespace zyr::audio_out
