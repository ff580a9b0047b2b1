// Which channels get a pipeline, the pipeline kinds, and the record time stamps.

#include "zyr-engine/pipeline/channel.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "platform/time/local.hpp"
#include "zyr-engine/pipeline/stamp.hpp"

namespace zyr::engine {
namespace {

// Sets only the identity, frequency, standard and kind; every other Channel field keeps its
// default, and the kind defaults to Voice.
Channel channel_at(std::uint64_t freq, ChannelStandard standard, ChannelKind kind = ChannelKind::Voice) {
  Channel c;
  c.id = "x";
  c.name = "x";
  c.freq_hz = freq;
  c.standard = standard;
  c.kind = kind;
  return c;
}

TEST(ChannelWindow, DistanceFromTheCentreAndTheEdges) {
  struct Case {
    std::int64_t offset;
    double rate;
    bool accepted;
  };
  // At 2.4 MHz the table accepts 10 kHz up to 1.125 MHz either side of the centre, and rejects the
  // centre itself, 9999 Hz and 1,125,001 Hz; a 50 kHz offset at 100 kHz, a negative rate and a NaN
  // rate are all rejected.
  const Case cases[] = {
      {9999, 2'400'000.0, false},    {10000, 2'400'000.0, true},      {-10000, 2'400'000.0, true},
      {1'125'000, 2'400'000.0, true}, {1'125'001, 2'400'000.0, false}, {-1'125'001, 2'400'000.0, false},
      {0, 2'400'000.0, false},        {50'000, 100'000.0, false},      {20'000, -5.0, false},
      {20'000, std::numeric_limits<double>::quiet_NaN(), false},       {949'000, 2'048'000.1, true},
  };
  const std::uint64_t center = 150'000'000;
  for (const Case& c : cases) {
    // The offset is added in signed arithmetic before the conversion, so negative offsets give
    // frequencies below the centre.
    EXPECT_EQ(channel_in_window(static_cast<std::uint64_t>(static_cast<std::int64_t>(center) + c.offset), center, c.rate),
              c.accepted)
        << c.offset << " at " << c.rate;
  }
}

TEST(ChannelWindow, StandardsMakeTheirPipelines) {
  const auto t102 = make_channel_pipeline(channel_at(150'200'000, ChannelStandard::T102S), "r", 150'000'000, 2'048'000.0, nullptr);
  ASSERT_TRUE(t102);
  EXPECT_TRUE(t102->is_t102());
  const auto t61 = make_channel_pipeline(channel_at(149'800'000, ChannelStandard::T61N), "r", 150'000'000, 2'048'000.0, nullptr);
  ASSERT_TRUE(t61);
  EXPECT_FALSE(t61->is_t102());
  // A T61 voice channel gets a channelizer, while the control channel below gets none.
  EXPECT_TRUE(std::get<NexcoPipeline>(t61->value).channelizer);
  const auto ctl = make_channel_pipeline(channel_at(149'800'000, ChannelStandard::T61N, ChannelKind::Control), "r",
                                         150'000'000, 2'048'000.0, nullptr);
  ASSERT_TRUE(ctl);
  EXPECT_FALSE(std::get<NexcoPipeline>(ctl->value).channelizer);
  // 1 MHz above the centre at 2.048 MHz falls outside the window, so no pipeline is made at all.
  EXPECT_FALSE(make_channel_pipeline(channel_at(151'000'000, ChannelStandard::T102S), "r", 150'000'000, 2'048'000.0, nullptr));
}

// Yields silent decoders; the tests below compare only which factory a pipeline holds.
class SilentFactory final : public VoiceDecoderFactory {
 public:
  std::unique_ptr<VoiceDecoder> new_decoder() override { return std::make_unique<SilentVoiceDecoder>(); }
};

TEST(ChannelWindow, OnlyT102ChannelsTakeTheVoiceFactory) {
  const SharedVoiceDecoderFactory first = std::make_shared<SilentFactory>();
  const SharedVoiceDecoderFactory second = std::make_shared<SilentFactory>();
  auto t102 = make_channel_pipeline(channel_at(150'200'000, ChannelStandard::T102S), "r", 150'000'000, 2'048'000.0, first);
  ASSERT_TRUE(t102);
  EXPECT_EQ(std::get<T102Pipeline>(t102->value).state.calls.factory(), first);
  // Replacing the factory after creation reaches the call state, and nullptr clears it.
  t102->set_voice_factory(second);
  EXPECT_EQ(std::get<T102Pipeline>(t102->value).state.calls.factory(), second);
  t102->set_voice_factory(nullptr);
  EXPECT_EQ(std::get<T102Pipeline>(t102->value).state.calls.factory(), nullptr);
  auto t61 = make_channel_pipeline(channel_at(149'800'000, ChannelStandard::T61N), "r", 150'000'000, 2'048'000.0, first);
  // A T61 pipeline has no call state, so the call must be accepted and leave the channel as it
  // was.
  t61->set_voice_factory(second);  // nothing to hand it to
  EXPECT_EQ(t61->channel().standard, ChannelStandard::T61N);
}

class Stamps : public ::testing::Test {
 protected:
  void SetUp() override {
    // The text is copied before setenv, which may invalidate the pointer getenv returned.
    const char* old = std::getenv("TZ");
    saved_ = old ? std::optional<std::string>(old) : std::nullopt;
    // POSIX form for UTC+9, so local stamps carry +09:00; the zone is reloaded for the change to
    // take effect.
    setenv("TZ", "JST-9", 1);
    time::reload_zone();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      // With no previous TZ, unsetting returns to the system zone rather than leaving JST-9 for
      // later tests.
      unsetenv("TZ");
    }
    time::reload_zone();
  }
  std::optional<std::string> saved_;
};

TEST_F(Stamps, FormAndRounding) {
  // 2024-05-01T12:34:56.789+09:00
  const time::Timestamp base{1714534496, 789'600'000};
  // 789.6 ms prints as .789: the fraction is cut to milliseconds, not rounded.
  EXPECT_EQ(format_timestamp(base), "2024-05-01T12:34:56.789+09:00");
  struct Case {
    double back;
    std::string text;
  };
  // Going back 0.0004 s keeps .789 but 0.0005 s gives .788, and 0.79 s crosses into the previous
  // second; negative, NaN and out-of-range amounts return the base itself.
  const Case cases[] = {
      {-1.0, "2024-05-01T12:34:56.789+09:00"},
      {std::numeric_limits<double>::quiet_NaN(), "2024-05-01T12:34:56.789+09:00"},
      {0.0004, "2024-05-01T12:34:56.789+09:00"},
      {0.0005, "2024-05-01T12:34:56.788+09:00"},
      {0.79, "2024-05-01T12:34:55.999+09:00"},
      {86400.0, "2024-04-30T12:34:56.789+09:00"},
      {1e300, "2024-05-01T12:34:56.789+09:00"},  // out of range: the base itself
  };
  for (const Case& c : cases) EXPECT_EQ(event_time(base, c.back), c.text) << c.back;
}

TEST_F(Stamps, TruncateToTheMinute) {
  const time::Timestamp t{1714534496, 789'000'000};
  EXPECT_EQ(format_timestamp(truncate_to_minute(t)), "2024-05-01T12:34:00.000+09:00");
  // A time already on a whole minute is returned unchanged.
  EXPECT_EQ(truncate_to_minute(time::Timestamp{1714534440, 0}), (time::Timestamp{1714534440, 0}));
}

}  // namespace
}  // namespace zyr::engine
