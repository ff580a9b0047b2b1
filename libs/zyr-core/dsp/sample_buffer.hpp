#pragma once
// The channels' sample buffers: vectors of complex samples whose storage, from 2 MiB on, is
// 2 MiB-aligned and offered to the kernel for large pages. Such a buffer holds seconds of a
// channel: on large pages it takes a few page faults instead of hundreds as it first fills, and
// the demodulators reading it take fewer TLB misses. Where the kernel has no large pages the
// advice is ignored and the buffer is as any other.

#include <sys/mman.h>

#include <complex>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

namespace zyr::dsp {

template <class T>
struct LargePageAllocator {
  using value_type = T;
  static constexpr std::size_t kLargePage = std::size_t{2} << 20;

  LargePageAllocator() = default;
  template <class U>
  LargePageAllocator(const LargePageAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n * sizeof(T) < kLargePage) return std::allocator<T>().allocate(n);
    const std::size_t bytes = rounded(n);
    void* p = std::aligned_alloc(kLargePage, bytes);
    if (p == nullptr) throw std::bad_alloc();
    (void)madvise(p, bytes, MADV_HUGEPAGE);  // advice only: refused, the pages are ordinary ones
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) < kLargePage) {
      std::allocator<T>().deallocate(p, n);
    } else {
      std::free(p);
    }
  }
  template <class U>
  bool operator==(const LargePageAllocator<U>&) const noexcept {
    return true;
  }

 private:
  static std::size_t rounded(std::size_t n) { return (n * sizeof(T) + kLargePage - 1) / kLargePage * kLargePage; }
};

using SampleBuffer = std::vector<std::complex<float>, LargePageAllocator<std::complex<float>>>;

}  // namespace zyr::dsp
