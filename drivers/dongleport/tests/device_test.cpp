// Register access of the RTL2832U against the register-level model.

#include "dongleport/device.hpp"
#include "dongleport/dongleport.hpp"
#include "platform/log/log.hpp"
#include "support/dongle.hpp"

#include <gtest/gtest.h>

namespace dongleport {
namespace {

using fake::Transfer;
using zyr::usb::ErrorCode;
using zyr::usb::make_error;

// The table holds 42 entries. Lookup matches vid and pid as a pair, so a neighbouring pid or a
// swapped pair is unknown.
TEST(KnownDevices, TableAndLookup) {
  ASSERT_EQ(KNOWN_DEVICES.size(), 42u);
  EXPECT_EQ(KNOWN_DEVICES.front().name, "Generic RTL2832U");
  EXPECT_EQ(KNOWN_DEVICES.back().name, "PROlectrix DV107669");
  for (const auto& d : KNOWN_DEVICES) EXPECT_TRUE(is_known_device(d.vid, d.pid)) << d.name;
  EXPECT_FALSE(is_known_device(0x0bda, 0x2833));
  EXPECT_FALSE(is_known_device(0x2838, 0x0bda));
  EXPECT_FALSE(is_known_device(0x1d50, 0x6089));  // a HackRF
}

// A claimed device record straight on the model, without the opening sequence.
class Registers : public ::testing::Test {
 protected:
  // Opens the device and claims interface 0 by hand, without RtlDevice::open, so the model's
  // transfer log holds only what each test sends.
  void SetUp() override {
    dongle = fake::add_dongle(backend);
    auto list = backend.list_devices();
    ASSERT_TRUE(list.has_value());
    auto h = (*list)[0]->open();
    ASSERT_TRUE(h.has_value());
    ASSERT_TRUE((*h)->claim_interface(0).has_value());
    dev.emplace(*h, UsbHandle(*h, 0));
    dev->powered_down = true;  // these tests look at single accesses only
  }

  std::vector<Transfer> transfers() const { return dongle.rtl->transfers(); }

  zyr::usb::fake::FakeBackend backend;
  fake::Dongle dongle;
  std::optional<RtlDevice> dev;
};

void expect_transfer(const Transfer& t, bool out, std::uint16_t value, std::uint16_t index,
                     std::vector<std::uint8_t> data) {
  EXPECT_EQ(t.out, out);
  EXPECT_EQ(t.value, value);
  EXPECT_EQ(t.index, index);
  EXPECT_EQ(t.data, data);
}

// The register address goes in value and the block in index, with 0x10 added for writes (0x0110
// for USBB, 0x0210 for SYSB). Multi-byte values go high byte first, so 0x1002 is sent as 0x10
// 0x02.
TEST_F(Registers, BlockWritesAreBigEndianOnTheBlockIndex) {
  ASSERT_EQ(dev->write_reg(USBB, USB_SYSCTL, 0x09, 1), 1u);
  ASSERT_EQ(dev->write_reg(USBB, USB_EPA_CTL, 0x1002, 2), 2u);
  ASSERT_TRUE(dev->write_reg(SYSB, DEMOD_CTL, 0xe8, 1).has_value());
  auto t = transfers();
  ASSERT_EQ(t.size(), 3u);
  expect_transfer(t[0], true, 0x2000, 0x0110, {0x09});
  expect_transfer(t[1], true, 0x2148, 0x0110, {0x10, 0x02});
  expect_transfer(t[2], true, 0x3000, 0x0210, {0xe8});
  EXPECT_EQ(dev->read_reg(SYSB, DEMOD_CTL, 1), 0xe8);
}

// A demod write sends value (addr << 8) | 0x20 with index 0x10 | page, then one single-byte read
// of page 0x0a register 0x01. For example 0x9f on page 1 becomes value 0x9f20, index 0x0011.
TEST_F(Registers, DemodWriteIsFollowedByOneDummyRead) {
  ASSERT_EQ(dev->demod_write_reg(1, 0x9f, 0x0300, 2), 2u);
  auto t = transfers();
  ASSERT_EQ(t.size(), 2u);
  expect_transfer(t[0], true, 0x9f20, 0x0011, {0x03, 0x00});
  EXPECT_FALSE(t[1].out);
  EXPECT_EQ(t[1].value, 0x0120);
  EXPECT_EQ(t[1].index, 0x000a);
  EXPECT_EQ(t[1].data.size(), 1u);
  // The two bytes land in 0x9f and 0xa0, high byte first.
  EXPECT_EQ(dongle.rtl->demod_reg(1, 0x9f), 0x03);
  EXPECT_EQ(dongle.rtl->demod_reg(1, 0xa0), 0x00);
}

// The log line shows the page and the encoded value 0x1520 as the address. The error is returned
// without the dummy read.
TEST_F(Registers, FailedDemodWriteNamesPageAndAddress) {
  zyr::log::CaptureScope capture;
  dongle.rtl->fail_when(fake::is_demod_write(1, 0x15), make_error(ErrorCode::Pipe));
  auto r = dev->demod_write_reg(1, 0x15, 0x01, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), RtlError::Kind::Usb);
  EXPECT_EQ(capture.sink().count("demod_write_reg failed: pipe error page: 0x1 addr: 0x1520 val: 0x1",
                                 "dongleport::device"),
            1u);
  EXPECT_EQ(transfers().size(), 1u);  // no dummy read after a failed write
}

TEST_F(Registers, FailedDummyReadIsReportedWithItsOwnAddress) {
  zyr::log::CaptureScope capture;
  dongle.rtl->fail_when(fake::is_demod_read(0x0a, 0x01), make_error(ErrorCode::NoDevice));
  auto r = dev->demod_write_reg(0, 0x19, 0x05, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), zyr::usb::error_text(ErrorCode::NoDevice));
  EXPECT_EQ(capture.sink().count(fmt::format("demod_read_reg failed: {} page: 0xa addr: 0x1",
                                             zyr::usb::error_text(ErrorCode::NoDevice)),
                                 "dongleport::device"),
            1u);
}

// Timeout is the one USB code that RtlError::to_string replaces with its own fixed text.
TEST_F(Registers, TimedOutTransferHasItsOwnText) {
  dongle.rtl->fail_when([](const Transfer&) { return true; }, make_error(ErrorCode::Timeout));
  auto r = dev->write_reg(USBB, USB_SYSCTL, 0x09, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), RtlError::Kind::Usb);
  EXPECT_EQ(r.error().to_string(), "USB transfer timed out");
}

// Without a claimed interface every access fails with an Other error, and nothing reaches the
// device.
TEST_F(Registers, WithoutClaimedInterfaceNothingIsSent) {
  RtlDevice unclaimed(dev->device, std::nullopt);
  unclaimed.powered_down = true;
  auto w = unclaimed.write_reg(USBB, USB_SYSCTL, 0x09, 1);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind(), RtlError::Kind::Other);
  EXPECT_EQ(w.error().to_string(), "USB interface has not been claimed");
  EXPECT_FALSE(unclaimed.read_eeprom().has_value());
  EXPECT_FALSE(unclaimed.i2c_read_reg(0x34, 0).has_value());
  EXPECT_TRUE(transfers().empty());
}

// The register pointer is written to the device address with index 0x0610, then one byte is read
// back with index 0x0600.
TEST_F(Registers, I2cReadSetsThePointerThenReadsOneByte) {
  auto v = dev->i2c_read_reg(0xa0, 0x07);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 0x02);  // the model's EEPROM byte 7
  auto t = transfers();
  ASSERT_EQ(t.size(), 2u);
  expect_transfer(t[0], true, 0xa0, 0x0610, {0x07});
  EXPECT_EQ(t[1].value, 0xa0);
  EXPECT_EQ(t[1].index, 0x0600);
}

// One pointer write to address 0 followed by 256 single-byte reads makes 257 transfers.
TEST_F(Registers, EepromIsReadByteByByteFromAddressZero) {
  dongle.rtl->set_eeprom_byte(0, 0x28);
  dongle.rtl->set_eeprom_byte(255, 0x5a);
  auto e = dev->read_eeprom();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ((*e)[0], 0x28);
  EXPECT_EQ((*e)[7], 0x02);
  EXPECT_EQ((*e)[255], 0x5a);
  auto t = transfers();
  ASSERT_EQ(t.size(), 257u);
  expect_transfer(t[0], true, 0xa0, 0x0610, {0x00});
  for (std::size_t i = 1; i < t.size(); ++i) ASSERT_EQ(t[i].data.size(), 1u);
}

// The third read fails, so one pointer write plus three reads makes four transfers, and nothing is
// read after the failure.
TEST_F(Registers, EepromFailureEndsTheReadAtOnce) {
  int reads = 0;
  dongle.rtl->fail_when(
      [&](const Transfer& t) { return !t.out && t.index == 0x0600 && ++reads == 3; }, make_error(ErrorCode::Pipe));
  EXPECT_FALSE(dev->read_eeprom().has_value());
  EXPECT_EQ(transfers().size(), 4u);
}

TEST_F(Registers, GpioIsMadeOutputEnabledThenDriven) {
  ASSERT_TRUE(dev->write_reg(SYSB, GPD, 0xff, 1).has_value());
  ASSERT_TRUE(dev->write_reg(SYSB, GPOE, 0x01, 1).has_value());
  ASSERT_TRUE(dev->write_reg(SYSB, GPO, 0x01, 1).has_value());
  dongle.rtl->clear_log();

  // set_gpio reads and then writes GPD, GPOE and GPO in that order. For gpio 5 it clears bit 0x20
  // in GPD (0xff to 0xdf) and sets it in GPOE and GPO (0x01 to 0x21).
  ASSERT_TRUE(dev->set_gpio(5, true).has_value());
  auto t = transfers();
  ASSERT_EQ(t.size(), 6u);
  const std::uint16_t order[] = {GPD, GPOE, GPO};
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(t[2 * i].out);
    EXPECT_EQ(t[2 * i].value, order[i]);
    EXPECT_EQ(t[2 * i].index, 0x0200);
    EXPECT_TRUE(t[2 * i + 1].out);
    EXPECT_EQ(t[2 * i + 1].value, order[i]);
  }
  EXPECT_EQ(dongle.rtl->block_reg(SYSB, GPD), 0xdf);
  EXPECT_EQ(dongle.rtl->block_reg(SYSB, GPOE), 0x21);
  EXPECT_EQ(dongle.rtl->block_reg(SYSB, GPO), 0x21);

  // Clearing drives only bit 0x20 low and leaves bit 0x01 as it was.
  ASSERT_TRUE(dev->set_gpio(5, false).has_value());
  EXPECT_EQ(dongle.rtl->block_reg(SYSB, GPO), 0x01);
}

// GPO bit 0x01 carries the bias tee. With force_bt set it stays on even when off is asked for.
TEST_F(Registers, BiasTeeFollowsTheEepromForce) {
  ASSERT_TRUE(dev->set_bias_tee(false).has_value());
  EXPECT_EQ(dongle.rtl->block_reg(SYSB, GPO) & 0x01, 0x00);
  dev->force_bt = true;
  ASSERT_TRUE(dev->set_bias_tee(false).has_value());
  EXPECT_EQ(dongle.rtl->block_reg(SYSB, GPO) & 0x01, 0x01);
}

}  // namespace
}  // namespace dongleport
