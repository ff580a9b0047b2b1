#pragma once
// The tuner interface through which the device record drives its tuner chip, the
// placeholder held before the probe, the probe candidates and the Blog models.

#include "dongleport/error.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dongleport {

class RtlDevice;

// Which RTL-SDR Blog dongle this is.
enum class BlogModel { None, V4, V4L };
// "-", "V4", "V4L".
std::string_view blog_model_text(BlogModel model);

struct TunerInfo {
  std::string id;
  std::string name;
  std::uint8_t i2c_addr = 0;
  std::uint8_t check_addr = 0;
  std::uint8_t check_val = 0;
};

// Candidates of the tuner probe, in probing order.
const std::array<TunerInfo, 2>& known_tuners();

// Operations that reach the chip receive the device for its claimed interface and are
// called with the I2C repeater on. Gains are in tenths of a decibel, frequencies in Hz.
class Tuner {
 public:
  virtual ~Tuner() = default;
  // Appends a debug description.
  virtual void fmt(std::string& out) const = 0;
  virtual RtlResult<> init(RtlDevice& dev) = 0;
  virtual RtlResult<TunerInfo> get_info() const = 0;
  virtual RtlResult<std::vector<std::int32_t>> get_gains() const = 0;
  virtual RtlResult<std::int32_t> get_gain(RtlDevice& dev) = 0;
  // Absent: automatic gain.
  virtual RtlResult<> set_gain(RtlDevice& dev, std::optional<std::int32_t> gain) = 0;
  virtual RtlResult<> set_freq(RtlDevice& dev, std::uint32_t freq) = 0;
  virtual RtlResult<> set_bandwidth(RtlDevice& dev, std::uint32_t bw, std::uint32_t rate) = 0;
  virtual RtlResult<std::uint32_t> get_if_freq() const = 0;
  virtual RtlResult<std::uint32_t> get_xtal_freq() const = 0;
  virtual RtlResult<> set_xtal_freq(std::uint32_t xtal) = 0;
  virtual RtlResult<> exit(RtlDevice& dev) = 0;
};

// Held until the probe has found the tuner: does nothing, knows nothing.
class NoTuner final : public Tuner {
 public:
  void fmt(std::string& out) const override { out += "NoTuner"; }
  RtlResult<> init(RtlDevice&) override { return {}; }
  RtlResult<TunerInfo> get_info() const override { return TunerInfo{}; }
  RtlResult<std::vector<std::int32_t>> get_gains() const override { return std::vector<std::int32_t>{}; }
  RtlResult<std::int32_t> get_gain(RtlDevice&) override { return 0; }
  RtlResult<> set_gain(RtlDevice&, std::optional<std::int32_t>) override { return {}; }
  RtlResult<> set_freq(RtlDevice&, std::uint32_t) override { return {}; }
  RtlResult<> set_bandwidth(RtlDevice&, std::uint32_t, std::uint32_t) override { return {}; }
  RtlResult<std::uint32_t> get_if_freq() const override { return 0u; }
  RtlResult<std::uint32_t> get_xtal_freq() const override { return 0u; }
  RtlResult<> set_xtal_freq(std::uint32_t) override { return {}; }
  RtlResult<> exit(RtlDevice&) override { return {}; }
};

}  // namespace dongleport
