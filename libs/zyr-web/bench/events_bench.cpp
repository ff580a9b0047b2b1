// What one event session carries over loopback: 1024-bin waterfall lines and 160-sample audio
// blocks published on the bus, read by a Beast client in the same process. Reports events per
// second and the process CPU time per event (server and client together, so an upper bound).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <thread>

#include "zyr-web/events.hpp"

namespace zyr::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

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

}  // namespace
}  // namespace zyr::web
