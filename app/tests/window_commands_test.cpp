// The commands that work with the shell: the two file dialogs (settings, cancel), the
// settings window (one build, brought forward, restored, closed, a failed build), the call
// list of a business day, and answers that come in the order the commands finish.

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "app/commands/windows.hpp"
#include "app/tests/commands_support.hpp"
#include "platform/log/log.hpp"
#include "testing/env/scoped_env.hpp"
#include "zyr-app-core/ops.hpp"

namespace zyr::app::commands::test {
namespace {

using nlohmann::json;

// Test fixture for the window commands, adding the fake dialogs of the harness backend and a log
// capture that lasts for each test.
class WindowCommands : public CommandsTest {
 protected:
  shell::fake::FakeDialogs& dialogs() { return h_.backend->fake_dialogs(); }
  log::CaptureScope log_;
};

TEST_F(WindowCommands, FileDialogsAnswerThePathOrNull) {
  // A queued path serves one dialog only, so the second pick finds none and answers null, as a
  // cancel would.
  dialogs().answer_path("/srv/iq/a.cu8");
  EXPECT_EQ(call("pick_cu8_file"), ok("/srv/iq/a.cu8"));
  EXPECT_EQ(call("pick_cu8_file"), ok(nullptr));  // cancelled
  dialogs().answer_path("/srv/out");
  EXPECT_EQ(call("pick_output_dir"), ok("/srv/out"));
  EXPECT_EQ(call("pick_output_dir"), ok(nullptr));
  // requests() records every dialog in call order, so indices 0 and 1 are the two file picks and 2
  // and 3 the two folder picks.
  const auto req = dialogs().requests();
  ASSERT_EQ(req.size(), 4u);
  for (int i : {0, 1}) {
    EXPECT_EQ(req[i].kind, "pick_file");
    ASSERT_EQ(req[i].file.filters.size(), 1u);
    EXPECT_EQ(req[i].file.filters[0].name, "cu8 (IQ)");
    EXPECT_EQ(req[i].file.filters[0].extensions, std::vector<std::string>{"cu8"});
    EXPECT_EQ(req[i].file.title, "");
  }
  for (int i : {2, 3}) {
    EXPECT_EQ(req[i].kind, "pick_folder");
    EXPECT_TRUE(req[i].file.filters.empty());
  }
  // Choosing a folder leaves the stored configuration alone.
  EXPECT_FALSE(fs::exists(config_file()));
}

TEST_F(WindowCommands, SettingsWindowIsBuiltOnceAndBroughtForward) {
  // Closing when no settings window exists is not an error and answers null.
  EXPECT_EQ(call("close_settings"), ok(nullptr));  // none open
  EXPECT_EQ(call("open_settings"), ok(nullptr));
  auto* settings = h_.backend->window("settings");
  ASSERT_NE(settings, nullptr);
  const auto built = h_.backend->built();
  // built() lists every window build in order; index 0 is the harness's main window, so the
  // settings build is index 1.
  ASSERT_EQ(built.size(), 2u);  // main, then settings
  EXPECT_EQ(built[1].label, "settings");
  EXPECT_EQ(built[1].title, "設定 — Meridane Receiver");
  EXPECT_EQ(built[1].page, "index.html");
  EXPECT_EQ(built[1].size, (shell::Size{1000, 820}));
  EXPECT_EQ(built[1].min_size, (shell::Size{640, 420}));

  // Minimising first means the second open must restore and focus the existing window (one call
  // each) rather than build a new one, so the build count stays at 2.
  settings->set_minimized(true);
  EXPECT_EQ(call("open_settings"), ok(nullptr));
  EXPECT_EQ(h_.backend->built().size(), 2u);
  EXPECT_FALSE(settings->minimized());
  EXPECT_EQ(settings->unminimized(), 1);
  EXPECT_EQ(settings->focused(), 1);
  // Two opens but one Info record: the message is logged only when the window is built, not when
  // it is brought forward.
  EXPECT_EQ(log_.sink().count_at(log::Level::Info, "設定のウィンドウを開いた", "zyr_app::commands"), 1u);

  EXPECT_EQ(call("close_settings"), ok(nullptr));
  // The close takes effect only as the harness loop runs, so the test waits for the window to
  // vanish; reopening earlier would exercise the bring-forward path instead of a third build.
  ASSERT_TRUE(h_.run_until([&] { return h_.backend->window("settings") == nullptr; }));
  EXPECT_EQ(call("open_settings"), ok(nullptr));
  EXPECT_EQ(h_.backend->built().size(), 3u);
  EXPECT_EQ(h_.backend->built()[2].min_size, (shell::Size{640, 420}));
}

TEST_F(WindowCommands, AFailedBuildIsAnsweredAndLogged) {
  // The next build fails with this text; the command fails with the same text, and the Error
  // record joins its prefix and the text with ": ".
  h_.backend->fail_next_window("ウィンドウを作れない");
  EXPECT_EQ(call("open_settings"), failed("ウィンドウを作れない"));
  EXPECT_EQ(log_.sink().count_at(log::Level::Error, "設定のウィンドウを開けなかった: ウィンドウを作れない", "zyr_app::commands"),
            1u);
  EXPECT_EQ(h_.backend->window("settings"), nullptr);
}

TEST_F(WindowCommands, AsynchronousAnswersComeAsTheCommandsFinish) {
  // Holding keeps the file dialog pending until finish_pending, so the pick cannot answer before
  // the listing.
  dialogs().set_hold(true);
  const auto picking = main_->invoke("pick_cu8_file");
  const auto listing = main_->invoke("list_calls", {{"businessDay", "2024-05-01"}, {"replay", false}});
  ASSERT_TRUE(h_.await_reply(*main_, listing));
  // The predicate is never true, so this always runs the loop the full 50 ms, giving a held pick
  // the chance to answer early; the return value is ignored for that reason.
  h_.run_until([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_FALSE(main_->reply(picking));
  dialogs().finish_pending();
  auto picked = h_.await_reply(*main_, picking);
  ASSERT_TRUE(picked);
  EXPECT_EQ((*picked)[3], nullptr);
  // The listing's answer came first.
  std::vector<std::uint64_t> order;
  for (const auto& it : main_->items()) {
    // Items whose first element is 0 are replies, with the command id second; collecting them
    // gives the order in which replies reached the window.
    if (it[0] == 0) order.push_back(it[1].get<std::uint64_t>());
  }
  EXPECT_EQ(order, (std::vector<std::uint64_t>{listing, picking}));
}

// Test fixture with TZ set for the test's lifetime, a saved configuration pointing output at a
// temporary directory with a day boundary at hour 4, and a set of recordings.
class Calls : public CommandsTest {
 protected:
  Calls() {
    env_.set("TZ", "Asia/Tokyo");
    engine::AppConfig c = engine::AppConfig::default_config();
    c.output.dir = (dir_ / "out").string();
    // The date in a name is the business day; a time before hour 4 belongs to the next calendar
    // day, so the 013000 file starts at 01:30 the following day and sorts last.
    c.output.day_boundary_hour = 4;
    EXPECT_TRUE(app_core::ops::save_config(*state_, c));
    wav("2024-05-01_ch1_voice_120000_c12-d34.wav", 16000);
    wav("2024-05-01_ch2_voice_093015.wav", 8000);
    wav("2024-05-01_ch1_voice_013000-d7.wav", 4000);
    wav("2024-05-02_ch1_voice_120000.wav", 8000);
    wav("replay/2024-05-01_ch3_voice_100000_c9.wav", 800);
    // Hour 25 is not a valid time, so this file is left out of every listing, as is notes.txt
    // below.
    wav("2024-05-01_ch1_voice_250000.wav", 800);  // no such time
    std::ofstream(dir_ / "out" / "notes.txt") << "x";
  }
  // Writes a zeroed 44-byte header plus data_bytes; the listings show 16000 data bytes as 1.0 s
  // and 800 as 0.05 s.
  void wav(const std::string& name, std::size_t data_bytes) {
    const fs::path p = dir_ / "out" / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(44 + data_bytes, '\0');
  }

  zyr::testing::ScopedEnv env_;
};

TEST_F(Calls, OneBusinessDayInStartOrder) {
  auto a = call("list_calls", {{"businessDay", "2024-05-01"}, {"replay", false}});
  ASSERT_TRUE(a.ok) << a;
  // Sorted by start time; the _c and -d parts of a name become caller and destination, and keys
  // without a part are omitted.
  EXPECT_EQ(a.raw,
            R"([{"name":"2024-05-01_ch2_voice_093015.wav","channel":"ch2","started_at":"2024-05-01T09:30:15+09:00","duration_sec":0.5},)"
            R"({"name":"2024-05-01_ch1_voice_120000_c12-d34.wav","channel":"ch1","started_at":"2024-05-01T12:00:00+09:00",)"
            R"("duration_sec":1.0,"caller":12,"destination":34},)"
            R"({"name":"2024-05-01_ch1_voice_013000-d7.wav","channel":"ch1","started_at":"2024-05-02T01:30:00+09:00",)"
            R"("duration_sec":0.25,"destination":7}])");
  // With replay set, only the replay subdirectory is listed, and each name keeps its replay/
  // prefix.
  auto replayed = call("list_calls", {{"businessDay", "2024-05-01"}, {"replay", true}});
  EXPECT_EQ(replayed.raw,
            R"([{"name":"replay/2024-05-01_ch3_voice_100000_c9.wav","channel":"ch3","started_at":"2024-05-01T10:00:00+09:00",)"
            R"("duration_sec":0.05,"caller":9}])");
  // An unpadded day or a day with no files answers an empty list, not an error.
  EXPECT_EQ(call("list_calls", {{"businessDay", "2024-5-01"}, {"replay", false}}).raw, "[]");
  EXPECT_EQ(call("list_calls", {{"businessDay", "2024-06-01"}, {"replay", false}}).raw, "[]");
}

TEST_F(Calls, ArgumentsAreChecked) {
  EXPECT_EQ(call("list_calls", {{"businessDay", "2024-05-01"}}), failed(shell::missing_key_text("list_calls", "replay")));
  // A number where a string is expected fails; only the message prefix is fixed.
  auto a = call("list_calls", {{"businessDay", 20240501}, {"replay", false}});
  ASSERT_FALSE(a.ok);
  EXPECT_TRUE(a.value.get<std::string>().starts_with("invalid args `businessDay` for command `list_calls`: ")) << a;
}

}  // namespace
}  // namespace zyr::app::commands::test
