// The shared operations over a real application state in a private home: subscribing, the
// configuration read afresh and saved (refusals, write failure, notification), presets,
// radio states in byte order, the output-folder probe, file errors and the SoapySDR status.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/log/log.hpp"
#include "state_test_support.hpp"
#include "zyr-app-core/ops.hpp"

namespace zyr::app_core::ops {
namespace {

namespace fs = std::filesystem;
using state::test::preset_toml;
using state::test::read_text;
using state::test::write_text;
using voice::VoiceComponentStatus;

// A standard preset text with one channel, written under the id std by the fixture, so that
// radio() configurations name an existing preset.
const std::string kPreset =
    preset_toml("試験", 351000000, {{"t61", "T61", 350700000, "t61-n", "traffic"}});

// A radio that reads a .cu8 file at a path that does not exist. Its preset defaults to std; a test
// passes another id to make validation refuse it.
engine::RadioConfig radio(std::string id, std::optional<std::string> preset = "std") {
  engine::RadioConfig r;
  r.id = std::move(id);
  r.device = engine::DeviceSelector{engine::DeviceSelector::Cu8{"/nonexistent/zyr-ops.cu8"}};
  r.center_hz = 351000000;
  r.sample_rate = 2048000;
  r.gain = engine::GainConfig{engine::GainConfig::None{}};
  r.preset = std::move(preset);
  return r;
}

// The code of each issue, in issue order; at() throws if an issue carries no code.
std::vector<std::string> codes(const std::vector<state::ConfigIssue>& issues) {
  std::vector<std::string> out;
  for (const auto& i : issues) out.push_back(i.detail.at("code").get<std::string>());
  return out;
}

// Each test gets a private home with std as the only standard preset. make() builds a new state
// over it, so a state made after a preset file is removed sees the removal.
class Ops : public state::test::TempHome {
 protected:
  Ops() { write_standard("std", kPreset); }
  std::shared_ptr<AppState> make() { return AppState::create(options()); }
  fs::path config_file() const { return data_dir_ / "config.json"; }
};

TEST_F(Ops, SubscriptionSeesOnlyWhatIsSentAfterIt) {
  auto state = make();
  // Sent before the subscription, so the stream must not receive it.
  state->notify(AppEvent{state::PresetsChanged{}});
  ClientEvents stream = subscribe(*state);
  // Changing the voice component status is itself announced, as VoiceComponentChanged carrying the
  // new status.
  state->set_voice_component_status(VoiceComponentStatus::Failed{"x"});
  state->notify(AppEvent{state::ConfigChanged{}});
  auto first = stream.wait_next();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<AppEvent>(*first), AppEvent{state::VoiceComponentChanged{VoiceComponentStatus::Failed{"x"}}});
  auto second = stream.wait_next();
  ASSERT_TRUE(second);
  EXPECT_EQ(std::get<AppEvent>(*second), AppEvent{state::ConfigChanged{}});
  // Both queues are empty, so nothing else was delivered, including the earlier PresetsChanged.
  EXPECT_EQ(stream.notifications->pending(), 0u);
  EXPECT_EQ(stream.engine_events->pending(), 0u);
}

TEST_F(Ops, NotifyWithoutReceiverIsSilent) {
  log::CaptureScope capture;
  auto state = make();
  // Clearing after create leaves only what notify itself logs.
  capture.sink().clear();
  state->notify(AppEvent{state::ConfigChanged{}});
  // Sending with no subscriber writes no log record and queues nothing for a later subscriber.
  EXPECT_TRUE(capture.sink().records().empty());
  ClientEvents stream = subscribe(*state);
  EXPECT_EQ(stream.notifications->pending(), 0u);
}

TEST_F(Ops, SnapshotReadsTheFileAfreshEveryTime) {
  auto state = make();
  // With no configuration file, the snapshot is the default configuration.
  EXPECT_EQ(config_snapshot(*state), engine::AppConfig::default_config());
  engine::AppConfig c = engine::AppConfig::default_config();
  c.output.day_boundary_hour = 6;
  // save_app_config writes the file directly. The snapshot sees this write and the next one, so
  // nothing is cached between calls.
  ASSERT_TRUE(state::save_app_config(config_file(), c));
  EXPECT_EQ(config_snapshot(*state), c);
  c.output.day_boundary_hour = 7;
  ASSERT_TRUE(state::save_app_config(config_file(), c));
  EXPECT_EQ(config_snapshot(*state).output.day_boundary_hour, 7);
}

TEST_F(Ops, PresetsAreCopiedOrTheFailureTextPassedOn) {
  {
    auto state = make();
    auto got = get_presets(*state);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->presets.size(), 1u);
    EXPECT_EQ(got->presets[0].id, "std");
  }
  fs::remove(standard_dir_ / "std.toml");
  auto state = make();
  auto got = get_presets(*state);
  ASSERT_FALSE(got);
  // The failure text is the standard folder path followed by the message, passed on unchanged.
  EXPECT_EQ(got.error(), standard_dir_.string() + ": プリセットがありません");
}

TEST_F(Ops, SaveWritesAndAnnouncesOnce) {
  auto state = make();
  ClientEvents stream = subscribe(*state);
  engine::AppConfig c = engine::AppConfig::default_config();
  c.radios = {radio("r1")};
  ASSERT_TRUE(save_config(*state, c));
  EXPECT_EQ(config_snapshot(*state), c);
  // Exactly one ConfigChanged follows the save.
  EXPECT_EQ(std::get<AppEvent>(*stream.wait_next()), AppEvent{state::ConfigChanged{}});
  EXPECT_EQ(stream.notifications->pending(), 0u);
  // Saving leaves the engine alone.
  EXPECT_TRUE(states(*state->engine).empty());
}

TEST_F(Ops, RefusedConfigurationIsNotWrittenNorAnnounced) {
  auto state = make();
  engine::AppConfig first = engine::AppConfig::default_config();
  ASSERT_TRUE(save_config(*state, first));
  const std::string before = read_text(config_file());
  ClientEvents stream = subscribe(*state);

  engine::AppConfig bad = engine::AppConfig::default_config();
  // The first radio names a preset that does not exist and the second repeats the id r1. Both
  // issues are reported, in that order.
  bad.radios = {radio("r1", "missing"), radio("r1")};
  auto saved = save_config(*state, bad);
  ASSERT_FALSE(saved);
  EXPECT_EQ(codes(saved.error()), (std::vector<std::string>{"unknown_preset", "duplicate_radio_id"}));
  EXPECT_EQ(saved.error().at(0).message, "無線機 r1: プリセットが選ばれていないか、見つからない");
  // The file keeps its earlier bytes, and no notification is sent.
  EXPECT_EQ(read_text(config_file()), before);
  EXPECT_EQ(stream.notifications->pending(), 0u);
}

TEST_F(Ops, WithoutPresetsOnlyAConfigurationWithoutRadiosSaves) {
  fs::remove(standard_dir_ / "std.toml");
  auto state = make();
  engine::AppConfig c = engine::AppConfig::default_config();
  c.radios = {radio("a"), radio("b")};
  auto saved = save_config(*state, c);
  ASSERT_FALSE(saved);
  // Without any preset each radio fails on its preset, and the configuration file is never
  // created.
  EXPECT_EQ(codes(saved.error()), (std::vector<std::string>{"unknown_preset", "unknown_preset"}));
  EXPECT_FALSE(fs::exists(config_file()));
  c.radios.clear();
  EXPECT_TRUE(save_config(*state, c));
  EXPECT_TRUE(fs::is_regular_file(config_file()));
}

TEST_F(Ops, WriteFailureIsOneSaveIssueAndNoNotification) {
  auto state = make();
  // config.json becomes a folder, so writing the file there fails.
  fs::create_directories(config_file() / "blocker");  // a folder where the file must go
  ClientEvents stream = subscribe(*state);
  auto saved = save_config(*state, engine::AppConfig::default_config());
  ASSERT_FALSE(saved);
  // The write failure is a single issue with the code save and a nonempty message, and the folder
  // is left in place.
  EXPECT_EQ(codes(saved.error()), std::vector<std::string>{"save"});
  EXPECT_FALSE(saved.error()[0].message.empty());
  EXPECT_EQ(stream.notifications->pending(), 0u);
  EXPECT_TRUE(fs::is_directory(config_file()));
}

TEST_F(Ops, RadioStatesInByteOrderOfIds) {
  auto state = make();
  EXPECT_TRUE(states(*state->engine).empty());
  engine::AppConfig c = engine::AppConfig::default_config();
  c.radios = {radio("r10"), radio("r2"), radio("r1")};
  {
    // The guard's scope ends before states() reads the engine.
    auto guard = state->engine->lock();
    ASSERT_TRUE(guard->apply_config(c));
  }
  std::vector<std::string> ids;
  for (const auto& item : states(*state->engine)) ids.push_back(item.id);
  // Byte order puts r10 between r1 and r2, unlike numeric order.
  EXPECT_EQ(ids, (std::vector<std::string>{"r1", "r10", "r2"}));
}

TEST_F(Ops, ProbeOutputFolder) {
  const fs::path writable = root_ / "out";
  fs::create_directories(writable);
  EXPECT_TRUE(probe_output_dir(writable.string()));
  // The probe leaves the writable folder empty.
  EXPECT_TRUE(fs::is_empty(writable));  // no ".zyr-check-" folder left behind

  const fs::path missing = root_ / "absent" / "deeper";
  // A missing folder is refused, and its missing parents are not created.
  EXPECT_FALSE(probe_output_dir(missing.string()));
  EXPECT_FALSE(fs::exists(root_ / "absent"));

  const fs::path file = root_ / "plain-file";
  write_text(file, "x");
  // A path naming a plain file is refused.
  EXPECT_FALSE(probe_output_dir(file.string()));
}

TEST(OpsPlain, UnreadableFileTextHidesTheError) {
  EXPECT_EQ(unreadable_file_error(std::make_error_code(std::errc::permission_denied)), "ファイルを読めません");
  // Both error kinds give the same text, with no system message in it.
  EXPECT_EQ(unreadable_file_error(std::make_error_code(std::errc::no_such_file_or_directory)), "ファイルを読めません");
}

TEST(OpsPlain, SoapyStatusIsTheOneProcessWideLoad) {
  const SoapyStatus a = soapy_status();
  const sdr::soapy::SoapyLoad* first = &sdr::soapy::load_soapy_library();
  const SoapyStatus b = soapy_status();
  // The same address on both calls shows one load kept for the process, so the two statuses must
  // agree in every field.
  EXPECT_EQ(first, &sdr::soapy::load_soapy_library());  // loaded once, kept for the process
  EXPECT_EQ(a.state, b.state);
  EXPECT_EQ(a.path, b.path);
  EXPECT_EQ(a.lib_version, b.lib_version);
  EXPECT_EQ(a.abi_version, b.abi_version);
  EXPECT_EQ(a.message, b.message);
  const sdr::soapy::SoapyLoadStatus direct = sdr::soapy::soapy_load_status(*first);
  EXPECT_EQ(a.state, direct.state);
  // Whether the library is found depends on the machine, so only the three possible states are
  // checked.
  EXPECT_TRUE(a.state == "not_found" || a.state == "loaded" || a.state == "error") << a.state;
}

}  // namespace
}  // namespace zyr::app_core::ops
