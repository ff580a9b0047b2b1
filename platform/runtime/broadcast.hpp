#pragma once
// A broadcast bus with a fixed ring: every receiver has its own cursor and sees each item sent
// after it subscribed, once and in order; one that falls a whole ring behind loses the oldest.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/runtime/panic.hpp"
#include "platform/runtime/wait.hpp"

namespace zyr::runtime {

template <class T>
class BroadcastSender;
template <class T>
class BroadcastReceiver;

namespace detail {

template <class T>
struct BroadcastState {
  struct Slot {
    std::size_t unread = 0;  // receivers that have still to take the item
    std::optional<T> value;  // released once every receiver has it
  };

  explicit BroadcastState(std::size_t capacity) : ring(capacity) {}

  std::uint64_t oldest() const { return tail > ring.size() ? tail - ring.size() : 0; }
  Slot& slot(std::uint64_t seq) { return ring[std::size_t(seq % ring.size())]; }

  // Forgets the items a leaving receiver has not read, so their values can go.
  void release_unread(std::uint64_t from) {
    for (std::uint64_t s = std::max(from, oldest()); s < tail; ++s) {
      Slot& sl = slot(s);
      if (sl.unread > 0 && --sl.unread == 0) sl.value.reset();
    }
  }

  std::mutex mu;
  std::condition_variable cv;
  Waiters waiters;
  std::vector<Slot> ring;
  std::uint64_t tail = 0;  // sequence number of the next item
  std::size_t senders = 0;
  std::size_t receivers = 0;
};

}  // namespace detail

// Makes a bus holding `capacity` items (at least 1), with one sender and one receiver.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity);

// The sending end; copies share the bus. The bus closes when the last copy goes.
template <class T>
class BroadcastSender {
 public:
  BroadcastSender(const BroadcastSender& o) : st_(o.st_) { attach(); }
  BroadcastSender(BroadcastSender&& o) noexcept : st_(std::move(o.st_)) {}
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~BroadcastSender() { detach(); }

  // Puts `value` in the next place of the ring, replacing the oldest item, and wakes the
  // receivers. Never waits. Returns the number of receivers that will see it; with none the
  // item is dropped at once (kept nowhere), which is no error.
  std::size_t send(T value) const {
    std::vector<std::pair<std::uint64_t, detail::Waiters::Wake>> woken;
    std::size_t n = 0;
    {
      std::lock_guard lock(st_->mu);
      n = st_->receivers;
      if (n == 0) return 0;
      auto& sl = st_->slot(st_->tail);
      sl.value = std::move(value);
      sl.unread = n;
      ++st_->tail;
      woken = st_->waiters.take();
    }
    st_->cv.notify_all();
    detail::Waiters::wake(std::move(woken));
    return n;
  }

  // A new receiver that starts with the next item sent.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(st_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(st_->mu);
    return st_->receivers;
  }
  std::size_t capacity() const { return st_->ring.size(); }

 private:
  friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast<T>(std::size_t);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> st) : st_(std::move(st)) { attach(); }

  void attach() {
    std::lock_guard lock(st_->mu);
    ++st_->senders;
  }
  void detach() {
    if (!st_) return;
    std::vector<std::pair<std::uint64_t, detail::Waiters::Wake>> woken;
    {
      std::lock_guard lock(st_->mu);
      if (--st_->senders != 0) return;
      woken = st_->waiters.take();
    }
    st_->cv.notify_all();
    detail::Waiters::wake(std::move(woken));
  }

  std::shared_ptr<detail::BroadcastState<T>> st_;
};

// A receiving end with its own cursor. Used by one consumer at a time; moving is allowed.
template <class T>
class BroadcastReceiver {
 public:
  using Result = std::expected<T, RecvError>;

  BroadcastReceiver(BroadcastReceiver&& o) noexcept : st_(std::move(o.st_)), pos_(o.pos_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      leave();
      st_ = std::move(o.st_);
      pos_ = o.pos_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { leave(); }

  // The next item; Lagged with the count when the oldest unread items were overwritten (the
  // cursor then stands at the oldest item still held); Closed once the bus has no sender and
  // nothing unread; Empty when nothing is waiting.
  Result try_recv() {
    std::lock_guard lock(st_->mu);
    return take_locked();
  }

  // Waits for the next item, a lag report or the end of the bus.
  Result recv() {
    std::unique_lock lock(st_->mu);
    for (;;) {
      Result r = take_locked();
      if (r || r.error().kind != RecvError::Empty) return r;
      st_->cv.wait(lock);
    }
  }

  // As recv, but gives Timeout when nothing came by `deadline`.
  template <class Clock, class Duration>
  Result recv_until(std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lock(st_->mu);
    for (;;) {
      Result r = take_locked();
      if (r || r.error().kind != RecvError::Empty) return r;
      if (st_->cv.wait_until(lock, deadline) == std::cv_status::timeout) {
        r = take_locked();
        if (r || r.error().kind != RecvError::Empty) return r;
        return std::unexpected(RecvError{RecvError::Timeout});
      }
    }
  }
  template <class Rep, class Period>
  Result recv_for(std::chrono::duration<Rep, Period> timeout) {
    return recv_until(std::chrono::steady_clock::now() + timeout);
  }

  // Asio: completes (with success) as soon as try_recv would give something other than Empty:
  // an item, a lag report or the end. It takes nothing, so a wait that is cancelled or dropped
  // loses nothing. Completes with operation_aborted when its cancellation slot fires first.
  // The completion runs on the handler's associated executor (bind one to a plain callback).
  template <class Token>
  auto async_wait_ready(Token&& token) {
    auto st = st_;
    const std::uint64_t* pos = &pos_;
    return detail::async_wait(
        std::move(st), [s = st_.get(), pos] { return *pos != s->tail || s->senders == 0; },
        std::forward<Token>(token));
  }

  // The bus's sequence number of the next item this receiver takes: every receiver that took
  // an item saw it at the same number (one less than its position right after taking it).
  // Only the consumer moves it, so it reads it without the lock.
  std::uint64_t position() const noexcept { return pos_; }

  // Items sent but not yet taken by this receiver (at most the capacity, plus lost ones).
  std::uint64_t pending() const {
    std::lock_guard lock(st_->mu);
    return st_->tail - pos_;
  }

 private:
  friend class BroadcastSender<T>;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> st) : st_(std::move(st)) {
    std::lock_guard lock(st_->mu);
    ++st_->receivers;
    pos_ = st_->tail;
  }

  Result take_locked() {
    auto& s = *st_;
    const std::uint64_t oldest = s.oldest();
    if (pos_ < oldest) {
      const std::uint64_t lost = oldest - pos_;
      pos_ = oldest;
      return std::unexpected(RecvError{RecvError::Lagged, lost});
    }
    if (pos_ == s.tail) return std::unexpected(RecvError{s.senders == 0 ? RecvError::Closed : RecvError::Empty});
    auto& sl = s.slot(pos_);
    invariant(sl.value.has_value() && sl.unread > 0, "broadcast slot read after release");
    ++pos_;
    if (--sl.unread == 0) {
      T out = std::move(*sl.value);  // the last reader takes the value itself
      sl.value.reset();
      return out;
    }
    return *sl.value;
  }

  void leave() {
    if (!st_) return;
    {
      std::lock_guard lock(st_->mu);
      st_->release_unread(pos_);
      --st_->receivers;
    }
    st_.reset();
  }

  std::shared_ptr<detail::BroadcastState<T>> st_;
  std::uint64_t pos_ = 0;
};

template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
  auto st = std::make_shared<detail::BroadcastState<T>>(capacity == 0 ? 1 : capacity);
  BroadcastSender<T> tx(st);
  BroadcastReceiver<T> rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

}  // namespace zyr::runtime
