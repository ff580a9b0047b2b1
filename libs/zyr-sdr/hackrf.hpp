#pragma once
// The HackRF source: opens a board by serial, tunes it with the ppm correction applied to the
// frequency, streams its signed 8-bit I/Q and resamples it to the radio's rate.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zyr-engine/config/records.hpp"
#include "zyr-sdr/chunker.hpp"
#include "zyr-sdr/hackrf_board.hpp"
#include "zyr-sdr/resample.hpp"
#include "zyr-sdr/source.hpp"
#include "zyr-sdr/tune.hpp"

namespace zyr::sdr {

// What the source is opened with, from the radio's configuration.
struct HackRfParams {
  std::string serial;  // hexadecimal, as configured
  std::uint64_t center_hz = 0;
  std::uint32_t sample_rate = 0;  // the rate the source delivers
  double ppm = 0.0;
  engine::GainConfig gain;

  // The parameters of a radio whose input is a HackRF board; none for other inputs.
  static std::optional<HackRfParams> from_config(const engine::RadioConfig& config);
};

// The frequency to tune so that `center_hz` is received with a crystal `ppm` off: centre /
// (1 + ppm × 1e-6) rounded, or the centre itself when that is not finite and positive.
std::uint64_t hackrf_tuning_frequency(double center_hz, double ppm);

// The driver error as a source error of kind Other with the driver's text.
SourceError hackrf_error_text(const HackRfError& error);

class HackRfSource final : public IqSource {
 public:
  // Checks the settings, plans the rate, opens and configures the board and starts receiving.
  static SourceResult<std::unique_ptr<HackRfSource>> open(const HackRfParams& params,
                                                          HackRfDriver& driver = libhackrf_driver());
  // Stops receiving, switches the board off and closes it.
  ~HackRfSource() override;

  SourceResult<std::size_t> read_block(SampleBlock& out) override;
  double sample_rate() const override { return sample_rate_; }
  double center_hz() const override { return center_hz_; }
  // Transfers the stream had to throw away because the reader was behind.
  std::uint64_t dropped_count() const override;
  SourceResult<void> set_gain(const GainSetting& gain) override;
  void set_stop_flag(StopFlag flag) override { stop_ = std::move(flag); }

 private:
  HackRfSource(std::unique_ptr<HackRfBoard> board, std::unique_ptr<HackRfRxStream> stream, const RatePlan& plan,
               double sample_rate, double center_hz);

  // One pull of the block loop: resampled samples into `carry`, or why not.
  FetchResult fetch(SampleCarry& carry);
  // Collects up to a full input buffer from completed transfers; the samples collected.
  HackRfResult<std::size_t> collect();
  // After a stream failure: stop it and switch the board off; the error that ends the read.
  SourceError fail(const HackRfError& error);

  ReadHealth health_;
  std::unique_ptr<HackRfBoard> board_;
  std::unique_ptr<HackRfRxStream> stream_;   // goes before the board
  std::optional<HackRfCompletion> current_;  // the completed transfer being consumed
  std::size_t current_offset_ = 0;
  bool failed_ = false;
  std::vector<Sample> input_;  // one pull at the hardware rate
  Resampler resampler_;
  SampleCarry resampled_;
  std::optional<StopFlag> stop_;
  std::uint64_t lost_seen_ = 0;  // the stream's lost transfers at the last look
  double sample_rate_;
  double center_hz_;
};

}  // namespace zyr::sdr
