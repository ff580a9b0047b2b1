#pragma once
// A budget of units (bytes) that Asio tasks take shares of: a share is granted once the units
// it asks for are free and every earlier asker has been served (arrival order, so a large ask
// is not passed over for ever by small ones), it can give back what it turns out not to need,
// and it goes back whole when dropped. A waiter whose task is cancelled gives up its place.
// Asks can name their reader (a client address): what one reader holds at once is capped, and
// an ask waiting for its own reader's cap holds up nobody else's.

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
#include <map>
#include <memory>
#include <mutex>
#include <string>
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
    Share(Share&& o) noexcept
        : st_(std::move(o.st_)), units_(std::exchange(o.units_, 0)), reader_(std::move(o.reader_)) {}
    Share& operator=(Share&& o) noexcept {
      if (this != &o) {
        release();
        st_ = std::move(o.st_);
        units_ = std::exchange(o.units_, 0);
        reader_ = std::move(o.reader_);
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
      give_back(st_, back, reader_);
    }
    void release() {
      if (auto st = std::move(st_)) give_back(st, std::exchange(units_, 0), reader_);
    }
    // Whether some ask is waiting for units: what this share holds would serve it sooner.
    bool wanted() const {
      if (!st_) return false;
      std::lock_guard lock(st_->mu);
      return !st_->queue.empty();
    }

   private:
    friend class Budget;
    Share(std::shared_ptr<State> st, std::uint64_t units, std::string reader)
        : st_(std::move(st)), units_(units), reader_(std::move(reader)) {}
    std::shared_ptr<State> st_;
    std::uint64_t units_ = 0;
    std::string reader_;
  };

  // `on_idle` runs on the thread that gives back the last units held while nobody waits. A named
  // reader holds at most `per_reader` units at once (the whole budget when it is 0).
  explicit Budget(std::uint64_t capacity, std::function<void()> on_idle = {}, std::uint64_t per_reader = 0)
      : st_(std::make_shared<State>()) {
    st_->capacity = capacity;
    st_->per_reader = per_reader == 0 ? capacity : std::min(per_reader, capacity);
    st_->on_idle = std::move(on_idle);
  }
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  std::uint64_t capacity() const { return st_->capacity; }
  std::uint64_t per_reader() const { return st_->per_reader; }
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
  // What `reader` holds now.
  std::uint64_t held_by(const std::string& reader) const {
    std::lock_guard lock(st_->mu);
    auto it = st_->by_reader.find(reader);
    return it == st_->by_reader.end() ? 0 : it->second;
  }

  // Completes with (error_code, Share) holding `units`, or the whole budget when they are more,
  // or with operation_aborted (an empty share) when the wait's cancellation slot fired first.
  // A named `reader` is granted at most its cap, and waits while what it holds leaves too
  // little of its cap; the program's own reads name none.
  template <class Token>
  auto async_acquire(std::uint64_t units, Token&& token) {
    return async_acquire(units, std::string(), std::forward<Token>(token));
  }
  template <class Token>
  auto async_acquire(std::uint64_t units, std::string reader, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, Share)>(
        [](auto handler, std::shared_ptr<State> st, std::uint64_t want, std::string reader) {
          using H = decltype(handler);
          auto ex = boost::asio::get_associated_executor(handler);
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          auto op = std::make_shared<WaitOp<H, decltype(ex), Share>>(std::move(handler), ex);
          want = std::min(want, reader.empty() ? st->capacity : st->per_reader);
          std::vector<Grant> due;
          {
            std::lock_guard lock(st->mu);
            const std::uint64_t id = ++st->last_id;
            st->queue.push_back(Waiter{id, want, reader,
                                       [op, weak = std::weak_ptr<State>(st), want, reader](bool granted) {
                                         auto s = weak.lock();
                                         if (!granted || !s) return op->complete(boost::asio::error::operation_aborted, {});
                                         op->complete({}, Share(std::move(s), want, reader));
                                       }});
            due = due_locked(*st);
            // Before the waiter can be granted: the completion clears the slot.
            if (slot.is_connected() && !st->queue.empty() && st->queue.back().id == id) {
              slot.assign([weak = std::weak_ptr<State>(st), id](boost::asio::cancellation_type type) {
                if (type == boost::asio::cancellation_type::none) return;
                if (auto s = weak.lock()) withdraw(s, id);
              });
            }
          }
          for (auto& g : due) g(true);
        },
        token, st_, units, std::move(reader));
  }

 private:
  using Grant = std::move_only_function<void(bool granted)>;
  struct Waiter {
    std::uint64_t id;
    std::uint64_t units;
    std::string reader;
    Grant grant;
  };
  struct State {
    mutable std::mutex mu;
    std::uint64_t capacity = 0;
    std::uint64_t per_reader = 0;
    std::uint64_t held = 0;
    std::uint64_t peak = 0;
    std::uint64_t last_id = 0;
    std::deque<Waiter> queue;
    std::map<std::string, std::uint64_t> by_reader;  // named readers holding units
    std::function<void()> on_idle;
  };

  static void take_locked(State& st, const Waiter& w) {
    st.held += w.units;
    st.peak = std::max(st.peak, st.held);
    if (!w.reader.empty()) st.by_reader[w.reader] += w.units;
  }

  // Under the lock: the waiters whose units are free now, in arrival order, counted as held. One
  // that waits for its reader's own cap is passed over; the first other that does not fit stops
  // the rest.
  static std::vector<Grant> due_locked(State& st) {
    std::vector<Grant> due;
    for (auto it = st.queue.begin(); it != st.queue.end();) {
      if (!it->reader.empty()) {
        auto mine = st.by_reader.find(it->reader);
        if (mine != st.by_reader.end() && mine->second + it->units > st.per_reader) {
          ++it;
          continue;
        }
      }
      if (it->units > st.capacity - st.held) break;
      take_locked(st, *it);
      due.push_back(std::move(it->grant));
      it = st.queue.erase(it);
    }
    return due;
  }

  static void give_back(const std::shared_ptr<State>& st, std::uint64_t units, const std::string& reader) {
    std::vector<Grant> due;
    bool idle = false;
    {
      std::lock_guard lock(st->mu);
      st->held -= std::min(units, st->held);
      if (!reader.empty()) {
        auto mine = st->by_reader.find(reader);
        if (mine != st->by_reader.end() && (mine->second -= std::min(units, mine->second)) == 0) st->by_reader.erase(mine);
      }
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
