#pragma once
// The bound on what the front ends' whole-file reads hold at once across the program (pages of
// JSON Lines, call recordings for the desktop window, the calls of one day, the diagnostic
// report): before it reads, each call waits for its share of the application state's read
// budget on the runtime, holding no thread, in arrival order; it gives back what its file turns
// out not to need, and the rest once its answer is out. A browser's read names its client's
// address, which holds at most a quarter of the budget at once (one largest page), so that one
// address's reads never make another's wait. Each time no read holds anything, the allocator is
// told to give the memory freed meanwhile back to the system.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/runtime/budget.hpp"
#include "zyr-app-core/files.hpp"
#include "zyr-app-core/state.hpp"

namespace zyr::app_core::reads {

using Share = runtime::Budget::Share;

// What a scan of the output folder asks for: it holds little more than what it answers, but a
// flood of them waits its turn with the reads instead of taking a blocking thread each.
inline constexpr std::uint64_t LISTING_BYTES = std::uint64_t(1) << 20;

// A page of JSON Lines asks for its limit (1 to 16 MiB); the read gives back what lies beyond
// the file's end.
constexpr std::uint64_t jsonl_bytes(std::uint64_t max_bytes) {
  return max_bytes == 0 ? 1 : max_bytes > files::kMaxReadBytes ? files::kMaxReadBytes : max_bytes;
}
// A call recording asks for the most read_wav answers; the read gives back what the file lacks.
inline constexpr std::uint64_t WAV_BYTES = files::kMaxWavBytes;

// A budget of `bytes`, a quarter of it for each client address, that gives freed memory back to
// the system each time it falls idle.
std::shared_ptr<runtime::Budget> make_budget(std::uint64_t bytes);

// Waits, without holding a thread, until `bytes` (at most the whole budget, or the reader's
// quarter) of the state's read budget are the caller's. `reader` is the client address of a
// browser's read; the program's own reads name none. Shared, so that an answer can hold it until
// it has gone out.
boost::asio::awaitable<std::shared_ptr<Share>> take_share(AppState& state, std::uint64_t bytes,
                                                          std::string reader = {});

}  // namespace zyr::app_core::reads
