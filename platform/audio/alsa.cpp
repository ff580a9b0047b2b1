/*
 * Plays audio through ALSA. The backend lists PCM device hints as AlsaDevice objects, one per data
 * flow. A device opens its PCM non-blocking anew for each query: once to negotiate a default
 * format, channel count and rate, and once to fix hardware and software parameters for a stream.
 * AlsaStream then owns that PCM and a thread. The thread waits for play(), renders one period at a
 * time, and writes interleaved frames, pacing itself against the clock when the device never
 * blocks. playing_ and stop_ are shared between the owner and the thread under one mutex. Library
 * diagnostics go to the debug log.
 */
#include "platform/audio/alsa.hpp"

#include <alsa/asoundlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/runtime/thread.hpp"

namespace zyr::platform::audio::alsa {

namespace {

constexpr std::string_view kLogTarget = "platform::audio::alsa";
constexpr std::uint32_t kPreferredRate = 48000;
constexpr unsigned kPreferredChannels = 2;
// The stream thread's stack: 256 << 10 = 262144 bytes.
constexpr std::size_t kStreamThreadStack = std::size_t(256) << 10;

struct FormatPair {
  SampleFormat ours;
  snd_pcm_format_t theirs;
};

// Little-endian layouts only: the machine's own byte order.
constexpr FormatPair kFormats[] = {
    {SampleFormat::I8, SND_PCM_FORMAT_S8},           {SampleFormat::I16, SND_PCM_FORMAT_S16_LE},
    {SampleFormat::I24, SND_PCM_FORMAT_S24_LE},      {SampleFormat::I32, SND_PCM_FORMAT_S32_LE},
    {SampleFormat::U8, SND_PCM_FORMAT_U8},           {SampleFormat::U16, SND_PCM_FORMAT_U16_LE},
    {SampleFormat::U24, SND_PCM_FORMAT_U24_LE},      {SampleFormat::U32, SND_PCM_FORMAT_U32_LE},
    {SampleFormat::F32, SND_PCM_FORMAT_FLOAT_LE},    {SampleFormat::F64, SND_PCM_FORMAT_FLOAT64_LE},
    {SampleFormat::DsdU8, SND_PCM_FORMAT_DSD_U8},    {SampleFormat::DsdU16, SND_PCM_FORMAT_DSD_U16_LE},
    {SampleFormat::DsdU32, SND_PCM_FORMAT_DSD_U32_LE},
};

// The order in which choose_format tries formats; the first one the device accepts wins. A device
// offering both I16 and F32 gets F32.
constexpr SampleFormat kPreference[] = {
    SampleFormat::F32, SampleFormat::I32, SampleFormat::I24,    SampleFormat::I16,    SampleFormat::F64,
    SampleFormat::U32, SampleFormat::U16, SampleFormat::I8,     SampleFormat::U8,     SampleFormat::U24,
    SampleFormat::DsdU32, SampleFormat::DsdU16, SampleFormat::DsdU8,
};

std::string alsa_text(int err) { return snd_strerror(err); }

// Gives errors of the form "snd_pcm_open: <ALSA's text for err>".
Error call_error(std::string_view call, int err) { return Error{fmt::format("{}: {}", call, alsa_text(err))}; }

// ALSA prints its diagnostics to stderr unless told otherwise.
void log_alsa_message(const char* file, int line, const char* function, int err, const char* format, ...) {
  // Returns before formatting when debug logging is off, so disabled logging costs no vsnprintf.
  // Messages longer than the 512-byte buffer are truncated.
  if (!log::enabled(log::Level::Debug)) return;
  char buf[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  if (err != 0) {
    log::debug(kLogTarget, "{}:{} {}: {} ({})", file ? file : "", line, function ? function : "", buf, alsa_text(err));
  } else {
    log::debug(kLogTarget, "{}:{} {}: {}", file ? file : "", line, function ? function : "", buf);
  }
}

// call_once installs the handler a single time, even when make_backend runs concurrently.
void route_alsa_messages() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(&log_alsa_message); });
}

// Skips the close for a null handle, so an empty PcmPtr can be destroyed.
struct PcmCloser {
  void operator()(snd_pcm_t* pcm) const {
    if (pcm) snd_pcm_close(pcm);
  }
};
using PcmPtr = std::unique_ptr<snd_pcm_t, PcmCloser>;

Result<PcmPtr> open_playback(const std::string& name) {
  snd_pcm_t* raw = nullptr;
  // Non-blocking, so that a busy device fails instead of waiting for its owner to let go.
  const int err = snd_pcm_open(&raw, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  if (err < 0) return std::unexpected(call_error("snd_pcm_open", err));
  return PcmPtr(raw);
}

struct HwParamsFree {
  void operator()(snd_pcm_hw_params_t* p) const { snd_pcm_hw_params_free(p); }
};
using HwParamsPtr = std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree>;

// Fills the parameters with the device's full configuration space, which the set calls then
// narrow. On an early return the unique_ptr frees the allocation.
Result<HwParamsPtr> any_params(snd_pcm_t* pcm) {
  snd_pcm_hw_params_t* raw = nullptr;
  int err = snd_pcm_hw_params_malloc(&raw);
  if (err < 0) return std::unexpected(call_error("snd_pcm_hw_params_malloc", err));
  HwParamsPtr params(raw);
  err = snd_pcm_hw_params_any(pcm, params.get());
  if (err < 0) return std::unexpected(call_error("snd_pcm_hw_params_any", err));
  return params;
}

// Extracts the sample type T from RenderFn<T>, so that run() can instantiate write_loop<T> for
// whichever alternative render_ holds.
template <class F>
struct RenderArg;
template <class T>
struct RenderArg<RenderFn<T>> {
  using type = T;
};

// One open PCM and the thread that writes it, period by period, with what the render callback
// puts into each period.
class AlsaStream final : public OutputStream {
 public:
  // Takes a PCM whose parameters are already set and prepared. period and buffer are in frames, as
  // the hardware settled them.
  AlsaStream(PcmPtr pcm, RenderCallback render, ErrorCallback error, StreamConfig config,
             snd_pcm_uframes_t period, snd_pcm_uframes_t buffer)
      : pcm_(std::move(pcm)),
        render_(std::move(render)),
        error_(std::move(error)),
        config_(config),
        period_(period),
        buffer_(buffer) {}

  // stop_ is set under the lock and then notified, which wakes the thread wherever it waits: in
  // run, sleep_until or fail. The join must finish before the PCM is dropped and closed, because
  // the thread writes to pcm_. snd_pcm_drop discards frames still queued.
  ~AlsaStream() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) (void)thread_.join();
    snd_pcm_drop(pcm_.get());
    pcm_.reset();
  }

  // Must be called once, after construction and before play(). The thread runs run() on this
  // object, which therefore must not move.
  Result<void> start_thread() {
    auto spawned = runtime::Thread::spawn("audio-stream", kStreamThreadStack, [this] { run(); });
    if (!spawned) return std::unexpected(Error{fmt::format("cannot start the stream thread: {}", spawned.error())});
    thread_ = std::move(*spawned);
    return {};
  }

  // A disconnected device is reported as ENODEV before anything is started. Calling play() again
  // only sets a flag that is already true.
  Result<void> play() override {
    const snd_pcm_state_t state = snd_pcm_state(pcm_.get());
    if (state == SND_PCM_STATE_DISCONNECTED) return std::unexpected(call_error("snd_pcm_state", -ENODEV));
    {
      std::lock_guard lock(mu_);
      playing_ = true;
    }
    cv_.notify_all();
    return {};
  }

 private:
  // Blocks until play() or destruction. A stream destroyed before play() returns here without
  // writing a frame.
  void run() {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return playing_ || stop_; });
      if (stop_) return;
    }
    std::visit(
        [&](auto& fn) {
          using T = typename RenderArg<std::decay_t<decltype(fn)>>::type;
          write_loop<T>(fn);
        },
        render_);
  }

  bool stopping() {
    std::lock_guard lock(mu_);
    return stop_;
  }

  // Waits until `deadline` or a stop; false on a stop.
  bool sleep_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    // wait_until returns the predicate's value, so this returns false exactly when stop_ is set.
    return !cv_.wait_until(lock, deadline, [&] { return stop_; });
  }

  // Reports the error, then parks the thread until stop_ is set. No further writes happen, and the
  // destructor's join still returns promptly.
  void fail(int err, std::string_view call) {
    error_(stream_error_of(err, call));
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stop_; });
  }

  template <class T>
  void write_loop(RenderFn<T>& render) {
    const std::size_t channels = config_.channels;
    std::vector<T> period(static_cast<std::size_t>(period_) * channels);
    // A PCM that never makes us wait (null, file) would be written as fast as the processor
    // goes; such a stream is held to real time, at most one buffer ahead. The first wait a
    // device imposes shows that it keeps time itself.
    bool paced = true;
    std::uint64_t written = 0;
    const auto t0 = std::chrono::steady_clock::now();
    while (!stopping()) {
      // The first buffer's worth of frames goes out without waiting. After that, each period waits
      // until the wall time since t0 covers the frames written beyond one buffer. With period
      // 1024, buffer 4096 and 48000 Hz, the period after 4096 frames waits until t0 + 1024/48000 s
      // ≈ 21.3 ms.
      if (paced && written + period_ > buffer_) {
        const double ahead_s = double(written + period_ - buffer_) / double(config_.sample_rate);
        const auto deadline = t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       std::chrono::duration<double>(ahead_s));
        if (!sleep_until(deadline)) return;
      }
      // The callback fills the whole period, period_ frames times channels samples, before any of
      // it is written.
      render(std::span<T>(period));
      snd_pcm_uframes_t done = 0;
      while (done < period_) {
        if (stopping()) return;
        // A write may take fewer frames than asked. The offset is done*channels samples, so the
        // rest of a partly written period follows on the next call.
        const snd_pcm_sframes_t r = snd_pcm_writei(pcm_.get(), period.data() + done * channels, period_ - done);
        if (r >= 0) {
          done += static_cast<snd_pcm_uframes_t>(r);
          written += static_cast<std::uint64_t>(r);
          continue;
        }
        int err = static_cast<int>(r);
        // With the PCM opened non-blocking, a full buffer returns -EAGAIN. That shows the device
        // keeps time, so pacing is switched off for good. snd_pcm_wait waits at most 100 ms; a
        // time-out (0) also just retries the write.
        if (err == -EAGAIN) {
          paced = false;
          err = snd_pcm_wait(pcm_.get(), 100);
          if (err >= 0) continue;
        }
        // An underrun (-EPIPE) is reported as an Xrun but then recovered, and writing goes on. A
        // suspend (-ESTRPIPE) or interruption (-EINTR) is recovered without a report. When
        // recovery fails, its own error goes to fail.
        if (err == -EPIPE) error_(stream_error_of(err, "snd_pcm_writei"));
        if (err == -EPIPE || err == -ESTRPIPE || err == -EINTR) {
          const int rec = snd_pcm_recover(pcm_.get(), err, 1);
          if (rec >= 0) continue;
          err = rec;
        }
        // Any other error, or a failed wait, ends the stream through fail.
        fail(err, "snd_pcm_writei");
        return;
      }
    }
  }

  PcmPtr pcm_;
  RenderCallback render_;
  ErrorCallback error_;
  const StreamConfig config_;
  const snd_pcm_uframes_t period_;
  const snd_pcm_uframes_t buffer_;
  // Guards playing_ and stop_, the only state shared with the stream thread.
  std::mutex mu_;
  std::condition_variable cv_;
  bool playing_ = false;
  bool stop_ = false;
  runtime::Thread thread_;
};

class AlsaDevice final : public Device {
 public:
  AlsaDevice(std::string name, std::optional<std::string> desc, std::optional<std::string> card, DataFlow flow)
      : name_(std::move(name)), desc_(std::move(desc)), card_(std::move(card)), flow_(flow) {}

  std::string_view host_name() const override { return kHostName; }
  Result<DataFlow> data_flow() const override { return flow_; }
  Result<DeviceProperties> properties() const override { return DeviceProperties{desc_, card_}; }
  Result<std::string> endpoint_id() const override { return name_; }

  // Tests formats in preference order and sets the winner before negotiating, so channels and rate
  // are fitted within that format. It asks for the nearest to 2 channels and 48000 Hz. The PCM
  // closes when this returns, leaving the device free.
  Result<SupportedStreamConfig> default_output_config() const override {
    if (flow_ != DataFlow::Render) return std::unexpected(Error{"the device does not play audio"});
    auto pcm = open_playback(name_);
    if (!pcm) return std::unexpected(pcm.error());
    auto params = any_params(pcm->get());
    if (!params) return std::unexpected(params.error());
    snd_pcm_t* p = pcm->get();
    snd_pcm_hw_params_t* hw = params->get();
    const auto format = choose_format([&](SampleFormat f) {
      const auto a = to_alsa_format(f);
      return a && snd_pcm_hw_params_test_format(p, hw, static_cast<snd_pcm_format_t>(*a)) == 0;
    });
    if (!format) return std::unexpected(Error{"the device offers no sample format this layer knows"});
    int err = snd_pcm_hw_params_set_format(p, hw, static_cast<snd_pcm_format_t>(*to_alsa_format(*format)));
    if (err < 0) return std::unexpected(call_error("snd_pcm_hw_params_set_format", err));
    unsigned channels = kPreferredChannels;
    err = snd_pcm_hw_params_set_channels_near(p, hw, &channels);
    if (err < 0) return std::unexpected(call_error("snd_pcm_hw_params_set_channels_near", err));
    // The count must fit the uint16_t of SupportedStreamConfig.
    if (channels == 0 || channels > 0xffff) return std::unexpected(Error{"the device's channel count is out of range"});
    unsigned rate = kPreferredRate;
    err = snd_pcm_hw_params_set_rate_near(p, hw, &rate, nullptr);
    if (err < 0) return std::unexpected(call_error("snd_pcm_hw_params_set_rate_near", err));
    return SupportedStreamConfig{static_cast<std::uint16_t>(channels), rate, *format};
  }

  // The sample format comes from the render callback's type. Channels and rate must be matched
  // exactly, or the call fails. Period and buffer times are only hints (their set results are
  // ignored); the sizes the device actually chose are read after snd_pcm_hw_params.
  Result<std::unique_ptr<OutputStream>> build_output_stream(const StreamConfig& config, RenderCallback render,
                                                            ErrorCallback error) const override {
    const SampleFormat format = format_of(render);
    const auto alsa_format = to_alsa_format(format);
    if (!alsa_format) {
      return std::unexpected(Error{fmt::format("ALSA has no {} sample format", sample_format_name(format))});
    }
    if (config.channels == 0 || config.sample_rate == 0) {
      return std::unexpected(Error{"a stream needs at least one channel and a sample rate"});
    }
    auto pcm = open_playback(name_);
    if (!pcm) return std::unexpected(pcm.error());
    snd_pcm_t* p = pcm->get();
    auto params = any_params(p);
    if (!params) return std::unexpected(params.error());
    snd_pcm_hw_params_t* hw = params->get();
    int err = snd_pcm_hw_params_set_access(p, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
    if (err < 0) return std::unexpected(call_error("snd_pcm_hw_params_set_access", err));
    err = snd_pcm_hw_params_set_format(p, hw, static_cast<snd_pcm_format_t>(*alsa_format));
    if (err < 0) return std::unexpected(call_error("snd_pcm_hw_params_set_format", err));
    err = snd_pcm_hw_params_set_channels(p, hw, config.channels);
    if (err < 0) return std::unexpected(call_error("snd_pcm_hw_params_set_channels", err));
    err = snd_pcm_hw_params_set_rate(p, hw, config.sample_rate, 0);
    if (err < 0) return std::unexpected(call_error("snd_pcm_hw_params_set_rate", err));
    unsigned period_us = kPeriodMicros;
    snd_pcm_hw_params_set_period_time_near(p, hw, &period_us, nullptr);
    unsigned buffer_us = kBufferMicros;
    snd_pcm_hw_params_set_buffer_time_near(p, hw, &buffer_us, nullptr);
    err = snd_pcm_hw_params(p, hw);
    if (err < 0) return std::unexpected(call_error("snd_pcm_hw_params", err));
    snd_pcm_uframes_t period = 0, buffer = 0;
    snd_pcm_hw_params_get_period_size(hw, &period, nullptr);
    snd_pcm_hw_params_get_buffer_size(hw, &buffer);
    // Rejects a zero period or a buffer smaller than one period. The pacing and the start
    // threshold depend on both.
    if (period == 0 || buffer < period) return std::unexpected(Error{"the device gave no usable buffer size"});

    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    err = snd_pcm_sw_params_current(p, sw);
    if (err < 0) return std::unexpected(call_error("snd_pcm_sw_params_current", err));
    // Playback starts once the buffer holds every whole period it can take.
    snd_pcm_sw_params_set_start_threshold(p, sw, buffer - buffer % period);
    // snd_pcm_wait then wakes only once a whole period fits. For the start threshold above: buffer
    // 4096 with period 1000 starts playback at 4000 frames.
    snd_pcm_sw_params_set_avail_min(p, sw, period);
    err = snd_pcm_sw_params(p, sw);
    if (err < 0) return std::unexpected(call_error("snd_pcm_sw_params", err));
    // Prepared here so the first write is accepted. The thread starts right away but writes
    // nothing until play().
    err = snd_pcm_prepare(p);
    if (err < 0) return std::unexpected(call_error("snd_pcm_prepare", err));

    auto stream =
        std::make_unique<AlsaStream>(std::move(*pcm), std::move(render), std::move(error), config, period, buffer);
    // If the spawn fails, the stream's destructor finds no joinable thread, then drops and closes
    // the PCM.
    if (auto started = stream->start_thread(); !started) return std::unexpected(started.error());
    return std::unique_ptr<OutputStream>(std::move(stream));
  }

 private:
  std::string name_;
  std::optional<std::string> desc_;
  std::optional<std::string> card_;
  DataFlow flow_;
};

// The library returns a malloc'd copy, or null when the hint lacks that field. The text is copied,
// then freed.
std::optional<std::string> hint_text(void* hint, const char* id) {
  char* raw = snd_device_name_get_hint(hint, id);
  if (!raw) return std::nullopt;
  std::string out(raw);
  std::free(raw);
  return out;
}

// "HDA Intel PCH, ALC892 Analog\nFront speakers" reads as one line.
std::string one_line(std::string text) {
  // Splits on newlines, drops empty parts and joins the rest with ", ". The loop runs to start ==
  // size, so the text after the last newline is kept: "a\n\nb\n" gives "a, b".
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view part(text.data() + start, end - start);
    if (!part.empty()) {
      if (!out.empty()) out += ", ";
      out += part;
    }
    start = end + 1;
  }
  return out;
}

// The name of the card a hint's device lives on ("hw:CARD=PCH,DEV=0"), when it names one.
std::optional<std::string> card_name_of(const std::string& device) {
  // Takes the text after "CARD=" up to the next comma, so "hw:CARD=PCH,DEV=0" gives "PCH". That is
  // resolved to a card index and then to the card's display name. An unknown card gives none.
  const auto at = device.find("CARD=");
  if (at == std::string::npos) return std::nullopt;
  const auto begin = at + 5;
  const auto end = device.find(',', begin);
  const std::string card = device.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  const int index = snd_card_get_index(card.c_str());
  if (index < 0) return std::nullopt;
  char* name = nullptr;
  if (snd_card_get_name(index, &name) < 0 || !name) return std::nullopt;
  std::string out(name);
  std::free(name);
  return out;
}

class AlsaBackend final : public AudioBackend {
 public:
  // Card -1 asks for hints from every card. Hints without a name are skipped. Every string is
  // copied before the hint array is freed at the end.
  Result<std::vector<std::unique_ptr<Device>>> active_endpoints() override {
    void** hints = nullptr;
    const int err = snd_device_name_hint(-1, "pcm", &hints);
    if (err < 0) return std::unexpected(call_error("snd_device_name_hint", err));
    std::vector<std::unique_ptr<Device>> out;
    for (void** h = hints; *h; ++h) {
      auto name = hint_text(*h, "NAME");
      if (!name || name->empty()) continue;
      auto desc = hint_text(*h, "DESC");
      if (desc) {
        desc = one_line(std::move(*desc));
        if (desc->empty()) desc.reset();
      }
      auto ioid = hint_text(*h, "IOID");
      const auto card = card_name_of(*name);
      // One device is made per flow the hint allows, so a hint without IOID appears twice, once
      // for each flow.
      for (DataFlow flow : flows_of_ioid(ioid ? ioid->c_str() : nullptr)) {
        out.push_back(std::make_unique<AlsaDevice>(*name, desc, card, flow));
      }
    }
    snd_device_name_free_hint(hints);
    return out;
  }
};

}  // namespace

// A linear search over kFormats. Formats not in the table, such as big-endian layouts, give none.
std::optional<SampleFormat> from_alsa_format(int alsa_format) {
  for (const auto& f : kFormats) {
    if (f.theirs == alsa_format) return f.ours;
  }
  return std::nullopt;
}

std::optional<int> to_alsa_format(SampleFormat format) {
  for (const auto& f : kFormats) {
    if (f.ours == format) return static_cast<int>(f.theirs);
  }
  return std::nullopt;
}

// The first format in kPreference that `accepts` approves; none when it approves none.
std::optional<SampleFormat> choose_format(const std::function<bool(SampleFormat)>& accepts) {
  for (SampleFormat f : kPreference) {
    if (accepts(f)) return f;
  }
  return std::nullopt;
}

// A null IOID means the device does both. Any value other than "Output" or "Input" yields no
// flows, so its hint is listed not at all.
std::vector<DataFlow> flows_of_ioid(const char* ioid) {
  if (!ioid) return {DataFlow::Render, DataFlow::Capture};
  const std::string_view v(ioid);
  if (v == "Output") return {DataFlow::Render};
  if (v == "Input") return {DataFlow::Capture};
  return {};
}

// The code is taken in either sign: -EBUSY and EBUSY both give DeviceBusy. An underrun carries no
// message; every other kind carries "call: ALSA's text".
StreamError stream_error_of(int alsa_error, std::string_view call) {
  const int e = alsa_error < 0 ? -alsa_error : alsa_error;
  auto with_text = [&](StreamErrorKind kind) {
    return StreamError{kind, fmt::format("{}: {}", call, alsa_text(-e))};
  };
  switch (e) {
    case EPIPE: return StreamError{StreamErrorKind::Xrun, std::nullopt};
    case ENODEV:
    case ENXIO:
    case ENOENT:
    case ESHUTDOWN: return with_text(StreamErrorKind::DeviceNotAvailable);
    case EBUSY: return with_text(StreamErrorKind::DeviceBusy);
    case EACCES:
    case EPERM: return with_text(StreamErrorKind::PermissionDenied);
    case ENOMEM:
    case EMFILE:
    case ENFILE:
    case ENOSPC: return with_text(StreamErrorKind::ResourceLimit);
    case EBADFD: return with_text(StreamErrorKind::StreamInvalidated);
    case EINVAL: return with_text(StreamErrorKind::InvalidInput);
    case ENOSYS:
    case EOPNOTSUPP: return with_text(StreamErrorKind::UnsupportedOperation);
    default: return with_text(StreamErrorKind::BackendError);
  }
}

// Routes the library's diagnostics before the first backend exists.
std::shared_ptr<AudioBackend> make_backend() {
  route_alsa_messages();
  return std::make_shared<AlsaBackend>();
}

}  // namespace zyr::platform::audio::alsa

namespace zyr::platform::audio {

// Created on the first call; every later call returns the same shared backend.
std::shared_ptr<AudioBackend> default_backend() {
  static const std::shared_ptr<AudioBackend> backend = alsa::make_backend();
  return backend;
}

}  // namespace zyr::platform::audio
