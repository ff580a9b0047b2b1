#pragma once
// The local RTL-SDR source: opens a dongle through the project's own driver, programs it from
// the radio's settings and turns the streaming reader's unsigned 8-bit I/Q into blocks.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dongleport/async_read.hpp"
#include "dongleport/error.hpp"
#include "platform/usb/usb.hpp"
#include "zyr-engine/config/records.hpp"
#include "zyr-sdr/chunker.hpp"
#include "zyr-sdr/source.hpp"

namespace zyr::sdr {

// What the source is opened with, from the radio's configuration.
struct RtlSdrParams {
  std::string serial;  // the dongle's USB serial-number string
  std::uint64_t center_hz = 0;
  std::uint32_t sample_rate = 0;
  double ppm = 0.0;
  engine::GainConfig gain;

  // The parameters of a radio whose input is a local RTL-SDR dongle; none for other inputs.
  static std::optional<RtlSdrParams> from_config(const engine::RadioConfig& config);
};

// How long a pull waits for the streaming reader, and how often it looks.
struct RtlSdrTimings {
  std::chrono::milliseconds sample_wait{1000};
  std::chrono::milliseconds poll{5};
  // Waits one poll while a read has nothing to take; empty, the thread sleeps. Tests act here
  // at a moment they know the read is waiting.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The driver error as a source error of kind Other with the driver's text.
SourceError rtl_error_text(const dongleport::RtlError& error);
// "{step}: {driver text}", kind Other.
SourceError format_open_error(std::string_view step, const dongleport::RtlError& error);
// "不明（{driver text}）".
std::string unknown_error_text(const dongleport::RtlError& error);

// The correction programmed for `ppm`: rounded half away from zero, saturated, NaN and
// infinities giving 0.
std::int32_t rtl_ppm_correction(double ppm);
// The tuner gain for `gain`: none for automatic, else tenths of a dB rounded half away from zero.
std::optional<std::int32_t> rtl_gain_tenths(const engine::RtlGain& gain);
// "Auto", or "ManualDb { db: 29.7 }".
std::string rtl_gain_debug_text(const engine::RtlGain& gain);

// Opens the dongle with that serial just long enough to read its tuner's gain steps, in dB.
SourceResult<std::vector<float>> list_rtl_gains(std::string_view serial,
                                                zyr::usb::Backend& backend = zyr::usb::system_backend());

class RtlSdrSource final : public IqSource {
 public:
  // Opens and programs the dongle and starts the streaming reader; a failed step closes the
  // dongle and is reported by its name.
  static SourceResult<std::unique_ptr<RtlSdrSource>> open(const RtlSdrParams& params,
                                                          zyr::usb::Backend& backend = zyr::usb::system_backend(),
                                                          RtlSdrTimings timings = {});
  // Stops the reader, joins it and so powers the dongle down.
  ~RtlSdrSource() override;

  SourceResult<std::size_t> read_block(SampleBlock& out) override;
  double sample_rate() const override { return sample_rate_; }
  double center_hz() const override { return center_hz_; }
  std::uint64_t dropped_count() const override;
  SourceResult<void> set_gain(const GainSetting& gain) override;
  void set_stop_flag(StopFlag flag) override { stop_ = std::move(flag); }

 private:
  // The reader's bytes not yet converted; an odd last byte is dropped with its buffer.
  struct Current {
    std::vector<std::uint8_t> bytes;
    std::size_t offset = 0;
    std::size_t available() const { return (bytes.size() - offset) / 2; }
    std::size_t drain(std::span<Sample> dst);
  };

  RtlSdrSource(dongleport::AsyncReader reader, double sample_rate, double center_hz, RtlSdrTimings timings);
  // One pull: waits for the reader's next message and takes it.
  FetchResult fetch(Current& current);

  ReadHealth health_;
  std::optional<dongleport::AsyncReader> reader_;
  Current current_;
  std::optional<StopFlag> stop_;
  double sample_rate_;
  double center_hz_;
  RtlSdrTimings timings_;
};

}  // namespace zyr::sdr
