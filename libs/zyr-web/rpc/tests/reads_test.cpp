// Whole-file reads of the remote calls under the program's read budget: however many calls come
// at once, only those whose bytes fit are read, the rest wait in arrival order without a blocking
// thread, and every answer is the one a call alone gets.

#include <future>

#include "held_jobs.hpp"
#include "rpc_test_support.hpp"
#include "zyr-app-core/config_args/reply.hpp"

namespace zyr::web::rpc {
namespace {

namespace fs = std::filesystem;
using test::write_text;
using web::test::HeldJobs;

constexpr std::uint64_t kMiB = std::uint64_t(1) << 20;

class BudgetedReads : public test::RpcFixture {
 protected:
  static constexpr std::uint64_t kBudget = 2 * kMiB;

  BudgetedReads() {
    start({}, kBudget);
    engine::AppConfig c = engine::AppConfig::default_config();
    c.output.dir = (root_ / "out").string();
    EXPECT_EQ(call("save_config_cmd", "{\"config\":" + app_core::config_args::app_config_json(c) + "}").status, 200);
    std::string lines;
    while (lines.size() < 256 * 1024) lines += R"({"frame":"t61","crc_ok":true,"unit":"本部 \"A\""})" "\n";
    write_text(root_ / "out" / "2024-05-01_ch1.frames.jsonl", lines);
    write_text(root_ / "out" / "2024-05-01_ch1_voice_101500_c12.wav", std::string(16044, '\0'));
  }

  // One call as the server makes it: what the answer held back goes once its body is out.
  std::future<Reply> start_call(std::string name, std::string body) {
    auto answered = [](std::shared_ptr<RpcContext> ctx, std::string name, std::string body) -> asio::awaitable<Reply> {
      RpcAnswer a = co_await handle_request(ctx, std::move(name), std::string("application/json"), std::move(body));
      co_return std::move(a.reply);
    };
    return asio::co_spawn(runtime_->executor(), answered(ctx_, std::move(name), std::move(body)), asio::use_future);
  }
};

// Looked at every few milliseconds until it holds or a generous limit passes (a fault, never a
// slow machine, runs it out).
bool eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST_F(BudgetedReads, ConcurrentCallsReadOnlyWhatFitsTheBudgetAndTheRestWaitWithoutAThread) {
  constexpr std::size_t kCalls = 6;
  const struct {
    const char* method;
    std::string body;
    std::size_t reading;  // calls whose bytes fit the budget at once
  } cases[] = {
      {"read_jsonl", R"({"name":"2024-05-01_ch1.frames.jsonl","offset":0,"maxBytes":1048576})", 2},
      // More than the whole budget is cut to it: one such page at a time.
      {"read_jsonl", R"({"name":"2024-05-01_ch1.frames.jsonl","offset":0,"maxBytes":67108864})", 1},
      // The budget counts bytes, not calls: smaller pages go four at a time.
      {"read_jsonl", R"({"name":"2024-05-01_ch1.frames.jsonl","offset":0,"maxBytes":524288})", 4},
      {"list_calls", R"({"businessDay":"2024-05-01","replay":false})", 2},
  };
  runtime::Budget& budget = *app_->read_budget;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Reply alone = call(c.method, c.body);
    ASSERT_EQ(alone.status, 200) << alone.body;

    HeldJobs held;
    ctx_->task_probe = [&](std::string_view) { held.enter(); };
    const std::size_t threads_before = runtime_->blocking_pool().thread_count();
    std::vector<std::future<Reply>> calls;
    for (std::size_t i = 0; i < kCalls; ++i) calls.push_back(start_call(c.method, c.body));
    const bool settled = eventually([&] {
      return held.entered() > c.reading || (held.entered() == c.reading && budget.waiting() == kCalls - c.reading);
    });
    EXPECT_TRUE(settled);
    EXPECT_EQ(held.entered(), c.reading);
    EXPECT_EQ(budget.waiting(), kCalls - c.reading);
    // The waiting calls hold no blocking thread (a thread of the call before may not yet be idle).
    EXPECT_LE(runtime_->blocking_pool().thread_count(), threads_before + c.reading);
    held.release();
    for (auto& f : calls) EXPECT_EQ(f.get(), alone);
    ctx_->task_probe = nullptr;
    EXPECT_EQ(budget.held(), 0u);
    EXPECT_EQ(budget.waiting(), 0u);
  }
  EXPECT_LE(budget.peak(), kBudget);
}

}  // namespace
}  // namespace zyr::web::rpc
