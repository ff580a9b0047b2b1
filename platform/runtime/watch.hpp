#pragma once
// A watch channel: one sender keeps a latest value; receivers read it at any time and can
// wait for the next change (threads block, Asio tasks await), or for the sender to go.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/runtime/wait.hpp"

namespace zyr::runtime {

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex mu;
  std::condition_variable cv;
  Waiters waiters;
  T value;
  std::uint64_t version = 0;
  bool sender = true;
};

}  // namespace detail

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial);

// The one sending end (move-only). Dropping it closes the channel: receivers keep the last
// value and their waits end.
template <class T>
class WatchSender {
 public:
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      close();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { close(); }

  // Replaces the value and wakes every waiting receiver. The value is kept even when no
  // receiver exists yet, so a later one still sees it.
  void send(T value) const {
    std::vector<std::pair<std::uint64_t, detail::Waiters::Wake>> woken;
    {
      std::lock_guard lock(st_->mu);
      st_->value = std::move(value);
      ++st_->version;
      woken = st_->waiters.take();
    }
    st_->cv.notify_all();
    detail::Waiters::wake(std::move(woken));
  }

  T get() const {
    std::lock_guard lock(st_->mu);
    return st_->value;
  }

  // A receiver that counts the current value as seen.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(st_); }

 private:
  friend std::pair<WatchSender<T>, WatchReceiver<T>> watch<T>(T);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> st) : st_(std::move(st)) {}

  void close() {
    if (!st_) return;
    std::vector<std::pair<std::uint64_t, detail::Waiters::Wake>> woken;
    {
      std::lock_guard lock(st_->mu);
      st_->sender = false;
      woken = st_->waiters.take();
    }
    st_->cv.notify_all();
    detail::Waiters::wake(std::move(woken));
    st_.reset();
  }

  std::shared_ptr<detail::WatchState<T>> st_;
};

// A receiving end; copies share the channel but keep their own note of what they have seen.
template <class T>
class WatchReceiver {
 public:
  enum class Wait { Changed, Timeout, Closed };

  // The current value (does not mark it seen).
  T get() const {
    std::lock_guard lock(st_->mu);
    return st_->value;
  }
  // The current value, marked seen.
  T get_and_mark() {
    std::lock_guard lock(st_->mu);
    seen_ = st_->version;
    return st_->value;
  }
  // True when a value arrived that this receiver has not marked seen.
  bool has_changed() const {
    std::lock_guard lock(st_->mu);
    return seen_ != st_->version;
  }
  bool is_closed() const {
    std::lock_guard lock(st_->mu);
    return !st_->sender;
  }

  // Waits for a value not yet seen and marks it seen: Changed, or Closed when the sender is
  // gone with nothing new.
  Wait changed() {
    std::unique_lock lock(st_->mu);
    auto& s = *st_;
    s.cv.wait(lock, [&] { return seen_ != s.version || !s.sender; });
    if (seen_ == s.version) return Wait::Closed;
    seen_ = s.version;
    return Wait::Changed;
  }
  template <class Clock, class Duration>
  Wait changed_until(std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lock(st_->mu);
    auto& s = *st_;
    const bool woke = s.cv.wait_until(lock, deadline, [&] { return seen_ != s.version || !s.sender; });
    if (seen_ != s.version) {
      seen_ = s.version;
      return Wait::Changed;
    }
    return woke ? Wait::Closed : Wait::Timeout;
  }
  template <class Rep, class Period>
  Wait changed_for(std::chrono::duration<Rep, Period> timeout) {
    return changed_until(std::chrono::steady_clock::now() + timeout);
  }

  // Asio: completes (with success) once has_changed() or is_closed() holds; marks nothing.
  // Completes with operation_aborted when its cancellation slot fires first.
  template <class Token>
  auto async_wait_ready(Token&& token) {
    return detail::async_wait(
        st_, [s = st_.get(), seen = seen_] { return seen != s->version || !s->sender; }, std::forward<Token>(token));
  }

 private:
  friend class WatchSender<T>;
  friend std::pair<WatchSender<T>, WatchReceiver<T>> watch<T>(T);
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> st) : st_(std::move(st)) {
    std::lock_guard lock(st_->mu);
    seen_ = st_->version;
  }

  std::shared_ptr<detail::WatchState<T>> st_;
  std::uint64_t seen_ = 0;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto st = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(st), WatchReceiver<T>(st)};
}

}  // namespace zyr::runtime
