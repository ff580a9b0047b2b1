#pragma once
// A gate for tests that put two operations in a chosen order: the first thread to pass it waits
// there until the test opens it; every later one passes at once.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zyr::testing {

class FirstPassGate {
 public:
  // Called by the code under test (through its hook).
  void pass() {
    std::unique_lock lock(mu_);
    if (arrived_) return;
    arrived_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // Whether the first caller reached the gate within a generous time.
  bool wait_arrival() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return arrived_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  ~FirstPassGate() { open(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool arrived_ = false;
  bool open_ = false;
};

}  // namespace zyr::testing
