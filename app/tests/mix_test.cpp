// The mixer commands: pushing and clearing tracks, the mix settings' two forms with their
// clamps and refusals, the master gain in the rendered output, and clearing every queue.

#include <cmath>

#include "app/commands/mix.hpp"
#include "app/tests/commands_support.hpp"

namespace zyr::app::commands::test {
namespace {

using audio_out::Mixer;
using audio_out::Pan;
using audio_out::TrackMix;
using nlohmann::json;

// Tests the mixer commands by calling them and then reading the shared Mixer directly through
// mixer_->with, which runs a function on it and returns the result. The helpers report a track's
// queued count, whether a track exists, the master gain and the per-track settings. The tests
// check that a push queues only whole 16-bit integers and that clearing empties queues but keeps
// the tracks. audio_output_gains must accept two track forms with clamping and leave state
// unchanged when it refuses, and the master gain must scale the rendered output.
class Mix : public CommandsTest {
 protected:
  std::size_t queued(std::string_view track) {
    return mixer_->with([&](Mixer& m) -> std::size_t {
      const auto* t = m.find_track(track);
      // An absent track reads as zero queued, so has_track is needed to tell a missing track from
      // an empty one.
      return t ? t->queued() : 0;
    });
  }
  bool has_track(std::string_view track) {
    return mixer_->with([&](Mixer& m) { return m.find_track(track) != nullptr; });
  }
  float master() {
    return mixer_->with([](Mixer& m) { return m.master(); });
  }
  std::map<std::string, TrackMix, std::less<>> gains() {
    return mixer_->with([](Mixer& m) { return m.gains(); });
  }
};

TEST_F(Mix, PushQueuesOnlyWholeSixteenBitSamples) {
  EXPECT_EQ(call("audio_output_push", {{"track", "ch1"}, {"pcm", {1, -32768, 32767}}}), ok(nullptr));
  EXPECT_EQ(queued("ch1"), 3u);
  // Each bad pcm is refused as a whole: out-of-range values, fractions, even 1.0, strings, null
  // and a non-array. None of them creates ch2 or adds to ch1's three samples, and the empty array
  // succeeds without creating the track either.
  for (json pcm : {json::array(), json::parse("[40000]"), json::parse("[1.5]"), json::parse("[1.0]"),
                   json::parse("[-32769]"), json::parse(R"(["1"])"), json::parse("[null]"), json("x")}) {
    auto a = call("audio_output_push", {{"track", "ch2"}, {"pcm", pcm}});
    if (pcm.empty()) {
      EXPECT_EQ(a, ok(nullptr));
    } else {
      ASSERT_FALSE(a.ok) << pcm.dump();
      EXPECT_TRUE(a.value.get<std::string>().starts_with("invalid args `pcm` for command `audio_output_push`: "))
          << a.value;
    }
    EXPECT_FALSE(has_track("ch2")) << pcm.dump();
    EXPECT_EQ(queued("ch1"), 3u);
  }
  // A missing track or pcm key gets the shell's missing-key text, and ch1 still holds three
  // samples.
  EXPECT_EQ(call("audio_output_push", {{"pcm", {1}}}), failed(shell::missing_key_text("audio_output_push", "track")));
  EXPECT_EQ(call("audio_output_push", {{"track", "ch1"}}), failed(shell::missing_key_text("audio_output_push", "pcm")));
  EXPECT_EQ(queued("ch1"), 3u);
}

TEST_F(Mix, ClearTrackEmptiesOneTrackAndIgnoresUnknownNames) {
  call("audio_output_push", {{"track", "a"}, {"pcm", {1, 2}}});
  call("audio_output_push", {{"track", "b"}, {"pcm", {3}}});
  // Clearing an unknown name succeeds and does not create that track.
  EXPECT_EQ(call("audio_output_clear_track", {{"track", "nothing"}}), ok(nullptr));
  EXPECT_FALSE(has_track("nothing"));
  EXPECT_EQ(call("audio_output_clear_track", {{"track", "a"}}), ok(nullptr));
  EXPECT_EQ(queued("a"), 0u);
  // Clearing drops a track's queued samples but keeps the track; audio_output_clear does the same
  // for every track.
  EXPECT_TRUE(has_track("a"));
  EXPECT_EQ(queued("b"), 1u);
  EXPECT_EQ(call("audio_output_clear", json::object()), ok(nullptr));
  EXPECT_EQ(queued("b"), 0u);
  EXPECT_TRUE(has_track("b"));
}

TEST_F(Mix, TrackSettingsDecodeAndClamp) {
  struct Case {
    json tracks;
    std::optional<TrackMix> mix;  // of track "t"; none: refused
  };
  // The object form is {gain, pan}; the array form is [gain] or [gain, pan]. pan is a string or a
  // one-key object with a null value, and defaults to both. gain is clamped into 0..1, so 3
  // becomes 1.0 and -2.5 becomes 0.0, and extra keys are ignored. An empty or three-element array,
  // a missing gain, an unknown or miscased pan, a non-null value in a pan object, a non-number
  // gain, a bare value per track and an array for tracks are all refused.
  const Case cases[] = {
      {{{"t", {{"gain", 0.5}}}}, TrackMix{0.5f, Pan::both}},
      {{{"t", {{"gain", 3}, {"pan", "left"}}}}, TrackMix{1.0f, Pan::left}},
      {{{"t", {{"gain", -2.5}, {"pan", "right"}, {"extra", true}}}}, TrackMix{0.0f, Pan::right}},
      {{{"t", {{"gain", 0.25}, {"pan", {{"both", nullptr}}}}}}, TrackMix{0.25f, Pan::both}},
      {{{"t", {0.25}}}, TrackMix{0.25f, Pan::both}},
      {{{"t", {0.25, "right"}}}, TrackMix{0.25f, Pan::right}},
      {{{"t", {1, {{"left", nullptr}}}}}, TrackMix{1.0f, Pan::left}},
      {{{"t", json::array()}}, std::nullopt},
      {{{"t", {0.25, "right", 1}}}, std::nullopt},
      {{{"t", {{"pan", "left"}}}}, std::nullopt},
      {{{"t", {{"gain", 0.5}, {"pan", "center"}}}}, std::nullopt},
      {{{"t", {{"gain", 0.5}, {"pan", nullptr}}}}, std::nullopt},
      {{{"t", {{"gain", 0.5}, {"pan", "Left"}}}}, std::nullopt},
      {{{"t", {{"gain", 0.5}, {"pan", {{"left", 1}}}}}}, std::nullopt},
      {{{"t", {{"gain", "0.5"}}}}, std::nullopt},
      {{{"t", {{"gain", nullptr}}}}, std::nullopt},
      {{{"t", 0.5}}, std::nullopt},
      {{{"t", "left"}}, std::nullopt},
      {json::array(), std::nullopt},
  };
  for (const auto& c : cases) {
    // A known state first, so that a refusal is seen to change nothing.
    ASSERT_EQ(call("audio_output_gains", {{"master", 0.5}, {"tracks", {{"old", {0.125}}}}}), ok(nullptr));
    auto a = call("audio_output_gains", {{"master", 0.75}, {"tracks", c.tracks}});
    if (c.mix) {
      EXPECT_EQ(a, ok(nullptr)) << c.tracks.dump();
      // On success the new map replaces the old one entirely: "old" is gone and only "t" remains.
      EXPECT_EQ(gains(), (std::map<std::string, TrackMix, std::less<>>{{"t", *c.mix}})) << c.tracks.dump();
      EXPECT_EQ(master(), 0.75f);
    } else {
      ASSERT_FALSE(a.ok) << c.tracks.dump();
      EXPECT_TRUE(a.value.get<std::string>().starts_with("invalid args `tracks` for command `audio_output_gains`: "))
          << a.value;
      // A refused tracks value also leaves master at 0.5, so a call takes effect only when every
      // part of it decodes.
      EXPECT_EQ(master(), 0.5f) << c.tracks.dump();
      EXPECT_EQ(gains(), (std::map<std::string, TrackMix, std::less<>>{{"old", TrackMix{0.125f, Pan::both}}}));
    }
  }
  // {} removes every setting.
  EXPECT_EQ(call("audio_output_gains", {{"master", 1}, {"tracks", json::object()}}), ok(nullptr));
  EXPECT_TRUE(gains().empty());
}

TEST_F(Mix, MasterGainIsClampedAndScalesTheMix) {
  // Master clamps into 0..1 the same way, 1e300 included; a string or null is refused and the
  // earlier 0.25 stays.
  const std::pair<json, std::optional<float>> cases[] = {
      {2.5, 1.0f}, {-1, 0.0f}, {1, 1.0f}, {0.5, 0.5f}, {1e300, 1.0f}, {"1", std::nullopt}, {nullptr, std::nullopt},
  };
  for (const auto& [given, stored] : cases) {
    call("audio_output_gains", {{"master", 0.25}, {"tracks", json::object()}});
    auto a = call("audio_output_gains", {{"master", given}, {"tracks", json::object()}});
    EXPECT_EQ(a.ok, stored.has_value()) << given.dump();
    EXPECT_EQ(master(), stored.value_or(0.25f)) << given.dump();
  }
  EXPECT_EQ(call("audio_output_gains", {{"tracks", json::object()}}),
            failed(shell::missing_key_text("audio_output_gains", "master")));

  // The same queued audio rendered at master 1 and 0.5: half the amplitude, sample for sample.
  auto render = [&](double m, const std::string& track) {
    call("audio_output_clear", json::object());
    call("audio_output_gains", {{"master", m}, {"tracks", json::object()}});
    std::vector<int> pcm(4000);
    // A sine with amplitude 8000 over 4000 samples stays well inside the 16-bit range that push
    // accepts.
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = int(8000.0 * std::sin(double(i) * 0.3));
    call("audio_output_push", {{"track", track}, {"pcm", pcm}});
    std::vector<float> out(2 * 4000);
    mixer_->with([&](Mixer& mx) { mx.render(out, 2, 8000); });
    return out;
  };
  // Each render clears the queues and uses a new track name, so nothing from the first render can
  // leak into the second.
  const auto full = render(1.0, "x1");
  const auto half = render(0.5, "x2");
  double energy = 0;
  for (std::size_t i = 0; i < full.size(); ++i) {
    EXPECT_FLOAT_EQ(half[i], full[i] * 0.5f) << i;
    energy += std::abs(full[i]);
  }
  // Without this energy check, two silent renders would pass the half comparison trivially.
  EXPECT_GT(energy, 100.0);
}

}  // namespace
}  // namespace zyr::app::commands::test
