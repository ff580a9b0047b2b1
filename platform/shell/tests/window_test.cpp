// Real windows on a private X server: the injected bridge, commands, channels, window events,
// the page policy and the window sizes, through GTK and WebKitGTK.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <map>
#include <mutex>

#include "platform/json/read.hpp"
#include "platform/shell/commands.hpp"
#include "platform/shell/gtk.hpp"
#include "testing/fs/temp_dir.hpp"
#include "testing/gui/display.hpp"

namespace zyr::shell {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr std::string_view kPage =
    "<!doctype html><html lang=\"ja\"><head><meta charset=\"utf-8\"><title>試験</title>"
    "<script>window.__inlineRan = true;</script>"
    "<script type=\"module\" crossorigin src=\"/assets/test.js\"></script></head><body><div id=\"root\"></div></body></html>";

constexpr std::string_view kScript = R"js(
const shell = window.__ZYR_SHELL__;
const report = (results) => shell.invoke('report', { results });

async function basics() {
  const r = { label: shell.label };
  r.inlineRan = window.__inlineRan === true;
  r.evalBlocked = (() => { try { eval('1'); return false; } catch (e) { return true; } })();
  localStorage.setItem('zyr.test', 'x');
  r.storage = localStorage.getItem('zyr.test');
  r.json = await shell.invoke('echo', { value: { a: [1, 2.5], s: '日本語' } });
  const buf = await shell.invoke('bytes');
  r.bytes = buf instanceof ArrayBuffer ? Array.from(new Uint8Array(buf)) : String(buf);
  try { await shell.invoke('issues'); r.failure = 'resolved'; } catch (e) { r.failure = e; }
  try { await shell.invoke('nope'); r.unknown = 'resolved'; } catch (e) { r.unknown = e; }
  const got = [];
  let inOrder = true;
  await new Promise((resolve) => {
    const ch = shell.channel((m) => {
      if (m !== got.length) inOrder = false;
      got.push(m);
      if (got.length === 10000) resolve();
    });
    shell.invoke('count', { onEvent: ch, n: 10000 });
  });
  r.channel = { count: got.length, inOrder };
  try { location.href = 'https://example.com/'; } catch (e) { /* refused */ }
  await new Promise((resolve) => setTimeout(resolve, 300));
  r.origin = location.origin;
  await report(r);
}

async function emitting() {
  const seen = [];
  const done = () => { if (seen.length === 2) report({ label: shell.label, seen }); };
  await shell.listen('go', async () => {
    seen.push('go');
    if (shell.label === 'settings') await shell.emit('ping', { from: shell.label });
    done();
  });
  await shell.listen('ping', (payload) => { seen.push(payload); done(); });
  await shell.invoke('ready', {});
}

async function reloading() {
  if (sessionStorage.getItem('reloaded') !== '1') {
    const ch = shell.channel(() => {});
    await shell.invoke('hold', { onEvent: ch });
    sessionStorage.setItem('reloaded', '1');
    location.reload();
  } else {
    await report(await shell.invoke('after', {}));
  }
}

if (location.hash === '#emit') emitting();
else if (location.hash === '#reload') reloading();
else if (location.hash === '#size') shell.invoke('ready', {});
else basics();
)js";

std::shared_ptr<const AssetTable> test_assets() {
  static const auto table = std::make_shared<const AssetTable>(std::vector<Asset>{
      Asset{"index.html", std::span(reinterpret_cast<const std::uint8_t*>(kPage.data()), kPage.size()), "text/html"},
      Asset{"assets/test.js", std::span(reinterpret_cast<const std::uint8_t*>(kScript.data()), kScript.size()),
            "text/javascript"}});
  return table;
}

class Window : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(gtk_available());
    runtime::Runtime::Options ro;
    ro.worker_threads = 2;
    runtime_ = std::make_unique<runtime::Runtime>(ro);
    GtkOptions go;
    go.assets = test_assets();
    go.data_dir = data_.path() / "webview";
    auto backend = make_gtk_backend(go);
    ASSERT_TRUE(backend) << backend.error();
    ShellOptions so;
    so.runtime = runtime_.get();
    shell_ = Shell::create(std::move(so), std::move(*backend));
    app_ = shell_->handle();

    table_.add_sync("echo", [](Invocation& inv) { inv.reply().ok_json(inv.arg("value")->get().dump()); });
    table_.add_async("bytes", [](Invocation inv) -> asio::awaitable<void> {
      inv.reply().ok_bytes({0, 1, 2, 253, 254, 255});
      co_return;
    });
    table_.add_async("issues", [](Invocation inv) -> asio::awaitable<void> {
      inv.reply().fail_json(R"([{"code":"save","message":"設定の保存に失敗: x"}])");
      co_return;
    });
    table_.add_async("count", [](Invocation inv) -> asio::awaitable<void> {
      auto ch = inv.channel("onEvent");
      auto n = inv.decode("n", zyr::json::read_u32);
      inv.reply().ok_json("null");
      for (std::uint32_t i = 0; i < *n; ++i) {
        co_await ch->async_wait_room(asio::use_awaitable);
        if (!ch->send(std::to_string(i))) co_return;
      }
    });
    table_.add_sync("report", [this](Invocation& inv) {
      std::lock_guard lock(mu_);
      reports_[inv.window_label()] = inv.arg("results")->get();
      inv.reply().ok_json("null");
      if (reports_.size() >= expected_reports_) inv.app().request_exit(0);
    });
    // Ends the run when the pages hang.
    g_timeout_add_seconds(60, [](gpointer p) -> gboolean {
      static_cast<Window*>(p)->timed_out_ = true;
      static_cast<Window*>(p)->app_.request_exit(9);
      return G_SOURCE_REMOVE;
    }, this);
  }
  void TearDown() override {
    runtime_->shutdown();
    app_ = AppHandle();
    shell_.reset();
  }

  RunResult run(const std::vector<WindowConfig>& windows) {
    shell_->set_invoke_handler(table_.handler());
    auto r = shell_->run({}, windows);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    EXPECT_FALSE(timed_out_);
    return r ? *r : RunResult{};
  }

  zyr::testing::TempDir data_{"zyr-window"};
  std::unique_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<Shell> shell_;
  AppHandle app_;
  CommandTable table_;
  std::mutex mu_;
  std::map<std::string, json> reports_;
  std::size_t expected_reports_ = 1;
  bool timed_out_ = false;
};

TEST_F(Window, APageInvokesCommandsAndReceivesATenThousandMessageChannelInOrder) {
  run({WindowConfig{"main", "Meridane Receiver", "index.html", {1000, 700}, {}}});
  ASSERT_EQ(reports_.count("main"), 1u);
  const json& r = reports_["main"];
  EXPECT_EQ(r["label"], "main");
  EXPECT_EQ(r["inlineRan"], false);  // the page's inline script is refused
  EXPECT_EQ(r["evalBlocked"], true);
  EXPECT_EQ(r["storage"], "x");
  EXPECT_EQ(r["json"], json::parse(R"({"a":[1,2.5],"s":"日本語"})"));
  EXPECT_EQ(r["bytes"], json::parse("[0,1,2,253,254,255]"));
  EXPECT_EQ(r["failure"], json::parse(R"([{"code":"save","message":"設定の保存に失敗: x"}])"));
  EXPECT_EQ(r["unknown"], "command nope not found");
  EXPECT_EQ(r["channel"], json::parse(R"({"count":10000,"inOrder":true})"));
  EXPECT_EQ(r["origin"], "zyr://app");  // the navigation elsewhere was refused
}

TEST_F(Window, EmitReachesBothWindowsFromNativeCodeAndFromAPage) {
  expected_reports_ = 2;
  std::atomic<int> ready{0};
  table_.add_sync("ready", [&ready](Invocation& inv) {
    inv.reply().ok_json("null");
    if (++ready == 2) inv.app().emit("go", "{}");
  });
  run({WindowConfig{"main", "Meridane Receiver", "index.html#emit", {800, 600}, {}},
       WindowConfig{"settings", "設定", "index.html#emit", {600, 500}, {}}});
  const json ping = json::parse(R"({"from":"settings"})");
  for (const char* label : {"main", "settings"}) {
    ASSERT_EQ(reports_.count(label), 1u) << label;
    EXPECT_EQ(reports_[label]["label"], label);
    auto seen = reports_[label]["seen"];
    ASSERT_EQ(seen.size(), 2u) << label;
    EXPECT_EQ(seen[0], "go") << label;
    EXPECT_EQ(seen[1], ping) << label;
  }
}

TEST_F(Window, AChannelOfAReloadedPageFailsToSend) {
  auto held = std::make_shared<std::optional<Channel>>();
  table_.add_sync("hold", [held](Invocation& inv) {
    *held = *inv.channel("onEvent");
    inv.reply().ok_json("null");
  });
  table_.add_sync("after", [held](Invocation& inv) {
    json r{{"had", held->has_value()}, {"sent", held->has_value() && (*held)->send("1")}};
    inv.reply().ok_json(r.dump());
  });
  run({WindowConfig{"main", "Meridane Receiver", "index.html#reload", {800, 600}, {}}});
  ASSERT_EQ(reports_.count("main"), 1u);
  EXPECT_EQ(reports_["main"], json::parse(R"({"had":true,"sent":false})"));
}

TEST_F(Window, TheMainWindowHasItsSizeAndCannotBeMadeSmallerThanItsMinimum) {
  std::optional<Size> size, min, shrunk;
  table_.add_sync("ready", [&](Invocation& inv) {
    inv.reply().ok_json("null");
    auto w = inv.app().window("main");
    size = *w->inner_size();
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next) {
      if (!gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
      // The smallest size the toolkit will give the window, as it computes it from the widgets.
      GtkRequisition minimum{}, natural{};
      gtk_widget_get_preferred_size(GTK_WIDGET(l->data), &minimum, &natural);
      min = Size{minimum.width, minimum.height};
      gtk_window_resize(GTK_WINDOW(l->data), 300, 200);
    }
    g_list_free(tops);
    g_timeout_add(300, [](gpointer p) -> gboolean {
      auto* self = static_cast<Window*>(p);
      self->app_.request_exit(0);
      return G_SOURCE_REMOVE;
    }, this);
  });
  run({WindowConfig{"main", "Meridane Receiver", "index.html#size", {1400, 900}, {720, 480}}});
  shrunk = *app_.window("main")->inner_size();
  ASSERT_TRUE(size && min && shrunk);
  EXPECT_EQ(*size, (Size{1400, 900}));
  EXPECT_EQ(*min, (Size{720, 480}));
  EXPECT_GE(shrunk->width, 720);
  EXPECT_GE(shrunk->height, 480);
}

}  // namespace
}  // namespace zyr::shell

int main(int argc, char** argv) {
  zyr::testing::run_in_private_display(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
