#pragma once
// A lower limit on the size of the files this process writes, for tests of failed writes.

#include <sys/resource.h>

#include <csignal>

namespace zyr::testing {

// Files written while it lives cannot grow beyond `bytes`: a write past it fails with
// "File too large" (the signal that would end the process is ignored meanwhile). Root is held
// to it as well, so it provokes a failed write where permissions would not.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lower = saved_;
    lower.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lower);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = SIG_DFL;
};

}  // namespace zyr::testing
