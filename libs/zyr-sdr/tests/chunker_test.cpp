/*
 * Tests fill_block, which builds a full SampleBlock from a fetch callback that appends to a carry
 * buffer, using a scripted device whose sample values count up from 0, so any loss or repeat shows
 * in the values. The Chunking fixture keeps block, health, carry and the optional stop flag across
 * calls, so each read() sees the samples left over and the failure run from earlier calls. A
 * separate byte-carry test checks that an odd byte left by one fetch pairs with the next piece.
 */
#include "zyr-sdr/chunker.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <variant>
#include <vector>

#include "platform/log/log.hpp"

namespace zyr::sdr {
namespace {

constexpr FailureLog kLog{"zyr_sdr::test", "test: "};
// The exact error message expected when a run of failures ends the read.
constexpr const char* kLost = "SDR readが30回連続で失敗しました(ストリーム断と判断)";

// A device that hands out numbered samples in pieces of the given sizes; a size of 0 is a
// passing failure ("timeout"), and -1 a fatal one.
struct ScriptedDevice {
  std::deque<long> script;
  std::size_t next = 0;

  FetchResult operator()(SampleCarry& carry) {
    // An exhausted script counts as a passing failure, like a timeout.
    if (script.empty()) return FetchPassing{"empty"};
    const long n = script.front();
    script.pop_front();
    if (n < 0) return SourceError(ErrorKind::Other, "broken");
    if (n == 0) return FetchPassing{"timeout"};
    auto& buf = carry.buffer();
    // next is never reset, so values continue across calls: a later piece starts where the earlier
    // one stopped.
    for (long i = 0; i < n; ++i) buf.emplace_back(float(next++), 0.0f);
    return FetchOk{};
  }
};

struct Chunking : ::testing::Test {
  SampleBlock block;
  ReadHealth health;
  SampleCarry carry;
  ScriptedDevice dev;
  std::optional<StopFlag> stop;
  log::CaptureScope logs;

  SourceResult<std::size_t> read() { return fill_block(block, stop, health, carry, kLog, dev); }
};

TEST_F(Chunking, BlocksFollowOnWithoutLossOrRepeat) {
  // 800000 samples in eight fetches; three blocks use 3 * kBlockSamples and the rest stays in
  // carry.
  dev.script = {100000, 100000, 100000, 100000, 100000, 100000, 100000, 100000};
  float expect = 0.0f;
  for (int b = 0; b < 3; ++b) {
    auto r = read();
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(*r, kBlockSamples);
    ASSERT_EQ(block.size(), kBlockSamples);
    for (const Sample& s : block) ASSERT_EQ(s.real(), expect++);
  }
  EXPECT_EQ(carry.available(), 800000 - 3 * kBlockSamples);
}

TEST_F(Chunking, ThirtyFailuresInARowSurviveTheThirtyFirstEnds) {
  // Thirty timeouts followed by a full block still succeed, and the transient warning is logged
  // once with count x1.
  dev.script.assign(30, 0);
  dev.script.push_back(kBlockSamples);
  ASSERT_TRUE(read().has_value());
  EXPECT_EQ(logs.sink().count_containing("SDR read 一過性エラー(継続します)"), 1u);
  EXPECT_EQ(logs.sink().count_at(log::Level::Warn, "test: SDR read 一過性エラー(継続します) x1: timeout", kLog.target), 1u);

  // After that success, 31 timeouts in a row fail the read with kLost.
  dev.script.assign(31, 0);
  auto r = read();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Other);
  EXPECT_EQ(r.error().message, kLost);
  EXPECT_TRUE(block.empty());
}

TEST_F(Chunking, SamplesEndARunOfFailures) {
  // Two runs of 20 timeouts split by a 10-sample fetch: the x1 warning appears twice, so the
  // samples restarted the count and neither run reached the limit.
  dev.script.assign(20, 0);
  dev.script.push_back(10);
  dev.script.insert(dev.script.end(), 20, 0);
  dev.script.push_back(kBlockSamples);
  ASSERT_TRUE(read().has_value());
  EXPECT_EQ(logs.sink().count_containing("SDR read 一過性エラー(継続します) x1"), 2u);
}

TEST_F(Chunking, StopKeepsTheCarryForTheNextCall) {
  // One fetch of kBlockSamples + 5 fills the block and leaves 5 in carry.
  dev.script = {kBlockSamples + 5};
  ASSERT_TRUE(read().has_value());
  ASSERT_EQ(carry.available(), 5u);
  // With the stop set, the read fails as Interrupted without consuming the carry.
  stop.emplace().set();
  auto r = read();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Interrupted);
  EXPECT_EQ(r.error().message, "停止要求");
  EXPECT_TRUE(block.empty());
  EXPECT_EQ(carry.available(), 5u);

  stop.reset();
  dev.script = {kBlockSamples};
  ASSERT_TRUE(read().has_value());
  // The first block held 0 to kBlockSamples - 1, so kBlockSamples is the first carried sample.
  EXPECT_EQ(block.front().real(), float(kBlockSamples));  // the carried samples come first
}

TEST_F(Chunking, FetchErrorEmptiesTheBlock) {
  // 1000 samples arrive before the fatal fetch, yet the block is left empty.
  dev.script = {1000, -1};
  auto r = read();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "broken");
  EXPECT_TRUE(block.empty());
}

TEST(ByteCarry, JoinsAnOddByteWithTheNextPiece) {
  std::vector<std::uint8_t> stream(2 * kBlockSamples + 10);
  // Byte i is i*7+3 modulo 256.
  for (std::size_t i = 0; i < stream.size(); ++i) stream[i] = std::uint8_t(i * 7 + 3);
  ByteCarry carry;
  ReadHealth health;
  SampleBlock block;
  const std::optional<StopFlag> no_stop;
  std::size_t pos = 0;
  auto fetch = [&](ByteCarry& c) -> FetchResult {
    // 4097 is odd, so every fetch ends halfway through a sample and the next fetch must supply its
    // other byte.
    const std::size_t n = std::min<std::size_t>(4097, stream.size() - pos);
    auto& buf = c.buffer();
    buf.insert(buf.end(), stream.begin() + std::ptrdiff_t(pos), stream.begin() + std::ptrdiff_t(pos + n));
    pos += n;
    return FetchOk{};
  };
  ASSERT_TRUE(fill_block(block, no_stop, health, carry, kLog, fetch).has_value());
  for (std::size_t i = 0; i < kBlockSamples; ++i) {
    // Sample i is made of stream bytes 2i and 2i+1, wherever the fetch boundaries fell.
    ASSERT_EQ(block[i], Sample(u8_to_float(stream[2 * i]), u8_to_float(stream[2 * i + 1]))) << i;
  }
}

}  // namespace
}  // namespace zyr::sdr
