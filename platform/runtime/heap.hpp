#pragma once
// Memory the C library's allocator holds after it was freed.

namespace zyr::runtime {

// Hands the free pages of every allocator arena back to the system. Freed memory otherwise
// stays with the process: an arena keeps what its threads freed, after they have ended too, so
// a process that once ran many radios would stay as large as it was then. Takes a few
// milliseconds and briefly holds each arena's lock; for after work that freed much, not for a
// hot path.
void return_free_heap() noexcept;

}  // namespace zyr::runtime
