// The generated signals through the real receive path (channelizer and decoders, no engine):
// what the receivers make of the short scenario agrees with its truth.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "testing/scenario/recording.hpp"
#include "zyr-core/dsp/channelizer.hpp"
#include "zyr-core/nexco/ctrl.hpp"
#include "zyr-core/nexco/demod.hpp"
#include "zyr-core/nexco/elcelp_fec.hpp"
#include "zyr-core/t102/channel.hpp"

namespace zyr::testing::scenario {
namespace {

using Cf = std::complex<float>;

// The channel's 38400 Hz samples, as a receiver tuned to the recording's centre cuts them out.
std::vector<Cf> channel_samples(std::span<const std::uint8_t> bytes, double offset_hz) {
  // The channelizer is given the channel's offset from centre and the 2.048 MHz input rate.
  dsp::Channelizer channelizer(static_cast<float>(offset_hz), static_cast<float>(kSampleRate));
  std::vector<Cf> out, block;
  const std::size_t n = bytes.size() / 2;
  // Feeds blocks of 262144 samples. The channelizer keeps its state between calls, and flush
  // returns what it still holds.
  for (std::size_t i = 0; i < n; i += 262144) {
    block.clear();
    for (std::size_t k = i; k < std::min(n, i + 262144); ++k) {
      // Maps 0..255 onto about -1..+1 around 127.5.
      block.emplace_back((bytes[2 * k] - 127.5f) / 127.5f, (bytes[2 * k + 1] - 127.5f) / 127.5f);
    }
    const auto part = channelizer.process(block);
    out.insert(out.end(), part.begin(), part.end());
  }
  const auto tail = channelizer.flush();
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

class Received : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bytes_ = new std::vector<std::uint8_t>;
    // The short scenario is generated once for the suite, its bytes appended as the sink receives
    // them, with generate's truth kept alongside.
    auto t = generate(short_scenario(), [](std::span<const std::uint8_t> b) -> std::expected<void, std::string> {
      bytes_->insert(bytes_->end(), b.begin(), b.end());
      return {};
    });
    ASSERT_TRUE(t) << t.error();
    truth_ = *t;
  }
  static void TearDownTestSuite() {
    delete bytes_;
    bytes_ = nullptr;
  }
  static inline std::vector<std::uint8_t>* bytes_ = nullptr;
  static inline GroundTruth truth_;
};

// Collects what the T102 channel step hands on.
struct Records final : t102::StepRecords {
  std::vector<t102::CallItem> items;
  std::vector<std::string> controls;
  std::string event_time(double) override { return {}; }
  // Only control events are kept, as the time to milliseconds and the detail's raw hex; the
  // returned record is empty.
  engine::EventRecord event_record(std::string kind, double t, double, std::string, json::Value detail) override {
    if (kind == "control") controls.push_back(fmt::format("{:.3f} {}", t, detail["raw_hex"].get<std::string>()));
    return {};
  }
  void track_call(std::vector<t102::CallItem> it, double, engine::ChannelBatch&) override {
    for (auto& i : it) items.push_back(std::move(i));
  }
};

// Runs the T102 channel step over the channel in passes of two seconds, then checks its one
// call against the truth.
void expect_t102_call(std::span<const std::uint8_t> bytes, const TruthChannel& truth) {
  const auto samples = channel_samples(bytes, static_cast<double>(truth.offset_hz));
  t102::ChannelState state;
  state.ch = truth.id;
  state.freq_hz = truth.freq_hz;
  Records records;
  engine::ChannelBatch batch;
  // 76800 samples at 38400 Hz is two seconds; each pass appends to the state's sample buffer and
  // runs one step.
  for (std::size_t i = 0; i < samples.size(); i += 76800) {
    state.samples.insert(state.samples.end(), samples.begin() + static_cast<std::ptrdiff_t>(i),
                         samples.begin() + static_cast<std::ptrdiff_t>(std::min(samples.size(), i + 76800)));
    t102::process_channel(state, records, batch);
  }
  // After the last pass, advancing the tracker to infinity and taking what is pending collects a
  // call still open when the samples ran out.
  auto rest = state.calls.advance(std::numeric_limits<double>::infinity());
  auto end = state.calls.take_pending();
  records.items.insert(records.items.end(), rest.begin(), rest.end());
  records.items.insert(records.items.end(), std::make_move_iterator(end.begin()), std::make_move_iterator(end.end()));

  const TruthCall& want = truth.calls.at(0);
  std::vector<const t102::CallStart*> starts;
  std::vector<const t102::CallEnd*> ends;
  for (const auto& item : records.items) {
    if (const auto* s = std::get_if<t102::CallStart>(&item)) starts.push_back(s);
    if (const auto* e = std::get_if<t102::CallEnd>(&item)) ends.push_back(e);
  }
  // Exactly one start and one end, as the short scenario's T102 channel carries one call.
  ASSERT_EQ(starts.size(), 1u);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(starts[0]->caller, want.caller);
  EXPECT_EQ(starts[0]->destination, want.destination);
  EXPECT_EQ(starts[0]->caller_name, want.caller_name);
  EXPECT_EQ(starts[0]->caller_tag, want.caller_tag);
  EXPECT_EQ(starts[0]->cipher_mode, want.cipher_mode);
  EXPECT_EQ(starts[0]->key_number, want.key_number);
  // key_known and voice_words are optional in the truth and are dereferenced here as set for a
  // T102 call.
  EXPECT_EQ(starts[0]->key_known, *want.key_known);
  EXPECT_NEAR(starts[0]->start, want.start_s, 0.005);
  EXPECT_NEAR(ends[0]->end, want.end_s, 0.005);
  EXPECT_EQ(ends[0]->voice_words, *want.voice_words);
  // No gap or uncorrectable voice words are expected on this signal.
  EXPECT_EQ(ends[0]->gap_words, 0u);
  EXPECT_EQ(ends[0]->uncorrectable_words, 0u);
}

TEST_F(Received, T102CallCarriesItsPartiesNameCipherAndTiming) { expect_t102_call(*bytes_, truth_.channels[1]); }

// A T102 transmitter 900 Hz off its channel frequency, as real radios and dongles can be:
// the call decodes in full.
TEST(ReceivedOffFrequency, T102CallDecodesNineHundredHertzOff) {
  Scenario scenario = short_scenario();
  // Moves the T102 transmitter 900 Hz low; the truth's offset is then checked to confirm the
  // change reached the generated channel.
  scenario.channels[1].carrier_offset_hz = -900.0;
  std::vector<std::uint8_t> bytes;
  auto t = generate(scenario, [&](std::span<const std::uint8_t> b) -> std::expected<void, std::string> {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return {};
  });
  ASSERT_TRUE(t) << t.error();
  ASSERT_EQ(t->channels[1].carrier_offset_hz, -900.0);
  expect_t102_call(bytes, t->channels[1]);
}

TEST_F(Received, T61CallAndControlWordsDecode) {
  const TruthChannel& truth = truth_.channels[0];
  const auto samples = channel_samples(*bytes_, static_cast<double>(truth.offset_hz));
  struct Frame {
    double t;
    nexco::NexcoFrame f;
  };
  // Passes every two seconds over the newest four, and one over what is left, each frame once.
  std::vector<Frame> frames;
  double guard = -1e9;
  const nexco::DemodParams params{2000, 64, 0.35f, 0.01f, false, false};
  // Windows end every 76800 samples (two seconds) and span at most 153600 (four seconds). The last
  // window ends at the final sample, then the loop stops.
  for (std::size_t end = 76800;; end += 76800) {
    end = std::min(end, samples.size());
    const std::size_t start = end >= 153600 ? end - 153600 : 0;
    for (const auto& f : nexco::demodulate(std::span<const Cf>(samples.data() + start, end - start), params)) {
      // Frame time is the window's start at 38400 per second plus the sync position counted at
      // 9600 per second.
      const double t = static_cast<double>(start) / 38400.0 + static_cast<double>(f.sync_pos) / 9600.0;
      // Frames with three or more sync errors are dropped. guard skips any frame earlier than 20
      // ms after the last one kept, so overlapping windows add each frame once.
      if (f.sync_errors >= 3 || t < guard) continue;
      guard = t + 0.02;
      frames.push_back({t, f});
    }
    if (end == samples.size()) break;
  }

  std::multimap<std::string, double> words;
  std::size_t good_voice = 0, voice_frames = 0;
  double first_voice = -1, last_voice = -1;
  // Every mode-1 frame with a good RICH CRC counts as voice. Control words and voice codewords
  // need the next frame 40 ms later (within 5 ms), so a frame without such a partner stops here.
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Frame& p = frames[i];
    if (p.f.rich.crc_ok && p.f.rich.mode == 1) {
      ++voice_frames;
      if (first_voice < 0) first_voice = p.t;
      last_voice = p.t;
    }
    if (i + 1 == frames.size() || std::abs(frames[i + 1].t - p.t - 0.04) > 0.005) continue;
    const Frame& c = frames[i + 1];
    // Modes 2 and up carry control words. The pair's two windows decode to a header and payload,
    // stored as hex under the first frame's time.
    if (p.f.rich.crc_ok && p.f.rich.mode >= 2) {
      const nexco::NexcoControl w = nexco::decode_control(p.f.window, c.f.window);
      if (!w.crc_ok) continue;
      std::string hex = fmt::format("{:02x}", w.header);
      for (const std::uint8_t b : w.payload) hex += fmt::format("{:02x}", b);
      words.emplace(hex, p.t);
    } else if (p.f.rich.crc_ok && p.f.rich.mode == 1) {
      std::array<float, 256> soft{};
      // The 256 soft values interleave the pair: even indices come from the first frame, odd ones
      // from the second.
      for (std::size_t k = 0; k < 256; ++k) soft[k] = k % 2 == 0 ? p.f.soft_window[k] : c.f.soft_window[k];
      const auto [fec, ok] = nexco::elcelp_fec::decode(soft);
      if (ok) ++good_voice;
    }
  }

  const TruthCall& want = truth.calls.at(0);
  // Every voice frame sent is seen (41 in the short scenario), but the truth's lost frame must
  // fail FEC, leaving 40 good ones.
  EXPECT_EQ(voice_frames, *want.frames);
  EXPECT_EQ(good_voice, want.voice_frames);
  EXPECT_NEAR(first_voice, want.start_s, 0.005);
  // last_voice is the start of the last frame, so 40 ms is added to reach the call's end.
  EXPECT_NEAR(last_voice + 0.04, want.end_s, 0.005);
  // Every set-up word names the parties; noise before a burst may cost its first idle word.
  std::size_t found = 0;
  for (const TruthMessage& m : truth.controls) {
    const auto [first, last] = words.equal_range(m.raw_hex);
    if (std::any_of(first, last, [&](const auto& w) { return std::abs(w.second - m.t_s) < 0.005; })) ++found;
  }
  // At most one control word may be missed, but the last one must be found.
  EXPECT_GE(found + 1, truth.controls.size());
  EXPECT_TRUE(words.contains(truth.controls.back().raw_hex));
}

}  // namespace
}  // namespace zyr::testing::scenario
