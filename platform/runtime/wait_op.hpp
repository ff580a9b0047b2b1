#pragma once
// The pending wait of one Asio task on a queue of its own (a permit, a share of a budget): the
// task's handler, kept with work on its executor, completed once, with the outcome posted there.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <memory>
#include <utility>

namespace zyr::runtime {

template <class Handler, class Executor, class Value>
struct WaitOp : std::enable_shared_from_this<WaitOp<Handler, Executor, Value>> {
  WaitOp(Handler h, const Executor& ex) : handler(std::move(h)), work(ex) {}
  // The first call wins; a later one (a grant racing a cancellation) does nothing.
  void complete(boost::system::error_code ec, Value v) {
    if (done.exchange(true)) return;
    auto self = this->shared_from_this();
    boost::asio::post(work.get_executor(), [self, ec, v = std::move(v)]() mutable {
      boost::asio::get_associated_cancellation_slot(self->handler).clear();
      Handler h = std::move(self->handler);
      self->work.reset();
      std::move(h)(ec, std::move(v));
    });
  }
  Handler handler;
  boost::asio::executor_work_guard<Executor> work;
  std::atomic<bool> done{false};
};

}  // namespace zyr::runtime
