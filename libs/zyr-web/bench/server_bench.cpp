// Keep-alive throughput and latency of the web console server for a small remote-call-sized
// reply: the server on two worker threads behind its full pipeline (guard, body limit, handler),
// driven by wrk over loopback (Debian package wrk; scripts/install-deps.sh installs it).
//
//   zyr-web-server_bench [--benchmark_filter=...]   (reports requests/s and p99 in ms)

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "platform/runtime/pool.hpp"
#include "zyr-web/server.hpp"

namespace {

namespace asio = boost::asio;
using namespace zyr;
namespace http = boost::beast::http;

// "99%    1.23ms" / "99%  850.00us" in wrk's latency distribution.
double to_ms(const std::string& value, const std::string& unit) {
  const double v = std::stod(value);
  if (unit == "us") return v / 1000.0;
  if (unit == "s") return v * 1000.0;
  return v;
}

void BM_KeepAliveRpcReply(benchmark::State& st) {
  runtime::Runtime::Options ro;
  ro.worker_threads = 2;
  runtime::Runtime rt(ro);
  web::StartOptions o;
  o.mount = [](web::Router& r) {
    r.route(http::verb::post, "/bench/rpc", [](web::RequestContext&) -> asio::awaitable<web::Response> {
      web::Response res{http::status::ok, 11};
      res.set(http::field::content_type, "application/json");
      res.body() = R"({"version":"1.0.0","mode":"desktop","selfUpdate":false})";
      res.prepare_payload();
      co_return res;
    }, web::BodyMode::read);
  };
  auto started = asio::co_spawn(rt.executor(), web::start_server(nullptr, {"127.0.0.1"}, 0, std::nullopt, o, rt),
                                asio::use_future)
                     .get();
  if (!started) {
    st.SkipWithError(started.error().c_str());
    return;
  }
  web::WebServer server = std::move(*started);
  const auto script = std::filesystem::temp_directory_path() / ("zyr-web-bench-" + std::to_string(::getpid()) + ".lua");
  std::ofstream(script) << "wrk.method = \"POST\"\nwrk.body = \"{}\"\nwrk.headers[\"Content-Type\"] = \"application/json\"\n";
  const std::string cmd = "wrk -t2 -c32 -d10s --latency -s " + script.string() + " http://127.0.0.1:" +
                          std::to_string(server.port()) + "/bench/rpc 2>&1";
  double rps = 0, p99 = 0;
  std::string out;
  for (auto _ : st) {
    out.clear();
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) {
      st.SkipWithError("wrk did not start");
      break;
    }
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  std::filesystem::remove(script);
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) rps = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))"))) p99 = to_ms(m[1], m[2]);
  if (rps == 0) st.SkipWithError(("wrk gave no figures (is it installed?): " + out).c_str());
  st.counters["requests_per_s"] = rps;
  st.counters["p99_ms"] = p99;
  if (out.find("Non-2xx") != std::string::npos) st.SkipWithError(("answers other than 2xx: " + out).c_str());
  asio::co_spawn(rt.executor(), server.shutdown(), asio::use_future).get();
}
BENCHMARK(BM_KeepAliveRpcReply)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
