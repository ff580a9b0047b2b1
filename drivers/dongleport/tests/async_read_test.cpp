// The streaming reader against scripted bulk transfers: queue depth and drops,
// generations and markers, refused commands, transfer errors and stopping.

#include "dongleport/async_read.hpp"
#include "platform/log/log.hpp"
#include "support/fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace dongleport {
namespace {

using namespace std::chrono_literals;
using zyr::usb::ErrorCode;
using zyr::usb::make_error;

// Fills a payload with n copies of tag, so each message can be traced back to the transfer that
// made it.
std::vector<std::uint8_t> chunk(std::uint8_t tag, std::size_t n = 8) { return std::vector<std::uint8_t>(n, tag); }

template <class F>
bool eventually(F done) {
  // Polls every millisecond until done() holds and gives up after five seconds. It is used where
  // the reader thread ends on its own.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class Streaming : public fake::DongleTest {
 protected:
  void SetUp() override {
    open();
    // The record is moved into the reader and the emptied optional is reset. The move constructor
    // marked the moved-from record powered down, so resetting it sends nothing.
    auto r = std::move(*dev).start_async();
    dev.reset();
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    reader.emplace(std::move(*r));
    // Waits until all READER_TRANSFERS are queued, so each test starts from the same steady state.
    ASSERT_TRUE(idle());
  }

  // Every scripted transfer handled and all transfers queued again.
  bool idle() const { return dongle.bulk->wait_idle(READER_TRANSFERS, 5s); }

  std::vector<ReaderMessage> take_all() {
    std::vector<ReaderMessage> out;
    while (auto m = reader->try_recv()) out.push_back(std::move(*m));
    return out;
  }

  // Power-down is recognised by DEMOD_CTL holding 0x20, the last value deinit_baseband writes.
  bool powered_down() const { return dongle.rtl->block_reg(SYSB, DEMOD_CTL) == 0x20; }

  std::optional<AsyncReader> reader;
};

// Both accessors throw, and so fail the test, if the message is an error or holds the other
// alternative.
const Samples& samples(const ReaderMessage& m) { return std::get<Samples>(m.value()); }
const Reconfigured& marker(const ReaderMessage& m) { return std::get<Reconfigured>(m.value()); }

TEST_F(Streaming, TransfersArriveInOrderWithTheirBytes) {
  EXPECT_EQ(dongle.bulk->submitted(), READER_TRANSFERS);
  dongle.bulk->push_data(chunk(1, 5));
  dongle.bulk->push_data({});  // an empty transfer sends nothing
  dongle.bulk->push_data(chunk(2, READER_BUFFER_LEN + 10));
  ASSERT_TRUE(idle());
  auto m = take_all();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(samples(m[0]).bytes, chunk(1, 5));
  EXPECT_EQ(samples(m[1]).bytes.size(), READER_BUFFER_LEN);  // never more than one buffer
  EXPECT_EQ(samples(m[1]).generation, 0u);
  EXPECT_EQ(reader->queued(), 0u);
  EXPECT_FALSE(reader->try_recv().has_value());
}

TEST_F(Streaming, QueueDepthBoundsMemoryAndCountsDrops) {
  // The expectations fit a queue limit of 30: chunks 0..29 are kept, and the five newest, 30..34,
  // are dropped.
  for (int i = 0; i < 35; ++i) dongle.bulk->push_data(chunk(std::uint8_t(i)));
  ASSERT_TRUE(idle());
  EXPECT_EQ(reader->queued(), READER_MAX_QUEUED);
  EXPECT_EQ(reader->dropped(), 5u);

  // Taking one lets the next completed transfer through again; the one after is dropped.
  auto first = reader->try_recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(samples(*first).bytes, chunk(0));
  EXPECT_EQ(reader->queued(), READER_MAX_QUEUED - 1);
  // Chunk 100 fills the slot that was freed, and chunk 101 becomes the sixth drop.
  dongle.bulk->push_data(chunk(100));
  dongle.bulk->push_data(chunk(101));
  ASSERT_TRUE(idle());
  EXPECT_EQ(reader->dropped(), 6u);
  auto rest = take_all();
  ASSERT_EQ(rest.size(), READER_MAX_QUEUED);
  EXPECT_EQ(samples(rest.front()).bytes, chunk(1));
  // Index 28 holds chunk 29, the last one kept from the first batch.
  EXPECT_EQ(samples(rest[28]).bytes, chunk(29));
  EXPECT_EQ(samples(rest.back()).bytes, chunk(100));
  EXPECT_EQ(reader->queued(), 0u);
}

// Each accepted command raises the generation by one and puts a Reconfigured marker ahead of the
// samples of the new generation. The expected order is sample(0), marker(1), two samples(1),
// marker(2), sample(2).
TEST_F(Streaming, GenerationsAndMarkers) {
  dongle.bulk->push_data(chunk(1));
  ASSERT_TRUE(idle());
  auto g1 = reader->control(SetCenterFreq{100000000});
  ASSERT_TRUE(g1.has_value()) << g1.error().to_string();
  EXPECT_EQ(*g1, 1u);
  ASSERT_TRUE(idle());
  dongle.bulk->push_data(chunk(2));
  dongle.bulk->push_data(chunk(3));
  ASSERT_TRUE(idle());
  auto g2 = reader->control(SetGain{297});
  ASSERT_TRUE(g2.has_value());
  EXPECT_EQ(*g2, 2u);
  ASSERT_TRUE(idle());
  dongle.bulk->push_data(chunk(4));
  ASSERT_TRUE(idle());

  auto m = take_all();
  ASSERT_EQ(m.size(), 6u);
  EXPECT_EQ(samples(m[0]).generation, 0u);
  EXPECT_EQ(marker(m[1]).generation, 1u);
  EXPECT_EQ(std::get<SetCenterFreq>(marker(m[1]).command).frequency, 100000000u);
  EXPECT_EQ(samples(m[2]).generation, 1u);
  EXPECT_EQ(samples(m[3]).generation, 1u);
  EXPECT_EQ(marker(m[4]).generation, 2u);
  EXPECT_EQ(std::get<SetGain>(marker(m[4]).command).gain, 297);
  EXPECT_EQ(samples(m[5]).generation, 2u);
  EXPECT_EQ(samples(m[5]).bytes, chunk(4));

  // Applied with the transfers drained and the FIFO emptied afterwards.
  EXPECT_EQ(dongle.bulk->cancel_requests(), 2u);
  EXPECT_EQ(dongle.tuner->reg(0x05) & 0x10, 0x10);  // manual gain
  // 0x00 is the second write of reset_buffer, so it shows the last FIFO reset completed.
  EXPECT_EQ(dongle.rtl->block_reg(USBB, USB_EPA_CTL), 0x00);
  std::size_t fifo_resets = 0;
  for (const auto& w : dongle.rtl->writes()) {
    if (w == fake::block_write(USBB, USB_EPA_CTL, {0x10, 0x02})) ++fifo_resets;
  }
  EXPECT_EQ(fifo_resets, 2u);
}

// A refused command changes nothing: no generation step, no marker, and streaming goes on. The
// next accepted command still gets generation 1.
TEST_F(Streaming, RefusedRateKeepsStreamingWithTheOldGeneration) {
  auto r = reader->control(SetSampleRate{500000});
  ASSERT_FALSE(r.has_value());
  // 500000 lies in the refused range 300001..900000.
  EXPECT_EQ(r.error().to_string(), "Invalid sample rate: 500000 Hz");
  ASSERT_TRUE(idle());
  dongle.bulk->push_data(chunk(7));
  ASSERT_TRUE(idle());
  auto m = take_all();
  ASSERT_EQ(m.size(), 1u);  // no marker
  EXPECT_EQ(samples(m[0]).generation, 0u);

  auto ok = reader->control(SetSampleRate{1000000});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 1u);
}

// After a transfer error the reader stops. The error is the last message, later scripted data is
// never delivered and control is refused. Dropping the handle afterwards powers down and releases
// the interface once.
TEST_F(Streaming, TransferErrorIsDeliveredOnceAndLast) {
  dongle.bulk->push_data(chunk(1));
  dongle.bulk->push_error(make_error(ErrorCode::Io));
  dongle.bulk->push_data(chunk(2));  // never reached
  ASSERT_TRUE(eventually([&] { return reader->stop()->load(); }));
  auto m = take_all();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(samples(m[0]).bytes, chunk(1));
  ASSERT_FALSE(m[1].has_value());
  EXPECT_EQ(m[1].error().kind(), RtlError::Kind::Usb);
  EXPECT_EQ(m[1].error().to_string(), zyr::usb::error_text(ErrorCode::Io));
  EXPECT_FALSE(reader->try_recv().has_value());

  auto c = reader->control(SetGain{std::nullopt});
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().to_string(), "async reader has stopped");
  ASSERT_TRUE(eventually([&] { return dongle.bulk->open_streams() == 0; }));
  reader.reset();
  EXPECT_TRUE(powered_down());
  EXPECT_EQ(dongle.state->releases.load(), 1);
}

// Dropping the reader while a message is still untaken ends the thread, leaves no transfer
// pending, puts the tuner in standby and closes the device once.
TEST_F(Streaming, DroppingTheHandleEndsTheReaderAndPowersDown) {
  dongle.bulk->push_data(chunk(1));  // left untaken
  ASSERT_TRUE(idle());
  reader.reset();
  EXPECT_TRUE(powered_down());
  EXPECT_EQ(dongle.tuner->reg(0x06), 0xb1);  // tuner standby
  EXPECT_EQ(dongle.bulk->open_streams(), 0);
  EXPECT_EQ(dongle.bulk->pending(), 0u);
  EXPECT_EQ(dongle.state->releases.load(), 1);
  EXPECT_EQ(dongle.state->closes.load(), 1);
}

TEST_F(Streaming, FailedFifoResetEndsTheReader) {
  // Fails only OUT writes to the endpoint control register in the USB block (index 0x0110), the
  // register reset_buffer writes after a command is applied.
  dongle.rtl->fail_when(
      [](const fake::Transfer& t) { return t.out && t.index == 0x0110 && t.value == USB_EPA_CTL; },
      make_error(ErrorCode::Pipe));
  auto r = reader->control(SetGain{100});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "failed to reset buffer after reconfiguration: pipe error");
  ASSERT_TRUE(eventually([&] { return reader->stop()->load(); }));
  EXPECT_FALSE(reader->try_recv().has_value());  // no marker
  auto c = reader->control(SetGain{100});
  EXPECT_FALSE(c.has_value());
}

TEST(StreamingStart, EndpointMustBeABulkIn) {
  struct Case {
    std::vector<zyr::usb::fake::Endpoint> endpoints;
    const char* text;
  } cases[] = {{{}, "specified endpoint does not exist on this interface"},
               {{{0, 0x81, false}}, "incorrect endpoint type"}};
  for (const auto& c : cases) {
    zyr::usb::fake::FakeBackend backend;
    auto d = fake::add_dongle(backend);
    // Rebuild the device with the endpoints of the case.
    zyr::usb::fake::FakeBackend b2;
    auto config = zyr::usb::fake::make_device(0x0bda, 0x2838, std::nullopt, std::nullopt, std::string("E"));
    config.control = d.rtl;
    config.bulk = d.bulk;
    config.endpoints = c.endpoints;
    auto state = b2.add_device(std::move(config));
    auto dev = RtlDevice::open(b2, "E");
    ASSERT_TRUE(dev.has_value());
    auto r = std::move(*dev).start_async();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), RtlError::Kind::Usb);
    EXPECT_EQ(r.error().to_string(), c.text);
    // Starting failed: the device was dropped, and so powered down and released.
    EXPECT_EQ(d.rtl->block_reg(SYSB, DEMOD_CTL), 0x20);
    EXPECT_EQ(state->releases.load(), 1);
  }
}

// A failed first submission does not make start_async fail. The reader starts and then delivers
// the error as its only message.
TEST(StreamingStart, FailedSubmissionIsDeliveredAsTheLastMessage) {
  zyr::usb::fake::FakeBackend backend;
  auto d = fake::add_dongle(backend);
  auto dev = RtlDevice::open(backend, "00000001");
  ASSERT_TRUE(dev.has_value());
  d.bulk->fail_next_submit(make_error(ErrorCode::NoMem));
  auto r = std::move(*dev).start_async();
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(eventually([&] { return r->stop()->load(); }));
  auto m = r->try_recv();
  ASSERT_TRUE(m.has_value());
  ASSERT_FALSE(m->has_value());
  EXPECT_EQ(m->error().to_string(), zyr::usb::error_text(ErrorCode::NoMem));
  EXPECT_FALSE(r->try_recv().has_value());
}

}  // namespace
}  // namespace dongleport
