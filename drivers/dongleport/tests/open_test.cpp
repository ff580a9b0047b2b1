// Opening a dongle by serial (matching, strings, Blog models, tuner probe, crystal,
// EEPROM flags, failures) and closing it.

#include "dongleport/device/device_handle.hpp"
#include "dongleport/dongleport.hpp"
#include "platform/log/log.hpp"
#include "support/fixture.hpp"

#include <gtest/gtest.h>

namespace dongleport {
namespace {

using fake::DongleOptions;
using fake::TunerChip;
using zyr::usb::ErrorCode;
using zyr::usb::make_error;

class Opening : public fake::DongleTest {
 protected:
  // Scans the fake RTL chip's write log for a block write of 0x20 to DEMOD_CTL, the value
  // ClosingPowersDownThenReleases expects after a close. Any such write anywhere in the log
  // counts, even if later writes changed the register again.
  bool powered_down_on_chip(const fake::Dongle& d) const {
    for (const auto& w : d.rtl->writes()) {
      if (w == fake::block_write(SYSB, DEMOD_CTL, {0x20})) return true;
    }
    return false;
  }
};

// The default fake dongle opens with no Blog model, direct sampling 0, a 28.8 MHz tuner crystal
// copied into the R82xx, and exactly one interface claim. Log lines are counted by message and
// target, so a repeated message or one logged under another target also fails.
TEST_F(Opening, OpensTheKnownDongleWithThatSerial) {
  zyr::log::CaptureScope capture;
  open();
  EXPECT_EQ(dev->manufacturer, "Realtek");
  EXPECT_EQ(dev->product, "RTL2838UHIDIR");
  EXPECT_EQ(dev->serial, "00000001");
  EXPECT_EQ(dev->blog, BlogModel::None);
  EXPECT_FALSE(dev->powered_down);
  EXPECT_EQ(dev->direct_sampling, 0);
  EXPECT_EQ(dev->tun_xtal, 28800000u);
  auto info = dev->tuner->get_info();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->id, "r820t");
  EXPECT_EQ(r82xx().xtal, 28800000u);
  EXPECT_TRUE(r82xx().init_done);
  EXPECT_EQ(dongle.state->claims.load(), 1);

  const auto& sink = capture.sink();
  EXPECT_EQ(sink.count("Opening device with serial 00000001", "dongleport::device::device_handle"), 1u);
  EXPECT_EQ(sink.count("Probing I2C address 0x34 checking address 0x0", "dongleport::rtlsdr"), 1u);
  EXPECT_EQ(sink.count("Got tuner ID r820t", "dongleport::rtlsdr"), 1u);
  EXPECT_EQ(sink.count("Init tuner", "dongleport::rtlsdr"), 1u);
  EXPECT_EQ(sink.count("Init complete", "dongleport::rtlsdr"), 1u);
  // A dongle without the Blog manufacturer string must produce no Blog detection line at all.
  EXPECT_EQ(sink.count_containing("RTL-SDR Blog"), 0u);

  // The demodulator set-up for the tuner, and the repeater switched off at the end.
  EXPECT_EQ(dongle.rtl->demod_reg(1, 0xb1), 0x1a);
  // Demodulator registers are read as (page, address) pairs and hold the values the open path left
  // in them.
  EXPECT_EQ(dongle.rtl->demod_reg(0, 0x08), 0x4d);
  EXPECT_EQ(dongle.rtl->demod_reg(1, 0x15), 0x01);
  EXPECT_EQ(dongle.rtl->demod_reg(1, 0x19), 0x38);
  EXPECT_EQ(dongle.rtl->demod_reg(1, 0x1a), 0x11);
  EXPECT_EQ(dongle.rtl->demod_reg(1, 0x1b), 0x12);
  // Open ends with the repeater off, which is why the tuner tests call set_i2c_repeater(true)
  // before talking to the tuner directly.
  EXPECT_FALSE(dongle.rtl->repeater_on());
}

TEST_F(Opening, TheFirstWriteAfterClaimingIsTheTestWrite) {
  open();
  // The default device is dropped before a second fake is added, so only the new dongle's own
  // write log is inspected below.
  dev.reset();
  auto d = fake::add_dongle(backend, DongleOptions{.serial = "X"});
  ASSERT_TRUE(RtlDevice::open(backend, "X").has_value());
  auto writes = d.rtl->writes();
  ASSERT_GE(writes.size(), 2u);
  // The same 0x09 write to USB_SYSCTL appears twice: the first is the probe write right after
  // claiming, the second opens baseband initialisation.
  EXPECT_EQ(writes[0], fake::block_write(USBB, USB_SYSCTL, {0x09}));
  EXPECT_EQ(writes[1], fake::block_write(USBB, USB_SYSCTL, {0x09}));  // init_baseband's own first step
}

// Matching is an exact, case-sensitive comparison of the serial string, and the first listed match
// wins. The fake with product id 0x2833 is passed over even though its serial matches.
TEST_F(Opening, SerialMatching) {
  // Listing order: no serial string, unknown product id, the first match, a second match.
  auto no_serial = fake::add_dongle(backend, DongleOptions{.serial = std::nullopt});
  auto unknown = fake::add_dongle(backend, DongleOptions{.pid = 0x2833, .serial = "AB"});
  auto first = fake::add_dongle(backend, DongleOptions{.serial = "AB"});
  auto second = fake::add_dongle(backend, DongleOptions{.serial = "AB"});

  auto dev_ab = RtlDevice::open(backend, "AB");
  ASSERT_TRUE(dev_ab.has_value());
  EXPECT_EQ(first.state->opens.load(), 1);
  EXPECT_EQ(second.state->opens.load(), 0);
  EXPECT_EQ(unknown.state->opens.load(), 0);

  // Empty, lower-case, prefix and longer requests all fail. The error text embeds the request
  // verbatim, so the empty case ends in a trailing space.
  for (const char* serial : {"", "ab", "A", "ABC"}) {
    auto r = RtlDevice::open(backend, serial);
    ASSERT_FALSE(r.has_value()) << serial;
    EXPECT_EQ(r.error().to_string(), fmt::format("No device found with serial {}", serial));
  }
  // A fake with no serial string was not opened even by the empty request.
  EXPECT_EQ(no_serial.state->opens.load(), 0);
}

TEST_F(Opening, ADongleWithoutSerialStringCanNeverBeOpened) {
  fake::add_dongle(backend, DongleOptions{.serial = std::nullopt});
  auto r = RtlDevice::open(backend, "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "No device found with serial ");
}

// Only manufacturer "RTLSDRBlog", exact case, with product "Blog V4" or "Blog V4L" yields a model.
// Any other product, lower case, or a missing string gives None. The model is stored on the device
// and on the tuner, and the detection line appears once only when a model was found.
TEST_F(Opening, BlogModelDetection) {
  struct Case {
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
    BlogModel model;
  } cases[] = {
      {"RTLSDRBlog", "Blog V4L", BlogModel::V4L}, {"RTLSDRBlog", "Blog V4", BlogModel::V4},
      {"RTLSDRBlog", "Blog V3", BlogModel::None}, {"RTLSDRBlog", std::nullopt, BlogModel::None},
      {"rtlsdrblog", "Blog V4", BlogModel::None}, {std::nullopt, "Blog V4", BlogModel::None},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Every added fake stays listed, so each case needs its own serial; reusing one would reopen
    // an earlier fake.
    const std::string serial = fmt::format("S{}", n++);
    fake::add_dongle(backend, DongleOptions{.manufacturer = c.manufacturer, .product = c.product, .serial = serial});
    // The capture is scoped to the loop body, so each case counts only the lines from its own
    // open.
    zyr::log::CaptureScope capture;
    auto d = RtlDevice::open(backend, serial);
    ASSERT_TRUE(d.has_value()) << serial;
    EXPECT_EQ(d->blog, c.model) << serial;
    EXPECT_EQ(static_cast<R82xx&>(*d->tuner).blog, c.model);
    const std::size_t lines =
        capture.sink().count(fmt::format("RTL-SDR Blog {} detected", blog_model_text(c.model)), "dongleport::rtlsdr");
    EXPECT_EQ(lines, c.model == BlogModel::None ? 0u : 1u) << serial;
  }
}

// The probe tries address 0x34 and then 0x74, and the chip found decides the id and address. By
// this table the crystal is 28.8 MHz for an R820T and for a Blog V4 with an R828D, and 16 MHz for
// a plain R828D and for a Blog V4L.
TEST_F(Opening, TunerProbeAndCrystal) {
  struct Case {
    TunerChip chip;
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
    const char* id;
    std::uint32_t tun_xtal;
  } cases[] = {
      {TunerChip::R820T, "Realtek", "RTL2838UHIDIR", "r820t", 28800000},
      {TunerChip::R828D, "Realtek", "RTL2838UHIDIR", "r828d", 16000000},
      {TunerChip::R828D, "RTLSDRBlog", "Blog V4", "r828d", 28800000},
      {TunerChip::R828D, "RTLSDRBlog", "Blog V4L", "r828d", 16000000},
      {TunerChip::R820T, "RTLSDRBlog", "Blog V4", "r820t", 28800000},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string serial = fmt::format("T{}", n++);
    SCOPED_TRACE(serial);
    fake::add_dongle(backend, DongleOptions{.manufacturer = c.manufacturer, .product = c.product, .serial = serial,
                                            .chip = c.chip});
    zyr::log::CaptureScope capture;
    auto d = RtlDevice::open(backend, serial);
    ASSERT_TRUE(d.has_value()) << d.error().to_string();
    auto& t = static_cast<R82xx&>(*d->tuner);
    EXPECT_EQ(t.info.id, c.id);
    EXPECT_EQ(t.chip, c.chip == TunerChip::R828D ? R82xxChip::R828D : R82xxChip::R820T);
    EXPECT_EQ(t.i2c_addr, c.chip == TunerChip::R828D ? 0x74 : 0x34);
    EXPECT_EQ(d->tun_xtal, c.tun_xtal);
    EXPECT_EQ(t.xtal, c.tun_xtal);
    // An R828D is only reached after the read at 0x34 fails with a pipe error, logged once as a
    // continuing failure.
    if (c.chip == TunerChip::R828D) {
      // The R820T address did not answer; the probe went on to the next candidate.
      EXPECT_EQ(capture.sink().count("Probing I2C address 0x34 checking address 0x0"), 1u);
      EXPECT_EQ(capture.sink().count("Reading failed, continuing. Err: pipe error", "dongleport::rtlsdr"), 1u);
      EXPECT_EQ(capture.sink().count("Probing I2C address 0x74 checking address 0x0"), 1u);
    }
  }
}

// When neither address answers, both probe reads fail, so there are two continuing lines, and open
// returns a fixed message. No power-down is attempted or written, yet the interface is released
// once and every USB open is matched by a close.
TEST_F(Opening, NoTunerFailsWithoutPoweringDown) {
  auto d = fake::add_dongle(backend, DongleOptions{.chip = TunerChip::None});
  {
    zyr::log::CaptureScope capture;
    auto r = RtlDevice::open(backend, "00000001");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "Failed to find tuner, aborting");
    EXPECT_EQ(capture.sink().count_containing("Reading failed, continuing."), 2u);
    EXPECT_EQ(capture.sink().count_containing("Failed to power down"), 0u);
  }
  EXPECT_FALSE(powered_down_on_chip(d));
  EXPECT_EQ(d.state->releases.load(), 1);
  EXPECT_EQ(d.state->closes.load(), d.state->opens.load());
}

TEST_F(Opening, FailureAfterClaimReleasesWithoutPoweringDown) {
  auto d = fake::add_dongle(backend);
  // A failing I2C write to address 0xa0 aborts the open after the claim. The error keeps kind Usb,
  // and cleanup still releases and closes exactly once without powering down.
  d.rtl->fail_when(fake::is_i2c_write(0xa0), make_error(ErrorCode::Pipe));  // the EEPROM read
  auto r = RtlDevice::open(backend, "00000001");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), RtlError::Kind::Usb);
  EXPECT_FALSE(powered_down_on_chip(d));
  EXPECT_EQ(d.state->releases.load(), 1);
  EXPECT_EQ(d.state->closes.load(), 1);
}

TEST_F(Opening, EepromFlags) {
  struct Case {
    std::uint8_t byte7;
    bool force_bt;
    bool force_ds;
  } cases[] = {{0xff, false, true}, {0x00, true, false}, {0x02, false, false}, {0x01, true, true}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string serial = fmt::format("E{}", n++);
    fake::add_dongle(backend, DongleOptions{.serial = serial, .eeprom7 = c.byte7});
    auto d = RtlDevice::open(backend, serial);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->force_bt, c.force_bt) << int(c.byte7);
    EXPECT_EQ(d->force_ds, c.force_ds) << int(c.byte7);
  }
}

TEST_F(Opening, UsbRefusalsAreUsbErrors) {
  zyr::log::CaptureScope capture;
  // Each USB refusal surfaces as kind Usb. A failed listing is also logged under the device_handle
  // target with the library's error text.
  backend.fail_listing(make_error(ErrorCode::NoMem));
  auto listing = RtlDevice::open(backend, "00000001");
  ASSERT_FALSE(listing.has_value());
  EXPECT_EQ(listing.error().kind(), RtlError::Kind::Usb);
  EXPECT_EQ(capture.sink().count(fmt::format("Failed to get devices: {}", zyr::usb::error_text(ErrorCode::NoMem)),
                                 "dongleport::device::device_handle"),
            1u);

  // The denied and busy devices each sit alone in their own backend, so no other fake can match
  // first.
  zyr::usb::fake::FakeBackend denied_backend;
  auto denied = zyr::usb::fake::make_device(0x0bda, 0x2838, std::nullopt, std::nullopt, std::string("D"));
  denied.open_error = make_error(ErrorCode::Access);
  denied_backend.add_device(std::move(denied));
  auto r = RtlDevice::open(denied_backend, "D");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), RtlError::Kind::Usb);
  // For an open refusal the error text is exactly the USB library's text, with no wrapping.
  EXPECT_EQ(r.error().to_string(), zyr::usb::error_text(ErrorCode::Access));
  EXPECT_EQ(capture.sink().count(fmt::format("Failed to open device: {}", zyr::usb::error_text(ErrorCode::Access)),
                                 "dongleport::device::device_handle"),
            1u);

  zyr::usb::fake::FakeBackend busy_backend;
  auto busy = zyr::usb::fake::make_device(0x0bda, 0x2838, std::nullopt, std::nullopt, std::string("B"));
  busy.claim_error = make_error(ErrorCode::Busy);
  auto busy_state = busy_backend.add_device(std::move(busy));
  auto b = RtlDevice::open(busy_backend, "B");
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().to_string(), zyr::usb::error_text(ErrorCode::Busy));
  // Even when the claim fails, the already opened handle is closed once.
  EXPECT_EQ(busy_state->closes.load(), 1);
}

TEST_F(Opening, StringsComeFromTheFirstListedLanguage) {
  auto config = zyr::usb::fake::make_device(0x0bda, 0x2832, std::string("M"), std::nullopt, std::string("L"));
  // With an empty language list and listed strings set, open_usb_by_serial still returns the
  // manufacturer and the serial.
  config.languages = {};
  config.listed_strings = true;
  zyr::usb::fake::FakeBackend b;
  b.add_device(std::move(config));
  auto opened = open_usb_by_serial(b, "L");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->manufacturer, "M");
  // USB string index 0 means there is no string, so the product is absent rather than empty.
  EXPECT_FALSE(opened->product.has_value());  // descriptor index 0
  EXPECT_EQ(opened->serial, "L");
}

TEST_F(Opening, ClosingPowersDownThenReleases) {
  open();
  // Dropping the device is the close path: it writes DEMOD_CTL, puts the tuner in standby, then
  // releases and closes once each.
  dev.reset();
  EXPECT_EQ(dongle.rtl->block_reg(SYSB, DEMOD_CTL), 0x20);
  EXPECT_EQ(dongle.tuner->reg(0x06), 0xb1);  // standby
  EXPECT_EQ(dongle.state->releases.load(), 1);
  EXPECT_EQ(dongle.state->closes.load(), 1);
}

TEST_F(Opening, FailedPowerDownOnCloseIsLoggedAndStillReleases) {
  open();
  // The predicate matches every transfer, so each power-down step fails with NoDevice.
  dongle.rtl->fail_when([](const fake::Transfer&) { return true; }, make_error(ErrorCode::NoDevice));
  zyr::log::CaptureScope capture;
  dev.reset();
  EXPECT_EQ(capture.sink().count(fmt::format("Failed to power down on close: {}",
                                             zyr::usb::error_text(ErrorCode::NoDevice)),
                                 "dongleport"),
            1u);
  // The close continues past the logged power-down error, so release and close still happen once
  // each.
  EXPECT_EQ(dongle.state->releases.load(), 1);
  EXPECT_EQ(dongle.state->closes.load(), 1);
}

// The placeholder answers every query with a value, not an error: the text "NoTuner", an empty
// gain list, IF 0 and an empty id.
TEST_F(Opening, NoTunerPlaceholder) {
  NoTuner t;
  std::string text;
  t.fmt(text);
  EXPECT_EQ(text, "NoTuner");
  EXPECT_TRUE(t.get_gains()->empty());
  EXPECT_EQ(*t.get_if_freq(), 0u);
  EXPECT_TRUE(t.get_info()->id.empty());
}

}  // namespace
}  // namespace dongleport
