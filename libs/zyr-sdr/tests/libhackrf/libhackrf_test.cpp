// The libhackrf adapter at the library's C entry points, over a fake libhackrf linked in its
// place: matching by serial, the order of the settings at open, release after a failed step,
// transfers in and back, transfers lost while the reader is behind, the end of streaming told
// apart from an unplugged board, and stopping before closing.

#include <gtest/gtest.h>
#include <libhackrf/hackrf.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libhackrf/fake_libhackrf.hpp"
#include "zyr-sdr/hackrf_board.hpp"

namespace zyr::sdr {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Ends the serial strings of boards 1 and 3 in SetUp; board 1 has an invalid product id, so the
// adapter opens index 3.
constexpr HackRfSerial kSerial = 0xabcd;

HackRfConfig config() {
  HackRfConfig c;
  c.serial = kSerial;
  c.frequency_hz = 99999000;
  // With this rate the fake's compute_baseband_filter_bw returns 1500000, as the expected call
  // list shows.
  c.sample_rate_hz = 2000000;
  c.lna_db = 16;
  c.vga_db = 20;
  c.amp = true;
  c.bias_t = true;
  return c;
}

// The calls since the last reset, without the once-per-process initialisation.
std::vector<std::string> calls() {
  // fake_hackrf_calls' text is copied into the stream here, before any later call could replace
  // it.
  std::istringstream in(fake_hackrf_calls());
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (line != "init") out.push_back(line);
  }
  return out;
}

std::vector<std::string> calls_from(const std::string& first) {
  auto all = calls();
  // If `first` was never called, find returns end and the result is empty.
  auto it = std::find(all.begin(), all.end(), first);
  return std::vector<std::string>(it, all.end());
}

int deliver(std::uint8_t fill, int length, int count) {
  const std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length), fill);
  return fake_hackrf_deliver(bytes.data(), length, count);
}

// SetUp lists four boards at indices 0 to 3: a HackRF One with another serial, a matching serial
// under an invalid id, a Jawbreaker with no serial, and the matching HackRF One. TearDown's check
// spans resets, since the fake's open count is never reset.
class LibHackRf : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_hackrf_reset();
    fake_hackrf_add_board(USB_BOARD_ID_HACKRF_ONE, "0000000000000000457863c82e6c4f1f");
    fake_hackrf_add_board(USB_BOARD_ID_INVALID, "0000000000000000000000000000abcd");  // not a HackRF
    fake_hackrf_add_board(USB_BOARD_ID_JAWBREAKER, nullptr);
    fake_hackrf_add_board(USB_BOARD_ID_HACKRF_ONE, "0000000000000000000000000000abcd");
  }
  void TearDown() override { EXPECT_EQ(fake_hackrf_open_devices(), 0); }

  std::unique_ptr<HackRfBoard> open_board() {
    auto b = libhackrf_driver().open(config());
    // EXPECT, not ASSERT, because this helper returns a value; callers ASSERT on the null it gives
    // back on failure.
    EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().text());
    return b ? std::move(*b) : nullptr;
  }

  std::unique_ptr<HackRfRxStream> started(HackRfBoard& board) {
    auto s = board.create_rx_stream();
    EXPECT_TRUE(s.has_value());
    if (!s) return nullptr;
    // A failed start is only reported; the stream is still returned.
    auto r = (*s)->start();
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return std::move(*s);
  }
};

// ---- opening ---------------------------------------------------------------------------------

TEST_F(LibHackRf, OpensTheMatchingBoardAndAppliesTheSettingsInOrder) {
  auto board = open_board();
  ASSERT_TRUE(board);
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "device_list",
                         "device_list_open 3",  // the first supported board with the serial
                         "device_list_free",
                         "set_sample_rate_manual 2000000 1",
                         "compute_baseband_filter_bw 2000000",
                         "set_baseband_filter_bandwidth 1500000",
                         "set_freq 99999000",
                         "set_lna_gain 16",
                         "set_vga_gain 20",
                         "set_txvga_gain 0",
                         "set_amp_enable 1",
                         "set_antenna_enable 1",
                     }));
  EXPECT_EQ(fake_hackrf_open_devices(), 1);
  // Destroying the board must close its device.
  board.reset();
  EXPECT_EQ(calls().back(), "close");
}

TEST_F(LibHackRf, RefusalsAndFailedStepsLeaveNothingOpen) {
  struct Case {
    const char* entry;
    int code;
    std::string error;
    const char* last_call;  // the last call made, none when nothing was opened
  };
  // "device_list" with code 0 still fails, since any configured code makes the fake's listing
  // null. A last call of device_list_free shows the list freed after a failed open; "close" shows
  // the device closed after a failed setting.
  const Case cases[] = {
      {"device_list", 0, "listing HackRF USB devices: USB error: fake error -1000", "device_list"},
      {"device_list_open", HACKRF_ERROR_BUSY, "HackRF device or USB resource is busy", "device_list_free"},
      {"device_list_open", HACKRF_ERROR_LIBUSB, "opening HackRF USB device: USB error: fake error -1000",
       "device_list_free"},
      {"set_sample_rate_manual", HACKRF_ERROR_LIBUSB, "setting HackRF sample rate: USB error: fake error -1000",
       "close"},
      {"set_freq", HACKRF_ERROR_LIBUSB, "setting HackRF frequency: USB error: fake error -1000", "close"},
      {"set_lna_gain", HACKRF_ERROR_INVALID_PARAM, "invalid configuration for lna_db: refused by the board", "close"},
      {"set_vga_gain", HACKRF_ERROR_INVALID_PARAM, "invalid configuration for vga_db: refused by the board", "close"},
      {"set_antenna_enable", HACKRF_ERROR_LIBUSB,
       "setting HackRF antenna port power: USB error: fake error -1000", "close"},
  };
  for (const Case& c : cases) {
    // Calling SetUp again resets the fake for each case, while open devices still count across
    // cases.
    SetUp();
    fake_hackrf_fail(c.entry, c.code);
    auto b = libhackrf_driver().open(config());
    ASSERT_FALSE(b.has_value()) << c.entry;
    EXPECT_EQ(b.error().text(), c.error) << c.entry;
    EXPECT_EQ(calls().back(), c.last_call) << c.entry;
    EXPECT_EQ(fake_hackrf_open_devices(), 0) << c.entry;
  }
}

TEST_F(LibHackRf, NoMatchingBoardAndOutOfRangeSettingsOpenNothing) {
  HackRfConfig other = config();
  other.serial = 0x1234;
  auto b = libhackrf_driver().open(other);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error(), HackRfError::not_found());
  // Only the listing and its release: no board matched, so none is opened.
  EXPECT_EQ(calls(), (std::vector<std::string>{"device_list", "device_list_free"}));

  fake_hackrf_reset();
  HackRfConfig low = config();
  // 500000 Hz lies below the 1 MHz lower bound.
  low.frequency_hz = 500000;
  b = libhackrf_driver().open(low);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().text(), "invalid configuration for frequency_hz: must be between 1 MHz and 6 GHz inclusive");
  EXPECT_TRUE(calls().empty());  // checked before the library is asked anything
}

TEST_F(LibHackRf, GainsOnAnOpenBoard) {
  auto board = open_board();
  ASSERT_TRUE(board);
  // Clears the log and failures so only the gain calls below are seen; the failure set afterwards
  // applies to the next vga call.
  fake_hackrf_reset();
  ASSERT_TRUE(board->set_amp(false).has_value());
  ASSERT_TRUE(board->set_lna_gain(24).has_value());
  ASSERT_TRUE(board->set_vga_gain(62).has_value());
  EXPECT_EQ(calls(), (std::vector<std::string>{"set_amp_enable 0", "set_lna_gain 24", "set_vga_gain 62"}));
  fake_hackrf_fail("set_vga_gain", HACKRF_ERROR_INVALID_PARAM);
  EXPECT_EQ(board->set_vga_gain(61).error().text(), "invalid configuration for vga_db: refused by the board");
}

// ---- streaming -------------------------------------------------------------------------------

TEST_F(LibHackRf, TransfersArriveInOrderAndGoBack) {
  auto board = open_board();
  ASSERT_TRUE(board);
  auto s = board->create_rx_stream();
  ASSERT_TRUE(s.has_value());
  auto& stream = **s;
  EXPECT_EQ(stream.state(), HackRfError::stream(HackRfStreamState::Stopped));  // not yet started
  ASSERT_TRUE(stream.start().has_value());
  EXPECT_EQ(calls().back(), "start_rx");
  EXPECT_EQ(stream.state(), std::nullopt);

  // deliver returns once the callback has taken the transfer, so it is already waiting for the
  // reader.
  ASSERT_EQ(deliver(0x11, 1000, 1), 1);
  ASSERT_EQ(deliver(0x22, 262144, 1), 1);
  auto first = stream.wait(Clock::now() + 1s);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->length, 1000u);
  // The buffer keeps its full size while length carries the 1000 valid bytes.
  EXPECT_EQ((*first)->buffer.size(), kHackRfTransferBytes);
  EXPECT_EQ((*first)->buffer[0], 0x11);
  EXPECT_EQ((*first)->buffer[999], 0x11);
  auto second = stream.wait(Clock::now() + 1s);
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ((*second)->length, kHackRfTransferBytes);
  EXPECT_EQ((*second)->buffer[kHackRfTransferBytes - 1], 0x22);
  ASSERT_TRUE(stream.resubmit(std::move(**first)).has_value());
  ASSERT_TRUE(stream.resubmit(std::move(**second)).has_value());

  // Nothing more: a wait ends at its deadline with nothing.
  auto none = stream.wait(Clock::now() + 30ms);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(stream.lost_transfers(), 0u);
}

TEST_F(LibHackRf, TransfersWhileEveryBufferWaitsAreLostAndCounted) {
  auto board = open_board();
  ASSERT_TRUE(board);
  auto stream = started(*board);
  ASSERT_TRUE(stream);
  // Sixteen buffers wait for the reader; four more transfers find none.
  ASSERT_EQ(deliver(0x33, 4096, 20), 20);
  EXPECT_EQ(stream->lost_transfers(), 4u);
  std::vector<HackRfCompletion> held;
  for (int i = 0; i < 16; ++i) {
    auto c = stream->wait(Clock::now() + 1s);
    ASSERT_TRUE(c.has_value() && c->has_value()) << i;
    held.push_back(std::move(**c));
  }
  // The test holds all 16 buffers, so this transfer is lost too: 4 + 1 = 5.
  ASSERT_EQ(deliver(0x44, 4096, 1), 1);  // still none free
  EXPECT_EQ(stream->lost_transfers(), 5u);
  for (auto& c : held) ASSERT_TRUE(stream->resubmit(std::move(c)).has_value());
  // All 16 returned buffers take a transfer each, so the loss count stays 5.
  ASSERT_EQ(deliver(0x55, 4096, 16), 16);
  EXPECT_EQ(stream->lost_transfers(), 5u);
  auto next = stream->wait(Clock::now() + 1s);
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_EQ((*next)->buffer[0], 0x55);  // the lost transfer is not delivered late
}

TEST_F(LibHackRf, TheEndOfStreamingIsToldAfterTheDataBeforeIt) {
  struct Case {
    bool unplugged;
    std::string error;
  };
  const Case cases[] = {
      {false, "receive HackRF USB transfer: USB transfer error: unknown (-1003)"},
      {true, "receive HackRF USB transfer: USB transfer error: device disconnected"},
  };
  for (const Case& c : cases) {
    SetUp();
    auto board = open_board();
    ASSERT_TRUE(board);
    auto stream = started(*board);
    ASSERT_TRUE(stream);
    // Two transfers queued before the end, to show they are read out before the error.
    ASSERT_EQ(deliver(0x66, 2000, 2), 2);
    fake_hackrf_end_stream(c.unplugged ? 1 : 0);
    EXPECT_EQ(stream->state(), std::nullopt);  // told by the next wait, not before
    for (int i = 0; i < 2; ++i) {
      auto data = stream->wait(Clock::now() + 1s);
      ASSERT_TRUE(data.has_value() && data->has_value()) << i;
    }
    auto end = stream->wait(Clock::now() + 1s);
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().text(), c.error);
    // The fake's board answers only while plugged in, and the error text differs by case, so this
    // probe is what tells an unplugged board from a protocol fault.
    EXPECT_EQ(calls().back(), "board_id_read");
  }
}

TEST_F(LibHackRf, AWaitNoticesTheEndWhileItWaits) {
  auto board = open_board();
  ASSERT_TRUE(board);
  auto stream = started(*board);
  ASSERT_TRUE(stream);
  std::thread unplug([] {
    std::this_thread::sleep_for(50ms);
    fake_hackrf_end_stream(1);
  });
  const auto t0 = Clock::now();
  auto end = stream->wait(t0 + 10s);
  unplug.join();
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().text(), "receive HackRF USB transfer: USB transfer error: device disconnected");
  // The end, signalled after 50 ms from another thread, wakes the wait well before its 10 s
  // deadline.
  EXPECT_LT(Clock::now() - t0, 5s);  // long before the deadline
}

TEST_F(LibHackRf, StartFailureAndALostUsbQueue) {
  auto board = open_board();
  ASSERT_TRUE(board);
  auto s = board->create_rx_stream();
  ASSERT_TRUE(s.has_value());
  fake_hackrf_fail("start_rx", HACKRF_ERROR_LIBUSB);
  auto r = (*s)->start();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "starting HackRF RX: USB error: fake error -1000");
  // A failed start leaves the stream in the Stopped state.
  EXPECT_EQ((*s)->state(), HackRfError::stream(HackRfStreamState::Stopped));
  s->reset();
  // No stop_rx is logged for it.
  EXPECT_EQ(calls().back(), "start_rx");  // a stream that never started is not stopped

  // The board opened earlier stays open across this reset.
  fake_hackrf_reset();  // starting works again
  auto stream = started(*board);
  ASSERT_TRUE(stream);
  fake_hackrf_fail("is_streaming", HACKRF_ERROR_STREAMING_THREAD_ERR);
  // The THREAD_ERR code from is_streaming maps to NoUsbQueue.
  EXPECT_EQ(stream->state(), HackRfError::stream(HackRfStreamState::NoUsbQueue));
}

// ---- stopping and closing --------------------------------------------------------------------

TEST_F(LibHackRf, StreamingStopsOnceAndBeforeTheBoardCloses) {
  auto board = open_board();
  ASSERT_TRUE(board);
  auto stream = started(*board);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->stop().has_value());
  ASSERT_TRUE(stream->stop().has_value());  // later calls do nothing
  // The fake drops deliveries once streaming has ended, so 0 shows the stop reached the library.
  EXPECT_EQ(deliver(0x77, 100, 1), 0);      // no transfer reaches the callback after stopping
  auto w = stream->wait(Clock::now() + 1s);
  ASSERT_FALSE(w.has_value());
  // After a stop a wait fails with Stopped instead of running to its deadline.
  EXPECT_EQ(w.error(), HackRfError::stream(HackRfStreamState::Stopped));
  stream.reset();
  board.reset();
  // One stop_rx for both stop calls, and it precedes close.
  EXPECT_EQ(calls_from("start_rx"), (std::vector<std::string>{"start_rx", "stop_rx", "close"}));
}

TEST_F(LibHackRf, DroppingTheBoardFirstStopsItsStreamThenCloses) {
  auto board = open_board();
  ASSERT_TRUE(board);
  auto stream = started(*board);
  ASSERT_TRUE(stream);
  board.reset();
  EXPECT_EQ(calls_from("start_rx"), (std::vector<std::string>{"start_rx", "stop_rx", "close"}));
  // The stream outlives its board and reports Closed.
  EXPECT_EQ(stream->state(), HackRfError::stream(HackRfStreamState::Closed));
  EXPECT_FALSE(stream->wait(Clock::now() + 10ms).has_value());
  stream.reset();
  // Destroying the orphaned stream makes no further library call.
  EXPECT_EQ(calls().back(), "close");  // nothing more once the board is gone
}

}  // namespace
}  // namespace zyr::sdr
