// The whole road through real ALSA: a track pushed into the mixer, the device chosen by its listed
// id, and the mix arriving in the file that a test `file` PCM writes.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/audio/alsa.hpp"
#include "zyr-audio-out/select.hpp"

namespace ao = zyr::audio_out;
namespace pa = zyr::platform::audio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class AlsaOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zyr-aout-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    out_ = dir_ / "played.raw";
    const fs::path conf = dir_ / "asoundrc";
    std::ofstream(conf) << "pcm.sink { type null }\n"
                        << "pcm.zyrfile { type file slave.pcm \"sink\" file \"" << out_.string()
                        << "\" format \"raw\" hint { show on description \"Test file\" } }\n";
    ASSERT_EQ(setenv("ALSA_CONFIG_PATH", conf.c_str(), 1), 0);
  }
  void TearDown() override {
    unsetenv("ALSA_CONFIG_PATH");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::vector<float> played() const {
    std::ifstream in(out_, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<float> out(bytes.size() / sizeof(float));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
  }

  fs::path dir_;
  fs::path out_;
};

std::size_t first_nonzero(const std::vector<float>& v) {
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != 0.0f) return i;
  }
  return v.size();
}

TEST_F(AlsaOutputTest, PushedAudioIsPlayedIntoTheFile) {
  auto backend = pa::alsa::make_backend();
  const auto list = ao::audio_outputs(*backend);
  ASSERT_EQ(list.devices.size(), 1u);
  EXPECT_EQ(list.devices[0], (ao::device::AudioDeviceInfo{"alsa:zyrfile", "Test file"}));

  auto mixer = std::make_shared<ao::SharedMixer>(ao::Mixer(ao::ResamplerTable::standard()));
  auto parts = ao::make_audio_out(mixer, [](std::string) {}, backend);
  std::thread worker([w = std::move(parts.worker)]() mutable { ao::audio_out_thread_main(std::move(w)); });
  auto handle = parts.handle;

  ASSERT_TRUE(ao::audio_output_select(*handle, list.devices[0].id).has_value());
  std::vector<std::int16_t> speech(2000);
  for (std::size_t i = 0; i < speech.size(); ++i) speech[i] = static_cast<std::int16_t>((int(i) * 97) % 20000 - 10000);
  mixer->with([&](ao::Mixer& m) { m.push("call", speech); });

  // The same push into a fresh mixer, rendered in one go at the device's format: 2400 frames of
  // start delay and 12000 of speech at 48 kHz stereo, then some silence.
  ao::Mixer reference(ao::ResamplerTable::standard());
  reference.push("call", speech);
  std::vector<float> expected(2 * 19200);
  reference.render(expected, 2, 48000);
  const std::size_t lead = first_nonzero(expected);
  ASSERT_LT(lead, expected.size());

  // The device played silence from the moment it opened, for as long as the push took to come
  // (long on a busy machine): wait until the whole mix has followed the first sound.
  const auto complete = [&] {
    const auto file = played();
    const std::size_t start = first_nonzero(file);
    return start < file.size() && start >= lead && start - lead + expected.size() <= file.size();
  };
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (!complete() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(ao::audio_output_select(*handle, std::nullopt).has_value());
  handle.reset();
  parts.handle.reset();
  worker.join();  // the stream is released, the file closed

  const auto file = played();
  // The track appeared at the start of some device period; line the two up there.
  ASSERT_LT(first_nonzero(file), file.size());
  ASSERT_GE(first_nonzero(file), lead);
  const std::size_t offset = first_nonzero(file) - lead;
  ASSERT_EQ(offset % 2, 0u);
  ASSERT_LE(offset + expected.size(), file.size());
  for (std::size_t i = 0; i < offset; ++i) ASSERT_EQ(file[i], 0.0f) << i;
  double energy = 0.0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_NEAR(file[offset + i], expected[i], 1e-5f) << i;
    energy += double(expected[i]) * expected[i];
  }
  EXPECT_GT(energy, 100.0);
}

}  // namespace
