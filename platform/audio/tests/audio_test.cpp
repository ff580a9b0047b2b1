// The layer's own values: sample format names, stream error texts, and the fake host that the
// audio output tests stand on.

#include <gtest/gtest.h>

#include "platform/audio/audio.hpp"
#include "platform/audio/fake.hpp"

namespace pa = zyr::platform::audio;

namespace {

// The loop casts each integer 0 to 14 to SampleFormat, so the test expects the enum's values to
// run from 0 in exactly the order of these 15 names.
TEST(SampleFormats, NamesInTheLayersOrder) {
  const char* names[] = {"i8",  "i16", "i24", "i32", "i64",   "u8",     "u16",   "u24",
                         "u32", "u64", "f32", "f64", "dsdu8", "dsdu16", "dsdu32"};
  for (int i = 0; i < 15; ++i) EXPECT_EQ(pa::sample_format_name(pa::SampleFormat(i)), names[i]);
}

TEST(SampleFormats, RenderCallbackMemberNamesItsFormat) {
  using F = pa::SampleFormat;
  EXPECT_EQ(pa::format_of(pa::RenderFn<std::int8_t>{}), F::I8);
  EXPECT_EQ(pa::format_of(pa::RenderFn<std::int16_t>{}), F::I16);
  EXPECT_EQ(pa::format_of(pa::RenderFn<pa::I24>{}), F::I24);
  EXPECT_EQ(pa::format_of(pa::RenderFn<std::int32_t>{}), F::I32);
  EXPECT_EQ(pa::format_of(pa::RenderFn<std::int64_t>{}), F::I64);
  EXPECT_EQ(pa::format_of(pa::RenderFn<std::uint8_t>{}), F::U8);
  EXPECT_EQ(pa::format_of(pa::RenderFn<std::uint16_t>{}), F::U16);
  EXPECT_EQ(pa::format_of(pa::RenderFn<std::uint32_t>{}), F::U32);
  EXPECT_EQ(pa::format_of(pa::RenderFn<std::uint64_t>{}), F::U64);
  EXPECT_EQ(pa::format_of(pa::RenderFn<float>{}), F::F32);
  EXPECT_EQ(pa::format_of(pa::RenderFn<double>{}), F::F64);
}

// A StreamError with no text of its own shows its kind's standard sentence, as DeviceBusy does
// here; one with its own text shows that text unchanged.
TEST(StreamErrors, DisplayedTextIsOwnTextElseTheStandardSentence) {
  pa::StreamError busy{pa::StreamErrorKind::DeviceBusy, std::nullopt};
  EXPECT_EQ(busy.displayed_text(),
            "The requested device is temporarily busy. Another application or stream may be using it.");
  pa::StreamError own{pa::StreamErrorKind::BackendError, "snd_pcm_writei: Input/output error"};
  EXPECT_EQ(own.displayed_text(), "snd_pcm_writei: Input/output error");
  EXPECT_EQ(pa::standard_sentence(pa::StreamErrorKind::Xrun), "A buffer underrun or overrun occurred.");
  EXPECT_EQ(pa::standard_sentence(pa::StreamErrorKind::Other), "An error occurred.");
}

TEST(FakeHost, StreamCallbacksRunUntilReleased) {
  pa::fake::FakeBackend backend;
  backend.set_endpoints({pa::fake::FakeEndpoint{.endpoint_id = "a"}});
  auto devices = backend.active_endpoints();
  ASSERT_TRUE(devices.has_value());
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ(backend.live_devices(), 1);
  int errors = 0;
  // The render callback fills every sample it is asked for with 7. The error callback only counts
  // its calls, so the later checks can see whether an error reached it.
  auto stream = (*devices)[0]->build_output_stream(
      {1, 8000}, pa::RenderFn<std::int16_t>([](std::span<std::int16_t> out) { std::fill(out.begin(), out.end(), 7); }),
      [&](const pa::StreamError&) { ++errors; });
  ASSERT_TRUE(stream.has_value());
  // Dropping the device handles leaves no live device, yet the stream built from one keeps working
  // below, so a stream does not need its device to stay alive.
  devices->clear();
  EXPECT_EQ(backend.live_devices(), 0);

  // The backend keeps each stream it built, so the test can drive this one by hand.
  auto fake = backend.streams().at(0);
  EXPECT_EQ(fake->format, pa::SampleFormat::I16);
  EXPECT_FALSE(fake->playing());
  ASSERT_TRUE((*stream)->play().has_value());
  EXPECT_TRUE(fake->playing());
  // Rendering 3 samples in the stream's own format runs the callback and gives three 7s; asking
  // for float on an I16 stream gives nothing.
  EXPECT_EQ(fake->render<std::int16_t>(3), (std::vector<std::int16_t>{7, 7, 7}));
  EXPECT_FALSE(fake->render<float>(3).has_value());
  // raise returns true when the error reached a live stream's error callback, which the count of 1
  // confirms.
  EXPECT_TRUE(fake->raise({pa::StreamErrorKind::Xrun, std::nullopt}));
  EXPECT_EQ(errors, 1);

  // Destroying the stream releases the fake: after that, render gives nothing and raise returns
  // false without calling the error callback, so the count stays 1.
  stream->reset();
  EXPECT_TRUE(fake->released());
  EXPECT_FALSE(fake->render<std::int16_t>(3).has_value());
  EXPECT_FALSE(fake->raise({pa::StreamErrorKind::Xrun, std::nullopt}));
  EXPECT_EQ(errors, 1);
}

}  // namespace
