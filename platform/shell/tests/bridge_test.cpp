/*
 * Exercises the shell's command bridge against a fake backend: a Harness owns a shell, its
 * AppHandle and the fake backend, and each test opens FakeWindows that post messages the way a
 * page would and record what the shell sends back. The fixture installs the handler of test_table,
 * whose commands cover each way of answering: JSON, bytes, failure values, a second answer, no
 * answer, an exception and a counting channel. Calls are sent with h_.call, w.invoke or w.call and
 * awaited by pumping the fake loop with run_until. Answers come back as JSON arrays; in JSON
 * answers, index 2 holds the success flag and index 3 the value. Later tests build their own
 * harness to cover window lifecycle, run results and main-thread calls, and the file ends with the
 * StateRegistry checks.
 */
#include <gtest/gtest.h>

#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <thread>

#include "platform/json/read.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/commands.hpp"
#include "platform/shell/fake.hpp"

namespace zyr::shell {
namespace {

namespace asio = boost::asio;
using fake::FakeWindow;
using fake::Harness;
using nlohmann::json;

// A small command table of the kind the program registers.
CommandTable test_table(std::atomic<int>* runs = nullptr) {
  // Each command exercises one reply path. When `runs` is given, `throws` counts its runs into it,
  // so a test can tell whether a refused message still reached a handler.
  CommandTable t;
  // arg gives an expected whose value is reached with get(). On error, the shell's own text goes
  // back as a text failure, which is what ArgumentsAreLookedUpWithTheShellsTexts compares. ok_json
  // takes JSON that is already serialised.
  t.add_sync("echo", [](Invocation& inv) {
    auto v = inv.arg("value");
    if (!v) {
      inv.reply().fail_text(v.error());
      return;
    }
    inv.reply().ok_json(v->get().dump());
  });
  // A reply answers once. The first ok_json gives true, and every later ok or fail gives false and
  // sends nothing, so the page sees only "1".
  t.add_sync("twice", [](Invocation& inv) {
    EXPECT_TRUE(inv.reply().ok_json("1"));
    EXPECT_FALSE(inv.reply().ok_json("2"));
    EXPECT_FALSE(inv.reply().fail_text("3"));
  });
  // Returns without answering. The shell must then reject the call with DROPPED_REPLY_TEXT rather
  // than leave the page waiting.
  t.add_sync("silent", [](Invocation&) {});
  // The exception text goes to the log, while the arguments sent with the call must not.
  t.add_sync("throws", [runs](Invocation&) {
    if (runs) ++*runs;
    throw std::runtime_error("壊れた");
  });
  // ok_bytes sends raw bytes rather than JSON; they reach the page as base64 text in a differently
  // tagged item.
  t.add_async("bytes", [](Invocation inv) -> asio::awaitable<void> {
    inv.reply().ok_bytes({0, 1, 2, 253, 254, 255, 'R', 'I', 'F', 'F'});
    co_return;
  });
  t.add_async("issues", [](Invocation inv) -> asio::awaitable<void> {
    inv.reply().fail_json(R"([{"code":"save","message":"設定の保存に失敗: x"}])");
    co_return;
  });
  t.add_async("forgets", [](Invocation) -> asio::awaitable<void> { co_return; });
  // The reply goes out before the loop, so the page's invoke resolves while messages still flow.
  // Each send first waits for room, so a page that stops acknowledging holds the sender back
  // instead of letting the queue grow. A false send means the page or channel is gone and ends the
  // coroutine.
  t.add_async("count", [](Invocation inv) -> asio::awaitable<void> {
    auto ch = inv.channel("onEvent");
    if (!ch) {
      inv.reply().fail_text(ch.error());
      co_return;
    }
    // The channel is decoded first, so a bad `n` is reported only when onEvent is a real channel.
    // The reader's error is wrapped with the parameter and command names.
    auto n = inv.decode("n", zyr::json::read_u32);
    if (!n) {
      inv.reply().fail_text(n.error());
      co_return;
    }
    inv.reply().ok_json("null");
    for (std::uint32_t i = 0; i < *n; ++i) {
      co_await ch->async_wait_room(asio::use_awaitable);
      if (!ch->send(std::to_string(i))) co_return;
    }
  });
  return t;
}

class Bridge : public ::testing::Test {
 protected:
  // Each test gets a fresh table whose `throws` counts into runs_.
  Bridge() { h_.shell->set_invoke_handler(test_table(&runs_).handler()); }
  // Declared before h_, so it is built first and destroyed last, and it outlives the harness whose
  // handler holds a pointer to it.
  std::atomic<int> runs_{0};
  Harness h_;
};

TEST_F(Bridge, AnswersJsonBytesAndFailureValuesAsTheyAre) {
  FakeWindow& w = h_.open();
  // This is the window's first call, so its id is 1. The value comes back unchanged as JSON,
  // non-ASCII text included.
  auto r = h_.call(w, "echo", {{"value", {{"a", 1}, {"b", "二"}}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, json::parse(R"([0,1,1,{"a":1,"b":"二"}])"));

  auto bytes = h_.call(w, "bytes");
  ASSERT_TRUE(bytes);
  // A byte answer is tagged 1 instead of 0 at index 0, and index 2 holds the bytes as base64 text.
  EXPECT_EQ((*bytes)[0], 1);
  EXPECT_EQ((*bytes)[2], "AAEC/f7/UklGRg==");

  auto issues = h_.call(w, "issues");
  ASSERT_TRUE(issues);
  // fail_json sends the failure as JSON, so the page gets the array itself and not a string.
  EXPECT_EQ((*issues)[2], 0);
  EXPECT_EQ((*issues)[3], json::parse(R"([{"code":"save","message":"設定の保存に失敗: x"}])"));
}

TEST_F(Bridge, AReplyAnswersOnceAndADroppedOneRejectsWithTheFixedText) {
  FakeWindow& w = h_.open();
  auto twice = h_.call(w, "twice");
  ASSERT_TRUE(twice);
  EXPECT_EQ((*twice)[3], 1);
  // Exactly one answer reached the page.
  h_.run_until([] { return false; }, std::chrono::milliseconds(20));
  EXPECT_EQ(w.items().size(), 1u);

  for (const char* cmd : {"silent", "forgets"}) {
    auto r = h_.call(w, cmd);
    ASSERT_TRUE(r) << cmd;
    EXPECT_EQ((*r)[2], 0) << cmd;
    EXPECT_EQ((*r)[3], std::string(DROPPED_REPLY_TEXT)) << cmd;
  }
}

TEST_F(Bridge, UnknownNamesAndThrowingHandlersAreAnsweredWithoutLoggingThePayload) {
  log::CaptureScope capture;
  FakeWindow& w = h_.open();
  // Command names are matched case-sensitively, so "Echo" does not find "echo".
  auto r = h_.call(w, "Echo", {{"value", 1}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[3], "command Echo not found");

  auto t = h_.call(w, "throws", {{"password", "ひみつ-42"}});
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)[3], std::string(DROPPED_REPLY_TEXT));
  // The handler ran exactly once. The password value appears in no captured log line, though the
  // exception text was logged.
  EXPECT_EQ(runs_.load(), 1);
  EXPECT_EQ(capture.sink().count("コマンド throws が例外で終わった: 壊れた", "zyr_shell"), 1u);
  EXPECT_EQ(capture.sink().count_containing("ひみつ"), 0u);
}

TEST_F(Bridge, ArgumentsAreLookedUpWithTheShellsTexts) {
  FakeWindow& w = h_.open();
  // An empty object and a JSON array both give the missing-key text, so a non-object payload reads
  // as having no keys.
  auto missing = h_.call(w, "echo", json::object());
  EXPECT_EQ((*missing)[3], "invalid args `value` for command `echo`: command echo missing required key value");
  auto not_object = h_.call(w, "echo", json::array({1}));
  EXPECT_EQ((*not_object)[3], "invalid args `value` for command `echo`: command echo missing required key value");
  // A registered channel id makes the channel argument valid, so only `n` can fail.
  const auto ch = w.new_channel_id();
  auto bad = h_.call(w, "count", {{"onEvent", FakeWindow::channel_arg(ch)}, {"n", "x"}});
  EXPECT_EQ((*bad)[3], "invalid args `n` for command `count`: invalid type: string \"x\", expected u32");
  auto no_channel = h_.call(w, "count", {{"onEvent", 5}, {"n", 1}});
  EXPECT_EQ((*no_channel)[3], "invalid args `onEvent` for command `count`: integer `5`, expected a channel");

  // These are built directly with an empty ReplyHandle to reach payload cases a page cannot send,
  // here raw bytes where a JSON object is needed.
  Invocation bytes(h_.app, "echo", Payload(std::vector<std::uint8_t>{1}), ReplyHandle(), "main", nullptr, 0);
  EXPECT_EQ(bytes.arg("value").error(),
            "invalid args `value` for command `echo`: expected a JSON object payload, found raw bytes");
  Invocation nulls(h_.app, "x", Payload(json{{"a", nullptr}, {"b", 2}}), ReplyHandle(), "main", nullptr, 0);
  // optional_arg gives nullptr both for a JSON null and for an absent key, and a pointer to the
  // value otherwise.
  EXPECT_EQ(nulls.optional_arg("a"), nullptr);
  EXPECT_EQ(nulls.optional_arg("c"), nullptr);
  ASSERT_NE(nulls.optional_arg("b"), nullptr);
  EXPECT_EQ(*nulls.optional_arg("b"), 2);
}

TEST_F(Bridge, AChannelDeliversTenThousandMessagesInOrderThroughAPageThatLags) {
  FakeWindow& w = h_.open();
  const auto ch = w.new_channel_id();
  // With acknowledgements off, the fake page holds every batch it receives unanswered.
  w.set_auto_ack(false);
  const auto id = w.invoke("count", {{"onEvent", FakeWindow::channel_arg(ch)}, {"n", 10000}});
  // Without acknowledgements only two batches go out; the sender waits for room meanwhile.
  h_.run_until([&] { return w.batches() == WindowOutbox::kMaxInFlight; });
  h_.run_until([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(w.batches(), WindowOutbox::kMaxInFlight);
  auto outbox = h_.shell->outbox("main");
  // While stalled, the outbox holds no more than kChannelRoom + 1 items, so the sender really
  // waited instead of queueing all 10000 messages.
  EXPECT_LE(outbox->queued(), WindowOutbox::kChannelRoom + 1);
  w.set_auto_ack(true);
  // This acknowledges the stalled batches, and auto-ack keeps the rest moving.
  w.acknowledge();
  ASSERT_TRUE(h_.run_until([&] { return w.channel_messages(ch).size() == 10000; }));
  auto msgs = w.channel_messages(ch);
  // Message i carries the number i, so nothing was lost, repeated or reordered.
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(msgs[std::size_t(i)], i);
  ASSERT_TRUE(w.reply(id));
}

TEST_F(Bridge, ChannelSendsFailOnceThePageReloadsOrReleasesIt) {
  FakeWindow& w = h_.open();
  auto outbox = h_.shell->outbox("main");
  const auto gen = outbox->generation();

  Invocation inv(h_.app, "x", Payload(json{{"c", FakeWindow::channel_arg(7)}, {"d", FakeWindow::channel_arg(8)}}),
                 ReplyHandle(outbox, gen, 99), "main", outbox, gen);
  auto c = inv.channel("c");
  auto d = inv.channel("d");
  ASSERT_TRUE(c && d);
  EXPECT_TRUE(c->send("1"));
  // Releasing channel 8 ends only that channel; channel 7 stays live.
  w.release(8);
  EXPECT_FALSE(d->send("1"));
  EXPECT_TRUE(c->live());

  w.leave();  // a reload begins: the page still shows until the new one commits
  EXPECT_TRUE(c->send("2"));
  // The commit of a new page ends the old generation. Sends on its channels and its pending reply
  // fail from then on.
  w.load("page-2");
  EXPECT_FALSE(c->send("3"));
  EXPECT_FALSE(inv.reply().ok_json("null"));  // the old page's call is gone with it
  h_.run_until([] { return false; }, std::chrono::milliseconds(20));
  // The new page saw nothing meant for the old one.
  for (const auto& item : w.items()) EXPECT_NE(item[0], 2) << item;
}

// A load that starts and never commits (it turns into a download, or the page calls
// window.stop()) leaves the page where it was: leave, then the same page speaks again, and its
// call under way is answered and its channel goes on.
TEST_F(Bridge, ALoadThatNeverCommitsKeepsThePagesCallsAndChannels) {
  FakeWindow& w = h_.open();
  auto outbox = h_.shell->outbox("main");
  const auto gen = outbox->generation();
  Invocation inv(h_.app, "x", Payload(json{{"c", FakeWindow::channel_arg(7)}}), ReplyHandle(outbox, gen, 99), "main",
                 outbox, gen);
  auto c = inv.channel("c");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->send("1"));

  w.leave();
  // The same page can still make calls after leave.
  auto echo = h_.call(w, "echo", {{"value", "同じページ"}});
  ASSERT_TRUE(echo);
  EXPECT_EQ((*echo)[3], "同じページ");
  EXPECT_TRUE(c->live());
  EXPECT_TRUE(c->send("2"));
  EXPECT_TRUE(inv.reply().ok_json(R"("後から")"));
  ASSERT_TRUE(h_.run_until([&] { return w.reply(99) && w.channel_messages(7).size() == 2; }));
  // The reply given after leave reaches the page with its id 99 and a success flag.
  EXPECT_EQ(*w.reply(99), json::parse(R"([0,99,1,"後から"])"));
  EXPECT_EQ(w.channel_messages(7), (std::vector<json>{1, 2}));
}

TEST_F(Bridge, AChannelOfAClosedWindowFailsAndItsWaitEnds) {
  FakeWindow& w = h_.open();
  auto outbox = h_.shell->outbox("main");
  const auto gen = outbox->generation();
  // The channel must be opened in the outbox for this generation before a Channel on id 3 can
  // send.
  outbox->open_channel(gen, 3);
  Channel ch(outbox, gen, 3);
  EXPECT_TRUE(ch.send("0"));
  w.destroy();
  EXPECT_FALSE(ch.send("1"));
  ch.wait_room();  // returns at once for a dead channel
  // Destroying the only window makes the shell ask the backend to quit.
  EXPECT_TRUE(h_.backend->quit_called());
}

TEST_F(Bridge, PagesMaySpeakOnlyFromTheProgramsOriginWithTheirToken) {
  FakeWindow& w = h_.open();
  const auto before = h_.shell->refused_messages();
  // Every field a valid call needs, so each case below differs in one thing only.
  auto invoke_msg = [&](std::string token) {
    return json{{"t", token}, {"p", w.page()}, {"k", "invoke"}, {"id", 50}, {"cmd", "throws"}, {"args", json::object()}};
  };
  // Refused origins: another scheme, a host that extends the program's host with a suffix, and a
  // host that merely starts with it.
  w.post_raw(invoke_msg(w.token()).dump(), "https://example.com/");
  w.post_raw(invoke_msg(w.token()).dump(), "zyr://app.evil/index.html");
  w.post_raw(invoke_msg(w.token()).dump(), "zyr://apple/index.html");
  w.post_raw(invoke_msg("wrong").dump());
  auto no_token = invoke_msg("");
  no_token.erase("t");
  w.post_raw(no_token.dump());
  w.post_raw("not json");
  w.post_raw("[1,2]");
  h_.run_until([] { return false; }, std::chrono::milliseconds(20));
  // Seven refusals, one for each message above; none reached a handler or produced a reply.
  EXPECT_EQ(h_.shell->refused_messages() - before, 7u);
  EXPECT_EQ(runs_.load(), 0);
  EXPECT_FALSE(w.reply(50));

  // The same call from the program's page runs.
  w.post_raw(invoke_msg(w.token()).dump(), "zyr://app/index.html#/settings");
  EXPECT_TRUE(h_.await_reply(w, 50));
  EXPECT_EQ(runs_.load(), 1);
}

TEST_F(Bridge, EmitReachesEveryWindowIncludingTheSender) {
  FakeWindow& main = h_.open("main");
  FakeWindow& settings = h_.open("settings");
  // A native emit of "null" arrives in each window as a JSON null payload.
  h_.app.emit("config_changed", "null");
  const auto id = settings.call("emit", {{"event", "store_sync"}, {"payload", {{"from", "settings"}, {"request", true}}}});
  ASSERT_TRUE(h_.await_reply(settings, id));
  h_.run_until([&] { return main.events("store_sync").size() == 1; });
  for (FakeWindow* w : {&main, &settings}) {
    EXPECT_EQ(w->events("config_changed"), std::vector<fake::Item>{nullptr});
    EXPECT_EQ(w->events("store_sync"), std::vector<fake::Item>{json::parse(R"({"from":"settings","request":true})")});
  }
  // A page's emit resolves with a null value.
  EXPECT_EQ((*settings.reply(id))[3], nullptr);
  // The sender's own listeners ran before its emit resolved: the event came first.
  const auto& items = settings.items();
  std::size_t event_at = 0, reply_at = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i][0] == 3 && items[i][1] == "store_sync") event_at = i;
    if (items[i][0] == 0 && items[i][1] == id) reply_at = i;
  }
  EXPECT_LT(event_at, reply_at);
}

TEST_F(Bridge, AskAndMessageUseNativeDialogsOwnedByTheCallingWindow) {
  FakeWindow& w = h_.open("settings");
  h_.backend->fake_dialogs().answer_ask(true);
  const auto ask = w.call("ask", {{"message", "削除しますか"}, {"title", ""}, {"kind", "warning"}, {"ok", "削除"}, {"cancel", ""}});
  auto yes = h_.await_reply(w, ask);
  ASSERT_TRUE(yes);
  EXPECT_EQ((*yes)[3], true);
  const auto msg = w.call("message", {{"message", "保存した"}, {"title", "お知らせ"}, {"kind", "info"}});
  auto done = h_.await_reply(w, msg);
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)[3], nullptr);
  const auto no = w.call("ask", {{"message", "続けますか"}});
  EXPECT_EQ((*h_.await_reply(w, no))[3], false);

  auto reqs = h_.backend->fake_dialogs().requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].ask.text, "削除しますか");
  // An empty title is replaced by the program's name.
  EXPECT_EQ(reqs[0].ask.title, "Meridane Receiver");
  EXPECT_EQ(reqs[0].ask.kind, MessageKind::Warning);
  EXPECT_EQ(reqs[0].ask.ok_label, "削除");
  // An empty cancel label is replaced by a default text.
  EXPECT_EQ(reqs[0].ask.cancel_label, "キャンセル");
  // The dialog's parent is the label of the window that made the call.
  EXPECT_EQ(reqs[0].ask.parent, "settings");
  EXPECT_EQ(reqs[1].message.title, "お知らせ");
}

TEST_F(Bridge, AFileDialogIsAwaitedWithoutHoldingAWorkerThread) {
  // One worker: a blocked worker would stop the second command.
  Harness h(1);  // one worker: a blocked worker would stop the second command
  CommandTable t;
  t.add_async("pick", [](Invocation inv) -> asio::awaitable<void> {
    FileDialogOptions o;
    o.filters.push_back({"cu8 (IQ)", {"cu8"}});
    auto path = co_await inv.app().async_pick_file(o, asio::use_awaitable);
    inv.reply().ok_json(path ? json(*path).dump() : "null");
  });
  t.add_async("ping", [](Invocation inv) -> asio::awaitable<void> {
    inv.reply().ok_json("\"pong\"");
    co_return;
  });
  h.shell->set_invoke_handler(t.handler());
  // Hold keeps the dialog open until finish_pending, so `pick` stays suspended in co_await while
  // `ping` is answered.
  h.backend->fake_dialogs().set_hold(true);
  h.backend->fake_dialogs().answer_path("/data/録音.cu8");
  FakeWindow& w = h.open();
  const auto pick = w.invoke("pick");
  h.run_until([&] { return h.backend->fake_dialogs().requests().size() == 1; });
  auto pong = h.call(w, "ping");
  ASSERT_TRUE(pong);
  EXPECT_EQ((*pong)[3], "pong");
  // pick is still unanswered here, because its dialog is held.
  EXPECT_FALSE(w.reply(pick));
  h.backend->fake_dialogs().finish_pending();
  auto picked = h.await_reply(w, pick);
  ASSERT_TRUE(picked);
  EXPECT_EQ((*picked)[3], "/data/録音.cu8");
  auto req = h.backend->fake_dialogs().requests()[0];
  EXPECT_EQ(req.kind, "pick_file");
  ASSERT_EQ(req.file.filters.size(), 1u);
  EXPECT_EQ(req.file.filters[0].name, "cu8 (IQ)");
  EXPECT_EQ(req.file.filters[0].extensions, std::vector<std::string>{"cu8"});
}

TEST_F(Bridge, TheUrlOpenerLaunchesOnlyWebMailAndTelephoneAddresses) {
  log::CaptureScope capture;
  FakeWindow& w = h_.open();
  for (const char* url : {"https://example.com/a?b#c", "mailto:a@example.com", "file:///etc/passwd",
                          "javascript:alert(1)", "tel:+81-3-0000-0000", "http:/nohost"}) {
    // Each URL is sent as an `open` message, as a page would.
    w.post_message({{"k", "open"}, {"url", url}});
  }
  // Only https, mailto and tel are launched. A file path, a script URL and an http URL with no
  // host are not.
  EXPECT_EQ(h_.backend->launched(),
            (std::vector<std::string>{"https://example.com/a?b#c", "mailto:a@example.com", "tel:+81-3-0000-0000"}));
  EXPECT_EQ(capture.sink().count("このアドレスは開けない: file:///etc/passwd", "zyr_shell"), 1u);
  // open_url from native code follows the same policy and reports the refusal.
  EXPECT_FALSE(h_.app.open_url("smb://server/share"));
}

TEST_F(Bridge, ExitAndRelaunchEndTheLoopWithTheirOutcome) {
  for (bool relaunch : {false, true}) {
    Harness h;
    std::expected<RunResult, std::string> result;
    WindowConfig main{"main", "Meridane Receiver", "index.html", {1400, 900}, {720, 480}};
    // run builds the configured windows, calls the set-up hook, then runs the loop until it ends.
    // post_main queues the page actions so they run inside the loop, after the main window exists.
    result = h.shell->run(
        [&](const AppHandle& app) -> std::expected<void, std::string> {
          app.post_main([&h, relaunch] {
            FakeWindow* w = h.backend->window("main");
            w->load();
            if (relaunch) {
              w->call("relaunch", json::object());
            } else {
              w->call("exit", {{"code", 3}});
            }
          });
          return {};
        },
        {main});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->relaunch, relaunch);
    // An exit carries its code. A relaunch ends with code 0 and the relaunch flag set.
    EXPECT_EQ(result->exit_code, relaunch ? 0 : 3);
  }
}

TEST_F(Bridge, WindowsByLabelAndTheLastOneEndingTheLoop) {
  std::vector<std::string> events;
  Harness h;
  h.shell->set_window_event_hook([&](const WindowHandle& win, const WindowEvent& ev) {
    if (ev.kind == WindowEventKind::Destroyed) events.push_back("destroyed " + win.label());
  });
  WindowConfig main{"main", "Meridane Receiver", "index.html", {1400, 900}, {720, 480}};
  WindowConfig settings{"settings", "設定 — Meridane Receiver", "index.html", {1000, 820}, {640, 420}};
  auto r = h.shell->run(
      [&](const AppHandle& app) -> std::expected<void, std::string> {
        app.post_main([&, app] {
          // Building a second window with a label already open fails with a text naming that
          // label.
          auto dup = app.build_window(main);
          EXPECT_FALSE(dup);
          EXPECT_EQ(dup.error(), "ラベル「main」のウィンドウはもう開いている");
          ASSERT_TRUE(app.build_window(settings));
          auto s = app.window("settings");
          ASSERT_TRUE(s);
          EXPECT_EQ(*s->inner_size(), (Size{1000, 820}));
          EXPECT_EQ(*s->min_inner_size(), (Size{640, 420}));
          // Closing settings and destroying main leaves no window, so the loop ends and run
          // returns.
          EXPECT_TRUE(s->request_close());
          h.backend->window("main")->destroy();
        });
        return {};
      },
      {main});
  ASSERT_TRUE(r);
  EXPECT_EQ(events, (std::vector<std::string>{"destroyed main", "destroyed settings"}));
  EXPECT_FALSE(h.app.window("main"));
  // A handle to a window that is gone reports the label as not found.
  EXPECT_EQ(WindowHandle(h.app, "main").focus().error(), "ウィンドウ「main」が見つからない");
}

TEST_F(Bridge, ASetupFailureOrAWindowThatCannotBeBuiltStopsBeforeTheLoop) {
  Harness h;
  // The set-up hook's error is returned as it is, and the loop never starts.
  auto r = h.shell->run([](const AppHandle&) -> std::expected<void, std::string> { return std::unexpected("フォルダがない"); },
                        {WindowConfig{"main", "", "index.html", {}, {}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "フォルダがない");
  h.backend->fail_next_window("表示できない");
  // With an empty hook, a failure to build the first window is returned as run's error and leaves
  // no window behind.
  auto r2 = h.shell->run({}, {WindowConfig{"main", "", "index.html", {}, {}}});
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(), "表示できない");
  EXPECT_TRUE(h.app.window_labels().empty());
}

TEST_F(Bridge, MainThreadCallsFromWorkersAndAfterTheLoopStopped) {
  std::thread worker([&] {
    // call_on_main blocks the worker until the loop runs the function, so the test thread pumps
    // the loop meanwhile. The function runs on the main thread.
    auto r = h_.app.call_on_main([&] { return h_.app.on_main_thread(); });
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
  });
  h_.run_until([] { return false; }, std::chrono::milliseconds(100));
  worker.join();
  h_.backend->fake_loop().stop();
  std::thread late([&] {
    // Once the loop has stopped, the call returns SHELL_STOPPED_TEXT instead of hanging, so the
    // join below returns.
    auto r = h_.app.call_on_main([] { return 1; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), SHELL_STOPPED_TEXT);
  });
  late.join();
}

TEST(StateRegistry, OneStatePerTypeInRegistrationOrderAndTheMissingText) {
  struct A {
    int v;
  };
  struct B {};
  StateRegistry r;
  EXPECT_TRUE(r.manage(std::make_shared<A>(A{1})));
  // A second registration for A gives false, and the first value, 1, is kept.
  EXPECT_FALSE(r.manage(std::make_shared<A>(A{2})));
  EXPECT_TRUE(r.manage(std::make_shared<B>()));
  EXPECT_EQ(r.try_get<A>()->v, 1);
  // order lists the types in registration order; the refused duplicate adds nothing.
  EXPECT_EQ(r.order(), (std::vector<std::type_index>{typeid(A), typeid(B)}));
  struct C {};
  // A type never registered gives the text naming the field and the command.
  auto missing = r.get<C>("subscribe", "subscription");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "state not managed for field `subscription` on command `subscribe`; it must be registered before the command runs");
}

}  // namespace
}  // namespace zyr::shell
