// What the event stream costs the server:
// - BM_SessionCarries: one session over loopback, as fast as it goes: 1024-bin waterfall lines
//   or 160-sample audio blocks published on the bus, read by a Beast client in the same
//   process; events per second and the process CPU time per event (server and client
//   together, so an upper bound).
// - BM_ClientCost: the cost of each further browser at the program's own pace. A publisher
//   sends the demonstration's mix at real time (about 75 messages and 67 KB a second: waterfall
//   lines, audio blocks, frames, radio states, call events, process figures) to sessions on as
//   many worker threads as the program's runtime has, read by clients on a thread of their
//   own: in bursts per block of samples as the engine sends them (spread:0), or each message
//   on its own, evenly spaced (spread:1, the worst case). The processor time of the workers and the publisher (not the clients) is taken
//   with 1 client and with 21; the cost of one client is the difference over 20, in percent of
//   one core.
//
//   zyr-web-events_bench [--benchmark_filter=ClientCost]   (ZYR_BENCH_SECONDS: each phase, 10;
//   ZYR_BENCH_WORKERS: worker threads, one per processor)

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "zyr-web/events.hpp"

namespace zyr::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

void BM_SessionCarries(benchmark::State& state) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto [etx, erx] = engine::make_event_bus();
  auto [ntx, nrx] = runtime::broadcast<app_core::AppEvent>(app_core::state::NOTIFICATION_CAPACITY);
  auto [stx, srx] = runtime::watch<bool>(false);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));

  asio::io_context cio;
  beast::websocket::stream<tcp::socket> client(cio);
  client.next_layer().connect(acceptor.local_endpoint());
  std::thread server([&] {
    tcp::socket s(io);
    acceptor.accept(s);
    EventSocket ws(std::move(s));
    configure_event_socket(ws);
    ws.accept();
    asio::co_spawn(asio::make_strand(io),
                   event_session(std::move(ws), app_core::ClientEvents(etx.subscribe(), ntx.subscribe()), stx.subscribe()),
                   asio::detached);
  });
  client.handshake("127.0.0.1", "/api/events");
  server.join();

  engine::WaterfallEvent w{"r1", 0, 351000000, 2400000, std::vector<float>(1024, -90.0f)};
  engine::AudioEvent a{"r1", "t61-tr1", 0, std::vector<std::int16_t>(160, 100)};
  const bool audio = state.range(0) == 1;
  constexpr int kBatch = 1000;  // well inside the bus ring
  beast::flat_buffer buf;
  std::int64_t events = 0;
  const double cpu0 = cpu_seconds();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      if (audio) {
        a.seq = std::uint64_t(events + i);
        etx.send(engine::EngineEvent{a});
      } else {
        w.seq = std::uint64_t(events + i);
        etx.send(engine::EngineEvent{w});
      }
    }
    for (int i = 0; i < kBatch; ++i) {
      client.read(buf);
      buf.consume(buf.size());
    }
    events += kBatch;
  }
  const double cpu = cpu_seconds() - cpu0;
  state.SetItemsProcessed(events);
  state.counters["cpu_us_per_event"] = events ? cpu / double(events) * 1e6 : 0.0;
  stx.send(true);
  beast::error_code ec;
  client.read(buf, ec);  // the Close
  guard.reset();
  io.stop();
  runner.join();
}
BENCHMARK(BM_SessionCarries)->Arg(0)->Arg(1)->ArgNames({"audio"})->UseRealTime();

// ---- the demonstration's mix at real time ---------------------------------------------------

// Processor time of one thread so far, in seconds.
double thread_cpu(pthread_t t) {
  clockid_t id;
  if (::pthread_getcpuclockid(t, &id) != 0) return 0;
  timespec ts{};
  ::clock_gettime(id, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The members frame and event records share, as one T61 traffic channel fills them.
template <class Record>
Record on_channel(std::uint64_t si) {
  Record rec;
  rec.ts = "2024-05-01T12:34:56.789+09:00";
  rec.radio = "r1";
  rec.ch = "t61-tr1";
  rec.standard = "t61-n";
  rec.si = si;
  return rec;
}

engine::EngineEvent frame_event(std::uint64_t n) {
  auto rec = on_channel<engine::FrameRecord>(n * 1920);
  rec.freq_hz = 351'012'500;
  rec.kind = "traffic";
  engine::T61Part part;
  part.sw_hd = 1;
  part.rich = engine::RichRecord{3, true, "1f3a5c"};
  part.tch_hex = std::string(72, 'a');
  part.elcelp = engine::ElcelpRecord{true, std::string(64, 'c'), 2};
  rec.part = std::move(part);
  return engine::EngineEvent{engine::FrameEvent{"r1", "t61-tr1", std::move(rec)}};
}

engine::EngineEvent call_event(std::uint64_t n) {
  auto rec = on_channel<engine::EventRecord>(n);
  rec.kind = n % 2 ? "call_end" : "call_start";
  rec.summary = "通話開始 UC 12 → GC 3";
  rec.detail = json::Value{{"src", 12}, {"dst", 3}, {"cipher", false}};
  return engine::EngineEvent{engine::RecordEvent{"r1", "t61-tr1", std::move(rec)}};
}

engine::EngineEvent radio_status(std::uint64_t n) {
  engine::RadioStatus s{"r1", engine::RadioState::running(), 0.02f, 0, 0,
                        engine::PlaybackStatus{n * 2'400'000, 600 * 2'400'000ull, 2.4e6, 1.0f, false, false,
                                               std::string("2024-05-01T12:00:00Z")}};
  return engine::EngineEvent{std::move(s)};
}

// One second of the mix in the order the engine sends it, ten blocks a second: each block's
// waterfall line, then what the block's decoding gave (5 audio blocks of 20 ms, 1 or 2 frames),
// once a second a radio state, every other second a process figure and a call event. Each
// burst is a list of events sent back to back.
std::vector<std::vector<engine::EngineEvent>> one_second(std::uint64_t second) {
  std::vector<std::vector<engine::EngineEvent>> bursts;
  for (std::uint64_t block = 0; block < 10; ++block) {
    engine::WaterfallEvent w{"r1", second * 10 + block, 351'000'000, 2'400'000, std::vector<float>(1024)};
    for (std::size_t i = 0; i < w.bins.size(); ++i) w.bins[i] = -110.0f + float((i * 31 + block) % 40);
    bursts.push_back({});
    bursts.back().push_back(engine::EngineEvent{std::move(w)});
    bursts.push_back({});
    auto& decoded = bursts.back();
    for (std::uint64_t k = 0; k < 5; ++k) {
      engine::AudioEvent a{"r1", "t61-tr1", second * 50 + block * 5 + k, std::vector<std::int16_t>(160)};
      for (std::size_t i = 0; i < a.pcm.size(); ++i) a.pcm[i] = std::int16_t((i * 97 + k) % 2000 - 1000);
      decoded.push_back(engine::EngineEvent{std::move(a)});
    }
    decoded.push_back(frame_event(second * 13 + block));
    if (block % 3 == 0) decoded.push_back(frame_event(second * 13 + 10 + block / 3));
    if (block == 0) decoded.push_back(radio_status(second));
    if (block == 5 && second % 2 == 0) {
      decoded.push_back(engine::EngineEvent{engine::ProcessStats{12.5f, 8}});
      decoded.push_back(call_event(second));
    }
  }
  return bursts;
}

// Clients that read and count, all on one thread of their own.
struct Readers {
  struct One {
    explicit One(asio::io_context& io) : ws(io) {}
    beast::websocket::stream<tcp::socket> ws;
    beast::flat_buffer buf;
  };

  asio::io_context io;
  std::vector<std::unique_ptr<One>> clients;
  std::atomic<std::uint64_t> messages{0}, bytes{0};
  std::thread thread;

  void read(One& c) {
    c.ws.async_read(c.buf, [this, &c](beast::error_code ec, std::size_t n) {
      if (ec) return;
      ++messages;
      bytes += n;
      c.buf.consume(c.buf.size());
      read(c);
    });
  }
  void start() {
    for (auto& c : clients) read(*c);
    thread = std::thread([this] { io.run(); });
  }
  ~Readers() {
    for (auto& c : clients) {
      beast::error_code ignored;
      c->ws.next_layer().close(ignored);
    }
    if (thread.joinable()) thread.join();
  }
};

// As many worker threads as the program's runtime has (one per processor), or ZYR_BENCH_WORKERS.
std::size_t worker_count() {
  if (const char* env = std::getenv("ZYR_BENCH_WORKERS")) return std::max(1, std::atoi(env));
  return std::max(1u, std::thread::hardware_concurrency());
}

struct Phase {
  double server_cpu = 0;  // seconds, workers and publisher
  double wall = 0;        // seconds
  double messages_per_client_s = 0;
  double kbytes_per_client_s = 0;
};

// `clients` sessions for `seconds` of the mix at real time, after a second to settle.
Phase run_phase(int clients, double seconds, bool spread) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> workers;
  for (std::size_t i = 0; i < worker_count(); ++i) workers.emplace_back([&] { io.run(); });
  auto [etx, erx] = engine::make_event_bus();
  auto [ntx, nrx] = runtime::broadcast<app_core::AppEvent>(app_core::state::NOTIFICATION_CAPACITY);
  auto [stx, srx] = runtime::watch<bool>(false);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto shared = std::make_shared<EventMessages>();  // as the console's sessions share them

  Readers readers;
  for (int i = 0; i < clients; ++i) {
    auto c = std::make_unique<Readers::One>(readers.io);
    c->ws.next_layer().connect(acceptor.local_endpoint());
    std::thread server([&] {
      tcp::socket s(asio::make_strand(io));
      acceptor.accept(s);
      EventSocket ws(std::move(s));
      configure_event_socket(ws);
      ws.accept();
      auto ex = ws.get_executor();
      asio::co_spawn(ex, event_session(std::move(ws), app_core::ClientEvents(etx.subscribe(), ntx.subscribe()),
                                       stx.subscribe(), SessionPeriods{}, shared),
                     asio::detached);
    });
    c->ws.handshake("127.0.0.1", "/api/events");
    server.join();
    readers.clients.push_back(std::move(c));
  }
  readers.start();

  std::atomic<bool> running{true};
  // Bursts as the engine sends them, or (`spread`) every event on its own, evenly spaced.
  std::thread publisher([&] {
    const auto t0 = Clock::now();
    for (std::uint64_t second = 0; running; ++second) {
      auto bursts = one_second(second);
      std::vector<std::vector<engine::EngineEvent>> plan;
      for (auto& b : bursts) {
        if (!spread) {
          plan.push_back(std::move(b));
          continue;
        }
        for (auto& e : b) plan.push_back({}), plan.back().push_back(std::move(e));
      }
      const auto start = t0 + std::chrono::seconds(second);
      const auto step = std::chrono::duration_cast<Clock::duration>(1s) / std::int64_t(plan.size());
      for (std::size_t i = 0; i < plan.size() && running; ++i) {
        std::this_thread::sleep_until(start + step * std::int64_t(i));
        for (auto& e : plan[i]) etx.send(std::move(e));
      }
    }
  });

  std::this_thread::sleep_for(1s);
  auto worker_cpu = [&] {
    double sum = thread_cpu(publisher.native_handle());
    for (auto& w : workers) sum += thread_cpu(w.native_handle());
    return sum;
  };
  const double cpu0 = worker_cpu();
  const std::uint64_t m0 = readers.messages, b0 = readers.bytes;
  const auto w0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double cpu1 = worker_cpu();
  const std::uint64_t m1 = readers.messages, b1 = readers.bytes;
  const auto w1 = Clock::now();
  running = false;
  publisher.join();

  Phase p;
  p.server_cpu = cpu1 - cpu0;
  p.wall = std::chrono::duration<double>(w1 - w0).count();
  p.messages_per_client_s = double(m1 - m0) / clients / p.wall;
  p.kbytes_per_client_s = double(b1 - b0) / clients / p.wall / 1000.0;

  stx.send(true);
  std::this_thread::sleep_for(200ms);
  guard.reset();
  io.stop();
  for (auto& w : workers) w.join();
  return p;
}

void BM_ClientCost(benchmark::State& state) {
  const char* env = std::getenv("ZYR_BENCH_SECONDS");
  const double seconds = env ? std::atof(env) : 10.0;
  Phase one, many;
  for (auto _ : state) {
    one = run_phase(1, seconds, state.range(0) == 1);
    many = run_phase(21, seconds, state.range(0) == 1);
  }
  const double core1 = one.server_cpu / one.wall * 100.0;
  const double core21 = many.server_cpu / many.wall * 100.0;
  state.counters["cpu_pct_1_client"] = core1;
  state.counters["cpu_pct_21_clients"] = core21;
  state.counters["pct_core_per_client"] = (core21 - core1) / 20.0;
  state.counters["messages_per_client_s"] = many.messages_per_client_s;
  state.counters["kB_per_client_s"] = many.kbytes_per_client_s;
}
BENCHMARK(BM_ClientCost)->Arg(0)->Arg(1)->ArgNames({"spread"})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace zyr::web
