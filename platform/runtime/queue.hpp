#pragma once
// Queues from many senders to one receiver: a bounded queue that tells "full" from "closed"
// (try, timed and blocking sends, timed receives) and an unbounded command channel.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/runtime/wait.hpp"

namespace zyr::runtime {

template <class T>
class BoundedSender;
template <class T>
class UnboundedSender;
template <class T>
class QueueReceiver;

namespace detail {

template <class T>
struct QueueState {
  explicit QueueState(std::size_t cap) : capacity(cap) {}
  bool full() const { return capacity != 0 && items.size() >= capacity; }

  std::mutex mu;
  std::condition_variable readable;  // an item arrived or the last sender left
  std::condition_variable writable;  // room appeared or the receiver left
  std::deque<T> items;
  const std::size_t capacity;  // 0: unbounded
  std::size_t senders = 0;
  bool receiver = true;
};

// What both sender kinds share: the count of senders, and the close when the last one goes.
template <class T>
class SenderBase {
 public:
  SenderBase(const SenderBase& o) : st_(o.st_) { attach(); }
  SenderBase(SenderBase&& o) noexcept : st_(std::move(o.st_)) {}
  SenderBase& operator=(SenderBase o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~SenderBase() { detach(); }

  // True once the receiver is gone: every send fails from then on.
  bool is_closed() const {
    std::lock_guard lock(st_->mu);
    return !st_->receiver;
  }

 protected:
  explicit SenderBase(std::shared_ptr<QueueState<T>> st) : st_(std::move(st)) { attach(); }

  // Pushes with `mu` held and the state checked; wakes the receiver after unlocking.
  void push(std::unique_lock<std::mutex>& lock, T&& value) const {
    st_->items.push_back(std::move(value));
    lock.unlock();
    st_->readable.notify_one();
  }

  std::shared_ptr<QueueState<T>> st_;

 private:
  void attach() {
    std::lock_guard lock(st_->mu);
    ++st_->senders;
  }
  void detach() {
    if (!st_) return;
    {
      std::lock_guard lock(st_->mu);
      if (--st_->senders != 0) return;
    }
    st_->readable.notify_all();
  }
};

}  // namespace detail

// Makes a queue holding at most `capacity` items (at least 1).
template <class T>
std::pair<BoundedSender<T>, QueueReceiver<T>> bounded(std::size_t capacity);
// Makes a queue without a limit; its sends never wait.
template <class T>
std::pair<UnboundedSender<T>, QueueReceiver<T>> unbounded();

// The sending end of a bounded queue; copies share it. The queue disconnects when the last
// copy goes: the receiver then takes what is left and sees Closed.
template <class T>
class BoundedSender : public detail::SenderBase<T> {
 public:
  using Result = std::expected<void, SendError<T>>;

  // Queues `value` when there is room; Full or Closed (the value handed back) otherwise.
  Result try_send(T value) const {
    std::unique_lock lock(this->st_->mu);
    if (!this->st_->receiver) return std::unexpected(SendError<T>{SendError<T>::Closed, std::move(value)});
    if (this->st_->full()) return std::unexpected(SendError<T>{SendError<T>::Full, std::move(value)});
    this->push(lock, std::move(value));
    return {};
  }

  // Waits for room until `deadline`; Timeout or Closed hand the value back.
  template <class Clock, class Duration>
  Result send_until(T value, std::chrono::time_point<Clock, Duration> deadline) const {
    std::unique_lock lock(this->st_->mu);
    auto& s = *this->st_;
    if (!s.writable.wait_until(lock, deadline, [&] { return !s.receiver || !s.full(); })) {
      return std::unexpected(SendError<T>{SendError<T>::Timeout, std::move(value)});
    }
    if (!s.receiver) return std::unexpected(SendError<T>{SendError<T>::Closed, std::move(value)});
    this->push(lock, std::move(value));
    return {};
  }
  template <class Rep, class Period>
  Result send_for(T value, std::chrono::duration<Rep, Period> timeout) const {
    return send_until(std::move(value), std::chrono::steady_clock::now() + timeout);
  }

  // Waits for room as long as it takes; fails only with Closed.
  Result send(T value) const {
    std::unique_lock lock(this->st_->mu);
    auto& s = *this->st_;
    s.writable.wait(lock, [&] { return !s.receiver || !s.full(); });
    if (!s.receiver) return std::unexpected(SendError<T>{SendError<T>::Closed, std::move(value)});
    this->push(lock, std::move(value));
    return {};
  }

  std::size_t capacity() const { return this->st_->capacity; }

 private:
  friend std::pair<BoundedSender<T>, QueueReceiver<T>> bounded<T>(std::size_t);
  using detail::SenderBase<T>::SenderBase;
};

// The sending end of an unbounded channel; copies share it.
template <class T>
class UnboundedSender : public detail::SenderBase<T> {
 public:
  // Queues `value`; fails (handing it back) only when the receiver is gone.
  std::expected<void, SendError<T>> send(T value) const {
    std::unique_lock lock(this->st_->mu);
    if (!this->st_->receiver) return std::unexpected(SendError<T>{SendError<T>::Closed, std::move(value)});
    this->push(lock, std::move(value));
    return {};
  }

 private:
  friend std::pair<UnboundedSender<T>, QueueReceiver<T>> unbounded<T>();
  using detail::SenderBase<T>::SenderBase;
};

// The one receiving end. Dropping it closes the queue for the senders and drops what it held.
template <class T>
class QueueReceiver {
 public:
  using Result = std::expected<T, RecvError>;

  QueueReceiver(QueueReceiver&& o) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& o) noexcept {
    if (this != &o) {
      leave();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  ~QueueReceiver() { leave(); }

  // The oldest item; Empty when none waits, Closed when none waits and every sender is gone.
  Result try_recv() {
    std::unique_lock lock(st_->mu);
    return take(lock);
  }

  // Waits until `deadline` for an item; Timeout when none came, Closed as above.
  template <class Clock, class Duration>
  Result recv_until(std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lock(st_->mu);
    auto& s = *st_;
    if (!s.readable.wait_until(lock, deadline, [&] { return !s.items.empty() || s.senders == 0; })) {
      return std::unexpected(RecvError{RecvError::Timeout});
    }
    return take(lock);
  }
  template <class Rep, class Period>
  Result recv_for(std::chrono::duration<Rep, Period> timeout) {
    return recv_until(std::chrono::steady_clock::now() + timeout);
  }

  // Waits as long as it takes; fails only with Closed.
  Result recv() {
    std::unique_lock lock(st_->mu);
    auto& s = *st_;
    s.readable.wait(lock, [&] { return !s.items.empty() || s.senders == 0; });
    return take(lock);
  }

  // Items waiting now.
  std::size_t size() const {
    std::lock_guard lock(st_->mu);
    return st_->items.size();
  }
  // The bound of a bounded queue; 0 for an unbounded one.
  std::size_t capacity() const { return st_->capacity; }

 private:
  friend std::pair<BoundedSender<T>, QueueReceiver<T>> bounded<T>(std::size_t);
  friend std::pair<UnboundedSender<T>, QueueReceiver<T>> unbounded<T>();
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> st) : st_(std::move(st)) {}

  Result take(std::unique_lock<std::mutex>& lock) {
    auto& s = *st_;
    if (s.items.empty()) return std::unexpected(RecvError{s.senders == 0 ? RecvError::Closed : RecvError::Empty});
    T out = std::move(s.items.front());
    s.items.pop_front();
    const bool bounded_queue = s.capacity != 0;
    lock.unlock();
    if (bounded_queue) s.writable.notify_one();
    return out;
  }

  void leave() {
    if (!st_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(st_->mu);
      st_->receiver = false;
      dropped.swap(st_->items);
    }
    st_->writable.notify_all();
    st_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> st_;
};

template <class T>
std::pair<BoundedSender<T>, QueueReceiver<T>> bounded(std::size_t capacity) {
  auto st = std::make_shared<detail::QueueState<T>>(capacity == 0 ? 1 : capacity);
  return {BoundedSender<T>(st), QueueReceiver<T>(st)};
}

template <class T>
std::pair<UnboundedSender<T>, QueueReceiver<T>> unbounded() {
  auto st = std::make_shared<detail::QueueState<T>>(0);
  return {UnboundedSender<T>(st), QueueReceiver<T>(st)};
}

}  // namespace zyr::runtime
