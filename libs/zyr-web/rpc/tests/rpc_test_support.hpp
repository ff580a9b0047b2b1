/*
 * Shared fixture for the remote-call tests: each test gets its own temporary root, with HOME
 * pointed inside it, and a runtime with two worker threads. A test must call start() before
 * request() or call(); start() builds the application state over root/data with real source
 * opening, real decoding and the standard presets, then an RpcContext sharing that state and the
 * runtime. request() spawns handle_request on the runtime's executor and blocks on its future.
 * call() is request() with a JSON media type, and body_of parses a reply body. Teardown releases
 * the context and the state before shutting the runtime down, and deletes the root last.
 */
#pragma once
// The remote calls over a real application state in a private data folder with the standard
// presets, on a real runtime: one call is the endpoint's checks, then the dispatcher.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "platform/json/parse.hpp"
#include "testing/env/scoped_env.hpp"
#include "zyr-app-core/state.hpp"
#include "zyr-engine/decode.hpp"
#include "zyr-engine/open_input.hpp"
#include "zyr-web/rpc/rpc.hpp"

namespace zyr::web::rpc::test {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& p) {
  // Binary mode keeps the bytes exactly as stored.
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const fs::path& p, std::string_view text) {
  // Parent folders are created first. trunc replaces any earlier content, which the jsonl paging
  // test relies on when it rewrites a file.
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

inline fs::path source_dir() {
  // ZYR_SOURCE_DIR gives the source tree; without it, the current directory is used. The standard
  // presets come from this folder.
  const char* dir = std::getenv("ZYR_SOURCE_DIR");
  return dir ? fs::path(dir) : fs::current_path();
}

class RpcFixture : public ::testing::Test {
 protected:
  RpcFixture() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id together with the suite and test names keeps roots apart. '/' is replaced so
    // that parameterized names do not create subfolders.
    std::string name = fmt::format("zyr-rpc-{}-{}-{}", ::getpid(), info->test_suite_name(), info->name());
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    root_ = fs::temp_directory_path() / name;
    // Clears anything left from an earlier run under the same name.
    fs::remove_all(root_);
    fs::create_directories(root_ / "data");
    // HOME points inside the root, so anything the code writes under the home folder stays in this
    // test's folder.
    env_.set("HOME", (root_ / "home").string());
    runtime::Runtime::Options ro;
    ro.worker_threads = 2;
    runtime_ = std::make_unique<runtime::Runtime>(ro);
  }
  // The context and state are released before the runtime shuts down, and the root is deleted
  // last. env_ is declared first, so it is destroyed last and puts HOME back after everything else
  // is gone.
  ~RpcFixture() override {
    ctx_.reset();
    app_.reset();
    runtime_->shutdown();
    fs::remove_all(root_);
  }

  // Builds the state (real sources and decoding) and the call context.
  void start(fs::path standard = {}, std::uint64_t read_budget = app_core::state::READ_BUDGET_BYTES) {
    app_core::state::AppStateOptions o;
    o.read_budget_bytes = read_budget;
    o.data_dir = root_ / "data";
    o.standard_presets_dir = standard.empty() ? source_dir() / "presets" : standard;
    o.hooks.open_source = engine::default_source_opener();
    o.hooks.decode_main = engine::make_decode_thread_main();
    // The stats sampler is turned off for tests.
    o.stats_sampler = false;
    app_ = app_core::AppState::create(std::move(o));
    ctx_ = std::make_shared<RpcContext>();
    ctx_->app = app_;
    ctx_->runtime = runtime_.get();
  }

  RpcAnswer request(std::string name, std::optional<std::string> content_type, std::string body) {
    auto fut = boost::asio::co_spawn(runtime_->executor(),
                                     handle_request(ctx_, std::move(name), std::move(content_type), std::move(body)),
                                     boost::asio::use_future);
    // Blocks the calling thread until the coroutine finishes. An exception thrown inside it is
    // rethrown here by get().
    return fut.get();
  }
  Reply call(std::string name, std::string body = "{}") {
    return request(std::move(name), std::string("application/json"), std::move(body)).reply;
  }
  json::Value body_of(const Reply& r) { return *json::parse(r.body); }

  fs::path config_file() const { return root_ / "data" / "config.json"; }

  zyr::testing::ScopedEnv env_;  // first: put back after everything else is gone
  fs::path root_;
  std::unique_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<app_core::AppState> app_;
  std::shared_ptr<RpcContext> ctx_;
};

}  // namespace zyr::web::rpc::test
