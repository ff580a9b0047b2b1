#pragma once
// The Airspy input: opens one receiver by serial, programs it, and turns the library's
// receive callbacks into full blocks at the configured rate.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/queue.hpp"
#include "zyr-engine/config/records.hpp"
#include "zyr-sdr/airspy/ffi.hpp"
#include "zyr-sdr/chunker.hpp"
#include "zyr-sdr/resample.hpp"
#include "zyr-sdr/source.hpp"

namespace zyr::sdr::airspy {

// Transfers waiting between the library's thread and the reader; more are discarded.
inline constexpr std::size_t kAirspyQueueCapacity = 16;
// The largest transfer the callback takes, in complex samples.
inline constexpr int kAirspyMaxTransfer = 0x400000;

// What the source takes from the radio's configuration.
struct AirspySettings {
  std::string serial;  // as configured, trimmed when read
  engine::GainConfig gain;
  std::uint64_t center_hz = 0;
  std::uint32_t sample_rate = 0;
  double ppm = 0.0;

  // Needs an airspy device selector.
  static SourceResult<AirspySettings> from_config(const engine::RadioConfig& config);
};

// How long a read waits for a transfer before asking whether the device still streams, and how
// often it looks at the queue (and the stop flag) meanwhile.
struct AirspyTimings {
  std::chrono::milliseconds wait{1000};
  std::chrono::milliseconds poll{5};
};

// What the receive callback shares with the source; its address is the callback's context.
struct AirspyStreamContext {
  explicit AirspyStreamContext(runtime::BoundedSender<std::vector<Sample>> tx) : sender(std::move(tx)) {}
  runtime::BoundedSender<std::vector<Sample>> sender;
  std::atomic<std::uint64_t> dropped{0};  // transfers with lost samples, or not queued
  std::atomic<bool> invalid{false};       // the callback refused a transfer
};

// The receive callback handed to airspy_start_rx (runs on the library's thread, never blocks).
extern "C" int airspy_rx_callback(AirspyTransfer* transfer);

// Reads "  00ABcd " as hexadecimal (1 to 16 digits after trimming white space).
SourceResult<std::uint64_t> parse_airspy_serial(std::string_view text);
// center / (1 + ppm·1e-6), rounded half away from zero.
std::uint64_t airspy_tuned_hz(std::uint64_t center_hz, double ppm);

class AirspySource final : public IqSource {
 public:
  static SourceResult<std::unique_ptr<AirspySource>> open(const AirspySettings& settings, AirspyTimings timings = {});
  static SourceResult<std::unique_ptr<AirspySource>> open(const engine::RadioConfig& config,
                                                          AirspyTimings timings = {});
  // Closes the device first, so no callback can reach the freed context.
  ~AirspySource() override;

  SourceResult<std::size_t> read_block(SampleBlock& out) override;
  double sample_rate() const override { return sample_rate_; }
  double center_hz() const override { return center_hz_; }
  std::uint64_t dropped_count() const override { return context_->dropped.load(); }
  SourceResult<void> set_gain(const GainSetting& gain) override;
  void set_stop_flag(StopFlag flag) override { stop_ = std::move(flag); }

 private:
  AirspySource(runtime::QueueReceiver<std::vector<Sample>> rx, Resampler resampler,
               std::unique_ptr<AirspyStreamContext> context, AirspyDevice device, double sample_rate,
               double center_hz, AirspyTimings timings);
  FetchResult fetch(SampleCarry& carry);

  // Destroyed in reverse: the device goes before the context it streams into.
  ReadHealth health_;
  runtime::QueueReceiver<std::vector<Sample>> rx_;
  SampleCarry pending_;
  Resampler resampler_;
  std::unique_ptr<AirspyStreamContext> context_;
  AirspyDevice device_;
  std::optional<StopFlag> stop_;
  double sample_rate_;
  double center_hz_;
  AirspyTimings timings_;
};

}  // namespace zyr::sdr::airspy
