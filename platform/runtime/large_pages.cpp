#include "platform/runtime/large_pages.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace zyr::runtime {
namespace {

// Mappings given back, kept for the next request of the same size: a radio that restarts, or
// whose channels are rebuilt after a seek, then fills buffers whose pages are already there
// instead of faulting in (and zeroing) fresh ones, which on some virtual machines costs
// milliseconds a large page. The kept pages are marked free, so the kernel takes them back
// when it runs short.
class Kept {
 public:
  void* take(std::size_t size) {
    std::lock_guard lock(mu_);
    for (std::size_t i = kept_.size(); i-- > 0;) {
      if (kept_[i].second != size) continue;
      void* p = kept_[i].first;
      kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
      total_ -= size;
      return p;
    }
    return nullptr;
  }

  // False when the mapping does not fit under the cap.
  bool keep(void* p, std::size_t size) {
    std::lock_guard lock(mu_);
    if (total_ + size > kKeptLimit) return false;
    (void)::madvise(p, size, MADV_FREE);
    kept_.emplace_back(p, size);
    total_ += size;
    return true;
  }

  std::size_t total() {
    std::lock_guard lock(mu_);
    return total_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<void*, std::size_t>> kept_;
  std::size_t total_ = 0;
};

Kept& kept() {
  static Kept* k = new Kept;  // never destroyed: buffers may be given back during exit
  return *k;
}

}  // namespace

void* map_large(std::size_t bytes) {
  if (bytes > ~std::size_t{0} - 2 * kLargePage) throw std::bad_alloc();
  const std::size_t size = large_mapping_bytes(bytes);
  if (void* p = kept().take(size)) return p;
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
  if (p == nullptr) return;
  const std::size_t size = large_mapping_bytes(bytes);
  try {
    if (kept().keep(p, size)) return;
  } catch (...) {
    // No room to note it: give it back at once.
  }
  ::munmap(p, size);
}

std::size_t kept_large_bytes() noexcept {
  try {
    return kept().total();
  } catch (...) {
    return 0;
  }
}

}  // namespace zyr::runtime
