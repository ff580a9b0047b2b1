/*
 * Tests the vendor-library loader and wrappers against the fake library. The first group covers
 * where search_airspy_library looks and in which order, and how it tells a missing library from
 * one it found but could not load. It also covers how a bare name resolves along LD_LIBRARY_PATH,
 * the loader cache and the system folders. AirspyFfiTest resets the fake's script before each case
 * and loads the fake through the environment path. Later groups check result-code translation, the
 * process-wide set of open serials, the order of gain writes and the two-step device listing.
 */
#include "zyr-sdr/airspy/ffi.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <tuple>

#include "platform/log/log.hpp"
#include "support/fake_airspy.hpp"

namespace zyr::sdr::airspy {
namespace {

namespace fs = std::filesystem;
using testing::fake;
using testing::TempDir;

constexpr std::string_view kFfiTarget = "zyr_sdr::airspy::ffi";

// Sets only env_path, leaving every other search field at its default.
AirspySearch only_env(std::string path) {
  AirspySearch s;
  s.env_path = std::move(path);
  return s;
}

// Loads the fake through the environment path and throws on failure, so a broken test setup fails
// loudly in SetUp.
AirspyLibraryPtr fake_library() {
  auto lib = search_airspy_library(only_env(testing::fake_library_path()));
  if (!lib) throw std::runtime_error(lib.error().message);
  return *lib;
}

// Writes the bytes as given; used to plant files that are not shared objects.
void write_text(const fs::path& p, std::string_view text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
}

// A search that never reaches a real library on the machine.
constexpr const char* kAbsentName = "libzyr-absent-airspy.so.0";

// ---- Finding the library -------------------------------------------------------------------

TEST(AirspySearchTest, EnvironmentPathMustBeAbsolute) {
  // The empty string, a bare name and relative paths are all refused as InvalidInput with the same
  // message.
  for (const char* value : {"", "libairspy.so.0", "lib/libairspy.so.0", "./libairspy.so.0"}) {
    auto r = search_airspy_library(only_env(value));
    ASSERT_FALSE(r) << value;
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput) << value;
    EXPECT_EQ(r.error().message, "ZYR_AIRSPY_LIB はライブラリのフルパスで指定する") << value;
  }
}

TEST(AirspySearchTest, EnvironmentPathFailuresKeepTheirKind) {
  TempDir dir;
  const auto missing = (dir.path() / "libairspy.so.0").string();
  auto r = search_airspy_library(only_env(missing));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::NotFound);
  // The path appears twice: after "ZYR_AIRSPY_LIB=" and again at the start of the loader's reason,
  // which follows it.
  EXPECT_TRUE(r.error().message.starts_with("ZYR_AIRSPY_LIB=" + missing + ": " + missing + ": ")) << r.error().message;

  const auto garbage = (dir.path() / "garbage.so").string();
  write_text(garbage, "not a shared object");
  r = search_airspy_library(only_env(garbage));
  ASSERT_FALSE(r);
  // A file that exists but is not a library is Other, not NotFound, so the two cases stay apart.
  EXPECT_EQ(r.error().kind, ErrorKind::Other);
  EXPECT_TRUE(r.error().message.starts_with("ZYR_AIRSPY_LIB=" + garbage + ": " + garbage + ": ")) << r.error().message;

  // A library without airspy_is_streaming is refused like a broken file.
  r = search_airspy_library(only_env(testing::partial_library_path()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Other);

  // The complete fake library is accepted, with is_streaming and error_name both resolved.
  auto ok = search_airspy_library(only_env(testing::fake_library_path()));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_NE((*ok)->is_streaming, nullptr);
  EXPECT_NE((*ok)->error_name, nullptr);
}

// With nothing beside the executable and an absent system name, each attempt's failure follows the
// fixed head. Attempts are separated by " / ", and the copy beside the executable comes first.
TEST(AirspySearchTest, MissingEverywhereListsEveryFailure) {
  TempDir exe;
  AirspySearch s;
  s.exe_dir = exe.path();
  s.system_name = kAbsentName;
  auto r = search_airspy_library(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::NotFound);
  const std::string& m = r.error().message;
  const std::string head = "libairspy を導入するか ZYR_AIRSPY_LIB で指定する: ";
  ASSERT_TRUE(m.starts_with(head)) << m;
  const auto beside = (exe.path() / "libairspy.so.0").string();
  const auto sep = m.find(" / ");
  ASSERT_NE(sep, std::string::npos) << m;
  EXPECT_TRUE(m.substr(head.size()).starts_with(beside + ": ")) << m;
  EXPECT_TRUE(m.substr(sep + 3).starts_with(std::string(kAbsentName) + ": ")) << m;
  // Exactly two attempts: no third separator follows.
  EXPECT_EQ(m.find(" / ", sep + 3), std::string::npos) << m;

  // With the default search and no system name, nothing is tried, and the message is the head
  // alone.
  AirspySearch none;
  none.system_name.clear();
  r = search_airspy_library(none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, head);
}

// A copy that exists but fails to load ends the search with Other, even though a good library lies
// further down the list.
TEST(AirspySearchTest, BrokenCopyBesideTheExecutableStopsTheSearch) {
  TempDir exe;
  const auto beside = (exe.path() / "libairspy.so.0").string();
  write_text(beside, "broken");
  AirspySearch s;
  s.exe_dir = exe.path();
  s.system_name = testing::fake_library_path();  // a good copy further down the list
  auto r = search_airspy_library(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Other);
  EXPECT_TRUE(r.error().message.starts_with("libairspy を読み込めない（" + beside + "）: " + beside + ": "))
      << r.error().message;
}

TEST(AirspySearchTest, CopyBesideTheExecutableIsUsed) {
  TempDir exe;
  fs::copy_file(testing::fake_library_path(), exe.path() / "libairspy.so.0");
  AirspySearch s;
  s.exe_dir = exe.path();
  s.system_name = kAbsentName;
  auto r = search_airspy_library(s);
  ASSERT_TRUE(r) << r.error().message;
}

// Neither the working folder nor the folders of PATH are searched.
TEST(AirspySearchTest, WorkingFolderAndPathAreNotSearched) {
  // Plants a loadable copy in both the working folder and PATH; the search must still report
  // NotFound.
  TempDir planted;
  fs::copy_file(testing::fake_library_path(), planted.path() / "libairspy.so.0");
  TempDir exe;
  const auto saved_cwd = fs::current_path();
  const char* old_path = std::getenv("PATH");
  const std::string saved_path = old_path ? old_path : "";
  fs::current_path(planted.path());
  ::setenv("PATH", planted.path().c_str(), 1);

  AirspySearch s;
  s.exe_dir = exe.path();
  s.system_name = kAbsentName;
  auto r = search_airspy_library(s);

  // Restores the working folder and PATH before asserting, so a failed assertion does not leave
  // them changed.
  fs::current_path(saved_cwd);
  ::setenv("PATH", saved_path.c_str(), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::NotFound);
}

// ---- A bare name: not installed, or found and unusable -------------------------------------

// A loader cache in the format ldconfig writes: (flags, name, file) entries in order.
std::string loader_cache(const std::vector<std::tuple<std::int32_t, std::string, std::string>>& entries) {
  // The header is the 20-character magic, the entry count, the string-table size, a byte 2 with
  // three zero bytes, and 16 zero bytes: 48 bytes in all. Each entry is 24 bytes: flags, name
  // offset, file offset, a zero word and 8 zero bytes.
  std::string head = "glibc-ld.so.cache1.1";
  std::string table;
  std::string strings;
  // Appends a 32-bit value low byte first.
  const auto put32 = [](std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
  };
  // String offsets count from the start of the file, so the strings begin after the header and the
  // table; with two entries that is 48 + 48 = 96.
  const std::uint32_t strings_at = std::uint32_t(48 + 24 * entries.size());
  for (const auto& [flags, name, file] : entries) {
    put32(table, std::uint32_t(flags));
    // The name and file offsets point at NUL-terminated strings appended in turn.
    put32(table, strings_at + std::uint32_t(strings.size()));
    strings += name + '\0';
    put32(table, strings_at + std::uint32_t(strings.size()));
    strings += file + '\0';
    put32(table, 0);
    table.append(8, '\0');  // no hardware capability
  }
  put32(head, std::uint32_t(entries.size()));
  put32(head, std::uint32_t(strings.size()));
  head += '\2';
  head.append(3, '\0');
  head.append(16, '\0');  // no extensions, unused words
  return head + table + strings;
}

// The name of these cases, so that a real library on the machine never answers for them.
constexpr const char* kLoaderName = "libzyr-loader-airspy.so.0";
// Flags for the two entry kinds; only kX8664 entries are taken for this program in the cases
// below.
constexpr std::int32_t kX8664 = 0x0303;
constexpr std::int32_t kI386 = 0x0003;

// Each case sets an LD_LIBRARY_PATH text, a cache file and system folders, then checks where
// find_on_loader_path resolves the bare name. It then runs the full search: a found but broken
// file must be reported as unloadable with its path, and nothing found as NotFound with both
// attempts listed.
TEST(AirspySearchTest, ABareNameTheLoaderFindsButCannotLoadIsReported) {
  TempDir root;
  const fs::path env_a = root.path() / "env-a", env_b = root.path() / "env-b", system = root.path() / "system",
                 cached = root.path() / "cached", lib32 = root.path() / "lib32", empty = root.path() / "empty";
  for (const auto& d : {env_a, env_b, system, cached, lib32, empty}) fs::create_directories(d);
  // Every planted file is a non-library, so whatever is found fails to load and its path shows in
  // the message.
  write_text(env_b / kLoaderName, "not a shared object");
  write_text(system / kLoaderName, "not a shared object");
  write_text(cached / kLoaderName, "not a shared object");
  write_text(lib32 / kLoaderName, "not a shared object");
  const fs::path cache = root.path() / "ld.so.cache";
  const fs::path lying_cache = root.path() / "lying.cache";
  {
    std::string lying = loader_cache({{kX8664, kLoaderName, (cached / kLoaderName).string()}});
    // Byte 20 is the low byte of the entry count, right after the 20-character magic; 0x7f entries
    // cannot fit in the file.
    lying[20] = '\x7f';  // more entries than the file holds
    std::string offsets = loader_cache({{kX8664, kLoaderName, (cached / kLoaderName).string()}});
    // Bytes 56 and 57 are the low half of the first entry's file-name offset; setting them to 0xff
    // points far past the end.
    offsets[48 + 8] = '\xff';  // a file name far past the end
    offsets[48 + 9] = '\xff';
    write_text(lying_cache, lying);
    write_text(root.path() / "offsets.cache", offsets);
    // A file without the cache magic at all.
    write_text(root.path() / "garbage.cache", "ld.so-1.7.0 and then nothing useful");
  }

  struct Case {
    const char* name;
    std::string library_path;
    std::string cache;  // its content; "" : no cache file
    fs::path cache_path;
    std::vector<fs::path> system_dirs;
    std::optional<fs::path> found;  // none: not installed
    bool dangling = false;          // a link to nothing named like the library in `empty`
  };
  // Entries are taken in order. The 32-bit entry and the one with another name are passed over,
  // the entry whose file is gone is skipped, and the last entry is found.
  const std::string x8664_cache = loader_cache({
      {kI386, kLoaderName, (lib32 / kLoaderName).string()},  // passed over
      {kX8664, "libother.so.1", (lib32 / kLoaderName).string()},
      {kX8664, kLoaderName, (empty / kLoaderName).string()},  // listed but gone
      {kX8664, kLoaderName, (cached / kLoaderName).string()},
  });
  // The first case separates LD_LIBRARY_PATH entries with both ':' and ';' and expects env_b. The
  // next ones show LD_LIBRARY_PATH beating the cache and the cache beating the system folders. A
  // 32-bit-only, lying, out-of-range or foreign cache finds nothing.
  const Case cases[] = {
      {"on LD_LIBRARY_PATH after a folder without it", "/nonexistent:" + env_a.string() + ";" + env_b.string(), "",
       {}, {empty}, env_b / kLoaderName},
      {"LD_LIBRARY_PATH before the cache and the system folders", env_b.string(), x8664_cache, cache, {system},
       env_b / kLoaderName},
      {"listed in the cache for this kind of program", env_a.string(), x8664_cache, cache, {system},
       cached / kLoaderName},
      {"in the loader's own folder", env_a.string(), "", {}, {empty, system}, system / kLoaderName},
      {"only a 32-bit copy in the cache", "", loader_cache({{kI386, kLoaderName, (lib32 / kLoaderName).string()}}),
       cache, {empty}, std::nullopt},
      {"a cache that claims more than it holds", env_a.string(), "", lying_cache, {empty}, std::nullopt},
      {"a cache whose names point past its end", env_a.string(), "", root.path() / "offsets.cache", {empty},
       std::nullopt},
      {"a cache of another format", "", "", root.path() / "garbage.cache", {empty}, std::nullopt},
      {"a dangling link in its place", empty.string(), "", {}, {}, std::nullopt, true},
      {"nowhere", env_a.string() + ":" + empty.string(), "", root.path() / "absent.cache", {empty}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases with empty content rely on a file written above, or on none existing at cache_path.
    if (!c.cache.empty()) write_text(c.cache_path, c.cache);
    // Clears `empty` each round, so only the dangling case has an entry there.
    fs::remove(empty / kLoaderName);
    // A link to a missing target must count as absent, not as a found file.
    if (c.dangling) fs::create_symlink(root.path() / "gone", empty / kLoaderName);
    LoaderPath where;
    where.library_path = c.library_path;
    where.cache = c.cache_path;
    where.system_dirs = c.system_dirs;
    EXPECT_EQ(find_on_loader_path(kLoaderName, where), c.found);

    TempDir exe;
    AirspySearch s;
    s.exe_dir = exe.path();
    s.system_name = kLoaderName;
    s.loader = where;
    auto r = search_airspy_library(s);
    ASSERT_FALSE(r);
    const std::string& m = r.error().message;
    if (c.found) {
      EXPECT_EQ(r.error().kind, ErrorKind::Other);
      const std::string head =
          "libairspy を読み込めない（" + std::string(kLoaderName) + "）: " + c.found->string() + ": ";
      EXPECT_TRUE(m.starts_with(head)) << m;
      // Something must follow the head: the loader's own reason.
      EXPECT_GT(m.size(), head.size()) << m;  // the loader's reason follows
    } else {
      EXPECT_EQ(r.error().kind, ErrorKind::NotFound);
      const std::string head = "libairspy を導入するか ZYR_AIRSPY_LIB で指定する: " +
                               (exe.path() / "libairspy.so.0").string() + ": ";
      EXPECT_TRUE(m.starts_with(head)) << m;
      // The bare name is the second attempt, after the copy beside the executable.
      EXPECT_NE(m.find(" / " + std::string(kLoaderName) + ": "), std::string::npos) << m;
    }
  }
}

// The whole search in a process started with a broken libairspy.so.0 on LD_LIBRARY_PATH, as a
// user would start it: the loader itself meets the file and refuses it.
TEST(AirspySearchTest, ABrokenLibraryOnTheLoadersPathAtStartIsNotTakenForAMissingOne) {
  // The child runs this test again from its start, with the folder and the variable it inherits.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The parent creates the folder and publishes it in this variable. The re-run child finds the
  // variable set, reuses that folder and leaves its removal to the parent.
  constexpr const char* kShared = "ZYR_AIRSPY_TEST_LOADER_DIR";
  std::optional<TempDir> made;
  if (!std::getenv(kShared)) {
    made.emplace();
    ::setenv(kShared, made->path().c_str(), 1);
  }
  const fs::path dir = std::getenv(kShared);
  const char* old_path = std::getenv("LD_LIBRARY_PATH");
  const std::optional<std::string> saved_path = old_path ? std::optional<std::string>(old_path) : std::nullopt;
  const char* old_lib = std::getenv("ZYR_AIRSPY_LIB");
  const std::optional<std::string> saved_lib = old_lib ? std::optional<std::string>(old_lib) : std::nullopt;
  // 200 bytes of 'x': a file the loader meets on LD_LIBRARY_PATH and cannot load.
  write_text(dir / "libairspy.so.0", std::string(200, 'x'));
  ::setenv("LD_LIBRARY_PATH", dir.c_str(), 1);
  ::unsetenv("ZYR_AIRSPY_LIB");

  // The child exits 0 only for an Other error that names the planted file and carries a reason. It
  // exits 2 if the load succeeded and 3 for any other error.
  EXPECT_EXIT(
      {
        auto r = load_airspy_library();
        const std::string head = "libairspy を読み込めない（libairspy.so.0）: " + (dir / "libairspy.so.0").string() + ": ";
        if (r) std::_Exit(2);
        std::fprintf(stderr, "%s\n", r.error().message.c_str());
        const bool reason = r.error().message.size() > head.size();
        std::_Exit(r.error().kind == ErrorKind::Other && r.error().message.starts_with(head) && reason ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");

  // Restores both variables as they were, leaving unset any that were absent.
  if (saved_path) {
    ::setenv("LD_LIBRARY_PATH", saved_path->c_str(), 1);
  } else {
    ::unsetenv("LD_LIBRARY_PATH");
  }
  if (saved_lib) ::setenv("ZYR_AIRSPY_LIB", saved_lib->c_str(), 1);
  ::unsetenv(kShared);
}

// Four threads ask at once, and only one search runs. Its failure is stored and handed back
// unchanged on every later get, without searching again.
TEST(AirspyLibraryCellTest, SearchesOnceAndRepeatsTheStoredFailure) {
  AirspyLibraryCell cell;
  std::atomic<int> searches{0};
  auto search = [&]() -> SourceResult<AirspyLibraryPtr> {
    ++searches;
    // The sleep keeps the first search running while the other threads arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::unexpected(SourceError(ErrorKind::NotFound, "libairspy を導入するか ZYR_AIRSPY_LIB で指定する: x"));
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { EXPECT_FALSE(cell.get(search)); });
  for (auto& t : threads) t.join();
  auto again = cell.get(search);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(again.error().message, "libairspy を導入するか ZYR_AIRSPY_LIB で指定する: x");
  EXPECT_EQ(searches.load(), 1);
}

// ---- Result codes --------------------------------------------------------------------------

class AirspyFfiTest : public ::testing::Test {
 protected:
  // Resets the fake's script and records before loading it, so each case starts with the default
  // names and rates.
  void SetUp() override {
    fake().reset();
    lib_ = fake_library();
  }
  AirspyLibraryPtr lib_;
};

TEST_F(AirspyFfiTest, ResultCodesBecomeKindsAndTexts) {
  struct Case {
    int code;
    ErrorKind kind;
    const char* message;
  };
  // Known codes take the fake's names, and -2, -5 and -6 also pick a kind; everything else is
  // Other. A code with no name, such as -1 or 7, prints as "unknown", and only 0 is success.
  const Case cases[] = {
      {-2, ErrorKind::InvalidInput, "Airspy open: invalid parameter (-2)"},
      {-5, ErrorKind::NotFound, "Airspy open: not found (-5)"},
      {-6, kBusyKind, "Airspy open: busy (-6)"},
      {-1000, ErrorKind::Other, "Airspy open: other failure (-1000)"},
      {-1, ErrorKind::Other, "Airspy open: unknown (-1)"},  // the library has no name for it
      {7, ErrorKind::Other, "Airspy open: unknown (7)"},
  };
  for (const auto& c : cases) {
    auto r = airspy_error_text(*lib_, "open", c.code);
    ASSERT_FALSE(r) << c.code;
    EXPECT_EQ(r.error().kind, c.kind) << c.code;
    EXPECT_EQ(r.error().message, c.message);
  }
  EXPECT_TRUE(airspy_error_text(*lib_, "open", 0));

  // An invalid UTF-8 byte in a name is replaced by U+FFFD (EF BF BD) in the message.
  fake().set_error_name(-3, "bad\xff name");
  EXPECT_EQ(airspy_error_text(*lib_, "周波数", -3).error().message, "Airspy 周波数: bad\xEF\xBF\xBD name (-3)");
}

// ---- Opening and closing -------------------------------------------------------------------

TEST_F(AirspyFfiTest, HeldSerialIsRefusedWithoutAskingTheLibrary) {
  // A second open of a held serial is refused as busy by the wrapper itself, with no library call
  // recorded; closing frees the serial for a third open.
  fake().set_devices({0xab, 0x1234});
  auto first = AirspyDevice::open(lib_, 0xab);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(open_airspy_serials(), std::vector<std::uint64_t>{0xab});
  fake().clear_calls();

  auto second = AirspyDevice::open(lib_, 0xab);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, kBusyKind);
  EXPECT_EQ(second.error().message, "Airspy 00000000000000ab は使用中");
  EXPECT_TRUE(fake().calls().empty());

  first->close();
  EXPECT_TRUE(open_airspy_serials().empty());
  auto third = AirspyDevice::open(lib_, 0xab);
  EXPECT_TRUE(third) << third.error().message;
}

TEST_F(AirspyFfiTest, FailedOpensLeaveTheSetAlone) {
  // Neither a not-found open nor a successful open with a null handle adds to the set of open
  // serials.
  fake().set_devices({0x10});
  auto r = AirspyDevice::open(lib_, 0x99);  // not attached
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(r.error().message, "Airspy open: not found (-5)");

  fake().open_null(1);
  r = AirspyDevice::open(lib_, 0x10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Other);
  EXPECT_EQ(r.error().message, "Airspy open が NULL を返した");
  EXPECT_TRUE(open_airspy_serials().empty());
}

TEST_F(AirspyFfiTest, FailedCloseIsLoggedAndFreesTheSerial) {
  // A failing close is logged once as a warning, and the serial is released both in the wrapper
  // and in the fake.
  fake().set_devices({0x10});
  auto dev = AirspyDevice::open(lib_, 0x10);
  ASSERT_TRUE(dev);
  fake().fail("airspy_close", -1000);
  log::CaptureScope capture;
  { auto gone = std::move(*dev); }
  EXPECT_EQ(capture.sink().count_at(log::Level::Warn, "Airspy close: other failure (-1000)", kFfiTarget), 1u);
  EXPECT_TRUE(open_airspy_serials().empty());
  EXPECT_FALSE(fake().is_open(0x10));
}

// Eight threads race for one serial: exactly one gets it, and the other seven see the busy
// message.
TEST_F(AirspyFfiTest, ConcurrentOpensOfOneSerialGiveOneDevice) {
  fake().set_devices({0x77});
  std::atomic<int> opened{0}, busy{0};
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<AirspyDevice> held;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto r = AirspyDevice::open(lib_, 0x77);
      if (r) {
        ++opened;
        std::lock_guard lock(mu);
        held.push_back(std::move(*r));
      } else if (r.error().message == "Airspy 0000000000000077 は使用中") {
        ++busy;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(opened.load(), 1);
  EXPECT_EQ(busy.load(), 7);
}

// ---- Gains ---------------------------------------------------------------------------------

TEST_F(AirspyFfiTest, GainsAreWrittenWithTheAutomaticControlsOffFirst) {
  fake().set_devices({1});
  auto dev = AirspyDevice::open(lib_, 1);
  ASSERT_TRUE(dev);
  fake().clear_calls();
  ASSERT_TRUE(apply_airspy_gain(*lib_, dev->handle(), engine::AirspyGain{14, 15, 15, true, false}));
  // Both automatic controls go off first, then LNA, mixer and VGA are written in that order, then
  // the automatic controls take the requested values. AirspyGain{14, 15, 15, true, false} ends
  // with lna_agc 1 and mixer_agc 0.
  const std::vector<std::string> want = {
      "airspy_set_lna_agc 0",    "airspy_set_mixer_agc 0", "airspy_set_lna_gain 14", "airspy_set_mixer_gain 15",
      "airspy_set_vga_gain 15", "airspy_set_lna_agc 1",   "airspy_set_mixer_agc 0",
  };
  EXPECT_EQ(fake().calls(), want);
}

TEST_F(AirspyFfiTest, GainsOutOfRangeAreRefusedBeforeAnyCall) {
  fake().set_devices({1});
  auto dev = AirspyDevice::open(lib_, 1);
  ASSERT_TRUE(dev);
  // One field out of range at a time (LNA 15, mixer 16, VGA 16); each is refused before any call.
  for (const auto& g : {engine::AirspyGain{15, 0, 0}, engine::AirspyGain{0, 16, 0}, engine::AirspyGain{0, 0, 16}}) {
    fake().clear_calls();
    auto r = apply_airspy_gain(*lib_, dev->handle(), g);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message, "Airspy のゲインは LNA 0〜14、MIX / VGA 0〜15 の段数で指定する");
    EXPECT_TRUE(fake().calls().empty());
  }
}

TEST_F(AirspyFfiTest, GainStopsAtTheFirstFailedStep) {
  fake().set_devices({1});
  auto dev = AirspyDevice::open(lib_, 1);
  ASSERT_TRUE(dev);
  fake().clear_calls();
  // The failing mixer write stops the sequence, so the VGA write and the final automatic-control
  // writes are never made.
  fake().fail("airspy_set_mixer_gain", -2);
  auto r = apply_airspy_gain(*lib_, dev->handle(), engine::AirspyGain{3, 4, 5, false, false});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Airspy MIX ゲイン: invalid parameter (-2)");
  const std::vector<std::string> want = {"airspy_set_lna_agc 0", "airspy_set_mixer_agc 0", "airspy_set_lna_gain 3",
                                         "airspy_set_mixer_gain 4"};
  EXPECT_EQ(fake().calls(), want);
}

TEST(AirspyTextTest, GainDebugAndSerialForms) {
  EXPECT_EQ(airspy_gain_debug(engine::AirspyGain{10, 5, 7, false, true}),
            "AirspyGain { lna: 10, mixer: 5, vga: 7, lna_agc: false, mixer_agc: true }");
  // Serials print as 16 lowercase hex digits, zero-padded.
  EXPECT_EQ(airspy_serial_text(0x1234), "0000000000001234");
  EXPECT_EQ(airspy_serial_text(0xFEDCBA9876543210ull), "fedcba9876543210");
}

// ---- Listing -------------------------------------------------------------------------------

TEST_F(AirspyFfiTest, ListingAddsTheReceiversHeldOpen) {
  // The fake lists only 0x30 and 0x10 because 0x20 is held, and the wrapper appends the held
  // serial after the listed ones.
  fake().set_devices({0x30, 0x10, 0x20});
  auto held = AirspyDevice::open(lib_, 0x20);
  ASSERT_TRUE(held);
  auto r = list_airspy_serials(*lib_);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (std::vector<std::uint64_t>{0x30, 0x10, 0x20}));
}

TEST_F(AirspyFfiTest, ListingFailuresAndShortAnswers) {
  fake().set_devices({1, 2, 3});
  // A failing count call is reported under the listing's name.
  fake().set_list_results(-1000, 0, 1, 0);
  auto r = list_airspy_serials(*lib_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Airspy 列挙: other failure (-1000)");

  // A failing fill call with -5 maps to NotFound.
  fake().set_list_results(0, -5, 0, 1);
  r = list_airspy_serials(*lib_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(r.error().message, "Airspy 列挙: not found (-5)");

  // A fill call reporting 2 of the 3 counted keeps just the first two.
  fake().set_list_results(0, 2, 0, 1);  // fewer written than counted
  r = list_airspy_serials(*lib_);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::uint64_t>{1, 2}));

  // A claimed 99 is capped at the buffer's 3.
  fake().set_list_results(0, 99, 0, 1);  // more claimed than the buffer holds
  r = list_airspy_serials(*lib_);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 3u);

  fake().set_devices({});
  fake().set_list_results(0, 0, 0, 0);
  fake().clear_calls();
  r = list_airspy_serials(*lib_);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  // When the count is zero, the fill call is skipped.
  EXPECT_EQ(fake().calls(), std::vector<std::string>{"airspy_list_devices 0"});  // no second call for none
}

}  // namespace
}  // namespace zyr::sdr::airspy
