// The user preset store through the application state: new ids, save, delete, import and
// export with their refusals, the rescan that hands the engine its new list, the notification
// that follows a success only, and a preset load failure that blocks every change.

#include <gtest/gtest.h>

#include <memory>

#include "state_test_support.hpp"
#include "zyr-app-core/state.hpp"
#include "zyr-engine/preset/file.hpp"

namespace zyr::app_core::state::test {
namespace {

using engine::PresetOrigin;

// Rows of label, ids already taken, and the expected id.
TEST(NextUserPresetId, FromTheLabelsAsciiLettersAndDigits) {
  struct Case {
    std::string label;
    std::vector<std::string> taken;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Tokyo Bay 2", {}, "user-tokyobay2"},
      {"Tokyo Bay 2", {"user-tokyobay2"}, "user-tokyobay2-2"},
      {"Tokyo Bay 2", {"user-tokyobay2", "user-tokyobay2-2"}, "user-tokyobay2-3"},
      {"東京湾", {}, "user-preset"},
      {"!!!", {"user-preset"}, "user-preset-2"},
      {"a-b_c", {}, "user-abc"},
      {"Ｔｏｋｙｏ", {}, "user-preset"},  // full-width letters are not ASCII
  };
  // Only the ASCII letters and digits of the label are kept, lowercased, so "a-b_c" gives abc.
  // When nothing is left the stem is preset. A taken id gets -2, then -3.
  for (const auto& c : cases) EXPECT_EQ(next_user_preset_id(c.label, c.taken), c.expected) << c.label;
}

TEST(ImportPresetId, FromTheFileNamesStem) {
  // One standard preset with id abc, so any name whose stem is abc collides with it.
  std::vector<engine::Preset> presets(1);
  presets[0].id = "abc";
  presets[0].origin = PresetOrigin::Standard;
  struct Case {
    std::string name;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Kanto.TOML", "kanto"},           {"my preset.old.toml", "mypresetold"},
      {".toml", "toml"},                 {"", "user-preset"},
      {"東京.toml", "user-preset"},      {"C:\\x\\abc.toml", "user-abc"},
      {"/home/u/abc", "user-abc"},       {"dir/Sub_1-x.txt", "sub_1-x"},
      {"noext", "noext"},                {"..", "user-preset"},
  };
  // The stem comes from the last part after a slash or backslash, with its last extension removed,
  // lowercased. Unlike next_user_preset_id, this keeps _ and - (Sub_1-x gives sub_1-x) but drops
  // spaces and dots (my preset.old gives mypresetold). A stem equal to the standard abc gets
  // user-, and an empty or non-ASCII stem gives user-preset.
  for (const auto& c : cases) EXPECT_EQ(import_preset_id(c.name, presets), c.expected) << c.name;
}

// Standard text with two channels, written as std by the fixture.
const std::string kStandardText = preset_toml("標準", 351000000, {{"s1", "標準1", 350500000}, {"s2", "標準2", 351500000}});

// A valid body with one channel whose id a test can choose.
engine::PresetBody body(std::string label, std::string channel_id = "c1") {
  engine::PresetBody b;
  b.label = std::move(label);
  b.center_hz = 351000000;
  b.channels.push_back(engine::Channel{channel_id, "通話", 350500000, engine::Standard::T61N, engine::ChannelKind::Traffic,
                                       engine::Direction::Down, "g", std::nullopt});
  return b;
}

// An application state whose engine reports the preset list it validates against.
class PresetStore : public TempHome {
 protected:
  PresetStore() { write_standard("std", kStandardText); }

  // The validate hook records the preset list the engine holds and always reports an error, so
  // apply_config never starts a radio. The subscription is taken after the state is created, so
  // only later notifications are counted.
  void start() {
    engine::EngineHooks hooks;
    auto seen = seen_;
    // The lambda holds its own copy of the shared pointer, so the list it writes is the one seen_
    // reads.
    hooks.validate = [seen](const engine::AppConfig&, const std::vector<engine::Preset>& presets) {
      *seen = presets;
      return engine::ConfigErrors{{engine::BadTcpSinkAddress{}}};  // never start anything
    };
    state_ = AppState::create(options(std::move(hooks)));
    notes_.emplace(state_->events.subscribe());
  }

  // The ids of the list the engine holds now.
  std::vector<std::string> engine_ids() {
    // Applying any configuration makes the engine call validate with its current list. The result
    // is discarded because validate always fails.
    auto guard = state_->engine->lock();
    (void)guard->apply_config(engine::AppConfig::default_config());
    std::vector<std::string> ids;
    for (const auto& p : *seen_) ids.push_back(p.id);
    return ids;
  }

  // Drains the queue, checking that each notification is presets_changed. A later call counts only
  // what came after the previous one.
  std::size_t notifications() {
    std::size_t n = 0;
    while (auto got = notes_->try_recv()) {
      EXPECT_EQ(got->kind(), "presets_changed");
      ++n;
    }
    return n;
  }

  static std::vector<std::string> ids(const std::vector<engine::Preset>& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p.id);
    return out;
  }

  fs::path user_file(std::string_view id) const { return data_dir_ / "presets" / fmt::format("{}.toml", id); }

  // Writes a configuration straight to the file, bypassing save_config. It holds radios with the
  // given ids and labels, all using one preset.
  void save_config_with_radios(std::vector<std::pair<std::string, std::string>> id_label, const std::string& preset) {
    engine::AppConfig c = engine::AppConfig::default_config();
    for (auto& [id, label] : id_label) {
      engine::RadioConfig r;
      r.id = id;
      r.label = label;
      r.device = engine::DeviceSelector{engine::DeviceSelector::Cu8{"/x.cu8"}};
      r.center_hz = 351000000;
      r.sample_rate = 2048000;
      r.gain = engine::GainConfig{engine::GainConfig::None{}};
      r.preset = preset;
      c.radios.push_back(r);
    }
    ASSERT_TRUE(save_app_config(*state_->config_path, c));
  }

  std::shared_ptr<std::vector<engine::Preset>> seen_ = std::make_shared<std::vector<engine::Preset>>();
  std::shared_ptr<AppState> state_;
  std::optional<NotificationReceiver> notes_;
};

TEST_F(PresetStore, SaveWithoutIdCreatesTheFolderAndNewIds) {
  start();
  EXPECT_FALSE(fs::exists(data_dir_ / "presets"));
  // The presets folder does not exist until the first save creates it.
  auto first = state_->save_preset(std::nullopt, body("Tokyo Bay 2"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, "user-tokyobay2");
  EXPECT_EQ(ids(first->presets), (std::vector<std::string>{"std", "user-tokyobay2"}));
  EXPECT_EQ(read_text(user_file("user-tokyobay2")), engine::format_preset_file(body("Tokyo Bay 2")).value());
  EXPECT_EQ(state_->save_preset(std::nullopt, body("Tokyo Bay 2"))->id, "user-tokyobay2-2");
  EXPECT_EQ(state_->save_preset(std::nullopt, body("Tokyo Bay 2"))->id, "user-tokyobay2-3");
  EXPECT_EQ(notifications(), 3u);
  // Each save is followed by one notification and by a rescan that hands the engine the new list.
  EXPECT_EQ(engine_ids(), (std::vector<std::string>{"std", "user-tokyobay2", "user-tokyobay2-2", "user-tokyobay2-3"}));
}

TEST_F(PresetStore, SaveSkipsTheNameOfAFileThatFailedToLoad) {
  // A file that does not parse is skipped at load but still holds its name.
  write_user("user-preset", "this is not toml = = =");
  start();
  {
    std::lock_guard lock(state_->presets.mutex);
    ASSERT_TRUE(state_->presets.slot);
    ASSERT_EQ(state_->presets.slot->skipped.size(), 1u);
  }
  auto saved = state_->save_preset(std::nullopt, body("東京"));
  ASSERT_TRUE(saved);
  // The label has no ASCII letters, so the id would be user-preset. That name is held by the
  // skipped file, so the save picks user-preset-2 and leaves the broken file as it was.
  EXPECT_EQ(saved->id, "user-preset-2");
  EXPECT_EQ(read_text(user_file("user-preset")), "this is not toml = = =");
  ASSERT_EQ(saved->skipped.size(), 1u);
  EXPECT_EQ(saved->skipped[0].file, "user-preset.toml");
}

TEST_F(PresetStore, SaveWithIdOverwritesOnlyAnExistingUserPreset) {
  write_user("mine", "# my comment\n" + preset_toml("Mine", 351000000, {{"c1", "old", 350500000}}));
  start();
  auto saved = state_->save_preset("mine", body("Renamed"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->id, "mine");
  // The old file, comment included, is replaced by the formatted text of the new body.
  EXPECT_EQ(read_text(user_file("mine")), engine::format_preset_file(body("Renamed")).value());
  EXPECT_EQ(notifications(), 1u);

  using Issues = std::vector<engine::PresetIssue>;
  // A standard id and an unknown id are each refused with one issue that has no channel, and no
  // file is created for the unknown id.
  EXPECT_EQ(state_->save_preset("std", body("x")).error(), (Issues{{std::nullopt, "標準プリセットは変更できません"}}));
  EXPECT_EQ(state_->save_preset("nope", body("x")).error(), (Issues{{std::nullopt, "プリセットが見つかりません: nope"}}));
  EXPECT_FALSE(fs::exists(user_file("nope")));
  EXPECT_EQ(notifications(), 0u);
}

TEST_F(PresetStore, InvalidBodyReturnsEveryIssueAndWritesNothing) {
  start();
  engine::PresetBody bad = body("");
  bad.center_hz = 0;
  bad.channels.push_back(bad.channels[0]);  // a repeated channel id
  // The expected issues are every one the validator finds, here at least two, and the save must
  // return them all.
  const auto expected = engine::validate_preset_body(bad);
  ASSERT_GE(expected.size(), 2u);
  auto r = state_->save_preset(std::nullopt, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), expected);
  EXPECT_FALSE(fs::exists(data_dir_ / "presets"));
  EXPECT_EQ(notifications(), 0u);
}

TEST_F(PresetStore, FailedWriteReportsThePathAndKeepsTheList) {
  start();
  // A plain file where the presets folder must go makes the write fail.
  write_text(data_dir_ / "presets", "a file where the folder belongs");
  auto r = state_->save_preset(std::nullopt, body("x"));
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().size(), 1u);
  // The one issue starts with the path of the file it tried to write, and the loaded list still
  // holds only std.
  EXPECT_TRUE(r.error()[0].message.starts_with(user_file("user-x").string() + ": ")) << r.error()[0].message;
  std::lock_guard lock(state_->presets.mutex);
  EXPECT_EQ(ids(state_->presets.slot->presets), (std::vector<std::string>{"std"}));
}

TEST_F(PresetStore, DeleteRefusesPresetsInUseAndStandardOnes) {
  write_user("mine", preset_toml("Mine", 351000000, {{"c1", "通話", 350500000}}));
  write_user("spare", preset_toml("Spare", 351000000, {{"c1", "通話", 350500000}}));
  start();
  // No configuration file yet: nothing uses anything.
  auto gone = state_->delete_preset("spare");
  ASSERT_TRUE(gone);
  EXPECT_EQ(ids(gone->presets), (std::vector<std::string>{"std", "mine"}));
  EXPECT_FALSE(fs::exists(user_file("spare")));
  EXPECT_EQ(notifications(), 1u);
  EXPECT_EQ(engine_ids(), (std::vector<std::string>{"std", "mine"}));

  // Both radios use mine; r2 has an empty label.
  save_config_with_radios({{"r1", "A"}, {"r2", ""}}, "mine");
  // The refusal names each radio by its label, or by its id when the label is empty, and the file
  // is kept.
  EXPECT_EQ(state_->delete_preset("mine").error(), "無線機「A、r2」が使っているので削除できません");
  EXPECT_TRUE(fs::exists(user_file("mine")));
  EXPECT_EQ(state_->delete_preset("std").error(), "標準プリセットは変更できません");
  // spare was deleted above, so it is now unknown.
  EXPECT_EQ(state_->delete_preset("spare").error(), "プリセットが見つかりません: spare");
  EXPECT_EQ(notifications(), 0u);
}

TEST_F(PresetStore, ImportKeepsTheTextAndRefusesExistingNames) {
  start();
  const std::string text = "# 関東の設定\n" + preset_toml("関東", 351000000, {{"k1", "関東1", 350500000}});
  // The id comes from the stem after the last backslash, lowercased.
  auto first = state_->import_preset("C:\\Users\\u\\Kanto.TOML", text, false);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, "kanto");
  // The text is stored as given, comment included, not reformatted.
  EXPECT_EQ(read_text(user_file("kanto")), text);
  EXPECT_EQ(notifications(), 1u);

  const std::string other = preset_toml("関東2", 351000000, {{"k2", "関東2", 350600000}});
  // An existing id is refused unless the last argument allows replacing, and the file keeps its
  // earlier text.
  EXPECT_EQ(state_->import_preset("kanto.toml", other, false).error(), (ImportRefusal{ImportExists{"kanto"}}));
  EXPECT_EQ(read_text(user_file("kanto")), text);
  EXPECT_EQ(notifications(), 0u);

  auto replaced = state_->import_preset("kanto.toml", other, true);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(read_text(user_file("kanto")), other);
  // The replaced preset takes its new label and is the last of the list.
  EXPECT_EQ(replaced->presets.back().label, "関東2");

  // A standard id is moved aside.
  auto aside = state_->import_preset("std.toml", other, false);
  ASSERT_TRUE(aside);
  EXPECT_EQ(aside->id, "user-std");
  EXPECT_EQ(engine_ids(), (std::vector<std::string>{"std", "kanto", "user-std"}));
}

TEST_F(PresetStore, ImportRefusesWhatDoesNotParse) {
  start();
  // A folder at the file path also counts as an existing name.
  fs::create_directories(user_file("folder"));
  EXPECT_EQ(state_->import_preset("folder.toml", kStandardText, false).error(), (ImportRefusal{ImportExists{"folder"}}));
  // Two texts the parser rejects. Each refusal must carry exactly the parser's own error, even
  // with replacing allowed.
  for (const std::string& text : {std::string("format = 1\nlabel = \"x\"\ncenter_hz = 1\n"),
                                 preset_toml("x", 351000000, {{"BAD ID", "x", 350500000}})}) {
    const auto expected = engine::parse_preset_file(text);
    ASSERT_FALSE(expected);
    auto r = state_->import_preset("x.toml", text, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (ImportRefusal{ImportInvalid{expected.error()}}));
    EXPECT_EQ(r.error().code(), "invalid");
  }
  EXPECT_FALSE(fs::exists(user_file("x")));
  EXPECT_EQ(notifications(), 0u);
}

TEST_F(PresetStore, ExportReadsTheFileAgainAndChecksUtf8) {
  write_user("mine", preset_toml("Mine", 351000000, {{"c1", "通話", 350500000}}));
  start();
  auto exported = state_->export_preset_text("std");
  ASSERT_TRUE(exported);
  EXPECT_EQ(exported->file_name, "std.toml");
  EXPECT_EQ(exported->text, kStandardText);

  // The list does not follow the file; reading does.
  write_text(user_file("mine"), "\xff\xfe broken");
  // preset_text reads the current bytes again and returns them unchecked, even when they are no
  // longer valid UTF-8.
  auto bytes = state_->preset_text("mine");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "\xff\xfe broken");
  auto refused = state_->export_preset_text("mine");
  ASSERT_FALSE(refused);
  // Export adds the UTF-8 check and refuses with the file name first.
  EXPECT_TRUE(refused.error().starts_with("mine.toml: ")) << refused.error();

  // A user file that became a link since the load is refused without being read.
  write_text(root_ / "outside.txt", "secret line");
  fs::remove(user_file("mine"));
  fs::create_symlink(root_ / "outside.txt", user_file("mine"));
  EXPECT_EQ(state_->preset_text("mine").error(), user_file("mine").string() + ": リンクなので読まない");

  fs::remove(user_file("mine"));
  // Once the file is gone, the read error starts with its path.
  EXPECT_TRUE(state_->preset_text("mine").error().starts_with(user_file("mine").string() + ": "));
  EXPECT_EQ(state_->preset_text("none").error(), "プリセットが見つかりません: none");
  EXPECT_EQ(state_->export_preset_text("none").error(), "プリセットが見つかりません: none");
  // check_preset goes by the loaded list, so mine still passes after its file is removed, while an
  // id not in the list is refused.
  EXPECT_TRUE(state_->check_preset("mine"));
  EXPECT_EQ(state_->check_preset("none").error(), "プリセットが見つかりません: none");
}

TEST_F(PresetStore, LoadFailureBlocksEveryOperation) {
  write_standard("broken", "not = [ toml");
  start();
  std::string failure;
  {
    std::lock_guard lock(state_->presets.mutex);
    // A standard file that does not parse leaves the slot holding the load error instead of a
    // list.
    ASSERT_FALSE(state_->presets.slot);
    failure = state_->presets.slot.error();
  }
  // Each operation returns that same load error text, wrapped in its own error type.
  EXPECT_EQ(state_->save_preset(std::nullopt, body("x")).error(),
            (std::vector<engine::PresetIssue>{{std::nullopt, failure}}));
  EXPECT_EQ(state_->delete_preset("std").error(), failure);
  EXPECT_EQ(state_->import_preset("x.toml", kStandardText, false).error(), (ImportRefusal{ImportInvalid{failure}}));
  EXPECT_EQ(state_->preset_text("std").error(), failure);
  EXPECT_EQ(state_->export_preset_text("std").error(), failure);
  EXPECT_EQ(state_->check_preset("std").error(), failure);
  EXPECT_FALSE(fs::exists(data_dir_ / "presets"));
  // The engine was never handed a list, so it reports none.
  EXPECT_TRUE(engine_ids().empty());
  // Fixing the file does not help until the application starts again.
  fs::remove(standard_dir_ / "broken.toml");
  EXPECT_EQ(state_->check_preset("std").error(), failure);
}

TEST_F(PresetStore, FailedRescanKeepsTheEnginesEarlierList) {
  start();
  ASSERT_TRUE(state_->save_preset(std::nullopt, body("one")));
  EXPECT_EQ(notifications(), 1u);
  write_standard("broken", "not = [ toml");
  // The new standard file does not parse, so the rescan after the write fails.
  auto r = state_->save_preset(std::nullopt, body("two"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::exists(user_file("user-two")));  // the file was written before the rescan
  {
    std::lock_guard lock(state_->presets.mutex);
    ASSERT_FALSE(state_->presets.slot);
    // The save reports the rescan failure, and the slot now holds it.
    EXPECT_EQ(r.error(), (std::vector<engine::PresetIssue>{{std::nullopt, state_->presets.slot.error()}}));
  }
  EXPECT_EQ(notifications(), 0u);
  // No notification is sent, and the engine keeps the list from the last successful rescan.
  EXPECT_EQ(engine_ids(), (std::vector<std::string>{"std", "user-one"}));
}

}  // namespace
}  // namespace zyr::app_core::state::test
