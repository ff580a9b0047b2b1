#pragma once
// A budget of units (bytes) that Asio tasks take shares of: a share is granted once the units
// it asks for are free and every earlier asker has been served (arrival order, so a large ask
// is not passed over for ever by small ones), it can give back what it turns out not to need,
// and it goes back whole when dropped. A waiter whose task is cancelled gives up its place.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/runtime/wait_op.hpp"

namespace zyr::runtime {

class Budget {
  struct State;

 public:
  // Units held until dropped (or released). An empty share holds nothing.
  class Share {
   public:
    Share() = default;
    Share(Share&& o) noexcept : st_(std::move(o.st_)), units_(std::exchange(o.units_, 0)) {}
    Share& operator=(Share&& o) noexcept {
      if (this != &o) {
        release();
        st_ = std::move(o.st_);
        units_ = std::exchange(o.units_, 0);
      }
      return *this;
    }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share() { release(); }

    explicit operator bool() const { return st_ != nullptr; }
    std::uint64_t units() const { return units_; }
    // Gives back what is held above `units`; never takes more.
    void shrink_to(std::uint64_t units) {
      if (!st_ || units >= units_) return;
      const std::uint64_t back = units_ - units;
      units_ = units;
      give_back(st_, back);
    }
    void release() {
      if (auto st = std::move(st_)) give_back(st, std::exchange(units_, 0));
    }

   private:
    friend class Budget;
    Share(std::shared_ptr<State> st, std::uint64_t units) : st_(std::move(st)), units_(units) {}
    std::shared_ptr<State> st_;
    std::uint64_t units_ = 0;
  };

  // `on_idle` runs on the thread that gives back the last units held while nobody waits.
  explicit Budget(std::uint64_t capacity, std::function<void()> on_idle = {}) : st_(std::make_shared<State>()) {
    st_->capacity = capacity;
    st_->on_idle = std::move(on_idle);
  }
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  std::uint64_t capacity() const { return st_->capacity; }
  std::uint64_t held() const {
    std::lock_guard lock(st_->mu);
    return st_->held;
  }
  // The most units held at once since the budget was made.
  std::uint64_t peak() const {
    std::lock_guard lock(st_->mu);
    return st_->peak;
  }
  std::size_t waiting() const {
    std::lock_guard lock(st_->mu);
    return st_->queue.size();
  }

  // Completes with (error_code, Share) holding `units`, or the whole budget when they are more,
  // or with operation_aborted (an empty share) when the wait's cancellation slot fired first.
  template <class Token>
  auto async_acquire(std::uint64_t units, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, Share)>(
        [](auto handler, std::shared_ptr<State> st, std::uint64_t want) {
          using H = decltype(handler);
          auto ex = boost::asio::get_associated_executor(handler);
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          auto op = std::make_shared<WaitOp<H, decltype(ex), Share>>(std::move(handler), ex);
          want = std::min(want, st->capacity);
          std::unique_lock lock(st->mu);
          if (st->queue.empty() && want <= st->capacity - st->held) {
            take_locked(*st, want);
            lock.unlock();
            op->complete({}, Share(st, want));
            return;
          }
          const std::uint64_t id = ++st->last_id;
          // Before the waiter can be granted: the completion clears the slot.
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<State>(st), id](boost::asio::cancellation_type type) {
              if (type == boost::asio::cancellation_type::none) return;
              if (auto s = weak.lock()) withdraw(s, id);
            });
          }
          st->queue.push_back(Waiter{id, want, [op, weak = std::weak_ptr<State>(st), want](bool granted) {
                                       auto s = weak.lock();
                                       if (!granted || !s) return op->complete(boost::asio::error::operation_aborted, {});
                                       op->complete({}, Share(std::move(s), want));
                                     }});
        },
        token, st_, units);
  }

 private:
  using Grant = std::move_only_function<void(bool granted)>;
  struct Waiter {
    std::uint64_t id;
    std::uint64_t units;
    Grant grant;
  };
  struct State {
    mutable std::mutex mu;
    std::uint64_t capacity = 0;
    std::uint64_t held = 0;
    std::uint64_t peak = 0;
    std::uint64_t last_id = 0;
    std::deque<Waiter> queue;
    std::function<void()> on_idle;
  };

  static void take_locked(State& st, std::uint64_t units) {
    st.held += units;
    st.peak = std::max(st.peak, st.held);
  }

  // Under the lock: the waiters at the front whose units are free now, counted as held.
  static std::vector<Grant> due_locked(State& st) {
    std::vector<Grant> due;
    while (!st.queue.empty() && st.queue.front().units <= st.capacity - st.held) {
      take_locked(st, st.queue.front().units);
      due.push_back(std::move(st.queue.front().grant));
      st.queue.pop_front();
    }
    return due;
  }

  static void give_back(const std::shared_ptr<State>& st, std::uint64_t units) {
    std::vector<Grant> due;
    bool idle = false;
    {
      std::lock_guard lock(st->mu);
      st->held -= std::min(units, st->held);
      due = due_locked(*st);
      idle = st->held == 0 && st->queue.empty() && units > 0;
    }
    for (auto& g : due) g(true);
    if (idle && st->on_idle) st->on_idle();
  }

  // A cancelled waiter leaves the queue; those behind it may fit now.
  static void withdraw(const std::shared_ptr<State>& st, std::uint64_t id) {
    Grant cancelled;
    std::vector<Grant> due;
    {
      std::lock_guard lock(st->mu);
      for (auto it = st->queue.begin(); it != st->queue.end(); ++it) {
        if (it->id == id) {
          cancelled = std::move(it->grant);
          st->queue.erase(it);
          break;
        }
      }
      due = due_locked(*st);
    }
    if (cancelled) cancelled(false);
    for (auto& g : due) g(true);
  }

  std::shared_ptr<State> st_;
};

}  // namespace zyr::runtime
