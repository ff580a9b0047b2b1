// The one save mutex of config.json: overlapping saves are ordered by their tickets, an older
// save never overwrites a newer one, a failed write keeps the order, an update that changes
// nothing writes nothing.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "state_test_support.hpp"
#include "zyr-app-core/state.hpp"

namespace zyr::app_core::state {
namespace {

namespace fs = std::filesystem;
using test::read_text;

engine::AppConfig config_with_folder(std::string folder) {
  engine::AppConfig c = engine::AppConfig::default_config();
  c.output.dir = std::move(folder);
  return c;
}

class ConfigSavesTest : public test::TempHome {
 protected:
  fs::path file() const { return root_ / "cfg" / "config.json"; }
  std::string text_of(const engine::AppConfig& c) const { return *config_file_text(c); }
  ConfigSaves saves;
};

TEST_F(ConfigSavesTest, OlderSaveAfterANewerOneIsSkipped) {
  const auto older = saves.ticket();
  const auto newer = saves.ticket();
  EXPECT_LT(older, newer);
  EXPECT_EQ(saves.save(newer, file(), config_with_folder("/b")), SaveOutcome::written);
  EXPECT_EQ(saves.save(older, file(), config_with_folder("/a")), SaveOutcome::skipped);
  EXPECT_EQ(read_text(file()), text_of(config_with_folder("/b")));
  // In order, each save writes.
  EXPECT_EQ(saves.save(saves.ticket(), file(), config_with_folder("/c")), SaveOutcome::written);
  EXPECT_EQ(read_text(file()), text_of(config_with_folder("/c")));
}

TEST_F(ConfigSavesTest, FailedWriteKeepsTheOrder) {
  const auto older = saves.ticket();
  const auto newer = saves.ticket();
  fs::create_directories(file() / "blocker");
  EXPECT_FALSE(saves.save(newer, file(), config_with_folder("/b")));
  fs::remove_all(file());
  // The newer save never reached the file, so the older one still may.
  EXPECT_EQ(saves.save(older, file(), config_with_folder("/a")), SaveOutcome::written);
  EXPECT_EQ(read_text(file()), text_of(config_with_folder("/a")));
}

TEST_F(ConfigSavesTest, UpdateThatChangesNothingWritesNothing) {
  bool called = false;
  auto got = saves.update(saves.ticket(), file(), [&]() -> std::optional<engine::AppConfig> {
    called = true;
    return std::nullopt;
  });
  EXPECT_EQ(got, SaveOutcome::unchanged);
  EXPECT_TRUE(called);
  EXPECT_FALSE(fs::exists(file()));
  // An unchanged update does not count as written: an older save still goes through.
  const auto t1 = saves.ticket();
  EXPECT_EQ(saves.update(saves.ticket(), file(), [] { return std::optional<engine::AppConfig>(); }),
            SaveOutcome::unchanged);
  EXPECT_EQ(saves.save(t1, file(), config_with_folder("/a")), SaveOutcome::written);
}

TEST_F(ConfigSavesTest, ConcurrentSavesLeaveTheNewestTicketInTheFile) {
  constexpr int kWriters = 8;
  std::vector<ConfigSaves::Ticket> tickets;
  for (int i = 0; i < kWriters; ++i) tickets.push_back(saves.ticket());
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  // Started newest first, so older saves tend to come late.
  for (int i = kWriters - 1; i >= 0; --i) {
    threads.emplace_back([&, i] {
      auto got = saves.update(tickets[i], file(), [&]() -> std::optional<engine::AppConfig> {
        const int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        --inside;
        return config_with_folder("/w" + std::to_string(i));
      });
      EXPECT_TRUE(got);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);  // one writer at a time
  EXPECT_EQ(read_text(file()), text_of(config_with_folder("/w" + std::to_string(kWriters - 1))));
}

TEST_F(ConfigSavesTest, AppStateSavesThroughItsMutex) {
  auto st = AppState::create(options());
  const auto older = st->config_saves.ticket();
  ASSERT_EQ(st->save_config_file(config_with_folder("/new")), SaveOutcome::written);
  EXPECT_EQ(st->config_saves.save(older, *st->config_path, config_with_folder("/old")), SaveOutcome::skipped);
  EXPECT_EQ(read_text(*st->config_path), text_of(config_with_folder("/new")));
}

}  // namespace
}  // namespace zyr::app_core::state
