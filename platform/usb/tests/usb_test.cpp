/*
 * Tests the USB layer in four groups: decoding string descriptors built by hand, mapping libusb
 * result and transfer codes to this layer's errors, listing devices through the system backend,
 * and bulk IN streams run against the fake backend. The system-backend test skips itself when
 * listing fails, so it runs without device access. The FakeBulk fixture builds one fake device
 * before each test, gives it a bulk script and one extra endpoint, opens it and claims interface
 * 0. Each FakeBulk test therefore starts from a claimed handle and drives transfers by pushing
 * data into the shared script.
 */
#include "platform/usb/fake.hpp"
#include "platform/usb/libusb_backend.hpp"
#include "platform/usb/usb.hpp"

#include <gtest/gtest.h>
#include <libusb.h>

namespace zyr::usb {
namespace {

// Builds a string descriptor: bLength counts the two header bytes plus two per UTF-16 unit, the
// type byte is 0x03, and each unit follows little-endian. For example {'A'} gives {4, 0x03, 0x41,
// 0}.
std::vector<std::uint8_t> descriptor(std::initializer_list<std::uint16_t> units) {
  std::vector<std::uint8_t> d{std::uint8_t(2 + 2 * units.size()), 0x03};
  for (auto u : units) {
    d.push_back(std::uint8_t(u & 0xff));
    d.push_back(std::uint8_t(u >> 8));
  }
  return d;
}

// The last case is a single byte, shorter than the two-byte header, so it decodes to the empty
// string.
TEST(StringDescriptor, DecodesUtf16ToUtf8) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string text;
  } cases[] = {
      {descriptor({'B', 'l', 'o', 'g', ' ', 'V', '4'}), "Blog V4"},
      {descriptor({0x53d7, 0x4fe1}), "受信"},
      {descriptor({0xd83d, 0xdce1}), "\xf0\x9f\x93\xa1"},          // a surrogate pair
      {descriptor({'a', 0xd800, 'b'}), "a\xef\xbf\xbd" "b"},         // unpaired high surrogate
      {{0x06, 0x03, 'x', 0, 'y', 0, 'z', 0}, "xy"},                  // bLength cuts the payload
      {{0x0a, 0x03, 'x', 0}, "x"},                                   // bLength past the data
      {{0x03}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_string_descriptor(c.bytes), c.text);
}

TEST(LibusbMapping, BusyAndDeniedDevicesGetTheirOwnTexts) {
  EXPECT_EQ(libusb_failure(LIBUSB_ERROR_ACCESS).code, ErrorCode::Access);
  EXPECT_NE(libusb_failure(LIBUSB_ERROR_ACCESS).text.find("access denied"), std::string::npos);
  EXPECT_EQ(libusb_failure(LIBUSB_ERROR_BUSY).code, ErrorCode::Busy);
  EXPECT_NE(libusb_failure(LIBUSB_ERROR_BUSY).text.find("busy"), std::string::npos);
  EXPECT_EQ(libusb_failure(LIBUSB_ERROR_TIMEOUT).code, ErrorCode::Timeout);
  // A code that matches no LIBUSB_ERROR_* value, such as -1234, maps to Other.
  EXPECT_EQ(libusb_failure(-1234).code, ErrorCode::Other);
}

TEST(LibusbMapping, TransferStatuses) {
  EXPECT_FALSE(libusb_transfer_failure(LIBUSB_TRANSFER_COMPLETED).has_value());
  EXPECT_EQ(libusb_transfer_failure(LIBUSB_TRANSFER_CANCELLED)->code, ErrorCode::Cancelled);
  EXPECT_EQ(libusb_transfer_failure(LIBUSB_TRANSFER_CANCELLED)->text, "transfer was cancelled");
  EXPECT_EQ(libusb_transfer_failure(LIBUSB_TRANSFER_TIMED_OUT)->code, ErrorCode::Timeout);
  EXPECT_EQ(libusb_transfer_failure(LIBUSB_TRANSFER_STALL)->code, ErrorCode::Pipe);
  EXPECT_EQ(libusb_transfer_failure(LIBUSB_TRANSFER_NO_DEVICE)->code, ErrorCode::NoDevice);
}

TEST(SystemBackend, ListsWithoutOpeningAnything) {
  auto list = system_backend().list_devices();
  // A failed listing (no permissions, no USB subsystem) skips the test rather than failing it;
  // only the per-device calls below are under test.
  if (!list) GTEST_SKIP() << "no USB access here: " << list.error().text;
  for (const auto& d : *list) {
    // Listing must not fail on any device, whatever our access rights to it.
    (void)d->descriptor();
    (void)d->serial_number();
  }
}

class FakeBulk : public ::testing::Test {
 protected:
  void SetUp() override {
    script = std::make_shared<fake::BulkScript>();
    auto config = fake::make_device(0x1234, 0x5678, std::nullopt, std::string("P"), std::string("S"));
    config.bulk = script;
    // Endpoint 0x02 is the one EndpointChecks expects open_bulk_in to reject with the
    // endpoint-type text.
    config.endpoints.push_back({0, 0x02, false});
    backend.add_device(std::move(config));
    auto list = backend.list_devices();
    ASSERT_TRUE(list.has_value());
    auto h = (*list)[0]->open();
    ASSERT_TRUE(h.has_value());
    handle = *h;
    ASSERT_TRUE(handle->claim_interface(0).has_value());
  }
  fake::FakeBackend backend;
  std::shared_ptr<fake::BulkScript> script;
  std::shared_ptr<DeviceHandle> handle;
};

TEST_F(FakeBulk, EndpointChecks) {
  // 0x83 does not exist on interface 0, so the missing-endpoint text comes back; 0x02 exists but
  // is refused as the wrong type.
  auto missing = handle->open_bulk_in(0, 0x83);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, kEndpointMissingText);
  auto wrong = handle->open_bulk_in(0, 0x02);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().text, kEndpointTypeText);
}

TEST_F(FakeBulk, ScriptFinishesOldestTransferAndCancelReturnsTheRest) {
  auto s = handle->open_bulk_in(0, 0x81);
  ASSERT_TRUE(s.has_value());
  auto& stream = **s;
  ASSERT_TRUE(stream.submit(std::vector<std::uint8_t>(4)).has_value());
  ASSERT_TRUE(stream.submit(std::vector<std::uint8_t>(4)).has_value());
  // No data has been pushed yet, so neither transfer can finish and a 1 ms wait returns nothing.
  EXPECT_FALSE(stream.wait(std::chrono::milliseconds(1)).has_value());

  // Six bytes arrive, but only the oldest of the two 4-byte transfers finishes, taking the first
  // four bytes.
  script->push_data({1, 2, 3, 4, 5, 6});
  auto c = stream.wait(std::chrono::milliseconds(1000));
  ASSERT_TRUE(c.has_value());
  EXPECT_FALSE(c->error.has_value());
  EXPECT_EQ(c->length, 4u);  // never more than the buffer holds
  EXPECT_EQ(c->buffer, (std::vector<std::uint8_t>{1, 2, 3, 4}));

  // The second transfer is still pending; cancelling returns it through wait with Cancelled, after
  // which nothing is pending.
  stream.cancel_all();
  auto cancelled = stream.wait(std::chrono::milliseconds(1000));
  ASSERT_TRUE(cancelled.has_value());
  ASSERT_TRUE(cancelled->error.has_value());
  EXPECT_EQ(cancelled->error->code, ErrorCode::Cancelled);
  EXPECT_EQ(stream.pending(), 0u);
  // Destroying the stream unregisters it from the script, so the script's count of open streams
  // drops to zero.
  s->reset();
  EXPECT_EQ(script->open_streams(), 0);
}

}  // namespace
}  // namespace zyr::usb
