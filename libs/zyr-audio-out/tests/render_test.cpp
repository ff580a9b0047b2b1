// Device rendering: the mixer's floats converted into each of the eleven device formats, the
// scratch buffer's sizing, and the callback chosen for a device's format.

#include "zyr-audio-out/render.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ao = zyr::audio_out;
namespace pa = zyr::platform::audio;

namespace {

// One case for check: the float fed to convert_sample and the exact value it must give.
template <class T>
struct Expect {
  float x;
  T value;
};

template <class T>
void check(std::initializer_list<Expect<T>> cases) {
  // Every case is compared exactly, and x is printed with a failure so the input that broke is
  // named.
  for (const auto& c : cases) EXPECT_EQ(ao::convert_sample<T>(c.x), c.value) << "x = " << c.x;
}

// NaN must convert to silence: 0 for the signed formats and the midpoint for the unsigned ones.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(ConvertSample, SignedFormats) {
  // Scaled by 2^7 and truncated toward zero. 0.5 gives 64, and -0.0078 × 128 = -0.998 gives 0. 1.0
  // and 1.5 clamp to 127, while -1.0 reaches -128.
  check<std::int8_t>({{0.0f, 0}, {1.0f, 127}, {-1.0f, -128}, {0.5f, 64}, {-0.5f, -64}, {1.5f, 127},
                      {-0.0078f, 0}, {kNaN, 0}});
  // -0.70001 × 32768 = -22937.93, which truncates to -22937 rather than rounding to -22938. -2.0
  // clamps to the minimum.
  check<std::int16_t>({{0.0f, 0}, {1.0f, 32767}, {-1.0f, -32768}, {0.5f, 16384}, {-0.70001f, -22937},
                       {-2.0f, -32768}, {kNaN, 0}});
  check<pa::I24>({{0.0f, {0}}, {1.0f, {8388607}}, {-1.0f, {-8388608}}, {0.5f, {4194304}}, {kNaN, {0}}});
  check<std::int32_t>({{0.0f, 0}, {1.0f, 2147483647}, {-1.0f, -2147483647 - 1}, {0.25f, 536870912}, {kNaN, 0}});
  check<std::int64_t>({{0.0f, 0},
                       {1.0f, std::numeric_limits<std::int64_t>::max()},
                       {-1.0f, std::numeric_limits<std::int64_t>::min()},
                       {0.5f, std::int64_t(1) << 62},
                       {kNaN, 0}});
}

TEST(ConvertSample, UnsignedFormatsAreOffsetSigned) {
  // Unsigned is the signed value plus the midpoint: 0.5 gives 128 + 64 = 192, and NaN gives 128.
  check<std::uint8_t>({{0.0f, 128}, {1.0f, 255}, {-1.0f, 0}, {0.5f, 192}, {kNaN, 128}});
  check<std::uint16_t>({{0.0f, 32768}, {1.0f, 65535}, {-1.0f, 0}, {0.5f, 49152}});
  // -0.5 gives 2^31 − 2^30 = 1073741824.
  check<std::uint32_t>({{0.0f, 2147483648u}, {1.0f, 4294967295u}, {-1.0f, 0}, {-0.5f, 1073741824u}});
  // 0.5 gives 2^63 + 2^62, which is 3 << 62.
  check<std::uint64_t>({{0.0f, 9223372036854775808ull},
                        {1.0f, std::numeric_limits<std::uint64_t>::max()},
                        {-1.0f, 0},
                        {0.5f, 3ull << 62}});
}

TEST(ConvertSample, FloatFormatsPassThrough) {
  EXPECT_EQ(ao::convert_sample<float>(0.123f), 0.123f);
  // The double form widens the float, so the expected value is double(0.123f) and not the literal
  // 0.123.
  EXPECT_EQ(ao::convert_sample<double>(0.123f), double(0.123f));
  EXPECT_EQ(ao::convert_sample<double>(-1.0f), -1.0);
}

class WriteOutput : public ::testing::Test {
 protected:
  // Each call builds a new mixer holding the same 24000-sample clip "a" at level 12000, so two
  // calls give mixers that render alike.
  std::shared_ptr<ao::SharedMixer> shared() {
    auto m = std::make_shared<ao::SharedMixer>(ao::Mixer(ao::ResamplerTable::standard()));
    m->with([](ao::Mixer& mixer) { mixer.push("a", std::vector<std::int16_t>(24000, 12000)); });
    return m;
  }
};

TEST_F(WriteOutput, ScratchHoldsOneSecondAndGrowsOnlyForLongerBuffers) {
  auto state = ao::make_render_state(shared(), 2, 48000);
  // One second of interleaved floats: 2 channels × 48000 = 96000, all zero.
  ASSERT_EQ(state.scratch.size(), 96000u);
  for (float v : state.scratch) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(state.channels, 2u);
  EXPECT_EQ(state.sample_rate, 48000u);

  std::vector<float> long_buffer(144000);
  // A 144000-sample device buffer grows scratch to match it. The 960-sample buffer after it leaves
  // scratch at 144000.
  ao::write_output<float>(state, long_buffer);
  EXPECT_EQ(state.scratch.size(), 144000u);
  std::vector<float> short_buffer(960);
  ao::write_output<float>(state, short_buffer);
  EXPECT_EQ(state.scratch.size(), 144000u);
  // With zero channels, one second is 0 samples.
  EXPECT_TRUE(ao::make_render_state(shared(), 0, 48000).scratch.empty());
}

TEST_F(WriteOutput, DeviceBufferCarriesTheConvertedMix) {
  // A second mixer fed the same way. Rendering it directly gives the floats that write_output must
  // convert.
  auto reference = shared();
  auto state = ao::make_render_state(shared(), 2, 48000);
  // Six buffers of 960 samples, 480 stereo frames each, so successive calls are checked and not
  // just the first.
  for (int buffer = 0; buffer < 6; ++buffer) {
    std::vector<float> expected(960);
    reference->with([&](ao::Mixer& m) { m.render(expected, 2, 48000); });
    std::vector<std::int16_t> out(960);
    ao::write_output<std::int16_t>(state, out);
    for (std::size_t i = 0; i < out.size(); ++i) {
      ASSERT_EQ(out[i], ao::convert_sample<std::int16_t>(expected[i])) << buffer << " " << i;
    }
  }
}

TEST_F(WriteOutput, PartialFrameIsConvertedSilence) {
  auto state = ao::make_render_state(shared(), 2, 8000);
  // Filled with 7 so that any slot left untouched shows.
  std::vector<std::uint8_t> out(1001, 7);
  ao::write_output<std::uint8_t>(state, out);  // 500 frames, the last 100 of them sounding
  // 1001 samples at 2 channels are 500 whole frames plus one leftover sample. The last frame must
  // carry sound, and the leftover must hold converted silence, which is 128 for uint8.
  EXPECT_NE(out[999], 128);
  EXPECT_EQ(out[1000], 128);
}

TEST_F(WriteOutput, CallbackForEveryAcceptedFormatAndNoneForTheOthers) {
  using F = pa::SampleFormat;
  // All eleven accepted formats. Each callback must report back the same format it was made for.
  for (F f : {F::I8, F::I16, F::I24, F::I32, F::I64, F::U8, F::U16, F::U32, F::U64, F::F32, F::F64}) {
    auto cb = ao::make_render_callback(ao::make_render_state(shared(), 1, 8000), f);
    ASSERT_TRUE(cb.has_value()) << pa::sample_format_name(f);
    EXPECT_EQ(pa::format_of(*cb), f);
  }
  // Formats with no conversion get no callback.
  for (F f : {F::U24, F::DsdU8, F::DsdU16, F::DsdU32}) {
    EXPECT_FALSE(ao::make_render_callback(ao::make_render_state(shared(), 1, 8000), f).has_value())
        << pa::sample_format_name(f);
  }
  // The callback owns its state: it keeps rendering the mixer after the caller's copy is gone.
  auto cb = ao::make_render_callback(ao::make_render_state(shared(), 1, 8000), F::U16);
  std::vector<std::uint16_t> out(500);
  // std::get throws unless the callback's alternative is the uint16 one.
  std::get<pa::RenderFn<std::uint16_t>>(*cb)(std::span<std::uint16_t>(out));
  // The first sample is silence at the offset midpoint. Sample 450 carries the clip's 12000 of
  // 32768 after conversion.
  EXPECT_EQ(out[0], 32768);
  EXPECT_EQ(out[450], ao::convert_sample<std::uint16_t>(12000.0f / 32768.0f));
}

}  // namespace
