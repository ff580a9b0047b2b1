#pragma once
// Storage for buffers of megabytes that are filled soon after they are made (a decode channel's
// seconds of samples): from 1 MiB on a request gets a mapping of its own, 2 MiB-aligned, rounded
// up to whole 2 MiB and offered to the kernel for transparent large pages, so that filling it
// takes one page fault per 2 MiB instead of one per 4 KiB. Where the kernel has no large pages,
// or none free, the same mapping is made of ordinary pages. Smaller requests go to the ordinary
// allocator, which packs them better. A mapping given back is unmapped at once: the buffers of a
// radio that stopped go back to the system, and one started again pays its first fill anew
// (milliseconds), which is cheaper than holding memory that may never be asked for again.

#include <cstddef>
#include <memory>
#include <vector>

namespace zyr::runtime {

inline constexpr std::size_t kLargePage = std::size_t{2} << 20;
// The smallest request that gets a mapping of its own: half a large page, so that rounding up
// at most doubles a buffer's size.
inline constexpr std::size_t kLargeFrom = kLargePage / 2;

// What a request of `bytes` maps: `bytes` rounded up to whole large pages.
constexpr std::size_t large_mapping_bytes(std::size_t bytes) {
  return (bytes + kLargePage - 1) / kLargePage * kLargePage;
}

// Zeroed memory for `bytes` (at least kLargeFrom) at a large-page boundary; the mapping is
// large_mapping_bytes(bytes) long. Throws std::bad_alloc when the system has no room.
void* map_large(std::size_t bytes);
// Unmaps what map_large(bytes) returned.
void unmap_large(void* p, std::size_t bytes) noexcept;

template <class T>
struct LargePageAllocator {
  using value_type = T;

  LargePageAllocator() = default;
  template <class U>
  LargePageAllocator(const LargePageAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n < large_from()) return std::allocator<T>().allocate(n);
    if (n > max_size()) throw std::bad_array_new_length();
    return static_cast<T*>(map_large(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n < large_from()) {
      std::allocator<T>().deallocate(p, n);
    } else {
      unmap_large(p, n * sizeof(T));
    }
  }
  static constexpr std::size_t max_size() noexcept { return (~std::size_t{0} - 2 * kLargePage) / sizeof(T); }
  // The first element count that gets a mapping of its own.
  static constexpr std::size_t large_from() noexcept { return (kLargeFrom + sizeof(T) - 1) / sizeof(T); }

  template <class U>
  bool operator==(const LargePageAllocator<U>&) const noexcept {
    return true;
  }
};

template <class T>
using LargeVector = std::vector<T, LargePageAllocator<T>>;

}  // namespace zyr::runtime
