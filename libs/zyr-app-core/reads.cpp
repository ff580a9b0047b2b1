#include "zyr-app-core/reads.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <utility>

#include "platform/runtime/heap.hpp"

namespace zyr::app_core::reads {

std::shared_ptr<runtime::Budget> make_budget(std::uint64_t bytes) {
  return std::make_shared<runtime::Budget>(
      bytes,
      [] {
        // Large blocks freed by a read may sit in the heaps of any thread.
        runtime::return_free_heap();
      },
      bytes / 4);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

boost::asio::awaitable<std::shared_ptr<Share>> take_share(AppState& state, std::uint64_t bytes, std::string reader) {
  Share share = co_await state.read_budget->async_acquire(bytes, std::move(reader), boost::asio::use_awaitable);
  co_return std::make_shared<Share>(std::move(share));
}

#pragma GCC diagnostic pop

}  // namespace zyr::app_core::reads
