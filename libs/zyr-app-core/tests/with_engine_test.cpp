// The engine runner: the engine step's own result passes through, a step that throws becomes
// the engine-task failure, and the lock is free again for the next step either way.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <stdexcept>
#include <thread>

#include "platform/runtime/pool.hpp"
#include "state_test_support.hpp"
#include "zyr-app-core/with_engine.hpp"

namespace zyr::app_core::state::test {
namespace {

namespace asio = boost::asio;

// Built on TempHome, so the application state's data and preset folders live in the private
// temporary folder.
class WithEngine : public TempHome {
 protected:
  WithEngine() : runtime_(runtime_options()), state_(AppState::create(options())) {}
  static runtime::Runtime::Options runtime_options() {
    runtime::Runtime::Options o;
    o.worker_threads = 1;
    return o;
  }
  template <class F>
  auto run(F step) {
    // Spawns the with_engine coroutine on the runtime and blocks on its future; the outer result
    // is the task's, the step's own value sits inside it.
    return asio::co_spawn(runtime_.executor(), ops::with_engine(runtime_, *state_, std::move(step)), asio::use_future)
        .get();
  }
  runtime::Runtime runtime_;
  std::shared_ptr<AppState> state_;
};

TEST_F(WithEngine, TheStepRunsOnABlockingThreadAndItsResultPassesThrough) {
  const auto caller = std::this_thread::get_id();
  // The step reports its own error if it ran on the test's thread.
  auto ids = run([caller](engine::Engine& e) -> std::expected<std::size_t, std::string> {
    if (std::this_thread::get_id() == caller) return std::unexpected("呼び出し元で動いた");
    return e.radio_states().size();
  });
  ASSERT_TRUE(ids);
  // A fresh engine here has no radios, so the inner result holds 0.
  EXPECT_EQ(*ids, (std::expected<std::size_t, std::string>(0u)));
  // The engine's refusal arrives as the step's inner error inside a successful task.
  auto refused = run([](engine::Engine& e) { return e.set_iq_recording("r9", true); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error(), "無線機 r9 が無い");
}

TEST_F(WithEngine, AThrowingStepFailsTheTaskAndLeavesTheLockFree) {
  // The thrown exception becomes the outer failure, with its message kept as the cause.
  auto failed = run([](engine::Engine&) -> int { throw std::runtime_error("壊れた"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "エンジン操作のタスクが panic した");
  EXPECT_EQ(failed.error().cause.message, "壊れた");
  auto next = run([](engine::Engine& e) { e.stop_all(); });
  EXPECT_TRUE(next);
  // Locking directly after the failed and the next step shows the lock was released.
  auto guard = state_->engine->lock();  // free again
  EXPECT_TRUE(guard->radio_states().empty());
}

}  // namespace
}  // namespace zyr::app_core::state::test
