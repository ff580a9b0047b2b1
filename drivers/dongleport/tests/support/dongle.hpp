#pragma once
// One fake dongle on a fake USB backend: the RTL2832U model, its tuner model on I2C and
// a scripted bulk endpoint, with the USB strings a test asks for.

#include "platform/usb/fake.hpp"
#include "support/fake_r82xx.hpp"
#include "support/fake_rtl2832u.hpp"

#include <memory>
#include <optional>
#include <string>

namespace fake {

enum class TunerChip { R820T, R828D, None };

struct DongleOptions {
  std::uint16_t vid = 0x0bda;
  std::uint16_t pid = 0x2838;
  std::optional<std::string> manufacturer = "Realtek";
  std::optional<std::string> product = "RTL2838UHIDIR";
  std::optional<std::string> serial = "00000001";
  TunerChip chip = TunerChip::R820T;
  std::uint8_t eeprom7 = 0x02;  // bias tee not forced, direct sampling on the I branch
};

struct Dongle {
  std::shared_ptr<FakeRtl2832u> rtl;
  std::shared_ptr<FakeR82xx> tuner;
  std::shared_ptr<zyr::usb::fake::BulkScript> bulk;
  std::shared_ptr<zyr::usb::fake::DeviceState> state;
};

inline Dongle add_dongle(zyr::usb::fake::FakeBackend& backend, const DongleOptions& o = {}) {
  Dongle d;
  d.rtl = std::make_shared<FakeRtl2832u>();
  d.tuner = std::make_shared<FakeR82xx>();
  d.bulk = std::make_shared<zyr::usb::fake::BulkScript>();
  if (o.chip == TunerChip::R820T) d.rtl->attach_i2c(0x34, d.tuner);
  if (o.chip == TunerChip::R828D) d.rtl->attach_i2c(0x74, d.tuner);
  d.rtl->set_eeprom_byte(7, o.eeprom7);
  auto config = zyr::usb::fake::make_device(o.vid, o.pid, o.manufacturer, o.product, o.serial);
  config.control = d.rtl;
  config.bulk = d.bulk;
  d.state = backend.add_device(std::move(config));
  return d;
}

}  // namespace fake
