/*
 * Two executors share this file: a blocking pool and an Asio runtime. The pool's state lives in a
 * shared State that each detached pool thread also holds. `submit` queues a job and starts a
 * thread only when fewer threads wait than jobs are queued, up to `max_threads`. A thread that
 * finds no job within `keep_alive` ends. `shutdown` hands every queued job `false`, then waits
 * until the thread count reaches zero. `Runtime` runs one io_context on its worker threads, and a
 * work guard keeps `run` from returning until `shutdown` drops it.
 */
#include "platform/runtime/pool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "platform/log/log.hpp"
#include "platform/runtime/panic.hpp"

namespace zyr::runtime {

std::string JoinError::describe() const {
  if (kind == Cancelled) return "タスクが取り消された";
  return fmt::format("タスクが panic した: {}", message);
}

struct BlockingPool::State {
  explicit State(Options o) : options(std::move(o)) {}
  const Options options;
  std::mutex mu;
  std::condition_variable work;   // a job arrived or the pool stops
  std::condition_variable ended;  // a thread ended
  std::deque<Job> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;
};

namespace {

// A pool that may start no thread could never run anything.
BlockingPool::Options usable(BlockingPool::Options o) {
  if (o.max_threads == 0) o.max_threads = 1;
  return o;
}

}  // namespace

BlockingPool::BlockingPool(Options options) : st_(std::make_shared<State>(usable(std::move(options)))) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::worker(const std::shared_ptr<State>& st) {
  std::unique_lock lock(st->mu);
  for (;;) {
    ++st->idle;
    // The wait returns false only on timeout with the queue still empty, which retires an idle
    // thread.
    const bool got = st->work.wait_for(lock, st->options.keep_alive, [&] { return st->stopping || !st->queue.empty(); });
    --st->idle;
    if (!got || st->stopping) break;
    Job job = std::move(st->queue.front());
    st->queue.pop_front();
    lock.unlock();
    try {
      job(true);
    } catch (...) {
      // Jobs report their own failures; nothing may end the pool thread.
    }
    // Destroying the job here runs its captures' destructors before the mutex is taken again.
    job = nullptr;
    lock.lock();
  }
  // The count falls before `ended` is signalled, so `shutdown`'s predicate sees zero.
  --st->threads;
  lock.unlock();
  st->ended.notify_all();
}

void BlockingPool::submit(Job job) {
  std::unique_lock lock(st_->mu);
  if (st_->stopping) {
    lock.unlock();
    job(false);
    return;
  }
  st_->queue.push_back(std::move(job));
  // `idle` counts threads parked in `wait_for`. For example, with 2 idle and 3 queued, one more
  // thread starts. With 3 idle, an existing thread takes the job.
  if (st_->idle < st_->queue.size() && st_->threads < st_->options.max_threads) {
    // The thread holds its own State reference because it still uses `ended` after `shutdown` may
    // have returned.
    auto st = st_;
    auto t = Thread::spawn(st_->options.thread_name, st_->options.stack_size, [st] { worker(st); });
    if (t) {
      ++st_->threads;
      t->detach();  // the pool counts its threads and waits for them in shutdown
    } else if (st_->threads == 0) {
      Job orphan = std::move(st_->queue.back());
      st_->queue.pop_back();
      lock.unlock();
      log::error("zyr_runtime", "ブロッキング用のスレッドを起こせない: {}", t.error());
      orphan(false);
      return;
    }
  }
  lock.unlock();
  st_->work.notify_one();
}

void BlockingPool::shutdown() {
  std::deque<Job> cancelled;
  {
    std::unique_lock lock(st_->mu);
    st_->stopping = true;
    cancelled.swap(st_->queue);
  }
  st_->work.notify_all();
  for (auto& job : cancelled) job(false);
  std::unique_lock lock(st_->mu);
  st_->ended.wait(lock, [&] { return st_->threads == 0; });
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(st_->mu);
  return st_->threads;
}

Runtime::Runtime(Options options)
    : io_(int(options.worker_threads ? options.worker_threads : std::max(1u, std::thread::hardware_concurrency()))),
      guard_(io_.get_executor()),
      blocking_(options.blocking) {
  // This is the same count the io_context was given as its concurrency hint.
  const std::size_t n =
      options.worker_threads ? options.worker_threads : std::max<std::size_t>(1, std::thread::hardware_concurrency());
  for (std::size_t i = 0; i < n; ++i) {
    auto t = Thread::spawn(options.worker_name, options.stack_size, [this] {
      for (;;) {
        try {
          // `run` returns normally only once the context is stopped. An exception escaping a
          // handler is logged and `run` is re-entered.
          io_.run();
          return;
        } catch (const std::exception& e) {
          log::error("zyr_runtime", "非同期タスクが panic で終わった: {}", e.what());
        } catch (...) {
          log::error("zyr_runtime", "非同期タスクが panic で終わった: {}", "不明な panic");
        }
      }
    });
    if (!t) {
      if (workers_.empty()) {
        throw Panic(fmt::format("非同期ランタイムのスレッドを起こせない: {}", t.error()));
      }
      // A partial start is kept when at least one worker is running.
      break;
    }
    workers_.push_back(std::move(*t));
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  // Blocking jobs finish or are cancelled first, while the workers can still run the completions
  // they post.
  blocking_.shutdown();
  guard_.reset();
  io_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) (void)t.join();
  }
}

}  // namespace zyr::runtime
