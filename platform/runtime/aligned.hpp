#pragma once
// Storage at a cache-line boundary for arrays that vector code reads and writes whole lines of:
// a 512-bit load or store that crosses a line costs twice one that does not, and the ordinary
// allocator gives large blocks only 16-byte alignment.

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

namespace zyr::runtime {

inline constexpr std::size_t kCacheLine = 64;

template <class T>
struct CacheAlignedAllocator {
  using value_type = T;

  CacheAlignedAllocator() = default;
  template <class U>
  CacheAlignedAllocator(const CacheAlignedAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > max_size()) throw std::bad_array_new_length();
    return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(kCacheLine)));
  }
  void deallocate(T* p, std::size_t n) noexcept { ::operator delete(p, n * sizeof(T), std::align_val_t(kCacheLine)); }
  static constexpr std::size_t max_size() noexcept { return ~std::size_t{0} / sizeof(T); }

  template <class U>
  bool operator==(const CacheAlignedAllocator<U>&) const noexcept {
    return true;
  }
};

template <class T>
using CacheAlignedVector = std::vector<T, CacheAlignedAllocator<T>>;

}  // namespace zyr::runtime
