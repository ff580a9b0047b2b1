// The command dispatcher: the 54 names and their modes, names that are not in the table, the
// "not yet" answer, and the argument texts of the shell.

#include <set>

#include "app/commands/dispatch.hpp"
#include "app/tests/commands_support.hpp"
#include "platform/log/log.hpp"

namespace zyr::app::commands::test {
namespace {

using nlohmann::json;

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
  EXPECT_EQ(names.size(), kCommandCount);
  EXPECT_EQ(sync, 19u);
}

TEST(CommandTable, NamesOutsideTheTableAreLeftToTheShell) {
  shell::fake::Harness h;
  const auto handler = command_table().handler();
  auto handled = [&](std::string name) {
    shell::Invocation inv(h.app, std::move(name), json::object(), shell::ReplyHandle{}, "main", nullptr, 0);
    return handler(inv);
  };
  for (const auto& c : kCommands) {
    std::string n(c.name);
    std::string changed = n;
    changed.back() = char(changed.back() + 1);
    std::string upper = n;
    upper[0] = char(upper[0] - 'a' + 'A');
    EXPECT_FALSE(handled(changed)) << changed;
    EXPECT_FALSE(handled(upper)) << upper;
    EXPECT_FALSE(handled(n.substr(0, n.size() - 1))) << n;
    EXPECT_FALSE(handled(n + "s")) << n;
    EXPECT_FALSE(handled(" " + n)) << n;
  }
  for (std::string n : {"", "state", "states2", "plugin:dialog|open", "stop_al", "read_wa", "stop_alll",
                        "audio_output_clear_tracks", "request_storage_accesss", "READ_WAV"}) {
    EXPECT_FALSE(handled(n)) << n;
  }
}

class Dispatch : public CommandsTest {};

TEST_F(Dispatch, EveryNameIsHandledAndAnswered) {
  for (const auto& c : kCommands) {
    auto a = invoke(std::string(c.name), json::object());
    ASSERT_TRUE(a) << c.name;
    if (!a->ok && a->value.is_string()) {
      EXPECT_EQ(a->value.get<std::string>().find("not managed"), std::string::npos) << c.name << ": " << a->value;
    }
  }
  EXPECT_FALSE(invoke("state", json::object()));
}

TEST_F(Dispatch, ABodyNotBuiltSaysSo) {
  shell::CommandTable placeholders;
  register_placeholders(placeholders);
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
  EXPECT_EQ(call("request_storage_access", json::array()), ok(nullptr));
}

}  // namespace
}  // namespace zyr::app::commands::test

namespace zyr::app::commands::test {
namespace {

// g++ 12 takes Boost.Asio's frame recycling for a mismatched new/delete pair once enough of a
// coroutine is inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

boost::asio::awaitable<void> failing_file_job(shell::Invocation inv) {
  auto job = []() -> int { throw std::runtime_error("読めなかった"); };
  auto r = co_await blocking(inv, std::move(job));
  if (!r) co_return fail_interrupted(inv, r.error());
  reply_null(inv);
}

boost::asio::awaitable<void> failing_engine_job(shell::Invocation inv) {
  auto job = [] { throw std::runtime_error("壊れた"); };
  auto r = co_await blocking(inv, std::move(job));
  if (!r) co_return fail_engine_task(inv, r.error());
  reply_null(inv);
}

#pragma GCC diagnostic pop

TEST_F(Dispatch, ABlockingJobThatPanicsIsAnswered) {
  log::CaptureScope capture;
  shell::CommandTable table;
  table.add_async("file_job", failing_file_job);
  table.add_async("engine_job", failing_engine_job);
  handler_ = table.handler();
  const runtime::JoinError panicked{runtime::JoinError::Panicked, "読めなかった"};
  EXPECT_EQ(call("file_job"), failed("処理が中断しました: " + panicked.describe()));
  EXPECT_EQ(call("engine_job"), failed("エンジン操作のタスクが panic した"));
  EXPECT_EQ(capture.sink().count_containing("エンジン操作のタスクが panic した"), 1u);
  const auto records = capture.sink().records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().level, log::Level::Error);
  EXPECT_EQ(records.back().target, "zyr_app::commands");
}

}  // namespace
}  // namespace zyr::app::commands::test
