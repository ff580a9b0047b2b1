// The HackRF source on a fake board: settings checks, rate plans and tuning at open, failed
// open steps, blocks from transfers (converted, resampled, carried over), passing failures,
// stream failures, lost transfers, gain changes and closing.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "platform/log/log.hpp"
#include "support/fake_hackrf.hpp"
#include "zyr-sdr/hackrf.hpp"

namespace zyr::sdr {
namespace {

using testing::FakeHackRfDriver;

// The log target under which every HackRF message from the source is counted below.
constexpr std::string_view kHackrfLogTarget = "zyr_sdr::hackrf";
// The step name that prefixes errors arising while the board is opened and configured, written as
// "<step>: <error text>".
constexpr std::string_view kOpenStep = "デバイスを開く（周波数・サンプルレート・ゲインの設定を含む）";

// Signed I/Q bytes of a slow rotation, so that filtered outputs are not trivially zero.
std::vector<std::uint8_t> iq_bytes(std::size_t first_sample, std::size_t samples) {
  std::vector<std::uint8_t> out(2 * samples);
  for (std::size_t i = 0; i < samples; ++i) {
    // The phase advances 0.01 rad per sample and starts from `first_sample`, so successive calls
    // continue one unbroken rotation.
    const double phase = double(first_sample + i) * 0.01;
    // The amplitude of 100 fits int8. Going through int8 to uint8 stores the two's-complement
    // byte, as the board delivers it.
    out[2 * i] = std::uint8_t(std::int8_t(std::lround(100.0 * std::cos(phase))));
    out[2 * i + 1] = std::uint8_t(std::int8_t(std::lround(100.0 * std::sin(phase))));
  }
  return out;
}

// This is the expected conversion: the signed byte divided by 128, so 0x80 gives −1.0 and 0x7f
// gives 0.9921875. A trailing odd byte is ignored.
std::vector<Sample> as_samples(const std::vector<std::uint8_t>& bytes) {
  std::vector<Sample> out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    out.emplace_back(float(std::int8_t(bytes[i])) / 128.0f, float(std::int8_t(bytes[i + 1])) / 128.0f);
  }
  return out;
}

class HackRfSourceTest : public ::testing::Test {
 protected:
  HackRfSourceTest() {
    driver.add_board(0x6089, "0000000000000000000000000000abcd");
    params.serial = "abcd";
    params.center_hz = 100000000;
    params.sample_rate = 2000000;
    params.gain.value = engine::GainConfig::HackRf{false, 16, 20, false};
  }

  engine::GainConfig::HackRf& gain() { return std::get<engine::GainConfig::HackRf>(params.gain.value); }

  // On failure the test is marked failed and null comes back, so callers ASSERT on the pointer
  // before use.
  std::unique_ptr<HackRfSource> open() {
    auto r = HackRfSource::open(params, driver);
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r ? std::move(*r) : nullptr;
  }

  // If opening unexpectedly succeeds, an empty error is returned, so the message checks fail
  // instead of dereferencing.
  SourceError open_error() {
    auto r = HackRfSource::open(params, driver);
    EXPECT_FALSE(r.has_value());
    return r ? SourceError() : r.error();
  }

  // `samples` samples in transfers of `per_transfer`, counting on from `next_sample_`.
  std::vector<Sample> push_samples(std::size_t samples, std::size_t per_transfer) {
    std::vector<std::uint8_t> all = iq_bytes(next_sample_, samples);
    next_sample_ += samples;
    // The bytes are cut into transfers of `per_transfer` samples, and the last one may be shorter.
    // For example, 300000 samples at 70001 per transfer make four full transfers and one of 19996.
    for (std::size_t at = 0; at < all.size(); at += 2 * per_transfer) {
      const std::size_t end = std::min(all.size(), at + 2 * per_transfer);
      driver.push_data(std::vector<std::uint8_t>(all.begin() + std::ptrdiff_t(at), all.begin() + std::ptrdiff_t(end)));
    }
    return as_samples(all);
  }

  std::vector<std::string> calls_after_open() const {
    const auto& c = driver.state().calls;
    auto it = std::find(c.begin(), c.end(), "start");
    // Only the calls after the first "start" are kept, which hides the open sequence. The result
    // is empty if the stream never started.
    return it == c.end() ? std::vector<std::string>{} : std::vector<std::string>(it + 1, c.end());
  }

  FakeHackRfDriver driver;
  HackRfParams params;
  // Collects the log lines written during the test, so that warnings and info lines can be
  // counted.
  log::CaptureScope capture;
  std::size_t next_sample_ = 0;
};

// ---- Opening -----------------------------------------------------------------------------

TEST_F(HackRfSourceTest, OpensTheBoardWithItsConfigurationAndLogsIt) {
  params.sample_rate = 1000000;
  params.ppm = 10.0;
  gain() = {true, 16, 20, true};
  auto src = open();
  ASSERT_TRUE(src);
  ASSERT_EQ(driver.state().opened.size(), 1u);
  const HackRfConfig& c = driver.state().opened[0];
  EXPECT_TRUE(c.serial == 0xabcd);
  EXPECT_EQ(c.frequency_hz, 99999000u);
  EXPECT_EQ(c.sample_rate_hz, 2000000u);  // decimation by 2
  EXPECT_EQ(c.lna_db, 16);
  EXPECT_EQ(c.vga_db, 20);
  EXPECT_TRUE(c.amp);
  EXPECT_TRUE(c.bias_t);
  // Exactly one open, then the stream is created, then started.
  EXPECT_EQ(driver.state().calls, (std::vector<std::string>{"open", "create_rx_stream", "start"}));
  EXPECT_EQ(src->sample_rate(), 1000000.0);
  EXPECT_EQ(src->center_hz(), 100000000.0);  // the configured centre, not the tuned one
  EXPECT_EQ(capture.sink().count_at(log::Level::Info,
                                    "HackRF: 開いた serial=abcd rate=1000000（ハード 2000000） tune=99999000Hz（中心 "
                                    "100000000Hz, 10ppm） amp=true lna=16dB vga=20dB bias_t=true",
                                    kHackrfLogTarget),
            1u);
}

TEST_F(HackRfSourceTest, RefusesSettingsBeforeTouchingTheBoard) {
  struct Case {
    const char* name;
    std::function<void(HackRfParams&)> change;
    std::string want;
  };
  // LNA gains are valid from 0 to 40 in steps of 8, so 12 and 48 fail. VGA gains are valid from 0
  // to 62 in steps of 2, so 21 and 63 fail.
  const std::string lna = "LNA ゲインは 0〜40 dB の 8 dB 刻み";
  const std::string vga = "VGA ゲインは 0〜62 dB の 2 dB 刻み";
  const std::string serial = "HackRF の serial が 16 進でない";
  const std::string rate = "HackRF はこのサンプルレートを受けられない";
  auto hackrf = [](HackRfParams& p) -> engine::GainConfig::HackRf& {
    return std::get<engine::GainConfig::HackRf>(p.gain.value);
  };
  const std::vector<Case> cases = {
      {"rtl gain", [](HackRfParams& p) { p.gain.value = engine::GainConfig::RtlSdr{}; },
       "デバイス種別とゲイン設定の種別が一致しない"},
      {"lna 12 before the serial",
       [&](HackRfParams& p) {
         // A gain off its step combined with a bad serial reports the gain, so gains are checked
         // before the serial.
         hackrf(p).lna_db = 12;
         p.serial = "zz";
       },
       lna},
      {"lna 48", [&](HackRfParams& p) { hackrf(p).lna_db = 48; }, lna},
      {"vga 63", [&](HackRfParams& p) { hackrf(p).vga_db = 63; }, vga},
      {"vga 21", [&](HackRfParams& p) { hackrf(p).vga_db = 21; }, vga},
      {"0x serial", [](HackRfParams& p) { p.serial = "0x1234"; }, serial},
      {"empty serial", [](HackRfParams& p) { p.serial = ""; }, serial},
      {"lone sign", [](HackRfParams& p) { p.serial = "+"; }, serial},
      {"rate above the hardware", [](HackRfParams& p) { p.sample_rate = 25000000; }, rate},
      {"rate 0", [](HackRfParams& p) { p.sample_rate = 0; }, rate},
  };
  for (const auto& c : cases) {
    // Each case starts from the fixture's valid parameters and changes only what it tests.
    HackRfParams p = params;
    c.change(p);
    auto r = HackRfSource::open(p, driver);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput) << c.name;
    EXPECT_EQ(r.error().message, c.want) << c.name;
  }
  // No case reached the driver; every refusal came before any board call.
  EXPECT_TRUE(driver.state().calls.empty());
}

TEST_F(HackRfSourceTest, RangeRefusalsNameTheOpeningStep) {
  params.center_hz = 500000;
  SourceError e = open_error();
  EXPECT_EQ(e.kind, ErrorKind::Other);
  EXPECT_EQ(e.message, std::string(kOpenStep) +
                           ": invalid configuration for frequency_hz: must be between 1 MHz and 6 GHz inclusive");

  params.center_hz = 100000000;
  params.sample_rate = 1999999;  // taken directly (1 Hz tolerance), below what the board runs at
  e = open_error();
  EXPECT_EQ(e.message, std::string(kOpenStep) +
                           ": invalid configuration for sample_rate_hz: must be between 2 MHz and 20 MHz inclusive");
  EXPECT_TRUE(driver.state().calls.empty());
}

TEST_F(HackRfSourceTest, PlansTheHardwareRate) {
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> cases = {
      {1000000, 2000000}, {48000, 2016000}, {10000000, 10000000}, {20000000, 20000000}, {30000, 2000000}};
  for (const auto& [wanted, hardware] : cases) {
    params.sample_rate = wanted;
    // The source of each iteration is destroyed at the end of it, so `opened.back()` is this
    // iteration's open.
    auto src = open();
    ASSERT_TRUE(src);
    EXPECT_EQ(driver.state().opened.back().sample_rate_hz, hardware) << wanted;
    // The source reports the rate that was asked for, not the hardware rate.
    EXPECT_EQ(src->sample_rate(), double(wanted));
  }
}

TEST_F(HackRfSourceTest, SerialWithSpacesOpensTheSameBoard) {
  // Spaces, a tab and upper case are trimmed and folded before matching, as in the board test.
  params.serial = "  ABCD \t";
  ASSERT_TRUE(open());
  EXPECT_TRUE(driver.state().opened[0].serial == 0xabcd);
}

TEST_F(HackRfSourceTest, FailedStepsAreNamedAndReleaseTheBoard) {
  // "ef" matches no listed board, so the failure belongs to the opening step.
  params.serial = "ef";
  EXPECT_EQ(open_error().message, std::string(kOpenStep) + ": no matching HackRF device found");

  params.serial = "abcd";
  driver.state().open_error = HackRfError::busy();
  EXPECT_EQ(open_error().message, std::string(kOpenStep) + ": HackRF device or USB resource is busy");
  driver.state().open_error.reset();

  // A stream allocation failure carries its own step name, and the board that was already open is
  // closed again.
  driver.state().create_error = HackRfError::usb("No memory");
  EXPECT_EQ(open_error().message, "RX ストリームの確保: USB error: No memory");
  EXPECT_FALSE(driver.state().board_open);
  EXPECT_EQ(driver.state().calls.back(), "close");
  driver.state().create_error.reset();

  // Calls are cleared so that `calls.back()` below refers to this attempt only.
  driver.state().calls.clear();
  // A failed start tears down both the stream and the board, and the last driver call is close.
  driver.state().start_error = HackRfError::usb("Pipe error").context("starting HackRF RX");
  const SourceError e = open_error();
  EXPECT_EQ(e.kind, ErrorKind::Other);
  EXPECT_EQ(e.message, "読み出しの開始: starting HackRF RX: USB error: Pipe error");
  EXPECT_FALSE(driver.state().board_open);
  EXPECT_FALSE(driver.state().stream_alive);
  EXPECT_EQ(driver.state().calls.back(), "close");
}

// ---- Reading -----------------------------------------------------------------------------

TEST_F(HackRfSourceTest, ConvertsSignedBytes) {
  auto src = open();
  ASSERT_TRUE(src);
  // 0x80 → −1.0, 0x7f → 127/128, 0x00 → 0, 0xff → −1/128. The padding byte 0x01 gives 1/128, so
  // sample 2 is (1/128, 1/128). At 2 MHz no resampling happens, so the bytes map one to one.
  std::vector<std::uint8_t> bytes = {0x80, 0x7f, 0x00, 0xff};
  bytes.resize(kHackRfTransferBytes, 0x01);
  driver.push_data(bytes);
  driver.push_data(bytes);
  SampleBlock block;
  ASSERT_EQ(src->read_block(block).value_or(0), kBlockSamples);
  ASSERT_EQ(block.size(), kBlockSamples);
  EXPECT_EQ(block[0], Sample(-1.0f, 0.9921875f));
  EXPECT_EQ(block[1], Sample(0.0f, -0.0078125f));
  EXPECT_EQ(block[2], Sample(0.0078125f, 0.0078125f));
}

TEST_F(HackRfSourceTest, BlocksFollowOnAcrossTransfersAndCalls) {
  auto src = open();
  ASSERT_TRUE(src);
  // Transfers of 50000 samples do not line up with block ends, so a block spans transfer
  // boundaries.
  std::vector<Sample> sent = push_samples(300000, 50000);
  SampleBlock block;
  ASSERT_EQ(src->read_block(block).value_or(0), kBlockSamples);
  EXPECT_TRUE(std::equal(block.begin(), block.end(), sent.begin()));
  // The second batch uses another transfer size. The second block must start exactly where the
  // first ended, with the unused rest of a transfer carried over.
  const std::vector<Sample> more = push_samples(300000, 70001);
  sent.insert(sent.end(), more.begin(), more.end());
  ASSERT_EQ(src->read_block(block).value_or(0), kBlockSamples);
  EXPECT_TRUE(std::equal(block.begin(), block.end(), sent.begin() + std::ptrdiff_t(kBlockSamples)));
  // Every transfer used up went back to the board.
  EXPECT_EQ(driver.state().resubmitted, 6u + 3u);
  EXPECT_EQ(src->dropped_count(), 0u);
}

TEST_F(HackRfSourceTest, DecimatesOnlyTheCollectedSamples) {
  params.sample_rate = 1000000;
  auto src = open();
  ASSERT_TRUE(src);
  // Pulls end early at the silences, so each resamples a differently sized piece.
  std::vector<Sample> sent;
  // Each silence ends a pull early, so the source decimates pieces of many sizes, including one of
  // only 3 samples.
  for (std::size_t piece : {70000u, 200000u, 3u, 262144u, 40000u}) {
    const auto s = push_samples(piece, 65536);
    sent.insert(sent.end(), s.begin(), s.end());
    driver.push_silence();
  }
  // A separate resampler runs over the whole stream in one call. Matching it within 1e-6 shows
  // that the source's filter state runs on across pulls and is fed only samples that arrived.
  Resampler reference(RatePlan{RatePlan::Decimate{2}});
  std::vector<Sample> want;
  reference.process(sent, want);
  ASSERT_GE(want.size(), kBlockSamples);

  SampleBlock block;
  ASSERT_EQ(src->read_block(block).value_or(0), kBlockSamples);
  for (std::size_t i = 0; i < kBlockSamples; ++i) {
    ASSERT_NEAR(block[i].real(), want[i].real(), 1e-6f) << i;
    ASSERT_NEAR(block[i].imag(), want[i].imag(), 1e-6f) << i;
  }
  // The silences were passing failures and did not end the stream.
  EXPECT_EQ(capture.sink().count_containing("一過性エラー"), 0u);
}

TEST_F(HackRfSourceTest, ThirtySilentPullsAreSurvivedTheThirtyFirstEndsTheStream) {
  auto src = open();
  ASSERT_TRUE(src);
  // Thirty empty waits in a row are tolerated. The first one logs the warning with count x1, and
  // the data that follows completes the block.
  for (int i = 0; i < 30; ++i) driver.push_silence();
  push_samples(kBlockSamples, 65536);
  SampleBlock block;
  ASSERT_EQ(src->read_block(block).value_or(0), kBlockSamples);
  const std::string warning = "SDR read 一過性エラー(継続します) x1: HackRF read がタイムアウト（0 サンプル）";
  EXPECT_EQ(capture.sink().count_at(log::Level::Warn, warning, kHackrfLogTarget), 1u);

  const std::size_t waits = driver.state().waits;
  // This read starts a new run of failures, logs the warning again, and gives up on the 31st empty
  // wait with an empty block.
  auto r = src->read_block(block);  // nothing more arrives
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Other);
  EXPECT_EQ(r.error().message, "SDR readが30回連続で失敗しました(ストリーム断と判断)");
  EXPECT_TRUE(block.empty());
  EXPECT_EQ(driver.state().waits - waits, 31u);
  EXPECT_EQ(capture.sink().count_at(log::Level::Warn, warning, kHackrfLogTarget), 2u);
}

TEST_F(HackRfSourceTest, ResamplerWithoutOutputIsAPassingFailure) {
  params.sample_rate = 30000;  // 2 MHz × 3 / 200: one output per 66 or 67 inputs
  auto src = open();
  ASSERT_TRUE(src);
  // One sample cannot make an output at 30 kHz. The pull yields nothing and logs the "0 samples"
  // warning, while the silence and the next sample continue the same failure run.
  push_samples(1, 1);
  driver.push_silence();
  push_samples(1, 1);
  SampleBlock block;
  auto r = src->read_block(block);
  // With nothing after the last sample, the run goes on until the stream is declared lost.
  ASSERT_FALSE(r.has_value());  // silence afterwards ends the stream
  EXPECT_EQ(capture.sink().count_at(log::Level::Warn, "SDR read 一過性エラー(継続します) x1: 0サンプル", kHackrfLogTarget), 1u);
  EXPECT_EQ(capture.sink().count_containing("x1: HackRF read がタイムアウト"), 0u);  // the same run went on
}

TEST_F(HackRfSourceTest, BadCompletionLengthsFailTheStreamForGood) {
  struct Case {
    std::size_t bytes, submitted;
    std::optional<std::size_t> length;
    std::string want;
  };
  // The cases cover an odd byte count (3), a reported length of 10 from an 8-byte buffer, and a
  // buffer larger than a transfer. Each fails the stream at once.
  const std::vector<Case> cases = {
      {3, kHackRfTransferBytes, std::nullopt,
       "HackRF read 失敗: stream closed: completion length is not a whole number of IQ samples"},
      {8, 8, 10, "HackRF read 失敗: stream closed: completion length exceeds the submitted buffer"},
      {kHackRfTransferBytes + 2, kHackRfTransferBytes + 2, std::nullopt,
       "HackRF read 失敗: stream closed: completion length exceeds the submitted buffer"},
  };
  for (const auto& c : cases) {
    // Each case needs its own driver and source, because a bad completion stops the stream for
    // good.
    FakeHackRfDriver fresh;
    // A short serial text on the board matches too, since both texts parse to 0xabcd.
    fresh.add_board(0x6089, "abcd");
    auto opened = HackRfSource::open(params, fresh);
    ASSERT_TRUE(opened.has_value());
    auto& src = *opened;
    fresh.push_completion(std::vector<std::uint8_t>(c.bytes), c.submitted, c.length);
    SampleBlock block;
    auto r = src->read_block(block);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::Other);
    EXPECT_EQ(r.error().message, c.want);
    EXPECT_TRUE(block.empty());
    EXPECT_TRUE(fresh.state().stopped);

    // Data pushed after the stream has stopped is never read. Later reads report the stopped state
    // instead of the first error.
    fresh.push_data(iq_bytes(0, 1000));  // too late: the stream is gone
    r = src->read_block(block);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "HackRF read 失敗: stream closed: RX stream is stopped");
  }
}

TEST_F(HackRfSourceTest, LostTransfersAreCountedAndWarnedOncePerGrowth) {
  auto src = open();
  ASSERT_TRUE(src);
  SampleBlock block;
  push_samples(300000, 50000);
  // `lost` is the stream's running total, not a delta, and `dropped_count` follows it.
  driver.state().lost = 3;  // the stream threw three transfers away before this read
  ASSERT_EQ(src->read_block(block).value_or(0), kBlockSamples);
  EXPECT_EQ(src->dropped_count(), 3u);
  EXPECT_EQ(capture.sink().count("HackRF: 復号が追いつかず転送を落とした（累計 3）", kHackrfLogTarget), 1u);

  push_samples(300000, 50000);
  // A warning is logged only when the total grows; an unchanged total stays silent.
  ASSERT_EQ(src->read_block(block).value_or(0), kBlockSamples);  // nothing more lost: no warning
  EXPECT_EQ(capture.sink().count_containing("復号が追いつかず"), 1u);

  driver.state().lost = 5;
  push_samples(300000, 50000);
  ASSERT_EQ(src->read_block(block).value_or(0), kBlockSamples);
  EXPECT_EQ(src->dropped_count(), 5u);
  EXPECT_EQ(capture.sink().count("HackRF: 復号が追いつかず転送を落とした（累計 5）", kHackrfLogTarget), 1u);
}

TEST_F(HackRfSourceTest, UnpluggingFailsThisAndEveryLaterRead) {
  auto src = open();
  ASSERT_TRUE(src);
  push_samples(1000, 1000);
  // The disconnect comes after 1000 good samples, which are not enough for a block, so the read
  // fails with an empty block.
  driver.push_failure(HackRfTransferFailure::Disconnected);
  SampleBlock block;
  auto r = src->read_block(block);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Other);
  EXPECT_EQ(r.error().message,
            "HackRF read 失敗: receive HackRF USB transfer: USB transfer error: device disconnected");
  EXPECT_TRUE(block.empty());
  // The source stops the stream at once on a transfer failure, but the board stays open.
  EXPECT_EQ(calls_after_open(), (std::vector<std::string>{"stop"}));

  for (int i = 0; i < 2; ++i) {
    r = src->read_block(block);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message.starts_with("HackRF read 失敗: ")) << r.error().message;
  }
  EXPECT_EQ(src->dropped_count(), 0u);
  // Destruction then only closes, without a second stop.
  src.reset();
  EXPECT_EQ(calls_after_open(), (std::vector<std::string>{"stop", "close"}));
}

TEST_F(HackRfSourceTest, StopRequestKeepsWhatWasReceivedForTheNextCall) {
  auto src = open();
  ASSERT_TRUE(src);
  // 1000 samples beyond the first block stay buffered in the source.
  const std::vector<Sample> sent = push_samples(kBlockSamples + 1000, 50000);
  SampleBlock block;
  ASSERT_EQ(src->read_block(block).value_or(0), kBlockSamples);

  StopFlag stop;
  src->set_stop_flag(stop);
  stop.set();
  const std::size_t waits = driver.state().waits;
  auto r = src->read_block(block);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Interrupted);
  EXPECT_EQ(r.error().message, "停止要求");
  EXPECT_TRUE(block.empty());
  EXPECT_EQ(driver.state().waits, waits);

  // A fresh, unset flag replaces the set one. The next block begins with the 1000 held samples,
  // followed by the new data.
  src->set_stop_flag(StopFlag{});  // a new radio run with a fresh flag
  const std::vector<Sample> more = push_samples(kBlockSamples, 65536);
  ASSERT_EQ(src->read_block(block).value_or(0), kBlockSamples);
  EXPECT_TRUE(std::equal(block.begin(), block.begin() + 1000, sent.begin() + std::ptrdiff_t(kBlockSamples)));
  EXPECT_EQ(block[1000], more[0]);
}

// ---- Gain and closing --------------------------------------------------------------------

TEST_F(HackRfSourceTest, GainChangeSetsAmplifierThenGains) {
  auto src = open();
  ASSERT_TRUE(src);
  // A gain change sets the amplifier, then LNA, then VGA, without reopening; the bias tee keeps
  // its setting from the open.
  ASSERT_TRUE(src->set_gain(GainSetting{GainSetting::HackRf{true, 24, 30}}).has_value());
  EXPECT_EQ(calls_after_open(), (std::vector<std::string>{"amp 1", "lna 24", "vga 30"}));
  EXPECT_EQ(driver.state().opened.size(), 1u);  // bias tee and the rest stay as opened
}

TEST_F(HackRfSourceTest, GainChangeRefusalsAndFailures) {
  auto src = open();
  ASSERT_TRUE(src);
  const std::vector<std::pair<GainSetting, std::string>> refused = {
      {GainSetting{GainSetting::RtlSdr{}}, "HackRF に RTL-SDR のゲインは渡せない"},
      {GainSetting{GainSetting::Airspy{}}, "このデバイスに Airspy のゲインは渡せない"},
      {GainSetting{GainSetting::Soapy{}}, "HackRF に SoapySDR のゲインは渡せない"},
      {GainSetting{GainSetting::SpyServer{}}, "HackRF に SpyServer のゲインは渡せない"},
      {GainSetting{GainSetting::HackRf{false, 20, 0}}, "LNA ゲインは 0〜40 dB の 8 dB 刻み"},
      {GainSetting{GainSetting::HackRf{false, 0, 64}}, "VGA ゲインは 0〜62 dB の 2 dB 刻み"},
  };
  for (const auto& [g, text] : refused) {
    auto r = src->set_gain(g);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message, text);
  }
  EXPECT_TRUE(calls_after_open().empty());

  // When the LNA step fails, the change stops there. The amplifier has already been set and the
  // VGA is skipped; the error passes through as Other with no step prefix.
  driver.state().lna_error = HackRfError::usb("Pipe error").context("setting HackRF LNA gain");
  auto r = src->set_gain(GainSetting{GainSetting::HackRf{false, 8, 2}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Other);
  EXPECT_EQ(r.error().message, "setting HackRF LNA gain: USB error: Pipe error");
  EXPECT_EQ(calls_after_open(), (std::vector<std::string>{"amp 0", "lna 8"}));  // the VGA was not touched
}

TEST_F(HackRfSourceTest, DroppingStopsThenCloses) {
  auto src = open();
  ASSERT_TRUE(src);
  // Destroying an open source stops the stream first, then closes the board.
  src.reset();
  EXPECT_EQ(calls_after_open(), (std::vector<std::string>{"stop", "close"}));
  EXPECT_FALSE(driver.state().board_open);
  EXPECT_FALSE(driver.state().stream_alive);
}

}  // namespace
}  // namespace zyr::sdr
