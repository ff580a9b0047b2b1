// The order of the writes of config.json: each change carries the whole configuration the file
// is to hold after it, so a save that comes late is skipped without losing anything; patches go
// onto the engine's configuration or, after a store the engine does not run, onto the stored one.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "state_test_support.hpp"
#include "zyr-app-core/state.hpp"

namespace zyr::app_core::state {
namespace {

namespace fs = std::filesystem;
using test::read_text;

engine::RadioConfig saves_radio(std::string id) {
  engine::RadioConfig r;
  r.id = std::move(id);
  r.label = "試験";
  r.preset = "p";
  r.monitored = {"a", "b"};
  r.gain = engine::GainConfig{engine::GainConfig::None{}};
  return r;
}

engine::AppConfig config_with(std::string folder, std::vector<engine::RadioConfig> radios = {saves_radio("r1")}) {
  engine::AppConfig c = engine::AppConfig::default_config();
  c.output.dir = std::move(folder);
  c.radios = std::move(radios);
  return c;
}

const engine::RadioPatch kMonitored{std::vector<std::string>{"a"}, std::nullopt};
const engine::RadioPatch kGain{std::nullopt,
                               engine::GainConfig{engine::RtlSdrGain{engine::RtlGain{engine::RtlGainManualDb{20.0f}}}}};

// `c` with the patch on radio r1, as the engine does it.
engine::AppConfig with_patch(engine::AppConfig c, const engine::RadioPatch& patch) {
  if (patch.monitored) c.radios.at(0).monitored = *patch.monitored;
  if (patch.gain) c.radios.at(0).gain = *patch.gain;
  return c;
}

class ConfigSavesTest : public test::TempHome {
 protected:
  fs::path file() const { return root_ / "cfg" / "config.json"; }
  std::string text_of(const engine::AppConfig& c) const { return *config_file_text(c); }
  ConfigSaves saves;
};

TEST_F(ConfigSavesTest, ALateSaveIsSkippedAndTheNewerOneHoldsItsChange) {
  const engine::AppConfig a = config_with("/a");
  const PendingSave apply = saves.applied(a);
  const PendingSave patch = saves.patched(with_patch(a, kMonitored), "r1", kMonitored, true);
  EXPECT_LT(apply.ticket, patch.ticket);
  EXPECT_EQ(saves.save(patch, file()), SaveOutcome::written);
  EXPECT_EQ(saves.save(apply, file()), SaveOutcome::skipped);
  EXPECT_EQ(read_text(file()), text_of(with_patch(a, kMonitored)));
  // In order, each save writes.
  EXPECT_EQ(saves.save(saves.applied(config_with("/c")), file()), SaveOutcome::written);
  EXPECT_EQ(read_text(file()), text_of(config_with("/c")));
}

TEST_F(ConfigSavesTest, AfterAStoreTwoPatchesSavedInReverseKeepTheStoredEditsAndBothChanges) {
  const engine::AppConfig running = config_with("/running");
  ASSERT_TRUE(saves.save(saves.applied(running), file()));
  // Stored without the engine: another folder, a second radio.
  const engine::AppConfig stored = config_with("/stored", {saves_radio("r1"), saves_radio("r2")});
  ASSERT_EQ(saves.store(file(), stored), SaveOutcome::written);
  const engine::AppConfig engine_after_first = with_patch(running, kMonitored);
  const PendingSave first = saves.patched(engine_after_first, "r1", kMonitored, true);
  const PendingSave second = saves.patched(with_patch(engine_after_first, kGain), "r1", kGain, true);
  EXPECT_EQ(saves.save(second, file()), SaveOutcome::written);
  EXPECT_EQ(saves.save(first, file()), SaveOutcome::skipped);
  EXPECT_EQ(read_text(file()), text_of(with_patch(with_patch(stored, kMonitored), kGain)));
}

TEST_F(ConfigSavesTest, WhatAPatchWrites) {
  // Before any apply or store the engine holds no radio: nothing to write.
  const PendingSave early = saves.patched(engine::AppConfig::default_config(), "r1", kMonitored, false);
  EXPECT_EQ(saves.save(early, file()), SaveOutcome::unchanged);
  EXPECT_FALSE(fs::exists(file()));
  // A radio the engine does not hold stays as stored; the file is written all the same.
  const engine::AppConfig stored = config_with("/stored");
  ASSERT_TRUE(saves.store(file(), stored));
  EXPECT_EQ(saves.save(saves.patched(config_with("/running", {}), "r1", kMonitored, false), file()),
            SaveOutcome::written);
  EXPECT_EQ(read_text(file()), text_of(stored));
  // Once applied, the engine's configuration is what a patch writes, whatever it changed.
  const engine::AppConfig running = config_with("/running");
  ASSERT_TRUE(saves.save(saves.applied(running), file()));
  EXPECT_EQ(saves.save(saves.patched(running, "zz", kMonitored, false), file()), SaveOutcome::written);
  EXPECT_EQ(read_text(file()), text_of(running));
}

TEST_F(ConfigSavesTest, FailedWritesKeepTheOrderAndAFailedStoreLeavesPatchesOnTheEngine) {
  const PendingSave older = saves.applied(config_with("/a"));
  const PendingSave newer = saves.applied(config_with("/b"));
  fs::create_directories(file() / "blocker");
  EXPECT_FALSE(saves.save(newer, file()));
  // Nothing later than the stored one, as far as the file knows.
  EXPECT_FALSE(saves.store(file(), config_with("/stored")));
  fs::remove_all(file());
  // The newer save never reached the file, so the older one still may.
  EXPECT_EQ(saves.save(older, file()), SaveOutcome::written);
  EXPECT_EQ(read_text(file()), text_of(config_with("/a")));
  // The failed store changed nothing: a patch saves the engine's configuration.
  const engine::AppConfig engine_now = with_patch(config_with("/b"), kMonitored);
  EXPECT_EQ(saves.save(saves.patched(engine_now, "r1", kMonitored, true), file()), SaveOutcome::written);
  EXPECT_EQ(read_text(file()), text_of(engine_now));
}

TEST_F(ConfigSavesTest, ConcurrentSavesLeaveTheNewestInTheFile) {
  constexpr int kWriters = 8;
  std::vector<PendingSave> pending;
  for (int i = 0; i < kWriters; ++i) pending.push_back(saves.applied(config_with("/w" + std::to_string(i))));
  std::vector<std::thread> threads;
  // Started newest first, so older saves tend to come late.
  for (int i = kWriters - 1; i >= 0; --i) {
    threads.emplace_back([&, i] { EXPECT_TRUE(saves.save(pending[i], file())); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(read_text(file()), text_of(config_with("/w" + std::to_string(kWriters - 1))));
}

TEST_F(ConfigSavesTest, AppStateStoresThroughTheOrder) {
  auto st = AppState::create(options());
  const PendingSave older = st->config_saves.applied(config_with("/old"));
  ASSERT_EQ(st->save_config_file(config_with("/new")), SaveOutcome::written);
  EXPECT_EQ(st->config_saves.save(older, *st->config_path), SaveOutcome::skipped);
  EXPECT_EQ(read_text(*st->config_path), text_of(config_with("/new")));
}

}  // namespace
}  // namespace zyr::app_core::state
