// The web console server on two worker threads behind its full pipeline, over loopback:
// - keep-alive throughput and latency of the page GET / and of the remote call app_version,
//   driven by wrk (2 threads, 64 connections; Debian package wrk, which
//   scripts/install-deps.sh installs): requests/s and p99 in ms; when Debian's nginx is
//   installed (nginx-light, which scripts/run-benches.sh installs), nginx with two workers
//   serving the same bytes (and `return 200` for the call) in the same run, and the ratios;
// - a slow flood: 600 connections from 127.0.0.1 that send their request heads a byte a second
//   (and reconnect when closed) while a client from 127.0.0.2 opens a connection for GET / and
//   the remote call app_version every 100 ms: how many of its pairs were answered, their median
//   and slowest time, and how the flood's connections were admitted or refused; the same with
//   64 such and 64 silent connections from each of nine addresses (127.0.1.1 to .9) and the
//   client on a tenth;
// - password guessing with the program's own Argon2 parameters: wrong passwords from one
//   client on 127.0.0.1, then from 16 at once on 127.0.0.3, for 15 s each, and the time a first
//   login from 127.0.0.2 takes meanwhile; with the per-address spacing of failed attempts (/0)
//   and without it (/1, for comparison); then two guessing connections from each of 256
//   addresses, every place the server has, and a first login from another address each second;
// - 512 guessers that take a fresh address after every five attempts, for 60 s, beside a browser
//   whose login was accepted before and a login from an address that has logged in before;
// - what guessing leaves in memory: the resident size around 60 wrong logins and 40 s of 128
//   such guessers, and 30 s after.
//
//   zyr-web-server_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <argon2.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "zyr-web/bench/loopback.hpp"
#include "platform/runtime/pool.hpp"
#include "testing/memory/memory.hpp"
#include "zyr-web/auth.hpp"
#include "zyr-web/server.hpp"

namespace {

namespace asio = boost::asio;
using namespace zyr;
namespace http = boost::beast::http;


using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Both ends of a flood's connections live in this process.
void raise_open_files(rlim_t n) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= n) return;
  files.rlim_cur = std::min(n, files.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &files);
}

using zyr::web::bench::dial;

// Sends one request and reads its answer (head and Content-Length body); the status, or 0.
int round_trip(int fd, const std::string& request, std::string* body = nullptr) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) return 0;
  std::string got;
  char buf[65536];
  std::size_t head_end = std::string::npos;
  std::size_t need = 0;
  for (;;) {
    if (head_end == std::string::npos) {
      head_end = got.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::smatch m;
        const std::string head = got.substr(0, head_end);
        need = head_end + 4;
        if (std::regex_search(head, m, std::regex("[Cc]ontent-[Ll]ength: *([0-9]+)"))) need += std::stoul(m[1]);
      }
    }
    if (head_end != std::string::npos && got.size() >= need) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    got.append(buf, std::size_t(n));
  }
  if (body) *body = got.substr(head_end + 4, need - head_end - 4);
  return got.starts_with("HTTP/1.1 ") ? std::atoi(got.c_str() + 9) : 0;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::optional<web::WebServer> start(runtime::Runtime& rt, std::optional<web::Login> login, web::StartOptions o,
                                    benchmark::State& st) {
  auto started = asio::co_spawn(rt.executor(), web::start_server(nullptr, {"127.0.0.1"}, 0, std::move(login), o, rt),
                                asio::use_future)
                     .get();
  if (!started) {
    st.SkipWithError(started.error().c_str());
    return std::nullopt;
  }
  return std::move(*started);
}

// ---- keep-alive throughput beside nginx ------------------------------------------------------

// "99%    1.23ms" / "99%  850.00us" in wrk's latency distribution.
double to_ms(const std::string& value, const std::string& unit) {
  const double v = std::stod(value);
  if (unit == "us") return v / 1000.0;
  if (unit == "s") return v * 1000.0;
  return v;
}

struct WrkFigures {
  double rps = 0;
  double p99_ms = 0;
  std::string error;  // empty when the run gave figures and every answer was 2xx
};

// One wrk run (2 threads, 64 connections) against `url`; `lua` sets the method, body and
// headers (empty: GET). `cpus` pins wrk (taskset list; empty: not pinned).
WrkFigures run_wrk(const std::string& url, const std::string& lua, const std::string& cpus, int seconds) {
  std::string cmd = cpus.empty() ? "" : "taskset -c " + cpus + " ";
  cmd += "wrk -t2 -c64 -d" + std::to_string(seconds) + "s --latency ";
  std::filesystem::path script;
  if (!lua.empty()) {
    script = std::filesystem::temp_directory_path() / ("zyr-web-bench-" + std::to_string(::getpid()) + ".lua");
    std::ofstream(script) << lua;
    cmd += "-s " + script.string() + " ";
  }
  cmd += url + " 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  if (!script.empty()) std::filesystem::remove(script);
  WrkFigures f;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) f.rps = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))"))) f.p99_ms = to_ms(m[1], m[2]);
  if (f.rps == 0) f.error = "wrk gave no figures (is it installed?): " + out;
  if (out.find("Non-2xx") != std::string::npos) f.error = "answers other than 2xx: " + out;
  return f;
}

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

// Pins the calling process (and the threads it starts later) to a taskset-style list.
void pin_to(const std::string& cpus) {
  if (cpus.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  std::size_t at = 0;
  while (at < cpus.size()) {
    const std::size_t comma = std::min(cpus.find(',', at), cpus.size());
    const std::string part = cpus.substr(at, comma - at);
    const std::size_t dash = part.find('-');
    const int lo = std::atoi(part.c_str());
    const int hi = dash == std::string::npos ? lo : std::atoi(part.c_str() + dash + 1);
    for (int c = lo; c <= hi; ++c) CPU_SET(c, &set);
    at = comma + 1;
  }
  ::sched_setaffinity(0, sizeof set, &set);
}

// A free loopback port, as far as one can tell without keeping it.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Debian's nginx on a private configuration: two workers, the console's page with the same
// headers at "/", and `return 200` with the remote call's answer at /api/rpc/app_version.
class Nginx {
 public:
  static constexpr const char* kBinary = "/usr/sbin/nginx";
  static bool installed() { return ::access(kBinary, X_OK) == 0; }

  Nginx(const std::string& page, const std::string& rpc_answer, const std::string& cpus) : port_(free_port()) {
    dir_ = std::filesystem::temp_directory_path() / ("zyr-web-bench-nginx-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "www");
    std::filesystem::permissions(dir_, std::filesystem::perms(0755));
    std::filesystem::permissions(dir_ / "www", std::filesystem::perms(0755));
    std::ofstream(dir_ / "www" / "index.html", std::ios::binary) << page;
    std::ofstream(dir_ / "nginx.conf")
        << "worker_processes 2;\npid " << (dir_ / "nginx.pid").string() << ";\nerror_log "
        << (dir_ / "error.log").string() << ";\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n"
        << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << (dir_ / "www").string() << ";\n"
        << "    location = / {\n      default_type text/html;\n      add_header Cache-Control no-cache;\n"
        << "      add_header X-Frame-Options DENY;\n      add_header Content-Security-Policy \"frame-ancestors 'none'\";\n"
        << "      try_files /index.html =404;\n    }\n"
        << "    location = /api/rpc/app_version {\n      default_type application/json;\n      return 200 '" << rpc_answer
        << "';\n    }\n  }\n}\n";
    const std::string cmd = (cpus.empty() ? "" : "taskset -c " + cpus + " ") + kBinary + " -p " + dir_.string() +
                            " -c " + (dir_ / "nginx.conf").string() + " 2>&1";
    ok_ = std::system(cmd.c_str()) == 0;
    for (int i = 0; ok_ && i < 100; ++i) {
      const int fd = dial(port_, "127.0.0.1");
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    ok_ = false;
  }
  ~Nginx() {
    const std::string cmd = std::string(kBinary) + " -p " + dir_.string() + " -c " + (dir_ / "nginx.conf").string() +
                            " -s stop 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "nginx did not stop\n");
    std::error_code ignored;
    for (int i = 0; i < 50 && std::filesystem::exists(dir_ / "nginx.pid"); ++i) std::this_thread::sleep_for(50ms);
    std::filesystem::remove_all(dir_, ignored);
  }
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  std::filesystem::path dir_;
  bool ok_ = false;
};

constexpr const char* kRpcScript =
    "wrk.method = \"POST\"\nwrk.body = \"{}\"\nwrk.headers[\"Content-Type\"] = \"application/json\"\n";

// The console on two worker threads, its page GET / and the remote call app_version through
// the whole pipeline (guard, routes, dispatcher), each beside nginx serving the same bytes;
// runs alternate, medians of the rounds. ZYR_BENCH_SERVER_CPUS pins the console and nginx,
// ZYR_BENCH_CLIENT_CPUS pins wrk (taskset lists); ZYR_BENCH_ROUNDS (3) and ZYR_WRK_SECONDS
// (10) set the runs.
void BM_BesideNginx(benchmark::State& st) {
  const std::string server_cpus = env_or("ZYR_BENCH_SERVER_CPUS", "");
  const std::string client_cpus = env_or("ZYR_BENCH_CLIENT_CPUS", "");
  const int rounds = std::max(1, std::atoi(env_or("ZYR_BENCH_ROUNDS", "3").c_str()));
  const int seconds = std::max(1, std::atoi(env_or("ZYR_WRK_SECONDS", "10").c_str()));
  pin_to(server_cpus);
  runtime::Runtime::Options ro;
  ro.worker_threads = 2;
  runtime::Runtime rt(ro);
  auto server = start(rt, std::nullopt, {}, st);
  if (!server) return;
  const std::string console = "http://127.0.0.1:" + std::to_string(server->port());

  // What the console answers, for nginx to answer the same.
  const int fd = dial(server->port(), "127.0.0.1");
  std::string page, rpc_answer;
  const bool fetched =
      fd >= 0 && round_trip(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", &page) == 200 &&
      round_trip(fd, "POST /api/rpc/app_version HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                     "Content-Length: 2\r\n\r\n{}",
                 &rpc_answer) == 200;
  if (fd >= 0) ::close(fd);
  if (!fetched) {
    st.SkipWithError("the console did not answer GET / and app_version");
    return;
  }
  std::optional<Nginx> nginx;
  if (Nginx::installed()) {
    nginx.emplace(page, rpc_answer, server_cpus);
    if (!nginx->ok()) {
      st.SkipWithError("nginx did not start");
      return;
    }
  }
  const std::string beside = nginx ? "http://127.0.0.1:" + std::to_string(nginx->port()) : "";

  std::vector<double> page_rps, page_p99, rpc_rps, rpc_p99, n_page_rps, n_page_p99, n_rpc_rps, n_rpc_p99;
  std::string error;
  auto take = [&](const WrkFigures& f, std::vector<double>& rps, std::vector<double>& p99) {
    if (!f.error.empty()) error = f.error;
    rps.push_back(f.rps);
    p99.push_back(f.p99_ms);
  };
  for (auto _ : st) {
    for (int r = 0; r < rounds && error.empty(); ++r) {
      take(run_wrk(console + "/", "", client_cpus, seconds), page_rps, page_p99);
      if (nginx) take(run_wrk(beside + "/", "", client_cpus, seconds), n_page_rps, n_page_p99);
      take(run_wrk(console + "/api/rpc/app_version", kRpcScript, client_cpus, seconds), rpc_rps, rpc_p99);
      if (nginx) take(run_wrk(beside + "/api/rpc/app_version", kRpcScript, client_cpus, seconds), n_rpc_rps, n_rpc_p99);
    }
  }
  if (!error.empty()) {
    st.SkipWithError(error.c_str());
  } else {
    st.counters["page_rps"] = median(page_rps);
    st.counters["page_p99_ms"] = median(page_p99);
    st.counters["rpc_rps"] = median(rpc_rps);
    st.counters["rpc_p99_ms"] = median(rpc_p99);
    if (nginx) {
      st.counters["nginx_page_rps"] = median(n_page_rps);
      st.counters["nginx_page_p99_ms"] = median(n_page_p99);
      st.counters["nginx_return_rps"] = median(n_rpc_rps);
      st.counters["nginx_return_p99_ms"] = median(n_rpc_p99);
      st.counters["page_rps_ratio"] = median(page_rps) / median(n_page_rps);
      st.counters["page_p99_ratio"] = median(page_p99) / median(n_page_p99);
      st.counters["rpc_rps_ratio"] = median(rpc_rps) / median(n_rpc_rps);
      st.counters["rpc_p99_ratio"] = median(rpc_p99) / median(n_rpc_p99);
    } else {
      st.SetLabel("nginx not installed: no comparison");
    }
  }
  asio::co_spawn(rt.executor(), server->shutdown(), asio::use_future).get();
}
BENCHMARK(BM_BesideNginx)->Iterations(1)->Unit(benchmark::kSecond);

// One connection of a flood: from where, and whether it sends its request head a byte a second
// or nothing at all.
struct FloodSlot {
  std::string from;
  bool slow = true;
};

// The flood's connections, each reconnecting when closed, while a client from `other` opens a
// connection for GET / and the remote call app_version every 100 ms.
void slow_flood(benchmark::State& st, const std::vector<FloodSlot>& plan, const char* other) {
  raise_open_files(8192);
  runtime::Runtime::Options ro;
  ro.worker_threads = 2;
  runtime::Runtime rt(ro);
  auto server = start(rt, std::nullopt, {}, st);
  if (!server) return;
  const std::uint16_t port = server->port();
  const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: slow\r\nX-Pad: " + std::string(64, 'p') + "\r\n\r\n";

  std::atomic<bool> running{true};
  std::atomic<long> refused{0}, timed_out{0}, connects{0}, most_admitted{0};
  std::thread flood([&] {
    struct Slot {
      int fd = -1;
      std::size_t sent = 0;
      Clock::time_point since;
    };
    std::vector<Slot> slots(plan.size());
    while (running) {
      const auto round = Clock::now();
      long admitted = 0;
      for (std::size_t k = 0; k < slots.size(); ++k) {
        auto& s = slots[k];
        if (s.fd >= 0) {
          pollfd p{s.fd, POLLIN, 0};
          if (::poll(&p, 1, 0) == 1) {
            char buf[256];
            const ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
            (n > 12 && std::string_view(buf, std::size_t(n)).starts_with("HTTP/1.1 503") ? refused : timed_out)++;
            ::close(s.fd);
            s.fd = -1;
          }
        }
        if (s.fd < 0) {
          s.fd = dial(port, plan[k].from.c_str());
          s.sent = 0;
          s.since = round;
          ++connects;
        }
        if (s.fd >= 0 && plan[k].slow && s.sent < head.size()) ::send(s.fd, head.data() + s.sent++, 1, MSG_NOSIGNAL);
        if (s.fd >= 0 && round - s.since >= 1s) ++admitted;
      }
      most_admitted = std::max(most_admitted.load(), admitted);
      std::this_thread::sleep_until(round + 1s);
    }
    for (auto& s : slots)
      if (s.fd >= 0) ::close(s.fd);
  });

  std::vector<double> pairs;
  long failed = 0;
  for (auto _ : st) {
    std::this_thread::sleep_for(3s);  // the flood in full swing
    const auto end = Clock::now() + 20s;
    while (Clock::now() < end) {
      const auto t0 = Clock::now();
      const int fd = dial(port, other);
      const int page = fd >= 0 ? round_trip(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") : 0;
      const int call = page == 200 ? round_trip(fd, "POST /api/rpc/app_version HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                  "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}")
                                   : 0;
      if (fd >= 0) ::close(fd);
      if (page == 200 && call == 200) {
        pairs.push_back(ms(Clock::now() - t0));
      } else {
        ++failed;
      }
      std::this_thread::sleep_until(t0 + 100ms);
    }
  }
  running = false;
  flood.join();
  st.counters["pairs_answered"] = double(pairs.size());
  st.counters["pairs_failed"] = double(failed);
  st.counters["pair_median_ms"] = median(pairs);
  st.counters["pair_max_ms"] = pairs.empty() ? 0 : *std::max_element(pairs.begin(), pairs.end());
  st.counters["flood_connects"] = double(connects.load());
  st.counters["flood_503"] = double(refused.load());
  st.counters["flood_closed_unanswered"] = double(timed_out.load());
  st.counters["flood_most_held"] = double(most_admitted.load());
  asio::co_spawn(rt.executor(), server->shutdown(), asio::use_future).get();
}
void BM_SlowFloodFromOneAddress(benchmark::State& st) {
  slow_flood(st, std::vector<FloodSlot>(600, FloodSlot{"127.0.0.1", true}), "127.0.0.2");
}
BENCHMARK(BM_SlowFloodFromOneAddress)->Iterations(1)->Unit(benchmark::kSecond);

// 64 slow and 64 silent connections from each of 127.0.1.1 to 127.0.1.9, more than the
// server's 512 places, and the client from 127.0.1.10.
void BM_SlowFloodFromNineAddresses(benchmark::State& st) {
  std::vector<FloodSlot> plan;
  for (int i = 0; i < 128; ++i)
    for (int a = 1; a <= 9; ++a) plan.push_back(FloodSlot{"127.0.1." + std::to_string(a), i % 2 == 0});
  slow_flood(st, plan, "127.0.1.10");
}
BENCHMARK(BM_SlowFloodFromNineAddresses)->Iterations(1)->Unit(benchmark::kSecond);

std::string basic(const std::string& credentials) {
  std::string out(sodium_base64_encoded_len(credentials.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(credentials.data()), credentials.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.find('\0'));
  return out;
}

// Guesses wrong passwords from `from` on one keep-alive connection (kept in `fd` for whoever
// ends it) until `end`; how many were answered by then.
long guess(std::uint16_t port, const char* from, Clock::time_point end, int who, std::atomic<int>& fd) {
  long answered = 0;
  fd = dial(port, from);
  for (long i = 0; fd >= 0 && Clock::now() < end; ++i) {
    const std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
                            basic("admin:guess-" + std::to_string(who) + "-" + std::to_string(i)) + "\r\n\r\n";
    if (round_trip(fd, req) != 401 || Clock::now() > end) break;
    ++answered;
  }
  return answered;
}

// Runs `n` guessers from `from` for `window`; the answers they had by its end.
long guessers(std::uint16_t port, const char* from, int n, Clock::duration window, const std::function<void()>& meanwhile) {
  const auto end = Clock::now() + window;
  std::vector<std::atomic<int>> fds(static_cast<std::size_t>(n));
  for (auto& fd : fds) fd = -1;
  std::atomic<long> sum{0};
  std::vector<std::thread> threads;
  for (int g = 0; g < n; ++g) threads.emplace_back([&, g] { sum += guess(port, from, end, g, fds[std::size_t(g)]); });
  if (meanwhile) meanwhile();
  std::this_thread::sleep_until(end);
  // Those still waiting for a turn are cut off.
  for (auto& fd : fds)
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  for (auto& t : threads) t.join();
  for (auto& fd : fds)
    if (fd >= 0) ::close(fd);
  return sum.load();
}

// The login "admin" / "kanri-pass" as a header value no earlier request has used (the scheme
// word's letter case and the spaces after it vary with `i`), so that it is verified in full.
std::string first_login(int i) {
  std::string scheme = "basic";
  for (int b = 0; b < 5; ++b)
    if (i & (1 << b)) scheme[std::size_t(b)] = char(scheme[std::size_t(b)] - 'a' + 'A');
  return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + scheme + std::string(std::size_t(1 + i / 32), ' ') +
         basic("admin:kanri-pass") + "\r\n\r\n";
}

// The console password hashed with the program's own parameters (m = 19456 KiB, t = 2, p = 1).
std::string console_hash() {
  char phc[256];
  const std::string salt = "0123456789abcdef";
  argon2id_hash_encoded(2, 19456, 1, "kanri-pass", 10, salt.data(), salt.size(), 32, phc, sizeof phc);
  return phc;
}

// The console with the program's own login on a runtime of two workers; stopped when it goes.
struct GuardedConsole {
  GuardedConsole(benchmark::State& st, web::StartOptions o = {}) : rt(two_workers()) {
    raise_open_files(8192);
    server = start(rt, web::Login{"admin", console_hash()}, std::move(o), st);
  }
  ~GuardedConsole() {
    if (server) asio::co_spawn(rt.executor(), server->shutdown(), asio::use_future).get();
  }
  static runtime::Runtime::Options two_workers() {
    runtime::Runtime::Options ro;
    ro.worker_threads = 2;
    return ro;
  }
  runtime::Runtime rt;
  std::optional<web::WebServer> server;
};

void BM_PasswordGuessing(benchmark::State& st) {
  web::StartOptions o;
  if (st.range(0) == 1) o.limits.login.free_attempts = UINT_MAX;  // no spacing, for comparison
  GuardedConsole console(st, o);
  if (!console.server) return;
  const std::uint16_t port = console.server->port();
  const auto window = 15s;
  long alone = 0, together = 0;
  std::vector<double> logins;
  for (auto _ : st) {
    alone = guessers(port, "127.0.0.1", 1, window, nullptr);
    together = guessers(port, "127.0.0.3", 16, window, [&] {
      // A first login from another address each second: the scheme word's letter case and the
      // spaces after it make each header value new, so each is verified in full.
      const auto end = Clock::now() + window;
      for (int i = 0; Clock::now() + 1s < end; ++i) {
        const auto t0 = Clock::now();
        const int fd = dial(port, "127.0.0.2");
        if (fd >= 0 && round_trip(fd, first_login(i)) == 200) logins.push_back(ms(Clock::now() - t0));
        if (fd >= 0) ::close(fd);
        std::this_thread::sleep_until(t0 + 1s);
      }
    });
  }
  const double seconds = std::chrono::duration<double>(window).count();
  st.counters["one_guesser_per_s"] = double(alone) / seconds;
  st.counters["sixteen_guessers_per_s"] = double(together) / seconds;
  st.counters["other_login_median_ms"] = median(logins);
  st.counters["other_login_max_ms"] = logins.empty() ? 0 : *std::max_element(logins.begin(), logins.end());
  st.counters["other_logins"] = double(logins.size());
}
BENCHMARK(BM_PasswordGuessing)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

// Keep-alive connections that guess one wrong password after another, each from an address of
// its own choosing, reconnecting when closed; with `moves` set, each takes a fresh address after
// that many attempts (answered or not), as guessers that rotate through a block of addresses.
class GuessFlood {
 public:
  // `address(g, k)`: the address of guesser `g` after it has moved `k` times.
  GuessFlood(std::uint16_t port, int guessers, std::function<std::string(int g, long k)> address, int moves = 0)
      : port_(port), address_(std::move(address)), moves_(moves), gs_(std::size_t(guessers)) {
    for (std::size_t g = 0; g < gs_.size(); ++g) gs_[g].from = address_(int(g), 0);
    thread_ = std::thread([this] { run(); });
  }
  ~GuessFlood() { stop(); }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }

  std::atomic<long> answered{0}, refused{0}, dropped{0}, connects{0}, addresses{0};

 private:
  struct Guesser {
    std::string from;
    int fd = -1;
    long n = 0;      // guesses sent
    long here = 0;   // attempts from this address
    long moved = 0;  // addresses left behind
  };
  bool send_guess(Guesser& g, std::size_t who) {
    const std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
                            basic("admin:guess-" + std::to_string(who) + "-" + std::to_string(g.n++)) + "\r\n\r\n";
    ++g.here;
    return ::send(g.fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size());
  }
  void drop(Guesser& g, std::size_t who) {
    ::close(g.fd);
    g.fd = -1;
    if (moves_ > 0 && g.here >= moves_) {
      g.from = address_(int(who), ++g.moved);
      g.here = 0;
      ++addresses;
    }
  }
  void run() {
    addresses = long(gs_.size());
    std::vector<pollfd> fds(gs_.size());
    while (running_) {
      for (std::size_t i = 0; i < gs_.size(); ++i) {
        if (gs_[i].fd >= 0) continue;
        gs_[i].fd = dial(port_, gs_[i].from.c_str());
        ++connects;
        if (gs_[i].fd >= 0 && !send_guess(gs_[i], i)) drop(gs_[i], i);
      }
      for (std::size_t i = 0; i < gs_.size(); ++i) fds[i] = pollfd{gs_[i].fd, POLLIN, 0};
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      for (std::size_t i = 0; i < gs_.size(); ++i) {
        if (gs_[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        const ssize_t n = ::recv(gs_[i].fd, buf, sizeof buf, 0);
        const std::string_view got(buf, n > 0 ? std::size_t(n) : 0);
        if (got.starts_with("HTTP/1.1 401")) {
          ++answered;
          if ((moves_ > 0 && gs_[i].here >= moves_) || !send_guess(gs_[i], i)) drop(gs_[i], i);
        } else {
          (got.starts_with("HTTP/1.1 503") ? refused : dropped)++;
          drop(gs_[i], i);
        }
      }
    }
    for (auto& g : gs_)
      if (g.fd >= 0) ::close(g.fd);
  }

  const std::uint16_t port_;
  const std::function<std::string(int, long)> address_;
  const int moves_;
  std::vector<Guesser> gs_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

// One request on a connection of its own from `from` each `every`, for `window`: the statuses
// and the times of those answered 200.
struct Visits {
  std::vector<double> ok_ms;
  long refused = 0, other = 0;
  long within(double limit_ms) const {
    return long(std::count_if(ok_ms.begin(), ok_ms.end(), [&](double t) { return t <= limit_ms; }));
  }
  long total() const { return long(ok_ms.size()) + refused + other; }
};
// The i-th from the address `from(i)`.
Visits visit(std::uint16_t port, const std::function<std::string(int)>& from, Clock::duration every,
             Clock::duration window, const std::function<std::string(int)>& request) {
  Visits v;
  const auto end = Clock::now() + window;
  for (int i = 0; Clock::now() < end; ++i) {
    const auto t0 = Clock::now();
    const int fd = dial(port, from(i).c_str());
    const int status = fd >= 0 ? round_trip(fd, request(i)) : 0;
    if (fd >= 0) ::close(fd);
    if (status == 200) {
      v.ok_ms.push_back(ms(Clock::now() - t0));
    } else if (status == 503) {
      ++v.refused;
    } else {
      ++v.other;
    }
    std::this_thread::sleep_until(t0 + every);
  }
  return v;
}

Visits visit(std::uint16_t port, const char* from, Clock::duration every, Clock::duration window,
             const std::function<std::string(int)>& request) {
  return visit(port, [from](int) { return std::string(from); }, every, window, request);
}

double most(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

// 256 addresses (127.1.0.0 to 127.1.0.255), each with two keep-alive connections that guess
// one wrong password after another (reconnecting when closed), fill the server's 512 places.
// A first login from 127.2.0.1 each second: early, while the guessers' free attempts still
// queue for the two verification slots, and for 20 s once that queue has drained and the
// guessers wait for their turns: how many were answered 200 and how fast, how many 503.
void BM_GuessersFromManyAddresses(benchmark::State& st) {
  GuardedConsole console(st);
  if (!console.server) return;
  const std::uint16_t port = console.server->port();
  const unsigned free_attempts = web::LoginDelays{}.free_attempts;

  GuessFlood flood(port, 512, [](int g, long) { return "127.1.0." + std::to_string(g / 2); });

  // Logins while the guessers' free attempts still queue for the two verification slots, and
  // in the 20 s after that queue has drained (or after 150 s).
  Visits early, steady;
  const auto creds = console.server->state->options.credentials;
  double warm_up_s = 0;
  long guesses_in_window = 0;
  for (auto _ : st) {
    const auto began = Clock::now();
    std::optional<Clock::time_point> window_end;
    long before = 0;
    std::this_thread::sleep_for(5s);  // the guessing in full swing
    for (int i = 0;; ++i) {
      const auto t0 = Clock::now();
      if (!window_end && ((flood.answered >= long(256 * free_attempts) && creds->verify_slots.waiting() <= 2) ||
                          t0 - began >= 150s)) {
        window_end = t0 + 20s;
        warm_up_s = std::chrono::duration<double>(t0 - began).count();
        before = flood.answered;
      }
      if (window_end && t0 >= *window_end) break;
      Visits one = visit(port, "127.2.0.1", 1s, 1ms, [i](int) { return first_login(i); });
      Visits& into = window_end ? steady : early;
      into.ok_ms.insert(into.ok_ms.end(), one.ok_ms.begin(), one.ok_ms.end());
      into.refused += one.refused;
      into.other += one.other;
    }
    guesses_in_window = flood.answered - before;
  }
  flood.stop();
  st.counters["warm_up_s"] = warm_up_s;
  st.counters["early_logins_200"] = double(early.ok_ms.size());
  st.counters["early_logins_503"] = double(early.refused);
  st.counters["early_logins_other"] = double(early.other);
  st.counters["early_login_max_ms"] = most(early.ok_ms);
  st.counters["logins_200"] = double(steady.ok_ms.size());
  st.counters["logins_503"] = double(steady.refused);
  st.counters["logins_other"] = double(steady.other);
  st.counters["login_median_ms"] = median(steady.ok_ms);
  st.counters["login_max_ms"] = most(steady.ok_ms);
  st.counters["guesses_per_s"] = double(guesses_in_window) / 20.0;
  st.counters["guesser_503"] = double(flood.refused.load());
  st.counters["guesser_connects"] = double(flood.connects.load());
}
BENCHMARK(BM_GuessersFromManyAddresses)->Iterations(1)->Unit(benchmark::kSecond);

// The n-th address of 127.3.0.0/16.
std::string rotating_address(long n) { return fmt::format("127.3.{}.{}", (n / 256) % 256, n % 256); }

// 512 guessing connections that each take a fresh address of 127.3.0.0/16 after every five
// attempts, for 60 s. Meanwhile a browser whose login was accepted before loads the page on a
// connection of its own every 200 ms (127.2.0.2), each second a login whose header value needs
// its verification comes from an address that has logged in before (127.2.0.3), and every two
// seconds a first login from an address never seen before (127.2.1.N): how many of each were
// answered 200 within 1 s and 2 s, how fast, how many 503.
void BM_RotatingGuessers(benchmark::State& st) {
  GuardedConsole console(st);
  if (!console.server) return;
  const std::uint16_t port = console.server->port();
  // Both have logged in before the flood: the browser last, so that its value is remembered.
  for (const auto& [from, i] : {std::pair{"127.2.0.3", 1}, std::pair{"127.2.0.2", 0}}) {
    const int fd = dial(port, from);
    if (fd < 0 || round_trip(fd, first_login(i)) != 200) {
      st.SkipWithError("the first logins failed");
      return;
    }
    ::close(fd);
  }
  Visits browser, logins, newcomers;
  long addresses = 0, guesses = 0, guesser_503 = 0;
  for (auto _ : st) {
    GuessFlood flood(port, 512, [](int g, long k) { return rotating_address(long(k) * 512 + g); }, 5);
    std::thread browsing([&] { browser = visit(port, "127.2.0.2", 200ms, 60s, [](int) { return first_login(0); }); });
    std::thread arriving([&] {
      newcomers = visit(port, [](int i) { return fmt::format("127.2.1.{}", i + 1); }, 2s, 60s,
                        [](int i) { return first_login(i + 1000); });
    });
    logins = visit(port, "127.2.0.3", 1s, 60s, [](int i) { return first_login(i + 2); });
    browsing.join();
    arriving.join();
    flood.stop();
    addresses = flood.addresses;
    guesses = flood.answered;
    guesser_503 = flood.refused;
  }
  st.counters["browser_requests"] = double(browser.total());
  st.counters["browser_200_within_1s"] = double(browser.within(1000));
  st.counters["browser_503"] = double(browser.refused);
  st.counters["browser_median_ms"] = median(browser.ok_ms);
  st.counters["browser_max_ms"] = most(browser.ok_ms);
  st.counters["logins"] = double(logins.total());
  st.counters["logins_200_within_2s"] = double(logins.within(2000));
  st.counters["logins_503"] = double(logins.refused);
  st.counters["login_median_ms"] = median(logins.ok_ms);
  st.counters["login_max_ms"] = most(logins.ok_ms);
  st.counters["first_logins"] = double(newcomers.total());
  st.counters["first_logins_200_within_2s"] = double(newcomers.within(2000));
  st.counters["first_logins_503"] = double(newcomers.refused);
  st.counters["guesser_addresses"] = double(addresses);
  st.counters["guesses_answered"] = double(guesses);
  st.counters["guesser_503"] = double(guesser_503);
}
BENCHMARK(BM_RotatingGuessers)->Iterations(1)->Unit(benchmark::kSecond);

// The resident size of this process, in MiB.
double resident_mib() { return double(zyr::testing::resident_bytes()) / double(1 << 20); }

// What guessing leaves in memory: 60 wrong logins from 60 addresses at once, then 40 s of 128
// rotating guessers (as above), then 30 s of rest: the resident size before, after the logins,
// at the end of the flood and 30 s later.
void BM_GuessingMemory(benchmark::State& st) {
  GuardedConsole console(st);
  if (!console.server) return;
  const std::uint16_t port = console.server->port();
  double before = 0, after_logins = 0, after_flood = 0, later = 0;
  for (auto _ : st) {
    before = resident_mib();
    std::vector<std::thread> wrong;
    for (int i = 0; i < 60; ++i) {
      wrong.emplace_back([port, i] {
        const int fd = dial(port, fmt::format("127.4.0.{}", i + 1).c_str());
        if (fd < 0) return;
        round_trip(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
                           basic("admin:wrong-" + std::to_string(i)) + "\r\n\r\n");
        ::close(fd);
      });
    }
    for (auto& t : wrong) t.join();
    after_logins = resident_mib();
    {
      GuessFlood flood(port, 128, [](int g, long k) { return rotating_address(long(k) * 128 + g); }, 5);
      std::this_thread::sleep_for(40s);
      after_flood = resident_mib();
    }
    std::this_thread::sleep_for(30s);
    later = resident_mib();
  }
  st.counters["rss_before_mib"] = before;
  st.counters["rss_after_logins_mib"] = after_logins;
  st.counters["rss_after_flood_mib"] = after_flood;
  st.counters["rss_30s_later_mib"] = later;
}
BENCHMARK(BM_GuessingMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
