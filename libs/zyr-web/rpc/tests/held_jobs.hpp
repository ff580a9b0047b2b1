#pragma once
// Holds every blocking job of the calls at its start until opened, counting those that entered.

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace zyr::web::test {

struct HeldJobs {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t inside = 0;
  bool open = false;

  void enter() {
    std::unique_lock lock(mu);
    ++inside;
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  std::size_t entered() {
    std::lock_guard lock(mu);
    return inside;
  }
};

}  // namespace zyr::web::test
