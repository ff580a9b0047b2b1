#pragma once
// The async runtime: Boost.Asio worker threads for tasks, and a separate blocking pool that
// grows on demand for the engine, file and state operations that commands and remote calls run.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/runtime/thread.hpp"

namespace zyr::runtime {

// How a blocking job ended when it gave no result.
struct JoinError {
  enum Kind { Panicked, Cancelled };
  Kind kind = Panicked;
  std::string message;  // the panic's text (Panicked)
  // One line for messages: "タスクが panic した: {}" or "タスクが取り消された".
  std::string describe() const;
};

// Threads started on demand (up to a limit) that run blocking jobs one at a time each; a thread
// left idle longer than the keep-alive ends. Jobs run in submission order of their start.
class BlockingPool {
 public:
  // Called with true to run the job, or with false when it will never run (the pool stopped,
  // or no thread could be started while none exists).
  using Job = std::move_only_function<void(bool run)>;

  struct Options {
    std::string thread_name = "zyr-rt-blocking";
    std::size_t max_threads = 512;
    std::chrono::milliseconds keep_alive{10000};
    std::size_t stack_size = kDefaultStackSize;
  };

  BlockingPool() : BlockingPool(Options{}) {}
  explicit BlockingPool(Options options);
  // Stops the pool: queued jobs are cancelled, running ones finish, every thread ends.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void submit(Job job);
  // Never from one of the pool's own jobs (it would wait for itself).
  void shutdown();
  // Threads alive now (running or idle).
  std::size_t thread_count() const;

 private:
  struct State;
  static void worker(const std::shared_ptr<State>& st);
  std::shared_ptr<State> st_;
};

class Runtime {
 public:
  using executor_type = boost::asio::io_context::executor_type;

  struct Options {
    std::size_t worker_threads = 0;  // 0: one per processor
    std::string worker_name = "zyr-rt-worker";
    std::size_t stack_size = kDefaultStackSize;
    BlockingPool::Options blocking;
  };

  Runtime() : Runtime(Options{}) {}
  // Starts the worker threads; fails with a panic carrying the system's text when none starts.
  explicit Runtime(Options options);
  // shutdown().
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  executor_type executor() { return io_.get_executor(); }
  boost::asio::io_context& context() { return io_; }
  std::size_t worker_count() const { return workers_.size(); }

  // Runs `f` on the blocking pool and completes `token` with std::expected<R, JoinError>:
  // the result, or Panicked with the exception's text, or Cancelled when the runtime stopped
  // before the job ran. The completion runs on the handler's associated executor, by default
  // this runtime's workers (so after shutdown such completions are dropped with the workers).
  // Works with use_awaitable, use_future, deferred and callbacks.
  template <class F, class Token = boost::asio::default_completion_token_t<executor_type>>
  auto spawn_blocking(F f, Token&& token = boost::asio::default_completion_token_t<executor_type>{}) {
    using R = std::invoke_result_t<F&>;
    using Result = std::expected<R, JoinError>;
    return boost::asio::async_initiate<Token, void(Result)>(
        [this](auto handler, F fn) {
          auto ex = boost::asio::get_associated_executor(handler, executor());
          auto work = boost::asio::make_work_guard(ex);
          blocking_.submit([fn = std::move(fn), handler = std::move(handler), work = std::move(work)](
                               bool run) mutable {
            Result result = run ? invoke(fn) : Result(std::unexpect, JoinError{JoinError::Cancelled, {}});
            auto target = work.get_executor();
            boost::asio::post(target, [h = std::move(handler), r = std::move(result)]() mutable { std::move(h)(std::move(r)); });
            work.reset();
          });
        },
        token, std::move(f));
  }

  // Cancels queued blocking jobs, waits for running ones, stops the workers and joins them.
  // Called from outside the runtime (never from one of its tasks or jobs).
  void shutdown();

  BlockingPool& blocking_pool() { return blocking_; }

 private:
  template <class F>
  static auto invoke(F& fn) -> std::expected<std::invoke_result_t<F&>, JoinError> {
    using R = std::invoke_result_t<F&>;
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        return {};
      } else {
        return fn();
      }
    } catch (const std::exception& e) {
      return std::unexpected(JoinError{JoinError::Panicked, e.what()});
    } catch (...) {
      return std::unexpected(JoinError{JoinError::Panicked, "不明な panic"});
    }
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<executor_type> guard_;
  BlockingPool blocking_;
  std::vector<Thread> workers_;
  bool stopped_ = false;
};

}  // namespace zyr::runtime
