#pragma once
// The sample source for any receiver the SoapySDR library drives: opens and sets the device up
// (rate, frequency and correction, gain, bias tee), then hands out blocks from its stream.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zyr-engine/config/records.hpp"
#include "zyr-sdr/chunker.hpp"
#include "zyr-sdr/resample.hpp"
#include "zyr-sdr/soapy/ffi.hpp"
#include "zyr-sdr/soapy/mod.hpp"
#include "zyr-sdr/source.hpp"

namespace zyr::sdr::soapy {

inline constexpr std::string_view kSourceTarget = "zyr_sdr::soapy::source";
// Device samples asked for per library read.
inline constexpr std::size_t kReadSamples = 65536;
inline constexpr std::uint32_t kReadTimeoutUs = 1000000;

// What the source takes from a soapy radio's configuration.
struct SoapyOpenRequest {
  std::string driver;
  std::string serial;
  SoapyArgs args;
  bool agc = false;
  std::vector<std::pair<std::string, double>> elements;  // ascending name order
  bool bias_t = false;
  std::uint64_t center_hz = 0;
  double ppm = 0.0;
  std::uint32_t sample_rate = 0;  // of the delivered blocks

  // Needs a soapy device and soapy gain settings ("デバイス種別とゲイン設定の種別が一致しない").
  static SourceResult<SoapyOpenRequest> from_config(const engine::RadioConfig& config);
};

// Sets the gain: the gain mode first when the device has one (automatic: nothing else is set),
// then each requested element the device declares, limited to its range. Undeclared names and
// non-numeric values are skipped with a warning; the first failure ends it.
SourceResult<void> apply_soapy_gain_elements(SoapyDevice& device, bool has_gain_mode,
                                             std::span<const GainElement> declared, bool automatic,
                                             std::span<const std::pair<std::string, double>> requested);

class SoapySource final : public IqSource {
 public:
  // Opens with the process-wide library, caches and registry.
  static SourceResult<std::unique_ptr<SoapySource>> open(const SoapyOpenRequest& request);
  static SourceResult<std::unique_ptr<SoapySource>> open(const SoapyContext& ctx, const SoapyOpenRequest& request);
  // Closes the device, then lets the claim go.
  ~SoapySource() override;

  SourceResult<std::size_t> read_block(SampleBlock& out) override;
  double sample_rate() const override { return sample_rate_; }
  double center_hz() const override { return center_hz_; }
  std::uint64_t dropped_count() const override { return health_.overflows; }
  SourceResult<void> set_gain(const GainSetting& gain) override;
  void set_stop_flag(StopFlag flag) override { stop_ = std::move(flag); }

 private:
  SoapySource(SoapyClaim claim, std::unique_ptr<SoapyDevice> device, const RatePlan& plan,
              std::vector<GainElement> gains, bool has_gain_mode, const SoapyOpenRequest& request);

  // One library read into the carry-over.
  FetchResult fetch(SampleCarry& carry);

  SoapyClaim claim_;
  std::unique_ptr<SoapyDevice> device_;
  Resampler resampler_;
  std::vector<Sample> read_buf_;
  SampleCarry carry_;
  ReadHealth health_;
  std::vector<GainElement> gains_;
  bool has_gain_mode_;
  std::optional<StopFlag> stop_;
  double sample_rate_;
  double center_hz_;
};

}  // namespace zyr::sdr::soapy
