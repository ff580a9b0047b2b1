#pragma once
// What the channels share: the receive and send error values, and the list of waits
// that a channel wakes when it changes, including waits of Boost.Asio tasks (with cancellation).

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace zyr::runtime {

// Why a receive gave no value.
struct RecvError {
  enum Kind {
    Empty,    // nothing waiting (non-blocking receive)
    Timeout,  // nothing arrived before the deadline
    Lagged,   // broadcast only: the oldest `lagged` items were lost; the next receive goes on
    Closed,   // every sender is gone and everything held has been read
  };
  Kind kind = Empty;
  std::uint64_t lagged = 0;
  friend bool operator==(const RecvError&, const RecvError&) = default;
};

// Why a send failed; the value comes back so that the caller can offer it again.
template <class T>
struct SendError {
  enum Kind {
    Full,     // a bounded queue without room (non-blocking send)
    Timeout,  // still no room at the deadline
    Closed,   // the receiver is gone
  };
  Kind kind;
  T value;
};

namespace detail {

// The waits parked on one channel. Guarded by the channel's mutex; woken waits are taken out
// under it and called after it is released.
class Waiters {
 public:
  using Wake = std::move_only_function<void()>;

  std::uint64_t add(Wake wake) {
    const std::uint64_t id = ++last_id_;
    list_.emplace_back(id, std::move(wake));
    return id;
  }
  // True when the wait was still parked.
  bool remove(std::uint64_t id) {
    for (auto it = list_.begin(); it != list_.end(); ++it) {
      if (it->first == id) {
        list_.erase(it);
        return true;
      }
    }
    return false;
  }
  std::vector<std::pair<std::uint64_t, Wake>> take() { return std::exchange(list_, {}); }
  std::size_t size() const { return list_.size(); }

  static void wake(std::vector<std::pair<std::uint64_t, Wake>> woken) {
    for (auto& w : woken) w.second();
  }

 private:
  std::uint64_t last_id_ = 0;
  std::vector<std::pair<std::uint64_t, Wake>> list_;
};

// One Asio wait: completes exactly once, with success when woken or operation_aborted when its
// cancellation slot fires first. The handler runs on its associated executor.
template <class Handler, class Executor>
struct AsyncWaitOp : std::enable_shared_from_this<AsyncWaitOp<Handler, Executor>> {
  AsyncWaitOp(Handler h, const Executor& ex) : handler(std::move(h)), work(ex) {}

  void complete(boost::system::error_code ec) {
    if (done.exchange(true)) return;
    auto self = this->shared_from_this();
    boost::asio::post(work.get_executor(), [self, ec]() mutable {
      boost::asio::get_associated_cancellation_slot(self->handler).clear();
      Handler h = std::move(self->handler);
      self->work.reset();
      std::move(h)(ec);
    });
  }

  Handler handler;
  boost::asio::executor_work_guard<Executor> work;
  std::atomic<bool> done{false};
  std::uint64_t id = 0;  // guarded by the channel's mutex; 0 while not parked
};

// Starts an Asio wait on a channel `State` (members `mu` and `waiters`) that completes as soon
// as `ready()` (called with `mu` held) is true; it consumes nothing.
template <class State, class Ready, class Token>
auto async_wait(std::shared_ptr<State> state, Ready ready, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      [](auto handler, std::shared_ptr<State> st, Ready is_ready) {
        using H = decltype(handler);
        auto ex = boost::asio::get_associated_executor(handler);
        using Op = AsyncWaitOp<H, decltype(ex)>;
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto op = std::make_shared<Op>(std::move(handler), ex);
        if (slot.is_connected()) {
          slot.assign([weak_st = std::weak_ptr<State>(st), weak_op = std::weak_ptr<Op>(op)](
                          boost::asio::cancellation_type type) {
            if (type == boost::asio::cancellation_type::none) return;
            auto o = weak_op.lock();
            if (!o) return;
            if (auto s = weak_st.lock()) {
              std::lock_guard lock(s->mu);
              if (o->id != 0) s->waiters.remove(std::exchange(o->id, 0));
            }
            o->complete(boost::asio::error::operation_aborted);
          });
        }
        std::unique_lock lock(st->mu);
        if (is_ready()) {
          lock.unlock();
          op->complete({});
          return;
        }
        // A woken wait is no longer in the list, so a late cancellation finds nothing to remove.
        op->id = st->waiters.add([op] { op->complete({}); });
      },
      token, std::move(state), std::move(ready));
}

}  // namespace detail
}  // namespace zyr::runtime
