// The standard preset of the demonstration recording: the preset loader accepts it, and it
// names exactly the channels the demonstration scenario puts on air.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "testing/scenario/scenario.hpp"
#include "zyr-engine/preset/load.hpp"

namespace zyr::testing::scenario {
namespace {

TEST(DemoPreset, LoadsAndMatchesTheDemonstrationScenario) {
  // The source tree comes from the environment; without it the test fails instead of guessing a
  // path.
  const char* source = std::getenv("ZYR_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "ZYR_SOURCE_DIR names the source tree (ctest sets it)";
  const std::filesystem::path presets = std::filesystem::path(source) / "presets";
  // Loads the tree's presets folder, with the user folder given as a path named no-user-folder
  // under it. No file may be skipped, so every preset there must load.
  const auto list = engine::load_preset_dirs(presets, presets / "no-user-folder");
  ASSERT_TRUE(list) << list.error();
  EXPECT_TRUE(list->skipped.empty());

  const auto it =
      std::find_if(list->presets.begin(), list->presets.end(), [](const engine::Preset& p) { return p.id == "demo"; });
  ASSERT_NE(it, list->presets.end());
  EXPECT_EQ(it->origin, engine::PresetOrigin::Standard);

  const Scenario s = demo_scenario();
  EXPECT_EQ(it->center_hz, s.center_hz);
  ASSERT_EQ(it->channels.size(), s.channels.size());
  // Compared index by index, so the preset must list its channels in the scenario's order.
  for (std::size_t i = 0; i < s.channels.size(); ++i) {
    const ChannelPlan& want = s.channels[i];
    const engine::Channel& got = it->channels[i];
    EXPECT_EQ(got.id, want.id);
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.group, want.group);
    EXPECT_EQ(got.freq_hz, want.freq_hz) << want.id;
    // T102 maps to T102S voice channels. T61 traffic and control map to T61N with the traffic or
    // control kind. Every channel is downlink.
    EXPECT_EQ(got.standard, want.air == Air::T102 ? engine::Standard::T102S : engine::Standard::T61N) << want.id;
    const engine::ChannelKind kind = want.air == Air::T102         ? engine::ChannelKind::Voice
                                     : want.air == Air::T61Traffic ? engine::ChannelKind::Traffic
                                                                   : engine::ChannelKind::Control;
    EXPECT_EQ(got.kind, kind) << want.id;
    EXPECT_EQ(got.direction, engine::Direction::Down);
  }
}

}  // namespace
}  // namespace zyr::testing::scenario
