/*
 * Tests install_component, which checks a manifest and module against the release key and version,
 * stages them in a .download work folder inside components/<version>, moves the module and then
 * the manifest into place, and returns the loaded VoiceComponent. The Install fixture gives a
 * temporary data folder, signing key 7 and helpers that build packages, compare installed files
 * and list a folder. Tests cover a first install, replacing one version while leaving another, a
 * leftover work folder, refused packages that leave the previous one in place, and moves that fail
 * part-way. After each failure the work folder is checked to be gone.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/log/log.hpp"
#include "support/kit.hpp"
#include "zyr-app-core/voice/voice.hpp"

namespace zyr::app_core::voice {
namespace {

namespace fs = std::filesystem;
using test::Package;
using test::SigningKey;

constexpr std::string_view PACKAGE_VERSION = "0.4.2";

class Install : public ::testing::Test {
 protected:
  // Each version gets its own folder under components; work() is the staging folder inside the
  // current version's.
  fs::path component(std::string_view version = PACKAGE_VERSION) const { return dir_.path() / "components" / version; }
  fs::path work() const { return component() / ".download"; }

  std::expected<std::shared_ptr<engine::VoiceComponent>, engine::VoiceComponentError> install(
      const Package& p, std::string_view version = PACKAGE_VERSION) {
    // The manifest is passed as the bytes of its text, and the module bytes as they are.
    return install_component(dir_.path(), version, key_.public_key(), test::bytes_of(p.manifest), p.module);
  }
  Package package(std::string_view tag, std::string_view version = PACKAGE_VERSION) const {
    return test::make_package(key_, version, test::voice_module(1, tag));
  }
  // The package now in the component folder of `version`.
  void expect_installed(const Package& p, std::string_view version = PACKAGE_VERSION) const {
    EXPECT_EQ(test::read_file(component(version) / "manifest.json"), p.manifest);
    EXPECT_EQ(test::read_file(component(version) / "zyr-voice.wasm"), test::text_of(p.module));
  }
  std::vector<std::string> names_in(const fs::path& folder) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  test::TempDir dir_;
  SigningKey key_{7};
};

TEST_F(Install, AFirstInstallationCreatesTheFoldersAndLeavesExactlyThePackage) {
  log::CaptureScope capture;
  // The manifest is stored exactly as received, odd layout included.
  Package p = package("first");
  p.manifest = "\t" + p.manifest + "  \r\n";
  auto installed = install(p);
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ((*installed)->idle_instances(), 1u);
  expect_installed(p);
  EXPECT_EQ(names_in(component()), (std::vector<std::string>{"manifest.json", "zyr-voice.wasm"}));
  // Masking with perms::all drops non-permission bits, so the check is that only the owner has any
  // access to the components folder.
  EXPECT_EQ(fs::status(dir_.path() / "components").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(capture.sink().records().size(), 0u);

  // What was installed passes the check the launch-time load makes.
  auto verified = engine::verify_component(component(), PACKAGE_VERSION, key_.public_key());
  // A second check by the engine's own verifier, against the same version and key.
  EXPECT_TRUE(verified) << verified.error().text();
}

TEST_F(Install, ReplacesThePreviousPackageAndNeverTouchesOtherVersions) {
  const Package old_package = package("old");
  const Package other = package("other", "0.3.0");
  ASSERT_TRUE(install(old_package));
  // A second version, installed so the later replacement of 0.4.2 can be shown not to touch it.
  ASSERT_TRUE(install(other, "0.3.0"));
  const Package new_package = package("new");
  auto installed = install(new_package);
  ASSERT_TRUE(installed) << installed.error().text();
  expect_installed(new_package);
  expect_installed(other, "0.3.0");
  EXPECT_FALSE(fs::exists(work()));
}

TEST_F(Install, ALeftoverWorkFolderIsRemovedBeforeAnythingIsWritten) {
  // A folder where the manifest is to be staged would make the write fail.
  test::write_file(work() / "manifest.json" / "stale", "x");
  test::write_file(work() / "half.wasm", "partial");
  const Package p = package("fresh");
  auto installed = install(p);
  ASSERT_TRUE(installed) << installed.error().text();
  expect_installed(p);
  EXPECT_FALSE(fs::exists(work()));
}

struct Refusal {
  const char* name;
  Package (*make)(const SigningKey& key);
  const char* text;  // the whole text, or its beginning when it ends in "…"
};
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

// One way each to be refused: a digest that does not match, a package version of 0.4.3 against
// 0.4.2, a signature by key 9 instead of 7, bytes that are not a module, and ABI 2 against 1.
const Refusal kRefusals[] = {
    {"digest",
     [](const SigningKey& k) {
       return test::make_package(k, PACKAGE_VERSION, test::voice_module(1, "d"), std::string(64, 'a'));
     },
     "追加ファイルの sha256 がマニフェストと違います"},
    {"version", [](const SigningKey& k) { return test::make_package(k, "0.4.3", test::voice_module(1, "v")); },
     "追加ファイルの版が違います（ファイル 0.4.3、本体 0.4.2）"},
    {"signature", [](const SigningKey&) { return test::make_package(SigningKey(9), PACKAGE_VERSION, test::voice_module()); },
     "追加ファイルの署名を検証できません: The signature was created with a different key than the one provided"},
    {"not_a_module", [](const SigningKey& k) { return test::make_package(k, PACKAGE_VERSION, test::bytes_of("(module)")); },
     "追加ファイルを読み込めません: …"},
    {"abi", [](const SigningKey& k) { return test::make_package(k, PACKAGE_VERSION, test::voice_module(2)); },
     "追加ファイルの ABI が違います（ファイル 2、本体 1）"},
};

class InstallRefusal : public Install, public ::testing::WithParamInterface<Refusal> {};

TEST_P(InstallRefusal, LeavesThePreviousPackageAndNoWorkFolder) {
  const Package previous = package("previous");
  // Installing a good package first gives something the refused one must leave untouched.
  ASSERT_TRUE(install(previous));
  auto installed = install(GetParam().make(key_));
  ASSERT_FALSE(installed);
  const std::string text = installed.error().text();
  std::string want = GetParam().text;
  // "…" marks a prefix: its byte length is cut off, and the text must start with the rest and hold
  // more after it.
  if (want.ends_with("…")) {
    want.resize(want.size() - std::string_view("…").size());
    EXPECT_TRUE(text.starts_with(want) && text.size() > want.size()) << text;
  } else {
    EXPECT_EQ(text, want);
  }
  expect_installed(previous);
  EXPECT_FALSE(fs::exists(work()));
}

INSTANTIATE_TEST_SUITE_P(Cases, InstallRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Install, AModuleThatCannotBeMovedIntoPlaceMovesNothing) {
  const Package previous = package("previous");
  ASSERT_TRUE(install(previous));
  // A folder put where the module goes makes the module's move fail; the previous manifest must
  // then still be in place, so the manifest is not moved either.
  fs::remove(component() / "zyr-voice.wasm");
  test::write_file(component() / "zyr-voice.wasm" / "in-the-way", "x");
  auto installed = install(package("next"));
  ASSERT_FALSE(installed);
  EXPECT_TRUE(installed.error().is<engine::VoiceComponentError::Unreadable>());
  EXPECT_TRUE(installed.error().text().starts_with("追加ファイルを読めません: ")) << installed.error().text();
  EXPECT_EQ(test::read_file(component() / "manifest.json"), previous.manifest);
  EXPECT_TRUE(fs::is_directory(component() / "zyr-voice.wasm"));
  EXPECT_FALSE(fs::exists(work()));
}

TEST_F(Install, TheModuleGoesIntoPlaceBeforeTheManifest) {
  const Package previous = package("previous");
  ASSERT_TRUE(install(previous));
  // Here only the manifest's path is blocked: the module has already moved when the manifest
  // fails, which shows the order of the two moves.
  fs::remove(component() / "manifest.json");
  test::write_file(component() / "manifest.json" / "in-the-way", "x");
  const Package next = package("next");
  auto installed = install(next);
  ASSERT_FALSE(installed);
  EXPECT_TRUE(installed.error().is<engine::VoiceComponentError::Unreadable>());
  // The new module is in place; its manifest went with the work folder.
  EXPECT_EQ(test::read_file(component() / "zyr-voice.wasm"), test::text_of(next.module));
  EXPECT_FALSE(fs::exists(work()));
}

TEST_F(Install, AWorkFolderThatCannotBeMadeEndsAtOnce) {
  // A plain file at the components path makes the work folder impossible to create; the error text
  // carries no path and the file is left as it was.
  test::write_file(dir_.path() / "components", "a file where the folder belongs");
  auto installed = install(package("any"));
  ASSERT_FALSE(installed);
  // The file system's description alone, without a path.
  const std::string text = installed.error().text();
  EXPECT_TRUE(text.starts_with("追加ファイルを読めません: ")) << text;
  EXPECT_EQ(text.find("components"), std::string::npos) << text;
  EXPECT_EQ(test::read_file(dir_.path() / "components"), "a file where the folder belongs");
}

}  // namespace
}  // namespace zyr::app_core::voice
