// The engine's registry: what applying a configuration restarts and what it keeps, start
// failures, patches, listing, stopping, and the refusals of the control operations.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/engine_fixture.hpp"
#include "testing/memory/memory.hpp"

namespace zyr::engine {
namespace {

using namespace enginetest;
using EngineApply = EngineFixture;

// Applying an identical configuration a second time must leave running radios alone. Each radio is
// opened once, as counted by the fixture's open counter and by the worker's open log line. r2's
// channels are those of the second fixture preset, the one it names.
TEST_F(EngineApply, TheSameConfigurationTwiceOpensEachRadioOnce) {
  const AppConfig c = config({radio("r1"), radio("r2", "p2")});
  ASSERT_TRUE(engine().apply_config(c).has_value());
  // Both radios must be running before the second apply, so that apply meets settled workers
  // rather than ones still opening.
  ASSERT_TRUE(wait_state("r1", [](const RadioState& s) { return s.is_running(); }));
  ASSERT_TRUE(wait_state("r2", [](const RadioState& s) { return s.is_running(); }));
  ASSERT_TRUE(engine().apply_config(c).has_value());
  EXPECT_EQ(opens_of("r1"), 1);
  EXPECT_EQ(opens_of("r2"), 1);
  EXPECT_EQ(engine().config(), c);
  EXPECT_EQ(engine().entry("r2")->channels, presets_->at(1).channels);
  EXPECT_EQ(logs.sink().count("r1: デバイスを開いている", kWorkerTarget), 1u);
}

// Label, monitored channels and gain value change without a reopen; the new values go to the
// running decoder and source instead.
TEST_F(EngineApply, LabelMonitoredAndGainValuesReachTheRunningRadio) {
  ASSERT_TRUE(engine().apply_config(config({radio("r1")})).has_value());
  ASSERT_TRUE(wait_state("r1", [](const RadioState& s) { return s.is_running(); }));
  RadioConfig changed = radio("r1");
  changed.label = "新しい名前";
  changed.monitored = {"c2", "c1"};
  changed.gain = GainConfig{GainConfig::RtlSdr{RtlGain{RtlGain::ManualDb{30.0f}}, false, false}};
  ASSERT_TRUE(engine().apply_config(config({changed})).has_value());
  EXPECT_EQ(opens_of("r1"), 1);
  EXPECT_EQ(engine().entry("r1")->config.label, "新しい名前");
  auto d = decoder("r1");
  ASSERT_TRUE(d);
  // The decoder keeps every monitored list it receives, one at start and one from this apply, so
  // it ends with two entries.
  EXPECT_TRUE(d->wait_for([&] { return d->monitored.size() == 2; }));
  {
    std::lock_guard lock(d->mu);
    // The newest list keeps the configured order "c2", "c1" rather than being sorted.
    EXPECT_EQ(d->monitored.back(), (std::vector<std::string>{"c2", "c1"}));
  }
  auto src = source("r1");
  ASSERT_TRUE(src);
  bool got = false;
  // Polls up to 2500 times with 2 ms sleeps, about 5 s, for the source to have recorded exactly
  // one gain setting.
  for (int i = 0; i < 2500 && !got; ++i) {
    {
      std::lock_guard lock(src->mu);
      got = src->gains.size() == 1;
    }
    if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(got);
}

// Each case changes one setting on the input or output side, and every such change must stop the
// radio and open it again.
TEST_F(EngineApply, InputAndOutputChangesRestartTheRadio) {
  const struct {
    const char* what;
    std::function<void(AppConfig&)> change;
  } cases[] = {
      {"ppm", [](AppConfig& c) { c.radios[0].ppm = 0.5; }},
      {"centre", [](AppConfig& c) { c.radios[0].center_hz += 1; }},
      {"rate", [](AppConfig& c) { c.radios[0].sample_rate = 1024000; }},
      {"device", [](AppConfig& c) { c.radios[0].device = DeviceSelector{DeviceSelector::RtlSdr{"other"}}; }},
      {"device kind", [](AppConfig& c) { c.radios[0].device = DeviceSelector{DeviceSelector::HackRf{"serial-r1"}}; }},
      {"bias-T", [](AppConfig& c) { std::get<GainConfig::RtlSdr>(c.radios[0].gain.value).bias_t = true; }},
      {"gain kind", [](AppConfig& c) { c.radios[0].gain = GainConfig{GainConfig::None{}}; }},
      {"preset", [](AppConfig& c) { c.radios[0].preset = "p2"; }},
      {"boundary hour", [](AppConfig& c) { c.output.day_boundary_hour = 4; }},
      {"output folder", [](AppConfig& c) { c.output.dir += "2"; }},
      {"audio switch", [](AppConfig& c) { c.output.write_audio = false; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh engine and a cleared open counter for each case, so every case counts from zero and
    // starts from the same state.
    engine_.reset();
    opens.clear();
    AppConfig base = config({radio("r1")});
    ASSERT_TRUE(engine().apply_config(base).has_value());
    c.change(base);
    ASSERT_TRUE(engine().apply_config(base).has_value());
    // Two opens: the first apply's and the restart's.
    EXPECT_EQ(opens_of("r1"), 2);
    // The restarted radio has a worker again.
    EXPECT_TRUE(engine().entry("r1")->worker.has_value());
  }
}

// These changes leave the device and its output as they were, so the radio keeps its single open.
// "dir/" names the same folder as "dir" component by component, unlike appending "2" in the
// restart cases.
TEST_F(EngineApply, SettingsThatDoNotTouchTheInputKeepTheRadio) {
  const struct {
    const char* what;
    std::function<void(AppConfig&)> change;
  } cases[] = {
      {"folder spelling", [](AppConfig& c) { c.output.dir += "/"; }},
      {"tcp", [](AppConfig& c) { c.output.tcp.port = 4000; }},
      {"display", [](AppConfig& c) { c.display.show_frames = false; }},
      {"gain value", [](AppConfig& c) { std::get<GainConfig::RtlSdr>(c.radios[0].gain.value).gain = {RtlGain::ManualDb{9.0f}}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    engine_.reset();
    opens.clear();
    AppConfig base = config({radio("r1")});
    ASSERT_TRUE(engine().apply_config(base).has_value());
    c.change(base);
    ASSERT_TRUE(engine().apply_config(base).has_value());
    EXPECT_EQ(opens_of("r1"), 1);
  }
}

// set_presets swaps the fixture's presets between two applies of the same configuration. r1 is
// expected to reopen while r2 keeps its single open, so only a radio whose preset channels differ
// is restarted.
TEST_F(EngineApply, ChangedPresetChannelsRestartTheirRadios) {
  const AppConfig c = config({radio("r1"), radio("r2", "p2")});
  ASSERT_TRUE(engine().apply_config(c).has_value());
  set_presets({preset("p1", {channel("c1", 154000000)}), preset("p2", {channel("d1", 460000000)})});
  ASSERT_TRUE(engine().apply_config(c).has_value());
  EXPECT_EQ(opens_of("r1"), 2);
  EXPECT_EQ(opens_of("r2"), 1);
}

// A configuration the validator rejects leaves the current one in force: no radio is added or
// reopened, and the TCP sink is neither stopped nor started again.
TEST_F(EngineApply, AnInvalidConfigurationChangesNothing) {
  AppConfig c = config({radio("r1")});
  c.output.tcp.enabled = true;
  ASSERT_TRUE(engine().apply_config(c).has_value());
  EXPECT_EQ(tcp_starts, 1);

  // The fixture reports these issues from validation, and the engine must return them unchanged as
  // its error.
  issues = {ConfigError{BadBoundaryHour{30}}};
  AppConfig bad = config({radio("r2")});
  bad.output.day_boundary_hour = 30;
  auto r = engine().apply_config(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), issues);
  // The message quotes the bad hour and the 0–23 range.
  EXPECT_EQ(r.error()[0].message(), "日付境界の時刻 30 は 0〜23 で指定する");
  EXPECT_EQ(engine().config(), c);
  EXPECT_EQ(engine().entry("r2"), nullptr);
  EXPECT_TRUE(engine().entry("r1")->worker.has_value());
  EXPECT_EQ(opens_of("r1"), 1);
  EXPECT_EQ(tcp_starts, 1);
  EXPECT_EQ(tcp_stops->load(), 0);
}

// Every successful apply stops the current TCP sink and starts another. Two enabled applies give
// two starts and one stop; a third apply with the sink disabled stops the second sink and starts
// none.
TEST_F(EngineApply, TheTcpSinkStartsAnewOnEverySuccessfulApply) {
  AppConfig c = config({});
  c.output.tcp.enabled = true;
  ASSERT_TRUE(engine().apply_config(c).has_value());
  ASSERT_TRUE(engine().apply_config(c).has_value());
  EXPECT_EQ(tcp_starts, 2);
  EXPECT_EQ(tcp_stops->load(), 1);
  c.output.tcp.enabled = false;
  ASSERT_TRUE(engine().apply_config(c).has_value());
  EXPECT_EQ(tcp_stops->load(), 2);
  EXPECT_FALSE(engine().tcp_sink_running());
}

// Dropping r1 from the configuration stops it, releases its source and removes its entry, while r2
// keeps its single open.
TEST_F(EngineApply, RemovedRadiosStopAndLeaveTheRegistry) {
  ASSERT_TRUE(engine().apply_config(config({radio("r1"), radio("r2")})).has_value());
  ASSERT_TRUE(engine().apply_config(config({radio("r2")})).has_value());
  EXPECT_EQ(engine().entry("r1"), nullptr);
  // The fixture still holds r1's source after the engine has dropped the entry.
  EXPECT_TRUE(source("r1")->released.load());
  EXPECT_EQ(opens_of("r2"), 1);
}

// fail_after scripts r1's source to fail with the given message. Once the radio is in error,
// reapplying the unchanged configuration still reopens it, unlike a running radio in the first
// test.
TEST_F(EngineApply, AFailedRadioIsRestartedByTheNextApply) {
  scripts["r1"] = fail_after(1, "読み出し失敗");
  const AppConfig c = config({radio("r1")});
  ASSERT_TRUE(engine().apply_config(c).has_value());
  ASSERT_TRUE(wait_state("r1", [](const RadioState& s) { return s.is_error(); }));
  EXPECT_EQ(state_of("r1"), RadioState::error("読み出し失敗"));
  // Without the script the second open runs normally.
  scripts.erase("r1");
  ASSERT_TRUE(engine().apply_config(c).has_value());
  EXPECT_EQ(opens_of("r1"), 2);
  EXPECT_TRUE(wait_state("r1", [](const RadioState& s) { return s.is_running(); }));
}

// One radio failing to open and another naming the absent preset "nope" must not keep r2 from
// starting; each failure lands only in that radio's own state.
TEST_F(EngineApply, OtherRadiosStartWhenOneFails) {
  open_failures["r1"] = "デバイスが無い";
  ASSERT_TRUE(engine().apply_config(config({radio("r1"), radio("r2"), radio("r3", "nope")})).has_value());
  EXPECT_EQ(state_of("r1"), RadioState::error("デバイスが無い"));
  EXPECT_EQ(logs.sink().count_at(log::Level::Error, "r1: デバイスを開けなかった: デバイスが無い", kWorkerTarget), 1u);
  EXPECT_EQ(state_of("r3"), RadioState::error("プリセットが見つからない"));
  // The preset is looked up before the device is opened, so r3 is never opened and gets no
  // channels.
  EXPECT_EQ(opens_of("r3"), 0);
  EXPECT_TRUE(engine().entry("r3")->channels.empty());
  EXPECT_TRUE(wait_state("r2", [](const RadioState& s) { return s.is_running(); }));

  const auto r1 = events_.statuses("r1");
  // r1 reports opening first, then the error.
  ASSERT_EQ(r1.size(), 2u);
  EXPECT_TRUE(r1[0].state.is_opening());
  EXPECT_EQ(r1[1].state, RadioState::error("デバイスが無い"));
  const auto r3 = events_.statuses("r3");
  ASSERT_EQ(r3.size(), 1u);  // no opening for a radio without its preset
  EXPECT_EQ(r3[0], (RadioStatus{"r3", RadioState::error("プリセットが見つからない"), 0.0f, 0, 0, std::nullopt}));
}

// start_radio looks the preset up again. With p1 gone, restarting r1 ends in error with no
// channels and without opening the device.
TEST_F(EngineApply, RestartAfterThePresetLeftEndsInError) {
  ASSERT_TRUE(engine().apply_config(config({radio("r1")})).has_value());
  set_presets({preset("p2", {channel("d1", 460000000)})});
  engine().stop_radio("r1");
  engine().start_radio("r1");
  EXPECT_EQ(state_of("r1"), RadioState::error("プリセットが見つからない"));
  EXPECT_TRUE(engine().entry("r1")->channels.empty());
  EXPECT_EQ(opens_of("r1"), 1);
}

// Start, stop and patch with an id that is not in the registry change nothing and send no event.
TEST_F(EngineApply, UnknownIdsAreIgnored) {
  engine().start_radio("x");
  engine().stop_radio("x");
  engine().apply_patch("x", RadioPatch{std::vector<std::string>{"c1"}, std::nullopt});
  EXPECT_TRUE(engine().radio_states().empty());
  EXPECT_TRUE(events_.drain().empty());
}

// States are ordered by id as strings, "a" < "ab" < "b". A stopped radio stays listed as idle, and
// a failed open stays listed as error.
TEST_F(EngineApply, RadioStatesAreSortedById) {
  open_failures["ab"] = "だめ";
  ASSERT_TRUE(engine().apply_config(config({radio("b"), radio("a"), radio("ab")})).has_value());
  engine().stop_radio("b");
  const auto states = engine().radio_states();
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0].id, "a");
  EXPECT_EQ(states[1], (RadioStateItem{"ab", RadioState::error("だめ")}));
  EXPECT_EQ(states[2], (RadioStateItem{"b", RadioState::idle()}));
}

// A patch with only a gain replaces the gain in both the entry and the stored configuration and
// leaves the monitored list as it was.
TEST_F(EngineApply, PatchesChangeTheEntryAndTheConfiguration) {
  ASSERT_TRUE(engine().apply_config(config({radio("r1")})).has_value());
  const GainConfig gain{GainConfig::RtlSdr{RtlGain{RtlGain::ManualDb{12.5f}}, false, false}};
  engine().apply_patch("r1", RadioPatch{std::nullopt, gain});
  EXPECT_EQ(engine().entry("r1")->config.gain, gain);
  EXPECT_EQ(engine().entry("r1")->config.monitored, (std::vector<std::string>{"c1"}));
  EXPECT_EQ(engine().config().radios[0].gain, gain);
  EXPECT_EQ(engine().config().radios[0].monitored, (std::vector<std::string>{"c1"}));

  // The same list is sent again; a stopped radio keeps the patch for its next start.
  engine().apply_patch("r1", RadioPatch{std::vector<std::string>{"c1"}, std::nullopt});
  // Sending an unchanged list still reaches the decoder, giving it a second entry.
  auto d = decoder("r1");
  EXPECT_TRUE(d->wait_for([&] { return d->monitored.size() == 2; }));
  engine().stop_radio("r1");
  // While the radio is stopped, the patch changes only the configuration.
  engine().apply_patch("r1", RadioPatch{std::vector<std::string>{"c2"}, std::nullopt});
  EXPECT_EQ(engine().config().radios[0].monitored, (std::vector<std::string>{"c2"}));
  engine().start_radio("r1");
  // Index 1 is the decoder created by the restart, and the first list it got is the patched one.
  auto d2 = decoder("r1", 1);
  ASSERT_TRUE(d2);
  ASSERT_TRUE(d2->wait_for([&] { return d2->started; }));
  std::lock_guard lock(d2->mu);
  EXPECT_EQ(d2->monitored.front(), (std::vector<std::string>{"c2"}));
}

// stop_all leaves every radio idle but still registered and stops the TCP sink once; a second call
// keeps both radios in the registry.
TEST_F(EngineApply, StopAllLeavesEveryRadioIdle) {
  AppConfig c = config({radio("r1"), radio("r2")});
  c.output.tcp.enabled = true;
  ASSERT_TRUE(engine().apply_config(c).has_value());
  engine().stop_all();
  for (const auto& item : engine().radio_states()) EXPECT_TRUE(item.state.is_idle()) << item.id;
  EXPECT_FALSE(engine().tcp_sink_running());
  EXPECT_EQ(tcp_stops->load(), 1);
  engine().stop_all();
  EXPECT_EQ(engine().radio_states().size(), 2u);
  EXPECT_TRUE(source("r1")->released.load());
}

using zyr::testing::resident_bytes;
using zyr::testing::sanitizer_allocator;

// What a radio's threads freed leaves the process once the engine has stopped the radio, however
// it is stopped; the C library's allocator would otherwise keep it as long as the process lives.
TEST_F(EngineApply, MemoryFreedByStoppedRadiosLeavesTheProcess) {
  if (sanitizer_allocator()) GTEST_SKIP() << "the sanitizers' allocators keep freed memory by rules of their own";
  const struct {
    const char* what;
    std::function<void()> stop;
  } cases[] = {
      {"stop_radio", [this] { engine().stop_radio("r1"); }},
      {"stop_all", [this] { engine().stop_all(); }},
      {"apply without it", [this] { ASSERT_TRUE(engine().apply_config(config({})).has_value()); }},
      {"apply that restarts it",
       [this] {
         AppConfig c = config({radio("r1")});
         c.radios[0].ppm = 0.5;
         ASSERT_TRUE(engine().apply_config(c).has_value());
       }},
  };
  constexpr std::size_t kChunk = std::size_t{64} << 10;  // the allocator's own heap, not a mapping of its own
  constexpr std::size_t kChunks = 1536;                  // 96 MiB
  // Kept to the end: a later case's small blocks never take their places, so each case's blocks
  // lie between its own large ones.
  std::vector<void*> pins;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh engine and no decoders left from the previous case, so decoder("r1") below finds
    // this case's.
    engine_.reset();
    {
      std::lock_guard lock(mu_);
      decoders.clear();
    }
    // starts and kept are captured by reference in decode_start and live only for this case.
    std::atomic<int> starts{0};
    std::size_t kept = 0;
    // The first decode thread fills memory and frees it, each block with a small one left
    // after it, as a running radio's many small allocations would: the allocator cannot hand
    // the freed blocks back by shrinking its heap. What the allocator gave back by itself on
    // the way (blocks that met the heap's end) is not counted.
    decode_start = [&](const std::string&) {
      // Only the first decode start fills memory. In the "apply that restarts it" case a second
      // decoder starts and returns here at once.
      if (starts.fetch_add(1) != 0) return;
      const std::size_t before = resident_bytes();
      std::vector<char*> chunks;
      for (std::size_t i = 0; i < kChunks; ++i) {
        chunks.push_back(static_cast<char*>(std::malloc(kChunk)));
        std::memset(chunks.back(), 1, kChunk);
        pins.push_back(std::malloc(64));
      }
      for (char* p : chunks) std::free(p);
      const std::size_t left = resident_bytes();
      // kept is how much resident memory grew between the fill and the frees, clamped at zero if
      // it shrank.
      kept = left > before ? left - before : 0;
    };
    ASSERT_TRUE(engine().apply_config(config({radio("r1")})).has_value());
    ASSERT_TRUE(decoder("r1"));
    // The radio runs: what its thread freed is still the process's until the radio stops.
    const std::size_t held = resident_bytes();
    // At least half of the 96 MiB, that is 48 MiB, must still be resident after the frees.
    ASSERT_GE(kept, kChunk * kChunks / 2) << "the freed blocks were not kept: the case shows nothing";
    c.stop();
    const std::size_t after = resident_bytes();
    // The drop from held to after must be at least three quarters of kept: with 90 MiB kept, at
    // least 67.5 MiB must leave when the radio stops.
    EXPECT_GE(held > after ? held - after : 0, kept * 3 / 4)
        << "held " << held / 1024 << " KiB, then " << after / 1024 << " KiB, of " << kept / 1024 << " KiB kept";
    engine_.reset();
    // Cleared before this iteration's locals go out of scope, so no later decoder start calls a
    // lambda holding references to them.
    decode_start = nullptr;
  }
  // The pins are freed only after every case has run.
  for (void* p : pins) std::free(p);
}

// Each control operation names its refusal: an unknown radio, a stopped radio and, for cu8
// control, a live radio that is not replaying a cu8 file.
TEST_F(EngineApply, ControlOperationsRefuseWhatTheyCannotDo) {
  ASSERT_TRUE(engine().apply_config(config({radio("live"), radio("off")})).has_value());
  engine().stop_radio("off");
  const Cu8Command pause{Cu8Command::Pause{}};
  EXPECT_EQ(engine().cu8_control("x", pause).error(), "無線機 x が無い");
  EXPECT_EQ(engine().cu8_control("off", pause).error(), "受信していないので操作できません");
  EXPECT_EQ(engine().cu8_control("live", pause).error(), "cu8 の再生ではありません");

  EXPECT_EQ(engine().set_iq_recording("x", false).error(), "無線機 x が無い");
  EXPECT_EQ(engine().set_iq_recording("x", true).error(), "無線機 x が無い");
  // Turning recording off on a stopped radio succeeds; only turning it on is refused.
  EXPECT_TRUE(engine().set_iq_recording("off", false).has_value());
  EXPECT_EQ(engine().set_iq_recording("off", true).error(), "受信していないので録音できません");
  ASSERT_TRUE(engine().set_iq_recording("live", true).has_value());
  // On a running radio the switch sets and clears the worker's manual request.
  EXPECT_TRUE(engine().entry("live")->worker->manual_request());
  ASSERT_TRUE(engine().set_iq_recording("live", false).has_value());
  EXPECT_FALSE(engine().entry("live")->worker->manual_request());
}

// With HOME set to a known folder, a fresh engine starts with no radios and the default settings,
// its output folder under HOME.
TEST_F(EngineApply, StartsEmptyWithTheDefaultSettings) {
  const char* saved = std::getenv("HOME");
  // The value is copied because setenv may overwrite the storage that getenv returned.
  const std::string home = saved ? saved : "";
  ::setenv("HOME", "/home/tester", 1);
  // The engine is rebuilt after setenv so its defaults read the new HOME.
  engine_.reset();
  const AppConfig& c = engine().config();
  EXPECT_TRUE(c.radios.empty());
  EXPECT_TRUE(same_path(c.output.dir, "/home/tester/zyr-captures"));
  EXPECT_TRUE(c.output.write_frames && c.output.write_events && c.output.write_audio);
  EXPECT_FALSE(c.output.iq_on_voice);
  EXPECT_EQ(c.output.day_boundary_hour, 3);
  EXPECT_EQ(c.output.tcp, (TcpSinkConfig{false, "127.0.0.1", 35263, true, true}));
  EXPECT_TRUE(c.display.show_frames);
  EXPECT_EQ(c.display.waterfall_db, (std::pair<float, float>{-90.0f, -30.0f}));
  EXPECT_TRUE(engine().radio_states().empty());
  // Only EXPECT checks come before this point, so HOME is always restored, or unset if it had no
  // value.
  if (saved) {
    ::setenv("HOME", home.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

// same_path ignores trailing separators, backslashes, doubled separators and "." components.
// Absoluteness and letter case still matter, and ".." is not resolved.
TEST(SamePath, ComponentByComponent) {
  EXPECT_TRUE(same_path("/a/b", "/a/b/"));
  EXPECT_TRUE(same_path("/a/b", "\\a\\b"));
  EXPECT_TRUE(same_path("a//b", "a/b"));
  EXPECT_TRUE(same_path("a/./b", "a/b"));
  EXPECT_FALSE(same_path("/a/b", "a/b"));
  EXPECT_FALSE(same_path("/a/b", "/a/B"));
  EXPECT_FALSE(same_path("/a/b/..", "/a"));
}

}  // namespace
}  // namespace zyr::engine
