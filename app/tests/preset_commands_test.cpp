// The preset commands with scripted dialogs: saving under new ids and the issue positions,
// deleting, importing a file (Shift_JIS refused, an id taken; pipes, devices, huge files and
// folders refused), importing text, exporting.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "task_commands_support.hpp"

namespace zyr::app::commands::task_test {
namespace {

// Tests the preset commands against the fixture's data folder and scripted dialogs. body and
// channel build the save_preset payload; every channel shares one name, standard, kind and group,
// so only the id and frequency vary. The tests cover ids derived from the label on save, issue
// lists that point at a channel index, refusing the standard preset, and deletion. They also cover
// importing from a path or from text with a code-and-message error object, refusing pipes,
// devices, folders and oversized files, and the pick and export flows, where an unanswered dialog
// counts as cancelled.
json body(std::string label, std::vector<json> channels) {
  return {{"label", std::move(label)}, {"center_hz", 351000000}, {"channels", std::move(channels)}};
}

json channel(std::string id, std::uint64_t freq_hz) {
  return {{"id", std::move(id)}, {"name", "波"}, {"freq_hz", freq_hz}, {"standard", "t61-n"},
          {"kind", "traffic"}, {"group", "g"}};
}

using PresetCommands = CommandTest;

TEST_F(PresetCommands, SaveWithoutIdMakesNewPresetsAndIssuesCarryTheChannel) {
  const json b = body("My Preset", {channel("c1", 350700000)});
  // An explicit null id and an omitted id both mean a new preset.
  auto first = call("save_preset", {{"id", nullptr}, {"body", b}});
  ASSERT_TRUE(first.ok) << first.value;
  auto second = call("save_preset", {{"body", b}});
  ASSERT_TRUE(second.ok) << second.value;
  EXPECT_EQ(first.value["id"], "user-mypreset");
  // The label is lowercased with the space dropped and prefixed with user-; a second save with the
  // same label gets -2.
  EXPECT_EQ(second.value["id"], "user-mypreset-2");
  // The two saved presets plus one already present make three; deleting one below leaves two.
  EXPECT_EQ(second.value["presets"].size(), 3u);
  EXPECT_EQ(second.value["skipped"], json::array());
  // A channel sent without direction or note comes back "down" and without a note key.
  json listed;
  for (const auto& p : second.value["presets"]) {
    if (p["id"] == "user-mypreset") listed = p;
  }
  EXPECT_EQ(listed["origin"], "user");
  EXPECT_EQ(listed["channels"][0], json::parse(R"({"id":"c1","name":"波","freq_hz":350700000,"standard":"t61-n","kind":"traffic","direction":"down","group":"g"})"));

  // The second channel's frequency lies outside the band: that issue names channel 1.
  auto refused = call("save_preset", {{"id", nullptr}, {"body", body("x", {channel("c1", 350700000), channel("c2", 0)})}});
  EXPECT_FALSE(refused.ok);
  ASSERT_TRUE(refused.value.is_array() && !refused.value.empty()) << refused.value;
  // Issues count channels from zero, so the second channel is 1.
  EXPECT_EQ(refused.value[0]["channel"], 1) << refused.value;
  auto standard = call("save_preset", {{"id", "short"}, {"body", b}});
  // An issue that concerns no channel carries a null channel.
  EXPECT_EQ(standard.value, json::parse(R"([{"channel":null,"message":"標準プリセットは変更できません"}])"));
  json loud = channel("c1", 1);
  loud["kind"] = "loud";
  auto undecodable = call("save_preset", {{"body", body("x", {loud})}});
  // An unknown kind fails decoding, so the reply is a plain text and not an issue array.
  EXPECT_TRUE(undecodable.value.is_string()) << undecodable.value;

  auto deleted = call("delete_preset", {{"id", "user-mypreset"}});
  ASSERT_TRUE(deleted.ok) << deleted.value;
  EXPECT_EQ(deleted.value["presets"].size(), 2u);
  EXPECT_EQ(call("delete_preset", {{"id", "user-mypreset"}}).value, "プリセットが見つかりません: user-mypreset");
}

TEST_F(PresetCommands, ImportOfAFile) {
  const fs::path sjis = dir_ / "in" / "sjis.toml";
  // These label bytes are not valid UTF-8; the whole import is refused with the reader's message
  // after the path.
  write_file(sjis, "format = 2\nlabel = \"\x8e\x8e\x8c\xb1\"\ncenter_hz = 351000000\n");
  auto refused = call("import_preset", {{"path", sjis.string()}, {"overwrite", false}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, (json{{"code", "invalid"}, {"message", sjis.string() + ": stream did not contain valid UTF-8"}}));
  // A missing file gets the same invalid code, with a message that starts with its path.
  auto missing = call("import_preset", {{"path", (dir_ / "in" / "none.toml").string()}, {"overwrite", false}});
  EXPECT_EQ(missing.value["code"], "invalid");
  EXPECT_TRUE(missing.value["message"].get<std::string>().starts_with((dir_ / "in" / "none.toml").string() + ": "));

  const fs::path file = dir_ / "in" / "My Band.TOML";
  write_file(file, kShortPreset);
  auto imported = call("import_preset", {{"path", file.string()}, {"overwrite", false}});
  ASSERT_TRUE(imported.ok) << imported.value;
  // The id comes from the file name, lowercased, with the space and the extension (in any case)
  // removed and no user- prefix; the file is copied byte for byte into the presets folder.
  EXPECT_EQ(imported.value["id"], "myband");
  EXPECT_EQ(read_file(dir_ / "data" / "presets" / "myband.toml"), kShortPreset);
  auto again = call("import_preset", {{"path", file.string()}, {"overwrite", false}});
  EXPECT_FALSE(again.ok);
  // A taken id is reported with the exists code and the id; with overwrite true the same import
  // then succeeds.
  EXPECT_EQ(again.value, json::parse(R"({"code":"exists","id":"myband"})"));
  EXPECT_TRUE(call("import_preset", {{"path", file.string()}, {"overwrite", true}}).ok);

  auto text = call("import_preset_text", {{"fileName", "short.toml"}, {"text", kShortPreset}, {"overwrite", false}});
  ASSERT_TRUE(text.ok) << text.value;
  // Text import prefixes the id with user-, unlike the file import above.
  EXPECT_EQ(text.value["id"], "user-short");
  auto bad = call("import_preset_text", {{"fileName", "b.toml"}, {"text", "nonsense ="}, {"overwrite", false}});
  EXPECT_EQ(bad.value["code"], "invalid");
}

TEST_F(PresetCommands, ImportOfAPipeADeviceAHugeFileOrAFolderIsRefusedAtOnce) {
  const fs::path large = dir_ / "in" / "large";
  write_file(large, kShortPreset);
  // 2 << 20 is 2097152 bytes, past the 1048576-byte limit named in the expected reason.
  fs::resize_file(large, std::uintmax_t(2) << 20);
  const fs::path chosen = dir_ / "in" / "chosen.toml";
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string reason;
  };
  // Each case puts a different thing at chosen; links are followed, so the device and the large
  // file are judged by what they point to.
  const Case cases[] = {
      {"a named pipe", [&] { ASSERT_EQ(::mkfifo(chosen.c_str(), 0600), 0); }, "通常のファイルではない"},
      {"a link to a device", [&] { fs::create_symlink("/dev/zero", chosen); }, "通常のファイルではない"},
      {"a link to a large file", [&] { fs::create_symlink(large, chosen); }, "大きすぎる（1048576 バイトを超えている）"},
      {"a folder", [&] { fs::create_directories(chosen); }, "通常のファイルではない"},
  };
  for (const auto& c : cases) {
    fs::remove_all(chosen);
    c.make();
    // This goes through the window with a 60-second wait instead of call, and the pipe is opened
    // for writing afterwards.
    const auto id = window_->invoke("import_preset", {{"path", chosen.string()}, {"overwrite", false}});
    auto item = h_.await_reply(*window_, id, std::chrono::seconds(60));
    // An import stuck on the pipe is let go, so that the test ends.
    ::close(::open(chosen.c_str(), O_WRONLY | O_NONBLOCK));
    ASSERT_TRUE(item) << c.name;
    EXPECT_EQ((*item)[3], (json{{"code", "invalid"}, {"message", chosen.string() + ": " + c.reason}})) << c.name;
  }
  // No refused import leaves a file in the presets folder.
  EXPECT_FALSE(fs::exists(dir_ / "data" / "presets" / "chosen.toml"));
}

TEST_F(PresetCommands, PickAndExportWithTheDialogs) {
  auto cancelled_pick = call("pick_preset_file");
  // With no answer scripted the dialog counts as cancelled, and the pick answers null.
  EXPECT_TRUE(cancelled_pick.ok);
  EXPECT_EQ(cancelled_pick.value, nullptr);
  dialogs().answer_path("/tmp/chosen.toml");
  EXPECT_EQ(call("pick_preset_file").value, "/tmp/chosen.toml");

  // Cancelled: false, nothing written.
  auto cancelled = call("export_preset", {{"id", "short"}});
  EXPECT_TRUE(cancelled.ok);
  EXPECT_EQ(cancelled.value, false);
  // An unknown id is refused before any dialog.
  const auto asked = dialogs().requests().size();
  EXPECT_EQ(call("export_preset", {{"id", "nope"}}).value, "プリセットが見つかりません: nope");
  // The request count is unchanged, which proves no dialog was opened.
  EXPECT_EQ(dialogs().requests().size(), asked);

  const fs::path target = dir_ / "export" / "copy.toml";
  fs::create_directories(target.parent_path());
  dialogs().answer_path(target.string());
  auto written = call("export_preset", {{"id", "short"}});
  EXPECT_EQ(written.value, true);
  EXPECT_EQ(read_file(target), kShortPreset);
  const auto requests = dialogs().requests();
  // Four requests so far: the two picks, the cancelled export and this export; the unknown id
  // added none.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].kind, "pick_file");
  EXPECT_EQ(requests[3].kind, "save_file");
  // The save dialog suggests the preset id with .toml and filters on that single extension.
  EXPECT_EQ(requests[3].file.default_name, "short.toml");
  ASSERT_EQ(requests[3].file.filters.size(), 1u);
  EXPECT_EQ(requests[3].file.filters[0].name, "プリセット");
  EXPECT_EQ(requests[3].file.filters[0].extensions, (std::vector<std::string>{"toml"}));

  // A folder at the chosen path: the target's error, with its path.
  dialogs().answer_path((dir_ / "export").string());
  auto failed = call("export_preset", {{"id", "short"}});
  EXPECT_FALSE(failed.ok);
  // Writing over a folder fails with a message that starts with the folder's path.
  EXPECT_TRUE(failed.value.get<std::string>().starts_with((dir_ / "export").string() + ": ")) << failed.value;
}

}  // namespace
}  // namespace zyr::app::commands::task_test
