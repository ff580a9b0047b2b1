// Reading the RTL-SDR source through the driver's streaming reader on scripted transfers:
// conversion and carry-over, short transfers, silence, stop requests, gain changes and their
// boundary, driver errors and dropped transfers.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/log.hpp"
#include "support/dongle.hpp"
#include "zyr-sdr/rtlsdr.hpp"

namespace zyr::sdr {
namespace {

using namespace std::chrono_literals;
using dongleport::READER_BUFFER_LEN;
using dongleport::READER_TRANSFERS;
using zyr::usb::ErrorCode;
using zyr::usb::make_error;

constexpr std::string_view kReadLogTarget = "zyr_sdr::rtlsdr";

std::string warning(std::string_view why) { return fmt::format("SDR read 一過性エラー(継続します) x1: {}", why); }

template <class F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class RtlSdrReadTest : public ::testing::Test {
 protected:
  void start(RtlSdrTimings timings = {}) {
    dongle = fake::add_dongle(backend);
    RtlSdrParams params;
    params.serial = "00000001";
    params.center_hz = 100000000;
    params.sample_rate = 2048000;
    params.gain.value = engine::GainConfig::RtlSdr{};
    auto r = RtlSdrSource::open(params, backend, timings);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    src = std::move(*r);
    ASSERT_TRUE(idle());
  }

  // Every scripted transfer taken by the reader and its transfers queued again.
  bool idle() const { return dongle.bulk->wait_idle(READER_TRANSFERS, 60s); }

  // A transfer of `n` bytes counting on from the bytes sent before; its samples are kept.
  void push(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (auto& b : bytes) b = std::uint8_t(counter_++ * 7 + 3);
    for (std::size_t i = 0; i + 1 < n; i += 2) sent.emplace_back(u8_to_float(bytes[i]), u8_to_float(bytes[i + 1]));
    dongle.bulk->push_data(std::move(bytes));
  }

  std::size_t warnings(std::string_view message) { return capture.sink().count_at(log::Level::Warn, message, kReadLogTarget); }

  log::CaptureScope capture;
  zyr::usb::fake::FakeBackend backend;
  fake::Dongle dongle;
  std::unique_ptr<RtlSdrSource> src;
  std::vector<Sample> sent;
  std::size_t counter_ = 0;
};

TEST_F(RtlSdrReadTest, TwoTransfersMakeABlockAndTheRestCarriesOver) {
  start();
  for (int i = 0; i < 3; ++i) push(READER_BUFFER_LEN);
  SampleBlock block;
  ASSERT_EQ(src->read_block(block).value_or(0), kBlockSamples);
  ASSERT_EQ(block.size(), kBlockSamples);
  EXPECT_TRUE(std::equal(block.begin(), block.end(), sent.begin()));
  EXPECT_EQ(block[0], Sample((3.0f - 127.5f) / 127.5f, (10.0f - 127.5f) / 127.5f));

  push(100000);
  push(READER_BUFFER_LEN);
  ASSERT_EQ(src->read_block(block).value_or(0), kBlockSamples);
  EXPECT_TRUE(std::equal(block.begin(), block.end(), sent.begin() + std::ptrdiff_t(kBlockSamples)));
  EXPECT_EQ(warnings(warning("0サンプル")), 0u);
}

TEST_F(RtlSdrReadTest, ShortTransfers) {
  start();
  dongle.bulk->push_data({42});  // one byte: no sample
  push(5);                       // two samples; the fifth byte is dropped with its transfer
  sent.clear();                  // only what follows lines up from here
  push(READER_BUFFER_LEN);
  push(READER_BUFFER_LEN);
  SampleBlock block;
  ASSERT_EQ(src->read_block(block).value_or(0), kBlockSamples);
  EXPECT_EQ(block[0], Sample(u8_to_float(3), u8_to_float(10)));
  EXPECT_EQ(block[1], Sample(u8_to_float(17), u8_to_float(24)));
  EXPECT_TRUE(std::equal(block.begin() + 2, block.end(), sent.begin()));
  EXPECT_EQ(warnings(warning("0サンプル")), 1u);
}

TEST_F(RtlSdrReadTest, ThirtyFirstSecondWithoutSamplesEndsTheStream) {
  start(RtlSdrTimings{.sample_wait = 5ms, .poll = 1ms, .sleep = {}});
  SampleBlock block;
  push(1000);  // a partial block is never delivered
  // Taken before the read begins: arriving between two of its time-outs, it would start the
  // count of failures afresh.
  ASSERT_TRUE(idle());
  auto r = src->read_block(block);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Other);
  EXPECT_EQ(r.error().message, "SDR readが30回連続で失敗しました(ストリーム断と判断)");
  EXPECT_TRUE(block.empty());
  EXPECT_EQ(warnings(warning("1 秒間サンプルが届かない")), 1u);
}

TEST_F(RtlSdrReadTest, StopRequestWhileWaitingStopsTheReader) {
  StopFlag stop;
  // The stop comes while the read waits between two polls.
  start(RtlSdrTimings{.sample_wait = 60s, .poll = 1ms, .sleep = [stop](std::chrono::milliseconds d) mutable {
                        stop.set();
                        std::this_thread::sleep_for(d);
                      }});
  src->set_stop_flag(stop);
  SampleBlock block;
  auto r = src->read_block(block);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Interrupted);
  EXPECT_EQ(r.error().message, "停止要求");
  EXPECT_TRUE(block.empty());
  EXPECT_EQ(warnings(warning("停止要求")), 1u);
  // The streaming reader was told to end, and so releases the endpoint.
  EXPECT_TRUE(eventually([&] { return dongle.bulk->open_streams() == 0; }));
}

TEST_F(RtlSdrReadTest, GainChangeIsOneBoundaryInsideTheBlock) {
  start();
  push(READER_BUFFER_LEN);
  ASSERT_TRUE(idle());
  auto g = src->set_gain(GainSetting{GainSetting::RtlSdr{engine::RtlGain{engine::RtlGain::ManualDb{19.7f}}}});
  ASSERT_TRUE(g.has_value()) << g.error().message;
  EXPECT_EQ(dongle.tuner->reg(0x05) & 0x10, 0x10);  // manual gain now
  ASSERT_TRUE(idle());
  push(READER_BUFFER_LEN);
  SampleBlock block;
  ASSERT_EQ(src->read_block(block).value_or(0), kBlockSamples);
  EXPECT_TRUE(std::equal(block.begin(), block.end(), sent.begin()));
  EXPECT_EQ(warnings(warning("再設定の境界")), 1u);
  EXPECT_EQ(src->dropped_count(), 0u);  // a boundary is no loss
}

TEST_F(RtlSdrReadTest, OtherInputsGainsAreRefused) {
  start();
  const std::vector<std::pair<GainSetting, std::string>> cases = {
      {GainSetting{GainSetting::Airspy{}}, "このデバイスに Airspy のゲインは渡せない"},
      {GainSetting{GainSetting::HackRf{}}, "RTL-SDR に HackRF のゲインは渡せない"},
      {GainSetting{GainSetting::Soapy{}}, "RTL-SDR に SoapySDR のゲインは渡せない"},
      {GainSetting{GainSetting::SpyServer{}}, "RTL-SDR に SpyServer のゲインは渡せない"},
  };
  for (const auto& [g, text] : cases) {
    auto r = src->set_gain(g);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message, text);
  }
}

TEST_F(RtlSdrReadTest, DriverErrorEndsTheReadAndLaterGainChangesFail) {
  start();
  push(1000);
  dongle.bulk->push_error(make_error(ErrorCode::Io));
  SampleBlock block;
  auto r = src->read_block(block);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Other);
  EXPECT_EQ(r.error().message, zyr::usb::error_text(ErrorCode::Io));
  EXPECT_TRUE(block.empty());

  ASSERT_TRUE(eventually([&] { return dongle.bulk->open_streams() == 0; }));
  auto g = src->set_gain(GainSetting{GainSetting::RtlSdr{}});
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().kind, ErrorKind::Other);
  EXPECT_EQ(g.error().message, "async reader has stopped");
}

TEST_F(RtlSdrReadTest, TransfersDroppedDuringACallAreReportedOnceAtItsEnd) {
  // The burst arrives while the call waits between two polls, once the byte pushed first has
  // been taken (its warning tells): 30 are queued, 5 dropped.
  bool burst = false;
  start(RtlSdrTimings{.sample_wait = 60s, .poll = 1ms, .sleep = [&](std::chrono::milliseconds d) {
                        if (!burst && warnings(warning("0サンプル")) == 1) {
                          burst = true;
                          for (int i = 0; i < 35; ++i) push(READER_BUFFER_LEN);
                          EXPECT_TRUE(idle());
                        }
                        std::this_thread::sleep_for(d);
                      }});
  dongle.bulk->push_data({42});
  SampleBlock block;
  auto r = src->read_block(block);
  EXPECT_TRUE(burst);
  ASSERT_EQ(r.value_or(0), kBlockSamples);
  EXPECT_EQ(src->dropped_count(), 5u);
  const std::string dropped = "RTL-SDR: 復号が追いつかずチャンクを落とした（累計 5）";
  EXPECT_EQ(warnings(dropped), 1u);

  ASSERT_EQ(src->read_block(block).value_or(0), kBlockSamples);  // nothing new dropped
  EXPECT_EQ(warnings(dropped), 1u);
  EXPECT_EQ(src->dropped_count(), 5u);
}

}  // namespace
}  // namespace zyr::sdr
