// The command dispatcher: the 54 names and their modes, names that are not in the table, the
// "not yet" answer, the argument texts of the shell, and commands whose blocking job never runs.

#include <set>

#include "app/commands/dispatch.hpp"
#include "app/tests/commands_support.hpp"
#include "platform/log/log.hpp"

namespace zyr::app::commands::test {
namespace {

using nlohmann::json;

// Checks the command dispatcher from end to end. The table from command_table must hold each
// kCommands entry once, with its mode, and invoking any listed name must get an answer. Names
// outside the table fall through to the shell's unknown-command reply, and placeholder bodies
// answer with the not-yet text. Argument decoding and a shut-down blocking pool both come back as
// failures. The Dispatch tests use CommandsTest's invoke and call, while the shell test goes
// through h_.call on the main window, so the path from page to dispatcher is covered.
TEST(CommandTable, HoldsTheFiftyFourNamesWithTheirModes) {
  const auto table = command_table();
  EXPECT_EQ(table.size(), kCommandCount);
  std::set<std::string_view> names;
  std::size_t sync = 0;
  for (const auto& c : kCommands) {
    names.insert(c.name);
    EXPECT_EQ(table.mode(c.name), c.mode) << c.name;
    if (c.mode == Mode::Sync) ++sync;
  }
  // A duplicate name in kCommands would collapse in the set and leave this count short of
  // kCommandCount, so together with the size check above it proves the names are distinct.
  EXPECT_EQ(names.size(), kCommandCount);
  EXPECT_EQ(sync, 19u);
}

class Dispatch : public CommandsTest {};

TEST_F(Dispatch, EveryNameIsHandledAndAnswered) {
  for (const auto& c : kCommands) {
    auto a = invoke(std::string(c.name), json::object());
    ASSERT_TRUE(a) << c.name;
    // A failure is fine here, since an empty object lacks the required keys of many commands; only
    // a text saying the name is not managed would show a missing handler.
    if (!a->ok && a->value.is_string()) {
      EXPECT_EQ(a->value.get<std::string>().find("not managed"), std::string::npos) << c.name << ": " << a->value;
    }
  }
  // An empty optional means the dispatcher does not own the name, which is what leaves "state" to
  // the shell in the next test.
  EXPECT_FALSE(invoke("state", json::object()));
}

TEST_F(Dispatch, NamesOutsideTheTableAreAnsweredByTheShell) {
  // Through the window, as the page calls: the shell answers what the dispatcher leaves.
  for (std::string name : {"", "state", "states2", "STOP_ALL", "stop_al", "stop_alll", " stop_all", "plugin:dialog|open",
                           "audio_output_clear_tracks"}) {
    // Every near-miss (a case change, a letter missing or added, a leading space, the empty name,
    // a plugin-style name) must be unknown, so name matching is exact.
    auto item = h_.call(*main_, name);
    ASSERT_TRUE(item) << name;
    EXPECT_EQ((*item)[2], 0) << name;
    EXPECT_EQ((*item)[3], shell::unknown_command_text(name)) << name;
  }
  auto stopped = h_.call(*main_, "stop_all");
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)[2], 1);
  EXPECT_EQ((*stopped)[3], nullptr);
}

TEST_F(Dispatch, ABodyNotBuiltSaysSo) {
  shell::CommandTable placeholders;
  register_placeholders(placeholders);
  // The handler is replaced by one whose table holds only placeholder bodies, so these calls reach
  // register_placeholders' entries and not the real commands.
  handler_ = placeholders.handler();
  EXPECT_EQ(call("diagnostic_report_copy"), failed(not_yet_text("diagnostic_report_copy")));
  EXPECT_EQ(call("states"), failed(not_yet_text("states")));
}

TEST_F(Dispatch, ArgumentTextsNameTheKeyAndTheCommand) {
  EXPECT_EQ(call("audio_priority", json::object()), failed(shell::missing_key_text("audio_priority", "on")));
  EXPECT_EQ(call("audio_priority", {{"on", "true"}}),
            failed("invalid args `on` for command `audio_priority`: invalid type: string \"true\", expected a boolean"));
  EXPECT_EQ(call("audio_priority", {{"on", true}, {"other", 1}}), ok(nullptr));
  EXPECT_EQ(call("request_storage_access", {{"anything", {1, 2}}}), ok(nullptr));
  // request_storage_access reads no key, so any object, or even an array, as arguments succeeds.
  EXPECT_EQ(call("request_storage_access", json::array()), ok(nullptr));
}

TEST_F(Dispatch, CommandsWhoseBlockingJobNeverRunsAreAnswered) {
  log::CaptureScope capture;
  // Every job handed to the blocking pool from now on is dropped without running.
  h_.app.runtime().blocking_pool().shutdown();
  // The expected text is built from the JoinError the runtime gives for a job cancelled before it
  // ran, so it follows any change to that description.
  const std::string interrupted = "処理が中断しました: " + runtime::JoinError{runtime::JoinError::Cancelled, {}}.describe();
  EXPECT_EQ(call("list_calls", {{"businessDay", "2024-05-01"}, {"replay", false}}), failed(interrupted));
  EXPECT_EQ(call("clear_caller_gains"), failed(interrupted));
  // stop_all answers with its own failure text; exactly one record holds that text, and the last
  // record is at Error level under the commands target.
  EXPECT_EQ(call("stop_all"), failed("エンジン操作のタスクが panic した"));
  EXPECT_EQ(capture.sink().count_containing("エンジン操作のタスクが panic した"), 1u);
  const auto records = capture.sink().records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().level, log::Level::Error);
  EXPECT_EQ(records.back().target, "zyr_app::commands");
}

}  // namespace
}  // namespace zyr::app::commands::test
