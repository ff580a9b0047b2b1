#include "zyr-app-core/reads.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <malloc.h>

#include <utility>

namespace zyr::app_core::reads {

void release_free_memory() {
#ifdef __GLIBC__
  // Large blocks freed by a read may sit in the heaps of any thread (the allocator raises its
  // threshold for blocks of their own after the first such block goes back); this returns the
  // free pages of every heap, not only those at a heap's end.
  ::malloc_trim(0);
#endif
}

std::shared_ptr<runtime::Budget> make_budget(std::uint64_t bytes) {
  return std::make_shared<runtime::Budget>(bytes, release_free_memory);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

boost::asio::awaitable<std::shared_ptr<Share>> take_share(AppState& state, std::uint64_t bytes) {
  Share share = co_await state.read_budget->async_acquire(bytes, boost::asio::use_awaitable);
  co_return std::make_shared<Share>(std::move(share));
}

#pragma GCC diagnostic pop

}  // namespace zyr::app_core::reads
