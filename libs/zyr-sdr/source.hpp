#pragma once
// The one interface every receiver input implements (replay, dongles, network servers), with
// its companions: sample blocks, the stop flag, replay and link events, gain settings, errors.

#include <atomic>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/runtime/aligned.hpp"
#include "zyr-engine/config/records.hpp"

namespace zyr::sdr {

// ---- Samples -----------------------------------------------------------------------------

// One complex baseband sample: I, then Q.
using Sample = std::complex<float>;
// A block as handed to the engine; a full block holds kBlockSamples samples. Its samples start
// at a cache line, so that the channelizers' 512-bit loads of it never cross one.
using SampleBlock = runtime::CacheAlignedVector<Sample>;
inline constexpr std::size_t kBlockSamples = 262144;

// Converts interleaved unsigned 8-bit I/Q (I first) into samples, x → (x − 127.5) / 127.5 in
// 32-bit arithmetic, as many whole pairs as both sides allow; returns the samples written.
std::size_t convert_u8_pairs(std::span<const std::uint8_t> bytes, std::span<Sample> out);
// The value one byte stands for.
float u8_to_float(std::uint8_t x);

// ---- Errors ------------------------------------------------------------------------------

enum class ErrorKind : std::uint8_t {
  Interrupted,  // a stop request
  Unsupported,
  InvalidInput,  // settings the source cannot take, or another input's gain kind
  InvalidData,
  NotFound,
  TimedOut,
  UnexpectedEof,
  ResourceBusy,  // another program or radio holds the device
  Other,  // composite failures, whose text names the failing step
};

// "Interrupted", "Unsupported", ... for test failure output and debugging.
std::string_view kind_name(ErrorKind kind);

// What a source's fallible operations fail with: a kind and the text shown to the user.
struct SourceError {
  ErrorKind kind = ErrorKind::Other;
  std::string message;
  int os_code = 0;  // the errno value when the error wraps an operating-system error

  SourceError() = default;
  SourceError(ErrorKind k, std::string text) : kind(k), message(std::move(text)) {}
  // The operating system's error `err` (an errno value): its text, and a kind that fits it.
  static SourceError os(int err);
  // The stop request, "停止要求" unless the source words it otherwise.
  static SourceError interrupted(std::string_view text = "停止要求");
  // A setting or request the source cannot take.
  static SourceError invalid_input(std::string_view text);

  bool is_interrupted() const { return kind == ErrorKind::Interrupted; }
  const std::string& text() const { return message; }
  bool operator==(const SourceError&) const = default;
};

template <class T>
using SourceResult = std::expected<T, SourceError>;

// The text of a stop request as the live sources word it.
inline constexpr std::string_view kStopRequested = "停止要求";

// ---- Stop flag ---------------------------------------------------------------------------

// A shared atomic "please stop": copies share one flag. The engine keeps one copy and hands
// another to the source; setting it makes the source's waits end with Interrupted.
class StopFlag {
 public:
  StopFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void set() const { flag_->store(true); }
  bool is_set() const { return flag_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// True when `flag` is present and set: a source without a flag never stops because of one.
inline bool stop_requested(const std::optional<StopFlag>& flag) { return flag && flag->is_set(); }

// ---- Events ------------------------------------------------------------------------------

// A replay moved to `position` (sample index from the start of the file).
struct ReplaySeeked {
  std::uint64_t position = 0;
  bool operator==(const ReplaySeeked&) const = default;
};
// A replay reached the end of its file.
struct ReplayEnded {
  bool operator==(const ReplayEnded&) const = default;
};
// What a replay did that the decoders must learn, in order with the blocks.
using ReplayEvent = std::variant<ReplaySeeked, ReplayEnded>;

// A network link failed and the source is reconnecting; the text says why.
struct LinkBroken {
  std::string message;
  bool operator==(const LinkBroken&) const = default;
};
// Samples flow again after a reconnection.
struct LinkRestored {
  bool operator==(const LinkRestored&) const = default;
};
using LinkEvent = std::variant<LinkBroken, LinkRestored>;

// Called by a network source on the thread inside read_block.
using LinkCallback = std::move_only_function<void(const LinkEvent&)>;

// ---- Gain settings -----------------------------------------------------------------------

// The argument of set_gain: the gain values of one input kind.
struct GainSetting {
  struct RtlSdr {
    engine::RtlGain gain;
    bool operator==(const RtlSdr&) const = default;
  };
  struct HackRf {
    bool amp = false;
    std::uint8_t lna_db = 0;
    std::uint8_t vga_db = 0;
    bool operator==(const HackRf&) const = default;
  };
  struct Airspy {
    engine::AirspyGain gain;
    bool operator==(const Airspy&) const = default;
  };
  struct Soapy {
    bool agc = false;
    std::vector<std::pair<std::string, double>> elements;  // ascending name order
    bool operator==(const Soapy&) const = default;
  };
  struct SpyServer {
    std::uint32_t gain = 0;  // gain index
    bool operator==(const SpyServer&) const = default;
  };
  std::variant<RtlSdr, HackRf, Airspy, Soapy, SpyServer> value;

  bool operator==(const GainSetting&) const = default;
  // The gain values of a radio's gain configuration; none for the `none` kind.
  static std::optional<GainSetting> from_config(const engine::GainConfig& config);
};

// ---- The interface -----------------------------------------------------------------------

// One receiver input. Opened with all device set-up done, then called by one thread at a time
// (the radio's reader thread): read_block in a loop, set_gain between reads, take_replay_event
// after every successful read, dropped_count after every read that gave samples. Dropping the
// source releases its device, socket or file and its threads.
class IqSource {
 public:
  virtual ~IqSource() = default;

  // Clears `out`, fills it and returns the samples placed. 0 ends the stream unless a replay
  // event is pending. Interrupted: the stop flag was seen set (`out` empty). Any other error
  // ends the reading. Passing failures are handled inside and never returned.
  virtual SourceResult<std::size_t> read_block(SampleBlock& out) = 0;
  // Samples per second of the delivered blocks; fixed for the life of the source.
  virtual double sample_rate() const = 0;
  // The radio frequency at zero baseband frequency, Hz; fixed for the life of the source.
  virtual double center_hz() const = 0;
  // Running total of losses the source detected, in its own unit; only grows.
  virtual std::uint64_t dropped_count() const = 0;
  // Applies a new gain while running. Default: Unsupported.
  virtual SourceResult<void> set_gain(const GainSetting& gain);
  // Replaces the stop flag stored before.
  virtual void set_stop_flag(StopFlag flag) = 0;
  // Replaces (and drops) the callback stored before. Default: dropped, never called.
  virtual void set_link_callback(LinkCallback callback);
  // The pending replay event, handed out once. Default: none.
  virtual std::optional<ReplayEvent> take_replay_event();
};

}  // namespace zyr::sdr
