// The ALSA host through ALSA itself, with a configuration of our own: a `null` PCM and a `file`
// PCM that writes everything it plays into a file in the test's folder.

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "platform/audio/alsa.hpp"

namespace pa = zyr::platform::audio;
namespace fs = std::filesystem;

namespace {

class AlsaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zyr-alsa-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    out_ = dir_ / "out.raw";
    const fs::path conf = dir_ / "asoundrc";
    std::ofstream(conf) << "pcm.zyrnull { type null hint { show on description \"Test sink\" } }\n"
                        << "pcm.zyrfile { type file slave.pcm \"zyrnull\" file \"" << out_.string()
                        << "\" format \"raw\" hint { show on description \"Test file\" } }\n"
                        << "pcm.zyrbroken { type file slave.pcm \"nowhere\" file \"/dev/null\" "
                        << "hint { show on description \"Broken\" } }\n";
    ASSERT_EQ(setenv("ALSA_CONFIG_PATH", conf.c_str(), 1), 0);
    backend_ = pa::alsa::make_backend();
  }
  void TearDown() override {
    unsetenv("ALSA_CONFIG_PATH");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::unique_ptr<pa::Device> device(std::string_view id, pa::DataFlow flow = pa::DataFlow::Render) {
    auto all = backend_->active_endpoints();
    if (!all) return nullptr;
    for (auto& d : *all) {
      if (d->endpoint_id().value() == id && d->data_flow().value() == flow) return std::move(d);
    }
    return nullptr;
  }

  std::vector<char> file_bytes() const {
    std::ifstream in(out_, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
  fs::path out_;
  std::shared_ptr<pa::AudioBackend> backend_;
};

TEST_F(AlsaTest, ListsTheConfiguredPcmsForBothDirections) {
  auto all = backend_->active_endpoints();
  ASSERT_TRUE(all.has_value()) << all.error().text;
  std::map<std::string, std::vector<pa::DataFlow>> flows;
  std::map<std::string, std::string> names;
  for (const auto& d : *all) {
    EXPECT_EQ(d->host_name(), "alsa");
    const std::string id = d->endpoint_id().value();
    flows[id].push_back(d->data_flow().value());
    names[id] = d->properties().value().friendly_name.value_or("");
    EXPECT_FALSE(d->properties().value().device_desc.has_value()) << id;  // no card behind these
  }
  ASSERT_EQ(flows.size(), 3u);
  // A PCM whose hint names no direction can do both.
  EXPECT_EQ(flows["zyrfile"], (std::vector{pa::DataFlow::Render, pa::DataFlow::Capture}));
  EXPECT_EQ(names["zyrnull"], "Test sink");
  EXPECT_EQ(names["zyrfile"], "Test file");
}

TEST_F(AlsaTest, MixFormatOfAPcmThatTakesEverythingIsStereoFloatAt48k) {
  auto d = device("zyrfile");
  ASSERT_TRUE(d);
  auto config = d->default_output_config();
  ASSERT_TRUE(config.has_value()) << config.error().text;
  EXPECT_EQ(*config, (pa::SupportedStreamConfig{2, 48000, pa::SampleFormat::F32}));
}

TEST_F(AlsaTest, ConfigurationOfCaptureSideOrBrokenPcmFails) {
  auto capture = device("zyrnull", pa::DataFlow::Capture);
  ASSERT_TRUE(capture);
  EXPECT_FALSE(capture->default_output_config().has_value());
  auto broken = device("zyrbroken");
  ASSERT_TRUE(broken);
  auto config = broken->default_output_config();
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().text.rfind("snd_pcm_open: ", 0), 0u) << config.error().text;
}

// Renders a running count into every sample, so the file shows what arrived in which order.
template <class T>
struct Counter {
  std::shared_ptr<std::atomic<std::uint64_t>> samples = std::make_shared<std::atomic<std::uint64_t>>(0);
  pa::RenderFn<T> callback() {
    return [s = samples](std::span<T> out) {
      std::uint64_t base = s->load();
      for (auto& v : out) v = static_cast<T>(base++ % 1000);
      s->store(base);
    };
  }
};

template <class T>
void expect_counted_file(const std::vector<char>& bytes, std::size_t min_samples) {
  ASSERT_GE(bytes.size(), min_samples * sizeof(T));
  ASSERT_EQ(bytes.size() % sizeof(T), 0u);
  for (std::size_t i = 0; i < bytes.size() / sizeof(T); ++i) {
    T v;
    std::memcpy(&v, bytes.data() + i * sizeof(T), sizeof(T));
    ASSERT_EQ(v, static_cast<T>(i % 1000)) << "sample " << i;
  }
}

template <class T>
void play_until(pa::Device& d, pa::StreamConfig config, Counter<T>& counter, std::uint64_t samples) {
  std::atomic<int> errors{0};
  auto stream = d.build_output_stream(config, counter.callback(), [&](const pa::StreamError&) { ++errors; });
  ASSERT_TRUE(stream.has_value()) << stream.error().text;
  ASSERT_TRUE((*stream)->play().has_value());
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (counter.samples->load() < samples && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stream->reset();  // stops the thread and closes the PCM, which flushes the file
  EXPECT_GE(counter.samples->load(), samples);
  EXPECT_EQ(errors.load(), 0);
}

TEST_F(AlsaTest, RenderedFloatSamplesArriveInTheFile) {
  auto d = device("zyrfile");
  ASSERT_TRUE(d);
  Counter<float> counter;
  play_until(*d, {2, 48000}, counter, 9600);
  expect_counted_file<float>(file_bytes(), 9600);
}

TEST_F(AlsaTest, SixteenBitMonoStreamWritesSixteenBitSamples) {
  auto d = device("zyrfile");
  ASSERT_TRUE(d);
  Counter<std::int16_t> counter;
  play_until(*d, {1, 8000}, counter, 800);
  expect_counted_file<std::int16_t>(file_bytes(), 800);
}

TEST_F(AlsaTest, AStreamThatNeverPlaysWritesNothing) {
  auto d = device("zyrfile");
  ASSERT_TRUE(d);
  Counter<float> counter;
  auto stream = d->build_output_stream({2, 48000}, counter.callback(), [](const pa::StreamError&) {});
  ASSERT_TRUE(stream.has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stream->reset();
  EXPECT_EQ(counter.samples->load(), 0u);
  EXPECT_TRUE(file_bytes().empty());
}

TEST_F(AlsaTest, APcmThatNeverWaitsIsHeldToRealTime) {
  auto d = device("zyrnull");
  ASSERT_TRUE(d);
  Counter<float> counter;
  const auto t0 = std::chrono::steady_clock::now();
  auto stream = d->build_output_stream({1, 8000}, counter.callback(), [](const pa::StreamError&) {});
  ASSERT_TRUE(stream.has_value());
  ASSERT_TRUE((*stream)->play().has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stream->reset();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // At most one buffer ahead of the clock (plus the period being written), never free-running.
  const double limit = 8000.0 * (elapsed + pa::alsa::kBufferMicros * 1e-6) + 8000.0 * pa::alsa::kPeriodMicros * 1e-6;
  EXPECT_GT(counter.samples->load(), 0u);
  EXPECT_LE(double(counter.samples->load()), limit);
}

TEST_F(AlsaTest, SixtyFourBitIntegerStreamsAreRefused) {
  auto d = device("zyrnull");
  ASSERT_TRUE(d);
  auto stream = d->build_output_stream({2, 48000}, pa::RenderFn<std::int64_t>([](std::span<std::int64_t>) {}),
                                       [](const pa::StreamError&) {});
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().text, "ALSA has no i64 sample format");
}

TEST(AlsaFormats, EveryMappedFormatRoundTrips) {
  const std::pair<snd_pcm_format_t, pa::SampleFormat> table[] = {
      {SND_PCM_FORMAT_S8, pa::SampleFormat::I8},           {SND_PCM_FORMAT_S16_LE, pa::SampleFormat::I16},
      {SND_PCM_FORMAT_S24_LE, pa::SampleFormat::I24},      {SND_PCM_FORMAT_S32_LE, pa::SampleFormat::I32},
      {SND_PCM_FORMAT_U8, pa::SampleFormat::U8},           {SND_PCM_FORMAT_U16_LE, pa::SampleFormat::U16},
      {SND_PCM_FORMAT_U24_LE, pa::SampleFormat::U24},      {SND_PCM_FORMAT_U32_LE, pa::SampleFormat::U32},
      {SND_PCM_FORMAT_FLOAT_LE, pa::SampleFormat::F32},    {SND_PCM_FORMAT_FLOAT64_LE, pa::SampleFormat::F64},
      {SND_PCM_FORMAT_DSD_U8, pa::SampleFormat::DsdU8},    {SND_PCM_FORMAT_DSD_U16_LE, pa::SampleFormat::DsdU16},
      {SND_PCM_FORMAT_DSD_U32_LE, pa::SampleFormat::DsdU32},
  };
  for (const auto& [alsa, ours] : table) {
    EXPECT_EQ(pa::alsa::from_alsa_format(alsa), ours) << snd_pcm_format_name(alsa);
    EXPECT_EQ(pa::alsa::to_alsa_format(ours), int(alsa)) << snd_pcm_format_name(alsa);
  }
  EXPECT_FALSE(pa::alsa::from_alsa_format(SND_PCM_FORMAT_S24_3LE));
  EXPECT_FALSE(pa::alsa::from_alsa_format(SND_PCM_FORMAT_S16_BE));
  EXPECT_FALSE(pa::alsa::to_alsa_format(pa::SampleFormat::I64));
  EXPECT_FALSE(pa::alsa::to_alsa_format(pa::SampleFormat::U64));
}

TEST(AlsaFormats, MixFormatPrefersFloatThenWideIntegers) {
  using F = pa::SampleFormat;
  auto only = [](std::vector<F> set) { return [set](F f) { return std::find(set.begin(), set.end(), f) != set.end(); }; };
  EXPECT_EQ(pa::alsa::choose_format([](F) { return true; }), F::F32);
  EXPECT_EQ(pa::alsa::choose_format(only({F::I16, F::I32})), F::I32);
  EXPECT_EQ(pa::alsa::choose_format(only({F::U8, F::I16})), F::I16);
  // A device that offers only what we cannot play still reports it, so the refusal can name it.
  EXPECT_EQ(pa::alsa::choose_format(only({F::U24})), F::U24);
  EXPECT_EQ(pa::alsa::choose_format(only({F::I64})), std::nullopt);
}

TEST(AlsaHints, DirectionOfAHint) {
  EXPECT_EQ(pa::alsa::flows_of_ioid("Output"), std::vector{pa::DataFlow::Render});
  EXPECT_EQ(pa::alsa::flows_of_ioid("Input"), std::vector{pa::DataFlow::Capture});
  EXPECT_EQ(pa::alsa::flows_of_ioid(nullptr), (std::vector{pa::DataFlow::Render, pa::DataFlow::Capture}));
}

TEST(AlsaErrors, KindOfAFailedCall) {
  using K = pa::StreamErrorKind;
  const std::pair<int, K> table[] = {
      {-ENODEV, K::DeviceNotAvailable}, {-ENXIO, K::DeviceNotAvailable}, {-EBUSY, K::DeviceBusy},
      {-EACCES, K::PermissionDenied},   {-ENOMEM, K::ResourceLimit},     {-EBADFD, K::StreamInvalidated},
      {-EINVAL, K::InvalidInput},       {-ENOSYS, K::UnsupportedOperation}, {-EIO, K::BackendError},
  };
  for (const auto& [err, kind] : table) {
    const auto e = pa::alsa::stream_error_of(err, "snd_pcm_writei");
    EXPECT_EQ(e.kind, kind) << err;
    EXPECT_EQ(e.text, "snd_pcm_writei: " + std::string(snd_strerror(err)));
  }
  const auto xrun = pa::alsa::stream_error_of(-EPIPE, "snd_pcm_writei");
  EXPECT_EQ(xrun.kind, K::Xrun);
  EXPECT_FALSE(xrun.text.has_value());
}

}  // namespace
