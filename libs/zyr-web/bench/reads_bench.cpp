// What whole-file reads through the web console cost the process, and give back, over loopback:
// - 64 read_jsonl calls at once of 16 MiB (maxBytes) on an 8 MiB frames day file, 32 from
//   127.0.0.1 and 32 from 127.0.0.2: how far the resident size (VmRSS of /proc/self/status)
//   rises, how much of that is still held 20 s after the last answer, the most threads at once
//   and the time until every call was answered;
// - 120 such calls whose clients close at once after sending: the same figures, 20 s after the
//   last close.
// The clients are a process of their own (forked before the server's threads start), so that
// only the server's memory is measured.
//
//   zyr-web-reads_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "zyr-web/bench/loopback.hpp"
#include "platform/runtime/pool.hpp"
#include "zyr-app-core/state.hpp"
#include "zyr-web/server.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace zyr;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kFile = "2024-05-01_ch1.frames.jsonl";

// Kibibytes of VmRSS and the thread count of this process.
struct Usage {
  std::uint64_t rss_kib = 0;
  std::uint64_t anon_kib = 0;
  std::uint64_t threads = 0;
};

Usage usage() {
  Usage u;
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) u.rss_kib = std::stoull(line.substr(6));
    if (line.starts_with("RssAnon:")) u.anon_kib = std::stoull(line.substr(8));
    if (line.starts_with("Threads:")) u.threads = std::stoull(line.substr(8));
  }
  return u;
}

double mib(std::uint64_t kib) { return double(kib) / 1024.0; }

// An 8 MiB frames day file of lines like those the recorder writes.
void write_day_file(const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  std::size_t written = 0;
  for (std::size_t i = 0; written < (std::size_t(8) << 20); ++i) {
    const std::string line = fmt::format(
        R"({{"ts":"2024-05-01T10:{:02}:{:02}.123+09:00","radio":"demo","channel":"ch1","standard":"t61-n",)"
        R"("kind":"traffic","crc_ok":true,"fec":{{"corrected":{},"failed":false}},"fields":{{"caller":1234,)"
        R"("destination":5678,"unit":"本部 \"A\" 隊","payload":"{}"}}}})"
        "\n",
        i / 60 % 60, i % 60, i % 7, std::string(64, 'a' + char(i % 26)));
    out << line;
    written += line.size();
  }
}

std::string request(std::uint16_t port) {
  const std::string body = fmt::format(R"({{"name":"{}","offset":0,"maxBytes":16777216}})", kFile);
  return fmt::format(
      "POST /api/rpc/read_jsonl HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      port, body.size(), body);
}

using zyr::web::bench::dial;

// What the client process reports: the calls answered with 200 and when the last one ended.
struct ClientReport {
  int answered = 0;
  std::int64_t last_ns = 0;  // steady clock, shared by both processes
};

// The client process: waits for the port, makes the calls, reports, exits.
[[noreturn]] void client_main(int from_parent, int to_parent, bool abandon) {
  std::uint16_t port = 0;
  if (::read(from_parent, &port, sizeof port) != sizeof port) ::_exit(1);
  const std::string req = request(port);
  ClientReport report;
  if (abandon) {
    for (int i = 0; i < 120; ++i) {
      const int fd = dial(port, "127.0.0.1");
      if (fd < 0) continue;
      (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  } else {
    std::atomic<int> ok{0};
    std::vector<std::thread> calls;
    for (int i = 0; i < 64; ++i) {
      calls.emplace_back([&, i] {
        const int fd = dial(port, i < 32 ? "127.0.0.1" : "127.0.0.2");
        if (fd < 0) return;
        (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        char buf[1 << 16];
        std::string head;
        for (;;) {
          const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          if (head.size() < 12) head.append(buf, std::min<std::size_t>(std::size_t(n), 12));
        }
        ::close(fd);
        if (head.starts_with("HTTP/1.1 200")) ++ok;
      });
    }
    for (auto& t : calls) t.join();
    report.answered = ok;
  }
  report.last_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  (void)::write(to_parent, &report, sizeof report);
  ::_exit(0);
}

void run(benchmark::State& st, bool abandon) {
  // The client first, while this process has no threads of its own to fork.
  int down[2];
  int up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) return st.SkipWithError("pipe");
  const pid_t child = ::fork();
  if (child < 0) return st.SkipWithError("fork");
  if (child == 0) client_main(down[0], up[1], abandon);

  const fs::path root = fs::temp_directory_path() / fmt::format("zyr-reads-bench-{}", ::getpid());
  fs::remove_all(root);
  fs::create_directories(root / "data");
  fs::create_directories(root / "out");
  fs::create_directories(root / "presets");
  std::ofstream(root / "presets" / "bench.toml")
      << "format = 2\nlabel = \"試験\"\ncenter_hz = 351000000\n\n[[channels]]\nid = \"ch1\"\nname = \"一\"\n"
         "freq_hz = 351012500\nstandard = \"t61-n\"\nkind = \"traffic\"\ngroup = \"g\"\n";
  write_day_file(root / "out" / kFile);
  {
    runtime::Runtime rt;
    app_core::state::AppStateOptions o;
    o.data_dir = root / "data";
    o.standard_presets_dir = root / "presets";
    o.stats_sampler = false;
    o.runtime = &rt;
    auto app = app_core::AppState::create(std::move(o));
    engine::AppConfig config = engine::AppConfig::default_config();
    config.output.dir = (root / "out").string();
    (void)app->save_config_file(config);
    auto started =
        asio::co_spawn(rt.executor(), web::start_server(app, {"127.0.0.1"}, 0, std::nullopt, {}, rt), asio::use_future)
            .get();
    if (!started) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      return st.SkipWithError(started.error().c_str());
    }
    std::this_thread::sleep_for(1s);
    const Usage before = usage();

    std::mutex mu;
    std::vector<std::pair<Clock::time_point, Usage>> samples;
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
      while (sampling) {
        const Usage u = usage();
        {
          std::lock_guard lock(mu);
          samples.emplace_back(Clock::now(), u);
        }
        std::this_thread::sleep_for(10ms);
      }
    });

    for (auto _ : st) {
      const auto t0 = Clock::now();
      const std::uint16_t port = started->port();
      (void)::write(down[1], &port, sizeof port);
      ClientReport report;
      if (::read(up[0], &report, sizeof report) != sizeof report) st.SkipWithError("client");
      const Clock::time_point last{std::chrono::nanoseconds(report.last_ns)};
      std::this_thread::sleep_until(last + 20s);
      const Usage after = usage();
      sampling = false;
      sampler.join();
      Usage peak;
      for (const auto& [t, u] : samples) {
        peak.rss_kib = std::max(peak.rss_kib, u.rss_kib);
        peak.threads = std::max(peak.threads, u.threads);
      }
      st.counters["rss_before_mib"] = mib(before.rss_kib);
      st.counters["rss_rise_mib"] = mib(peak.rss_kib - std::min(peak.rss_kib, before.rss_kib));
      st.counters["rss_held_20s_mib"] = mib(after.rss_kib - std::min(after.rss_kib, before.rss_kib));
      st.counters["anon_held_20s_mib"] = mib(after.anon_kib - std::min(after.anon_kib, before.anon_kib));
      st.counters["threads_before"] = double(before.threads);
      st.counters["threads_peak"] = double(peak.threads);
      if (!abandon) {
        st.counters["answered"] = report.answered;
        st.counters["all_answered_s"] = std::chrono::duration<double>(last - t0).count();
      }
    }
    if (sampler.joinable()) {
      sampling = false;
      sampler.join();
    }
    asio::co_spawn(rt.executor(), started->shutdown(), asio::use_future).get();
    app.reset();
    rt.shutdown();
  }
  ::waitpid(child, nullptr, 0);
  for (int fd : {down[0], down[1], up[0], up[1]}) ::close(fd);
  fs::remove_all(root);
}

void BM_SixtyFourPagesAtOnce(benchmark::State& st) { run(st, false); }
void BM_AbandonedPages(benchmark::State& st) { run(st, true); }

}  // namespace

BENCHMARK(BM_SixtyFourPagesAtOnce)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_AbandonedPages)->Iterations(1)->Unit(benchmark::kSecond);
