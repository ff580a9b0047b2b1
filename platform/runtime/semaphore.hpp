#pragma once
// A counting semaphore for Asio tasks: waiters are served in arrival order, those that ask to go
// ahead before all others (in arrival order among themselves), a permit can be tried without
// waiting (never ahead of a waiter), and a waiter whose task is cancelled gives up its place. A
// permit is an owned value that goes back when it is dropped.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/runtime/wait_op.hpp"

namespace zyr::runtime {

class Semaphore {
  struct State;

 public:
  // One permit, returned when dropped (or by release()). An empty permit holds nothing.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : st_(std::move(o.st_)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        st_ = std::move(o.st_);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }
    explicit operator bool() const { return st_ != nullptr; }
    void release() {
      if (auto st = std::move(st_)) give_back(st);
    }

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::shared_ptr<State> st_;
  };

  explicit Semaphore(std::size_t permits) : st_(std::make_shared<State>()) { st_->free = permits; }
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // A permit when one is free and nobody waits; none otherwise.
  std::optional<Permit> try_acquire() {
    std::lock_guard lock(st_->mu);
    if (st_->free == 0 || !st_->queue.empty()) return std::nullopt;
    --st_->free;
    return Permit(st_);
  }

  std::size_t available() const {
    std::lock_guard lock(st_->mu);
    return st_->free;
  }
  std::size_t waiting() const {
    std::lock_guard lock(st_->mu);
    return st_->queue.size();
  }

  // Completes with (error_code, Permit): a permit, or operation_aborted (empty permit) when the
  // wait's cancellation slot fired first. One that goes `ahead` is served before every waiter
  // that does not.
  template <class Token>
  auto async_acquire(Token&& token, bool ahead = false) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, Permit)>(
        [](auto handler, std::shared_ptr<State> st, bool ahead) {
          using H = decltype(handler);
          auto ex = boost::asio::get_associated_executor(handler);
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          auto op = std::make_shared<WaitOp<H, decltype(ex), Permit>>(std::move(handler), ex);
          std::unique_lock lock(st->mu);
          if (st->free > 0 && st->queue.empty()) {
            --st->free;
            lock.unlock();
            op->complete({}, Permit(st));
            return;
          }
          const std::uint64_t id = ++st->last_id;
          Waiter w{id, ahead, [op, weak = std::weak_ptr<State>(st)](bool granted) {
                     if (!granted) return op->complete(boost::asio::error::operation_aborted, {});
                     auto s = weak.lock();
                     if (!s) return op->complete(boost::asio::error::operation_aborted, {});
                     op->complete({}, Permit(std::move(s)));
                   }};
          if (ahead) {
            st->queue.insert(st->queue.begin() + static_cast<std::ptrdiff_t>(st->ahead), std::move(w));
            ++st->ahead;
          } else {
            st->queue.push_back(std::move(w));
          }
          lock.unlock();
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<State>(st), id](boost::asio::cancellation_type type) {
              if (type == boost::asio::cancellation_type::none) return;
              auto s = weak.lock();
              if (!s) return;
              std::move_only_function<void(bool)> cb;
              {
                std::lock_guard l(s->mu);
                for (auto it = s->queue.begin(); it != s->queue.end(); ++it) {
                  if (it->id == id) {
                    cb = std::move(it->grant);
                    if (it->ahead) --s->ahead;
                    s->queue.erase(it);
                    break;
                  }
                }
              }
              if (cb) cb(false);
            });
          }
        },
        token, st_, ahead);
  }

 private:
  struct Waiter {
    std::uint64_t id;
    bool ahead;
    std::move_only_function<void(bool granted)> grant;
  };
  struct State {
    mutable std::mutex mu;
    std::size_t free = 0;
    std::uint64_t last_id = 0;
    std::deque<Waiter> queue;  // those that go ahead first
    std::size_t ahead = 0;     // how many of them go ahead
  };

  // A returned permit goes straight to the first waiter, else back to the free count.
  static void give_back(const std::shared_ptr<State>& st) {
    std::move_only_function<void(bool)> next;
    {
      std::lock_guard lock(st->mu);
      if (st->queue.empty()) {
        ++st->free;
        return;
      }
      next = std::move(st->queue.front().grant);
      if (st->queue.front().ahead) --st->ahead;
      st->queue.pop_front();
    }
    next(true);
  }

  std::shared_ptr<State> st_;
};

}  // namespace zyr::runtime
