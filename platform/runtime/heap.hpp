#pragma once
// Memory the C library's allocator holds after it was freed.

namespace zyr::runtime {

// Hands the free pages of every allocator arena back to the system. Freed memory otherwise
// stays with the process: an arena keeps what its threads freed, after they have ended too, so
// a process that once ran many radios would stay as large as it was then. Takes a few
// milliseconds and briefly holds each arena's lock; for after work that freed much, not for a
// hot path.
void return_free_heap() noexcept;

// Caps the allocator's arenas at one per core (its own cap is eight per core). Each arena keeps
// the free top of its heap, which return_free_heap cannot hand back, so the fewer there are, the
// less a process keeps once the many threads it ran have ended. For the process entry, before it
// starts threads.
void limit_heap_arenas() noexcept;

}  // namespace zyr::runtime
