#pragma once
// What a memory test reads of its own process: its resident size, and whether a sanitizer's
// allocator runs, which keeps freed memory by rules of its own.

#include <cstddef>
#include <fstream>
#include <string>

extern "C" void __asan_init() __attribute__((weak));
extern "C" void __tsan_init() __attribute__((weak));

namespace zyr::testing {

// Asked at run time: the sanitizer builds compile test sources without the sanitizer.
inline bool sanitizer_allocator() { return __asan_init != nullptr || __tsan_init != nullptr; }

// The process's resident size (VmRSS) in bytes.
inline std::size_t resident_bytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;  // in kB
  }
  return 0;
}

}  // namespace zyr::testing
