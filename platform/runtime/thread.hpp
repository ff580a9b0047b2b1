#pragma once
// Named threads with a chosen stack size. The body runs inside a catch-all: an escaping
// exception (a panic) is logged and handed to join instead of ending the process.

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace zyr::runtime {

inline constexpr std::size_t kDefaultStackSize = std::size_t(2) << 20;  // 2 MiB

// The name as the system keeps it: at most 15 bytes, cut at a character boundary.
std::string thread_name_for_system(std::string_view name);
// Names the calling thread (the process entry names its main thread "main").
void set_current_thread_name(std::string_view name);
// The calling thread's name as the system reports it.
std::string current_thread_name();

// How a thread body ended when it did not return normally.
struct ThreadPanic {
  std::string message;  // the exception's text; "不明な panic" when it carried none
};

class Thread {
 public:
  Thread() = default;
  Thread(Thread&&) noexcept = default;
  Thread& operator=(Thread&& o) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // A thread that was neither joined nor detached is detached: it runs on by itself.
  ~Thread();

  // Starts `body` on a new thread named `name` with a stack of `stack_size` bytes (raised to
  // the system's minimum and rounded to whole pages). On failure, the system's error text.
  static std::expected<Thread, std::string> spawn(std::string_view name, std::size_t stack_size,
                                                  std::move_only_function<void()> body);

  bool joinable() const { return bool(shared_); }
  // True once the body has returned or failed (the thread may still be finishing its exit).
  bool is_finished() const;
  // Waits for the thread; the panic when its body threw.
  std::expected<void, ThreadPanic> join();
  // Lets the thread run on unowned.
  void detach();
  const std::string& name() const { return name_; }

 private:
  struct Shared;
  static void* entry(void* arg);
  std::shared_ptr<Shared> shared_;
  unsigned long handle_ = 0;  // pthread_t
  std::string name_;
};

}  // namespace zyr::runtime
