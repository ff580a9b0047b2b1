// Messages per second from a channel to a real page, and the main thread's time per message,
// for the message kinds the desktop window streams: small status texts, audio blocks and
// waterfall rows. Runs on a private X server like the window tests.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <time.h>

#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>

#include "platform/json/read.hpp"
#include "platform/shell/commands.hpp"
#include "platform/shell/gtk.hpp"
#include "testing/gui/display.hpp"

namespace zyr::shell {
namespace {

namespace asio = boost::asio;

// The page's only content is a module script tag loading "assets/b.js" from the table below.
constexpr std::string_view kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><script type=\"module\" src=\"/assets/b.js\"></script>"
    "</head><body></body></html>";
// Reads n from the URL fragment, opens a channel, asks "stream" for n messages and calls "done"
// after n arrive, with inOrder false if any message's seq differed from its arrival count.
constexpr std::string_view kScript = R"js(
const shell = window.__ZYR_SHELL__;
const n = Number(new URLSearchParams(location.hash.slice(1)).get('n'));
let got = 0, inOrder = true;
const ch = shell.channel((m) => {
  if (m.seq !== got) inOrder = false;
  got++;
  if (got === n) shell.invoke('done', { got, inOrder });
});
shell.invoke('stream', { onEvent: ch, n });
)js";

// CPU time of the main thread, readable from any thread.
pthread_t g_main_thread;
// Reads the CPU clock of the thread saved in g_main_thread, so a worker thread can sample the main
// thread; returns 0 when the clock id cannot be had.
double thread_cpu_seconds() {
  clockid_t id;
  timespec ts{};
  if (pthread_getcpuclockid(g_main_thread, &id) != 0) return 0;
  clock_gettime(id, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// One message of the size of a status (~100 B), an audio block (160 samples) or a waterfall
// row (1024 bins), carrying its sequence number.
std::string message_of(int kind, std::uint64_t seq) {
  std::string s = "{\"type\":";
  if (kind == 0) {
    s += "\"radio_status\",\"radio_id\":\"r1\",\"state\":{\"state\":\"running\"},\"queue_fill\":0.25,\"dropped\":0,\"overflow\":0";
  } else if (kind == 1) {
    s += "\"audio\",\"radio_id\":\"r1\",\"channel_id\":\"c1\",\"pcm\":[";
    // Each sample is negative and grows by 7: i = 0 gives "-1000", i = 1 gives ",-1007".
    for (int i = 0; i < 160; ++i) s += (i ? ",-" : "-") + std::to_string(1000 + i * 7);
    s += "]";
  } else {
    s += "\"waterfall\",\"radio_id\":\"r1\",\"center_hz\":351000000,\"span_hz\":2400000,\"bins\":[";
    // i % 37 runs 0 to 36, so bins cycle from -60.125 to -96.125.
    for (int i = 0; i < 1024; ++i) s += (i ? ",-" : "-") + std::to_string(60 + (i % 37)) + ".125";
    s += "]";
  }
  // seq goes last for the page's order check; its digits make messages of one kind differ slightly
  // in size.
  s += ",\"seq\":" + std::to_string(seq) + "}";
  return s;
}

void BM_ChannelToPage(benchmark::State& st) {
  const int kind = int(st.range(0));
  const std::uint32_t n = std::uint32_t(st.range(1));
  // Static, so the table over the two constant texts is built once and outlives every window.
  static const auto assets = std::make_shared<const AssetTable>(std::vector<Asset>{
      Asset{"index.html", std::span(reinterpret_cast<const std::uint8_t*>(kPage.data()), kPage.size()), "text/html"},
      Asset{"assets/b.js", std::span(reinterpret_cast<const std::uint8_t*>(kScript.data()), kScript.size()),
            "text/javascript"}});
  for (auto _ : st) {
    runtime::Runtime::Options ro;
    ro.worker_threads = 2;
    runtime::Runtime rt(ro);
    GtkOptions go;
    go.assets = assets;
    auto backend = make_gtk_backend(go);
    if (!backend) {
      st.SkipWithError(backend.error().c_str());
      return;
    }
    ShellOptions so;
    so.runtime = &rt;
    auto shell = Shell::create(std::move(so), std::move(*backend));
    std::atomic<bool> ok{false};
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point finished;
    double cpu_start = 0, cpu_end = 0;
    CommandTable t;
    // Replies first so the page's invoke resolves, formats all texts before the clock starts, then
    // waits for room before each send; a failed send ends the stream.
    t.add_async("stream", [&, kind](Invocation inv) -> asio::awaitable<void> {
      auto ch = inv.channel("onEvent");
      auto count = inv.decode("n", json::read_u32);
      inv.reply().ok_json("null");
      std::vector<std::string> texts;
      for (std::uint32_t i = 0; i < *count; ++i) texts.push_back(message_of(kind, i));
      started = std::chrono::steady_clock::now();
      cpu_start = thread_cpu_seconds();
      for (auto& text : texts) {
        co_await ch->async_wait_room(asio::use_awaitable);
        if (!ch->send(text)) co_return;
      }
    });
    t.add_sync("done", [&](Invocation& inv) {
      finished = std::chrono::steady_clock::now();
      cpu_end = thread_cpu_seconds();
      // A missing inOrder counts as failure, like false.
      ok = inv.optional_arg("inOrder") && inv.optional_arg("inOrder")->get<bool>();
      inv.reply().ok_json("null");
      inv.app().request_exit(0);
    });
    shell->set_invoke_handler(t.handler());
    // If the page never calls "done" within 120 seconds the shell exits with code 9; ok stays
    // false and the run is skipped.
    g_timeout_add_seconds(120, [](gpointer p) -> gboolean {
      static_cast<Shell*>(p)->request_exit(9, false);
      return G_SOURCE_REMOVE;
    }, shell.get());
    // Set before run starts the loop, since the stream coroutine samples this thread's clock from
    // a worker thread.
    g_main_thread = pthread_self();
    auto r = shell->run({}, {WindowConfig{"main", "bench", "index.html#n=" + std::to_string(n), {800, 600}, {}}});
    auto stats = shell->outbox("main")->stats();
    rt.shutdown();
    if (!r || !ok) {
      st.SkipWithError("the page did not receive every message in order");
      return;
    }
    // The manual time runs from just before the first send to "done", leaving window start-up and
    // page load out.
    const double secs = std::chrono::duration<double>(finished - started).count();
    st.SetIterationTime(secs);
    st.counters["msgs_per_s"] = double(n) / secs;
    // The message with seq n/2 stands for every size: for n = 10000 that is seq 5000.
    st.counters["MB_per_s"] = double(n) * double(message_of(kind, n / 2).size()) / secs / 1e6;
    // Everything the main thread did while the messages streamed, per message.
    st.counters["main_us_per_msg"] = (cpu_end - cpu_start) * 1e6 / double(n);
    // Divides the outbox's summed flush time by the message count.
    st.counters["flush_us_per_msg"] = double(stats.flush_ns) / 1e3 / double(n);
    st.counters["msgs_per_batch"] = double(stats.items) / double(stats.batches);
  }
}
// Kind (0 status, 1 audio, 2 waterfall), messages.
BENCHMARK(BM_ChannelToPage)->Args({0, 100000})->Args({1, 50000})->Args({2, 10000})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zyr::shell

int main(int argc, char** argv) {
  zyr::testing::run_in_private_display(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
