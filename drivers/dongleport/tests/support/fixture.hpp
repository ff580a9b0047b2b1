#pragma once
// A test fixture holding one fake dongle and, once `open` has run, the opened device.

#include "dongleport/dongleport.hpp"
#include "dongleport/tuners/r82xx.hpp"
#include "support/dongle.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace fake {

class DongleTest : public ::testing::Test {
 protected:
  // Adds the dongle, opens it and clears the models' logs.
  void open(const DongleOptions& options = {}) {
    dongle = add_dongle(backend, options);
    auto r = dongleport::RtlDevice::open(backend, options.serial.value_or(""));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    dev.emplace(std::move(*r));
    dongle.rtl->clear_log();
    dongle.tuner->clear_writes();
  }

  dongleport::R82xx& r82xx() { return static_cast<dongleport::R82xx&>(*dev->tuner); }

  // Writes to the tuner, without the bare register-pointer writes of reads.
  std::vector<FakeR82xx::Write> tuner_writes() const {
    std::vector<FakeR82xx::Write> out;
    for (auto& w : dongle.tuner->writes()) {
      if (!w.bytes.empty()) out.push_back(w);
    }
    return out;
  }

  zyr::usb::fake::FakeBackend backend;
  Dongle dongle;
  std::optional<dongleport::RtlDevice> dev;
};

}  // namespace fake
