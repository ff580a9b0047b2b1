#include "platform/runtime/large_pages.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace zyr::runtime {

void* map_large(std::size_t bytes) {
  if (bytes > ~std::size_t{0} - 2 * kLargePage) throw std::bad_alloc();
  const std::size_t size = large_mapping_bytes(bytes);
  // The kernel aligns a mapping to its base page only: map one large page more and cut the
  // ends off, so that the buffer covers whole large pages and nothing around it is mapped.
  void* raw = ::mmap(nullptr, size + kLargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto at = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (at + kLargePage - 1) / kLargePage * kLargePage;
  if (aligned > at) ::munmap(raw, aligned - at);
  const std::size_t tail = kLargePage - (aligned - at);
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + size), tail);
  void* p = reinterpret_cast<void*>(aligned);
  (void)::madvise(p, size, MADV_HUGEPAGE);  // advice only: refused, the pages are ordinary ones
  return p;
}

void unmap_large(void* p, std::size_t bytes) noexcept {
  if (p != nullptr) ::munmap(p, large_mapping_bytes(bytes));
}

}  // namespace zyr::runtime
