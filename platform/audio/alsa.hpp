#pragma once
// The audio output layer over ALSA: endpoints from the PCM name hints, the mix format read from
// a PCM's configuration space, and streams fed by a writer thread of their own.
//
// An endpoint is one hinted PCM in one direction: its id is the hint's NAME ("hw:CARD=PCH,DEV=0",
// "default", "null"), its friendly name the hint's DESC on one line, its description the name of
// the card it lives on. Every hinted PCM counts as active. The mix format is what the PCM takes
// without our converting: 2 channels (else the nearest count), 48000 Hz (else the nearest rate)
// and the first accepted format of choose_format. A stream opens the PCM for interleaved writes
// with periods of about 10 ms in a buffer of about 50 ms; its thread renders one period at a time
// and writes it, and a failed write that cannot be recovered becomes the error callback.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/audio/audio.hpp"

namespace zyr::platform::audio::alsa {

// The host name in device ids.
inline constexpr std::string_view kHostName = "alsa";

// How a stream is buffered when nothing else is asked for.
inline constexpr unsigned kPeriodMicros = 10000;
inline constexpr unsigned kBufferMicros = 50000;

// The layer's format of an ALSA sample format (snd_pcm_format_t), when it has one. ALSA has no
// 64-bit integer formats, so i64 and u64 never come from here.
std::optional<SampleFormat> from_alsa_format(int alsa_format);
std::optional<int> to_alsa_format(SampleFormat format);

// Chooses the mix format among the formats a PCM accepts: 32-bit float first (what a shared mixing
// engine would run at), then the wider integers, then what is left; nothing when none of them is
// accepted.
std::optional<SampleFormat> choose_format(const std::function<bool(SampleFormat)>& accepts);

// The data flows of a name hint's IOID: "Output", "Input", or none (either way).
std::vector<DataFlow> flows_of_ioid(const char* ioid);

// A stream error for a negative ALSA result of `call`. A device that went away is
// DeviceNotAvailable; an underrun is Xrun without text of its own; the rest carry the call and
// the system's description.
StreamError stream_error_of(int alsa_error, std::string_view call);

// A new handle on the ALSA host. ALSA's own diagnostics go to the log (Debug) instead of stderr.
std::shared_ptr<AudioBackend> make_backend();

}  // namespace zyr::platform::audio::alsa
