// Loading the two preset folders: which files count, what fails the load, what is only
// skipped, user presets replacing standard ones, and the order of the list.

#include "zyr-engine/preset/load.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "zyr-engine/preset/file.hpp"

namespace zyr::engine {
namespace {

namespace fs = std::filesystem;

// Builds a valid one-channel preset text through format_preset_file, so every file the tests write
// is canonical. The freq parameter lets a caller vary the channel frequency.
std::string preset_text(std::string_view label, std::uint64_t freq = 351'200'000) {
  PresetBody b{std::string(label), 351'000'000, {}};
  Channel c;
  c.id = "ch1";
  c.name = "CH1";
  c.freq_hz = freq;
  c.group = "g";
  b.channels.push_back(c);
  return *format_preset_file(b);
}

// Each test gets a fresh root holding a standard and a user folder, removed again afterwards.
class PresetFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the folder name keeps test processes that run at the same time apart.
    root_ = fs::path(::testing::TempDir()) / ("zyr-presets-" + std::to_string(::getpid()));
    standard_ = root_ / "standard";
    user_ = root_ / "user";
    // Clears whatever an earlier run with the same process id left behind.
    fs::remove_all(root_);
    fs::create_directories(standard_);
    fs::create_directories(user_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Binary mode writes the bytes exactly as given, including invalid UTF-8.
  static void write(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

  // Suffixing user presets with "@user" lets one list comparison check both the order and the
  // origin.
  std::vector<std::string> ids(const PresetList& list) {
    std::vector<std::string> out;
    for (const Preset& p : list.presets) out.push_back(p.id + (p.origin == PresetOrigin::User ? "@user" : ""));
    return out;
  }

  fs::path root_;
  fs::path standard_;
  fs::path user_;
};

// The ids sort by bytes, so "a" < "ab" < "b". The user preset "0" still comes last even though '0'
// sorts before letters, because origin is compared first.
TEST_F(PresetFolders, StandardBeforeUserEachByIdBytes) {
  write(standard_ / "b.toml", preset_text("B"));
  write(standard_ / "a.toml", preset_text("A"));
  write(standard_ / "ab.toml", preset_text("AB"));
  write(user_ / "0.toml", preset_text("zero"));
  const auto list = load_preset_dirs(standard_, user_);
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(ids(*list), (std::vector<std::string>{"a", "ab", "b", "0@user"}));
  EXPECT_TRUE(list->skipped.empty());
  EXPECT_EQ(list->presets[0].label, "A");
  EXPECT_EQ(list->presets[0].channels.size(), 1u);
}

TEST_F(PresetFolders, WhichUserFilesCountAndWhyOthersAreSkipped) {
  write(standard_ / "std.toml", preset_text("S"));
  write(user_ / "Foo.toml", preset_text("F"));
  write(user_ / "foo.TOML", preset_text("F"));
  // A file named only ".toml" has an empty id and fails the id rule.
  write(user_ / ".toml", preset_text("F"));
  // A non-UTF-8 file name is not listed at all, so it is neither loaded nor skipped.
  write(user_ / "\xff.toml", preset_text("F"));
  write(user_ / "latin1.toml", "format = 2\nlabel = \"\xe9\"\n");
  write(user_ / "broken.toml", "format = 1\n");
  write(user_ / "target.txt", preset_text("via link"));
  // linked.toml points at a valid preset, but in the user folder it is refused as a link whatever
  // it points to.
  fs::create_symlink(user_ / "target.txt", user_ / "linked.toml");
  // A link out of the folder to a file that is no preset: its text must not reach the reason.
  write(root_ / "secret.txt", "root:x:0:0:secret line\n");
  fs::create_symlink(root_ / "secret.txt", user_ / "passwd.toml");
  // A directory with a .toml name is not listed.
  fs::create_directories(user_ / "x.toml");
  ASSERT_EQ(::mkfifo((user_ / "pipe.toml").c_str(), 0600), 0);  // no writer: reading it would block
  // Far more than any preset: not read into memory.
  write(user_ / "huge.toml", preset_text("H"));
  // 3 << 20 is 3145728 bytes, beyond the 1048576-byte limit, so the size refusal comes before any
  // reading.
  fs::resize_file(user_ / "huge.toml", std::uintmax_t(3) << 20);
  const auto list = load_preset_dirs(standard_, user_);
  ASSERT_TRUE(list) << list.error();
  // Of all the user files, none loads. Only files that were listed but refused appear in skipped,
  // so foo.TOML, target.txt, the directory and the pipe show up nowhere.
  EXPECT_EQ(ids(*list), (std::vector<std::string>{"std"}));
  const std::string id_rule = "ID（ファイル名）は小文字の英数字、-、_ で指定してください";
  // Skipped entries come in byte order of their file names: '.' < 'F' < lowercase letters.
  EXPECT_EQ(list->skipped,
            (std::vector<SkippedFile>{
                {".toml", id_rule},
                {"Foo.toml", id_rule},
                {"broken.toml", "このファイルは旧い版の書式です（format = 1）。format = 2 に書き直してください"},
                {"huge.toml", "大きすぎる（1048576 バイトを超えている）"},
                {"latin1.toml", "stream did not contain valid UTF-8"},
                {"linked.toml", "リンクなので読まない"},
                {"passwd.toml", "リンクなので読まない"}}));
}

// Standard presets come with the program and may be installed as links.
TEST_F(PresetFolders, StandardPresetsAreReadThroughLinks) {
  // The standard folder follows links, unlike the user folder.
  write(root_ / "std.txt", preset_text("S"));
  fs::create_symlink(root_ / "std.txt", standard_ / "std.toml");
  const auto list = load_preset_dirs(standard_, user_);
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(ids(*list), (std::vector<std::string>{"std"}));
}

// The user kanto replaces the standard one and moves behind zz, since user presets list after
// standard ones.
TEST_F(PresetFolders, UserPresetReplacesStandardOfSameId) {
  write(standard_ / "kanto.toml", preset_text("standard"));
  write(standard_ / "zz.toml", preset_text("other"));
  write(user_ / "kanto.toml", preset_text("mine"));
  auto list = load_preset_dirs(standard_, user_);
  ASSERT_TRUE(list);
  EXPECT_EQ(ids(*list), (std::vector<std::string>{"zz", "kanto@user"}));
  EXPECT_EQ(list->presets[1].label, "mine");

  // Without the user file, the standard kanto is back and sorts before zz.
  fs::remove(user_ / "kanto.toml");
  list = load_preset_dirs(standard_, user_);
  ASSERT_TRUE(list);
  EXPECT_EQ(ids(*list), (std::vector<std::string>{"kanto", "zz"}));
  EXPECT_EQ(list->presets[0].label, "standard");
}

TEST_F(PresetFolders, MissingOrUnusableUserFolderGivesStandardOnly) {
  write(standard_ / "a.toml", preset_text("A"));
  fs::remove_all(user_);
  auto list = load_preset_dirs(standard_, user_);
  ASSERT_TRUE(list);
  EXPECT_EQ(ids(*list), std::vector<std::string>{"a"});
  EXPECT_TRUE(list->skipped.empty());

  // A regular file at the user path is not a directory, so it is passed over without any skipped
  // entry.
  write(user_, "not a folder");
  list = load_preset_dirs(standard_, user_);
  ASSERT_TRUE(list);
  EXPECT_EQ(ids(*list), std::vector<std::string>{"a"});
  EXPECT_TRUE(list->skipped.empty());
}

// Files are read in name order, so b.toml (missing center_hz) fails the load before c.toml's
// format 3 is reached.
TEST_F(PresetFolders, StandardFolderFailuresFailTheLoad) {
  const std::string id_rule = "ID（ファイル名）は小文字の英数字、-、_ で指定してください";
  write(standard_ / "a.toml", preset_text("A"));
  write(standard_ / "b.toml", "format = 2\nlabel = \"x\"\n");
  write(standard_ / "c.toml", "format = 3\n");
  auto r = load_preset_dirs(standard_, user_);
  ASSERT_FALSE(r);
  // The error is prefixed with the failing file's full path.
  EXPECT_TRUE(r.error().starts_with((standard_ / "b.toml").string() + ": TOML: TOML parse error")) << r.error();
  EXPECT_TRUE(r.error().ends_with("missing field `center_hz`\n"));

  fs::remove(standard_ / "b.toml");
  // B.toml breaks the id rule. A single unusable standard file fails the load even though a.toml
  // is valid.
  write(standard_ / "B.toml", preset_text("upper"));
  r = load_preset_dirs(standard_, user_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (standard_ / "B.toml").string() + ": " + id_rule);

  // With no .toml file left, the folder lists nothing and the load fails for having no preset.
  for (const auto& e : fs::directory_iterator(standard_)) fs::remove(e.path());
  write(standard_ / "readme.txt", "no presets here");
  r = load_preset_dirs(standard_, user_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), standard_.string() + ": プリセットがありません");

  // A missing standard folder fails with the operating-system text for the listing error.
  fs::remove_all(standard_);
  r = load_preset_dirs(standard_, user_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), standard_.string() + ": No such file or directory (os error 2)");
}

// read_preset_dir keeps failed files as entries. "B-x" < "a" < "b" in byte order: B-x fails the id
// rule, and a.toml fails to parse.
TEST_F(PresetFolders, ReadDirReportsEveryFileInByteOrder) {
  write(user_ / "b.toml", preset_text("B"));
  write(user_ / "B-x.toml", preset_text("B"));
  write(user_ / "a.toml", "format = 2\n");
  const auto files = read_preset_dir(user_, PresetOrigin::User);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 3u);
  EXPECT_EQ((*files)[0].file_name, "B-x.toml");
  EXPECT_FALSE((*files)[0].preset);
  EXPECT_EQ((*files)[1].file_name, "a.toml");
  EXPECT_FALSE((*files)[1].preset);
  EXPECT_EQ((*files)[2].file_name, "b.toml");
  ASSERT_TRUE((*files)[2].preset);
  EXPECT_EQ((*files)[2].preset->origin, PresetOrigin::User);
  EXPECT_EQ((*files)[2].preset->id, "b");

  // A folder that cannot be listed fails as a whole, with its path in front of the reason.
  const auto missing = read_preset_dir(root_ / "none", PresetOrigin::User);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (root_ / "none").string() + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace zyr::engine
