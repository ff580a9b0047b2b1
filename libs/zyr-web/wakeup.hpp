#pragma once
// Lets a task sleep until a completion handler of one of its own waits tells it to look again:
// the task and the handlers share a strand, so the flags they set need no lock.

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include <functional>
#include <utility>

namespace zyr::web {

class Wakeup {
 public:
  // Completes at once when notify() came since the last wait, else at the next notify().
  template <class Token>
  auto wait(Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [this](auto handler) {
          if (std::exchange(notified_, false)) {
            boost::asio::post(std::move(handler));
            return;
          }
          handler_ = std::move(handler);
        },
        token);
  }
  // Called on the strand, from a completion handler: resumes the waiting task right here, so
  // the caller must not touch what the task may release once it runs on.
  void notify() {
    if (!handler_) {
      notified_ = true;
      return;
    }
    auto h = std::exchange(handler_, nullptr);
    h();
  }

 private:
  std::move_only_function<void()> handler_;
  bool notified_ = false;
};

}  // namespace zyr::web
