// The voice component fetch with a fake distributor (its notifications, an oversized manifest,
// a distributor that throws, a decoder kept in use, a fetch already running) and the update methods with fake hooks.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>

#include "rpc_test_support.hpp"
#include "zyr-app-core/ops.hpp"
#include "zyr-app-core/voice/voice.hpp"

namespace zyr::web::rpc {
namespace {

namespace voice = app_core::voice;
using namespace std::chrono_literals;

// Waits (without blocking a worker) until `flag` is set or a generous limit passes.
asio::awaitable<void> wait_for(const std::atomic<bool>& flag) {
  // Uses a timer on the coroutine's own executor, so the worker thread is free while waiting. The
  // loop makes at most 2000 waits of 5 ms, about 10 s in total.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 2000 && !flag.load(); ++i) {
    timer.expires_after(5ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

class FakeDistributor final : public voice::ComponentDistributor {
 public:
  // Sets entered, then waits for release when hold is set, then throws when throws is set.
  // Otherwise it returns the two component URLs.
  asio::awaitable<std::expected<voice::ComponentUrls, voice::VoiceFetchError>> request_component_urls(
      std::string) override {
    entered = true;
    if (hold) co_await wait_for(release);
    if (throws) throw std::runtime_error("応答を読めない");
    co_return voice::ComponentUrls{"https://downloads.meridane.jp/m.json", "https://downloads.meridane.jp/v.wasm"};
  }
  asio::awaitable<std::expected<voice::Bytes, voice::VoiceFetchError>> download_capped(std::string url,
                                                                                       std::size_t cap) override {
    // A URL ending in .json is the manifest and has manifest_size bytes; any other URL has 16
    // bytes. A size above cap fails as a download error, before any bytes are made.
    const std::size_t size = url.ends_with(".json") ? manifest_size : 16;
    if (size > cap) co_return std::unexpected(voice::VoiceFetchError::download("大きすぎる"));
    co_return voice::Bytes(size, 'x');
  }
  // The plain fields are set before the call. entered and release are atomic because the test
  // thread and a runtime worker both touch them.
  std::size_t manifest_size = 100;
  bool hold = false;
  bool throws = false;
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
};

struct NoDecoder final : engine::VoiceDecoderFactory {
  // A factory that never builds a decoder; setting it only marks that a decoder is in use.
  std::unique_ptr<engine::VoiceDecoder> new_decoder() override { return nullptr; }
};

class VoiceFetch : public test::RpcFixture {
 protected:
  VoiceFetch() {
    start();
    // A verification key is set so the fetch is not refused; WithoutKeyIsRefused clears it. The
    // distributor is swapped in under its mutex, and the status starts as Missing.
    app_->set_voice_verification(voice::VoiceVerification{"0.1.1", "RWQ"});
    {
      std::lock_guard lock(app_->voice.distributor_mutex);
      app_->voice.distributor = distributor_;
    }
    app_->set_voice_component_status(voice::VoiceComponentStatus::Missing{});
  }
  std::shared_ptr<FakeDistributor> distributor_ = std::make_shared<FakeDistributor>();
};

TEST_F(VoiceFetch, OversizedManifestFailsWithTwoNotifications) {
  // The subscription is made before the fetch, so every notification the fetch sends is queued.
  auto stream = app_core::ops::subscribe(*app_);
  // One byte over the limit.
  distributor_->manifest_size = voice::MANIFEST_LIMIT + 1;
  const Reply r = call("voice_component_fetch");
  EXPECT_EQ(r.status, 200);
  const json::Value status = body_of(r);
  EXPECT_EQ(status.at("state"), "failed");
  EXPECT_NE(status.at("reason").get<std::string>().find("大きすぎる"), std::string::npos);
  std::vector<std::string> states;
  // try_recv drains without waiting. Every queued notification must be a VoiceComponentChanged,
  // and the states must be exactly fetching, then failed.
  while (auto n = stream.notifications->try_recv()) {
    const auto* changed = std::get_if<app_core::state::VoiceComponentChanged>(&n->value);
    ASSERT_NE(changed, nullptr);
    states.emplace_back(changed->status.state());
  }
  EXPECT_EQ(states, (std::vector<std::string>{"fetching", "failed"}));
  // The stored status matches the answer of the fetch.
  EXPECT_EQ(call("voice_component_status").body, r.body);
}

TEST_F(VoiceFetch, AnErrorAfterFetchingWentOutIsAnsweredAsFailed) {
  // The throw happens after the fetching state went out. The answer is still 200, and the reason
  // carries the exception's text.
  distributor_->throws = true;
  const Reply r = call("voice_component_fetch");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"state":"failed","reason":"追加ファイルの取得が中断しました: 応答を読めない"})");
  EXPECT_EQ(call("voice_component_status").body, r.body);
}

TEST_F(VoiceFetch, AFailureKeepsTheDecoderInUse) {
  // With a decoder in use, the failure reason must end with a note that the current part stays in
  // use.
  app_->set_voice_decoder(std::make_shared<NoDecoder>());
  distributor_->manifest_size = voice::MANIFEST_LIMIT + 1;
  const std::string reason = body_of(call("voice_component_fetch")).at("reason").get<std::string>();
  EXPECT_TRUE(reason.ends_with("（今の部品を使い続けます）")) << reason;
}

TEST_F(VoiceFetch, ASecondFetchAnswersFetchingWhileTheFirstRuns) {
  // hold keeps the first fetch inside request_component_urls. The oversized manifest makes it end
  // as Failed once it is released.
  distributor_->hold = true;
  distributor_->manifest_size = voice::MANIFEST_LIMIT + 1;
  {
    auto first = asio::co_spawn(runtime_->executor(), handle_request(ctx_, "voice_component_fetch", "application/json", "{}"),
                                asio::use_future);
    // Polls from the test thread, for about 10 s at most, until the distributor has been entered.
    for (int i = 0; i < 2000 && !distributor_->entered; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(distributor_->entered);
    // While the first fetch runs, a second fetch is answered with the fetching state.
    EXPECT_EQ(call("voice_component_fetch").body, R"({"state":"fetching"})");
    distributor_->release = true;
    first.wait();
  }
  // Polls, for about 10 s at most, while the status is still Fetching, then expects Failed.
  for (int i = 0; i < 2000 && app_->voice_component_status().is<voice::VoiceComponentStatus::Fetching>(); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(app_->voice_component_status().is<voice::VoiceComponentStatus::Failed>());
}

TEST_F(VoiceFetch, WithoutKeyIsRefused) {
  // Without a verification key, the fetch is refused with 422.
  app_->set_voice_verification(std::nullopt);
  const Reply r = call("voice_component_fetch");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, R"("追加ファイルを確かめる鍵がありません")");
}

// ---- updates ------------------------------------------------------------------------------

class FakeUpdates final : public SelfUpdateHook {
 public:
  // Returns whatever outcome the test stored.
  asio::awaitable<UpdateCheckOutcome> check() override { co_return check_result; }
  // Sets installing, waits until release is set, then returns the stored result. A
  // default-constructed install_result is a success.
  asio::awaitable<std::expected<void, std::string>> install() override {
    installing = true;
    co_await wait_for(release);
    co_return install_result;
  }
  UpdateCheckOutcome check_result;
  std::expected<void, std::string> install_result;
  std::atomic<bool> installing{false};
  std::atomic<bool> release{false};
};

struct CountingRestart final : RestartHook {
  // Only counts restarts.
  void restart() override { ++count; }
  std::atomic<int> count{0};
};

class Updates : public test::RpcFixture {
 protected:
  Updates() {
    start();
    // Headless mode with both hooks set, which server_info reports as selfUpdate true.
    ctx_->mode = ServerMode::Headless;
    ctx_->self_update = hook_;
    ctx_->restart = restart_;
  }
  std::shared_ptr<FakeUpdates> hook_ = std::make_shared<FakeUpdates>();
  std::shared_ptr<CountingRestart> restart_ = std::make_shared<CountingRestart>();
};

TEST_F(Updates, InformationAndCheck) {
  EXPECT_EQ(call("server_info").body, R"({"version":"0.1.1","mode":"headless","selfUpdate":true})");
  // No newer version gives latest null, and a candidate gives its version and notes. An error
  // string becomes a 422 body.
  hook_->check_result = std::nullopt;
  EXPECT_EQ(call("update_check").body, R"({"current":"0.1.1","latest":null})");
  hook_->check_result = UpdateCandidate{"0.2.0", "修正"};
  EXPECT_EQ(call("update_check").body, R"({"current":"0.1.1","latest":{"version":"0.2.0","notes":"修正"}})");
  hook_->check_result = std::unexpected(std::string("届かない"));
  const Reply r = call("update_check");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, R"("届かない")");
}

TEST_F(Updates, OneInstallAtATimeAndTheRestartRunsOnceAfterSuccess) {
  // The first install stays inside the hook until release is set; the loop waits until it has
  // started.
  auto first = asio::co_spawn(runtime_->executor(), handle_request(ctx_, "update_install", "application/json", "{}"),
                              asio::use_future);
  for (int i = 0; i < 2000 && !hook_->installing; ++i) std::this_thread::sleep_for(5ms);
  // A second install while the first runs is refused with 422.
  const Reply busy = call("update_install");
  EXPECT_EQ(busy.status, 422);
  EXPECT_EQ(busy.body, R"("更新の処理が進行中です")");
  hook_->release = true;
  {
    // At the moment the answer is read, no restart has run. The test expects exactly one restart
    // once done has been destroyed, at the end of this block.
    RpcAnswer done = first.get();
    EXPECT_EQ(done.reply.status, 200);
    EXPECT_EQ(done.reply.body, "null");
    EXPECT_EQ(restart_->count, 0);  // not before the answer has gone
  }
  EXPECT_EQ(restart_->count, 1);

  // A failed install runs no restart, and the lock is free again.
  hook_->install_result = std::unexpected(std::string("署名が合わない"));
  const Reply failed = call("update_install");
  EXPECT_EQ(failed.status, 422);
  EXPECT_EQ(failed.body, R"("署名が合わない")");
  EXPECT_EQ(restart_->count, 1);
}

}  // namespace
}  // namespace zyr::web::rpc
