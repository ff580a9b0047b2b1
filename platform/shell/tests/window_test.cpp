// Real windows on a private X server: the injected bridge, commands, channels, window events,
// the page policy and the window sizes, through GTK and WebKitGTK.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>

#include "platform/json/read.hpp"
#include "platform/shell/commands.hpp"
#include "platform/shell/gtk.hpp"
#include "testing/fs/temp_dir.hpp"
#include "testing/gui/display.hpp"
#include "testing/gui/pointer.hpp"

namespace zyr::shell {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// The inline script sets a flag the page later reports. Since the policy refuses inline scripts,
// the flag must stay unset. The module script is served from the asset table.
constexpr std::string_view kPage =
    "<!doctype html><html lang=\"ja\"><head><meta charset=\"utf-8\"><title>試験</title>"
    "<script>window.__inlineRan = true;</script>"
    "<script type=\"module\" crossorigin src=\"/assets/test.js\"></script></head><body><div id=\"root\"></div></body></html>";

// The page picks a scenario from the URL fragment, and each scenario ends by invoking `report`.
// basics also tries eval and a navigation elsewhere, then waits 300 ms before reading its origin.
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

// Accepts a drag of files, as the settings screen does, and reports what the shell told it.
async function dragging() {
  const seen = [];
  const accept = (e) => { e.preventDefault(); if (e.dataTransfer) e.dataTransfer.dropEffect = 'copy'; };
  for (const name of ['dragenter', 'dragover', 'drop']) window.addEventListener(name, accept);
  await shell.onFileDrag((ev) => {
    seen.push(ev);
    shell.invoke('dragged', { kind: ev.kind });
    if (ev.kind === 'drop') report({ seen });
  });
  await shell.invoke('ready', {});
}

if (location.hash === '#emit') emitting();
else if (location.hash === '#drag') dragging();
else if (location.hash === '#reload') reloading();
else if (location.hash === '#size') shell.invoke('ready', {});
else basics();
)js";

std::shared_ptr<const AssetTable> test_assets() {
  // A function-local static, so the spans into the constants stay valid and every test shares one
  // table.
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
    // The runtime is created before the shell because ShellOptions keeps only a raw pointer to it.
    runtime_ = std::make_unique<runtime::Runtime>(ro);
    GtkOptions go;
    go.assets = test_assets();
    // The web view keeps its data in the fixture's temporary directory, so nothing is shared
    // between tests.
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
      // reports_ is keyed by window label and guarded by mu_. Once expected_reports_ windows have
      // reported, request_exit ends run.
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
    // The runtime stops before the handle and shell are released.
    runtime_->shutdown();
    app_ = AppHandle();
    shell_.reset();
  }

  RunResult run(const std::vector<WindowConfig>& windows) {
    // The handler is installed here so that commands a test adds after SetUp are part of it.
    shell_->set_invoke_handler(table_.handler());
    auto r = shell_->run({}, windows);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    EXPECT_FALSE(timed_out_);
    // On failure, a default result is returned; the failure is already recorded by the expectation
    // above.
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
  // All 10000 messages arrived and each carried its own index.
  EXPECT_EQ(r["channel"], json::parse(R"({"count":10000,"inOrder":true})"));
  EXPECT_EQ(r["origin"], "zyr://app");  // the navigation elsewhere was refused
}

TEST_F(Window, EmitReachesBothWindowsFromNativeCodeAndFromAPage) {
  expected_reports_ = 2;
  std::atomic<int> ready{0};
  // "go" is emitted only once both pages have registered their listeners. The settings page
  // answers it by emitting ping, so each window sees go, then ping.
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
  // Shared between the two handlers, so `after` can try the channel that `hold` kept from the
  // first page.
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
  // The reloaded page's call finds the held channel, but sending on it fails.
  EXPECT_EQ(reports_["main"], json::parse(R"({"had":true,"sent":false})"));
}

TEST_F(Window, TheMainWindowHasItsSizeAndCannotBeMadeSmallerThanItsMinimum) {
  std::optional<Size> size, min, shrunk;
  table_.add_sync("ready", [&](Invocation& inv) {
    inv.reply().ok_json("null");
    auto w = inv.app().window("main");
    // The size the window was built with, read once the page is ready.
    size = *w->inner_size();
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next) {
      if (!gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
      // The smallest size the toolkit will give the window, as it computes it from the widgets.
      GtkRequisition minimum{}, natural{};
      gtk_widget_get_preferred_size(GTK_WIDGET(l->data), &minimum, &natural);
      min = Size{minimum.width, minimum.height};
      // Asks for a size below the minimum, so the toolkit must refuse to shrink that far.
      gtk_window_resize(GTK_WINDOW(l->data), 300, 200);
    }
    g_list_free(tops);
    // Ends the run 300 ms later, giving the resize time to happen. The shrunk size is read after
    // run returns.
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

// A drag of a file from a window of this test onto the page's window, by the X server's
// test extension as a user's pointer would do it. Each step waits for what the previous one
// caused (the page heard of it, the window accepted the drag), never for a time.
class FileDragger {
 public:
  explicit FileDragger(std::string uri) : uri_(std::move(uri)) {
    source_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(source_), 160, 80);
    // Placed away from where the page's window is pointed at, so the drag starts over nothing.
    gtk_window_move(GTK_WINDOW(source_), 1000, 700);
    // A GtkLabel has no window of its own to receive button presses, so the event box is the drag
    // source.
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(box), gtk_label_new("drag"));
    gtk_container_add(GTK_CONTAINER(source_), box);
    GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    g_signal_connect(box, "drag-begin", G_CALLBACK(&FileDragger::on_begin), this);
    g_signal_connect(box, "drag-end", G_CALLBACK(&FileDragger::on_end), this);
    // This callback supplies the file's URI once the drop target asks for the data.
    g_signal_connect(box, "drag-data-get", G_CALLBACK(&FileDragger::on_data_get), this);
    gtk_widget_show_all(source_);
  }
  ~FileDragger() { gtk_widget_destroy(source_); }

  // Where the pointer goes for a point of a toplevel window.
  static std::pair<int, int> on_screen(GtkWidget* window, int x, int y) {
    gint ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(window), &ox, &oy);
    // The window's origin on screen plus the point inside it.
    return {ox + x, oy + y};
  }
  GtkWidget* source() const { return source_; }
  bool ready() const { return gtk_widget_get_mapped(source_); }
  bool dragging() const { return drag_ != nullptr; }
  // The window under the pointer said it takes the drop.
  bool accepted() const { return drag_ && gdk_drag_context_get_selected_action(drag_) != 0; }

 private:
  static void on_begin(GtkWidget*, GdkDragContext* c, gpointer p) { static_cast<FileDragger*>(p)->drag_ = c; }
  static void on_end(GtkWidget*, GdkDragContext*, gpointer p) { static_cast<FileDragger*>(p)->drag_ = nullptr; }
  static void on_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer p) {
    const std::string& uri = static_cast<FileDragger*>(p)->uri_;
    gchar* uris[] = {const_cast<gchar*>(uri.c_str()), nullptr};
    gtk_selection_data_set_uris(data, uris);
  }

  std::string uri_;
  GtkWidget* source_ = nullptr;
  GdkDragContext* drag_ = nullptr;
};

GtkWidget* toplevel_titled(const char* title) {
  GtkWidget* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
    // If several toplevels share the title, the last one is kept; if none matches, the result is
    // nullptr.
    if (t && std::string_view(t) == title) found = GTK_WIDGET(l->data);
  }
  g_list_free(tops);
  return found;
}

TEST_F(Window, AFileDraggedOverTheWindowAndAwayDropsNothingAndADropGivesItsPathsAtItsPosition) {
  auto dropped = data_.path() / "rec 1.cu8";
  // The URI percent-escapes the space in the file name.
  gchar* uri = g_filename_to_uri(dropped.c_str(), nullptr, nullptr);
  ASSERT_NE(uri, nullptr);
  std::unique_ptr<FileDragger> dragger;
  std::vector<std::string> heard;  // the kinds the page reported, as they came
  // The steps of the user's hand; each runs once its condition holds, polled on the main loop.
  struct Step {
    // Polled on each timer tick; act runs once, the first time it holds.
    std::function<bool()> when;
    std::function<void()> act;
  };
  std::vector<Step> steps;
  std::size_t next = 0;
  int wiggle = 0;
  // How many times the page reported a given kind.
  auto count = [&heard](std::string_view kind) { return std::size_t(std::count(heard.begin(), heard.end(), kind)); };
  std::size_t overs_before = 0;
  auto press_on_source = [&] {
    auto [x, y] = FileDragger::on_screen(dragger->source(), 80, 40);
    zyr::testing::pointer_move(x, y);
    zyr::testing::pointer_button(true);
    // Moving up and to the left in ten steps after the press passes the drag threshold, so GTK
    // starts a drag.
    for (int i = 1; i <= 10; ++i) zyr::testing::pointer_move(x - 30 * i, y - 20 * i);
  };
  // Keeps the pointer moving over a point of the page's window until `until` holds.
  auto hover = [&](int wx, int wy, std::function<bool()> until) {
    return Step{[&, wx, wy, until] {
                  if (until()) return true;
                  auto [x, y] = FileDragger::on_screen(toplevel_titled("Meridane Receiver"), wx, wy);
                  // Alternates x by one pixel so motion events keep coming while the target point
                  // stays put.
                  zyr::testing::pointer_move(x + (++wiggle % 2), y);
                  return false;
                },
                [] {}};
  };
  // Away from the window, over nothing, then: the drag that ends there drops nowhere.
  steps.push_back({[&] { return dragger && dragger->ready(); }, press_on_source});
  steps.push_back(hover(400, 300, [&] { return dragger->accepted() && count("over") > 0; }));
  // Moves the pointer beyond the page's window.
  steps.push_back({[] { return true; }, [] { zyr::testing::pointer_move(1500, 1100); }});
  // The button is released only after the page has heard leave, so this drag ends over nothing.
  steps.push_back({[&] { return count("leave") > 0; }, [] { zyr::testing::pointer_button(false); }});
  // Back again and let go over the window.
  steps.push_back({[&] { return !dragger->dragging(); },
                   [&] {
                     // Records the count of overs so the next hover waits for new ones from this
                     // drag.
                     overs_before = count("over");
                     press_on_source();
                   }});
  // The second enter marks the page hearing this drag.
  steps.push_back(hover(300, 200, [&] { return dragger->accepted() && count("enter") == 2 && count("over") > overs_before; }));
  steps.push_back({[] { return true; }, [] { zyr::testing::pointer_button(false); }});

  table_.add_sync("ready", [&](Invocation& inv) {
    inv.reply().ok_json("null");
    dragger = std::make_unique<FileDragger>(uri);
    // Every 30 ms, runs the steps whose conditions hold, in order, and stops the timer after the
    // last one.
    g_timeout_add(30, +[](gpointer p) -> gboolean { return (*static_cast<std::function<gboolean()>*>(p))(); },
                  new std::function<gboolean()>([&] {
                    while (next < steps.size() && steps[next].when()) steps[next++].act();
                    return next < steps.size() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
                  }));
  });
  table_.add_sync("dragged", [&](Invocation& inv) {
    heard.push_back(inv.arg("kind")->get().get<std::string>());
    inv.reply().ok_json("null");
  });
  run({WindowConfig{"main", "Meridane Receiver", "index.html#drag", {800, 600}, {}}});
  // Both are freed only after run returns, since the steps use them during the run.
  g_free(uri);
  dragger.reset();

  ASSERT_EQ(reports_.count("main"), 1u);
  const json& seen = reports_["main"]["seen"];
  std::vector<std::string> kinds;
  for (const auto& e : seen) {
    std::string k = e["kind"];
    // Collapses runs of over into one, since how many overs arrive depends on timing.
    if (kinds.empty() || kinds.back() != k || k != "over") kinds.push_back(k);
  }
  // The first drag gives no drop. The second reports leave just before its drop, as a let-go does.
  EXPECT_EQ(kinds, (std::vector<std::string>{"enter", "over", "leave", "enter", "over", "leave", "drop"}));
  const json& drop = seen.back();
  EXPECT_EQ(drop["paths"], json::array({dropped.string()}));
  // Within two pixels of the point hovered, allowing for the one-pixel wiggle.
  EXPECT_NEAR(drop["x"].get<int>(), 300, 2);
  EXPECT_NEAR(drop["y"].get<int>(), 200, 2);
}

}  // namespace
}  // namespace zyr::shell

int main(int argc, char** argv) {
  // Puts the tests on a private X server before the test framework parses its arguments.
  zyr::testing::run_in_private_display(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
