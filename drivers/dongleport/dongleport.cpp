// The device record and its closing: power down, then release tuner, interface, device.

#include "dongleport/dongleport.hpp"

#include "platform/log/log.hpp"

namespace dongleport {

// A value outside the three enumerators falls out of the switch and still gets the text "-".
std::string_view blog_model_text(BlogModel model) {
  switch (model) {
    case BlogModel::None: return "-";
    case BlogModel::V4: return "V4";
    case BlogModel::V4L: return "V4L";
  }
  return "-";
}

// RtlDevice::open probes these rows in this order and keeps the first whose check register reads
// back the expected value; the row's id then picks the R82xx chip variant.
const std::array<TunerInfo, 2>& known_tuners() {
  static const std::array<TunerInfo, 2> rows = {{
      {"r820t", "Rafael Micro R820T", 0x34, 0x00, 0x69},
      {"r828d", "Rafael Micro R828D", 0x74, 0x00, 0x69},
  }};
  return rows;
}

RtlDevice::RtlDevice(std::shared_ptr<zyr::usb::DeviceHandle> dev, std::optional<UsbHandle> iface)
    : device(std::move(dev)), interface(std::move(iface)), tuner(std::make_unique<NoTuner>()) {}

RtlDevice::RtlDevice(RtlDevice&& o) noexcept
    : manufacturer(std::move(o.manufacturer)),
      product(std::move(o.product)),
      serial(std::move(o.serial)),
      device(std::move(o.device)),
      interface(std::move(o.interface)),
      tuner(std::move(o.tuner)),
      fir(o.fir),
      freq(o.freq),
      rate(o.rate),
      bw(o.bw),
      rtl_xtal(o.rtl_xtal),
      tun_xtal(o.tun_xtal),
      offs_freq(o.offs_freq),
      corr(o.corr),
      force_bt(o.force_bt),
      force_ds(o.force_ds),
      direct_sampling(o.direct_sampling),
      blog(o.blog),
      powered_down(o.powered_down) {
  o.interface.reset();
  o.powered_down = true;  // what was moved out is closed by its new owner
}

RtlDevice::~RtlDevice() {
  if (!powered_down) {
    // deinit_baseband calls tuner->exit, so a null tuner is first replaced by a NoTuner.
    if (!tuner) tuner = std::make_unique<NoTuner>();
    try {
      if (auto r = deinit_baseband(); !r) zyr::log::error("dongleport", "Failed to power down on close: {}", r.error());
    } catch (...) {
      // Closing never throws.
    }
  }
  // Released in this order: tuner, then the claimed interface, and the device handle last, since
  // the interface handle was built from it.
  tuner.reset();
  interface.reset();
  device.reset();
}

}  // namespace dongleport
