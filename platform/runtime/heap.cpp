/*
 * Does real work only under glibc, through malloc_trim and mallopt; on other C libraries both
 * calls do nothing.
 */
#include "platform/runtime/heap.hpp"

#include <cstdlib>  // defines __GLIBC__ where it applies
#include <thread>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zyr::runtime {

void return_free_heap() noexcept {
#if defined(__GLIBC__)
  (void)::malloc_trim(0);
#endif
}

void limit_heap_arenas() noexcept {
#if defined(__GLIBC__)
  // hardware_concurrency gives 0 when the core count is unknown, so the cap then falls back to a
  // single arena.
  const unsigned cores = std::thread::hardware_concurrency();
  (void)::mallopt(M_ARENA_MAX, cores > 0 ? static_cast<int>(cores) : 1);
#endif
}

}  // namespace zyr::runtime
