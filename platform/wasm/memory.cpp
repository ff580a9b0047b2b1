// Linear memories (address space reserved up front, committed as they grow), tables,
// and the store's guest stack.

#include "platform/wasm/store.hpp"

#include <fmt/format.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zyr::wasm::detail {
namespace {

// Gives a zero-sized memory a valid address, so that no null pointer meets memcpy.
uint8_t g_empty_byte;

// Reserves address space with no access rights; MAP_NORESERVE keeps it from being charged as
// committed memory, and pages become usable only after mprotect. A failed mapping comes back as
// null instead of MAP_FAILED.
void* map_none(uint64_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

}  // namespace

// Builds one MemoryInst on the first call, with base at g_empty_byte; the static initializer runs
// once even under concurrent calls, and the object is never freed.
MemoryInst* empty_memory() {
  static MemoryInst* m = [] {
    auto* e = new MemoryInst();
    e->base = &g_empty_byte;
    return e;
  }();
  return m;
}

MemoryInst::~MemoryInst() {
  if (reserved) munmap(base, reserved);
}

// Reserves max(initial, min(reservation, max_bytes)) bytes but commits only the minimum. For
// example, with a minimum of 2 pages, a maximum of 10 and a reservation worth 4 pages, it reserves
// 4 pages and commits 2.
std::optional<Error> MemoryInst::init(const MemoryType& t, uint64_t reservation, uint64_t limit) {
  type = t;
  max_pages = t.limits.max ? *t.limits.max : 65536;
#ifdef ZYR_WASM_FUZZING
  max_pages = std::min(max_pages, kFuzzMaxPages);
  if (t.limits.min > max_pages) return Error{"failed to allocate a linear memory", {"over the fuzzing limit"}, {}};
#endif
  // Keeps the maximum from before the host limit narrows max_pages, so grow can tell a refusal
  // caused by the limit from a request that is out of range.
  declared_pages = max_pages;
  if (limit != 0) {
    // The byte limit rounds down to whole pages and is clamped to 65536 before narrowing to
    // uint32_t.
    const auto limit_pages = uint32_t(std::min<uint64_t>(limit / kPageSize, 65536));
    if (t.limits.min > limit_pages)
      return Error{"failed to allocate a linear memory",
                   {fmt::format("{} pages exceed the limit of {} pages", t.limits.min, limit_pages)},
                   std::nullopt};
    max_pages = std::min(max_pages, limit_pages);
  }
  uint64_t initial = uint64_t(t.limits.min) * kPageSize;
  uint64_t max_bytes = uint64_t(max_pages) * kPageSize;
  uint64_t res = std::max(initial, std::min(reservation, max_bytes));
  // Reset before any failure return, so a failed init leaves an empty memory whose destructor
  // unmaps nothing.
  base = &g_empty_byte;
  size = 0;
  reserved = 0;
  if (res == 0) return std::nullopt;
  void* p = map_none(res);
  if (!p)
    return Error{"failed to allocate a linear memory",
                 {fmt::format("cannot reserve {} bytes of address space: {}", res, std::strerror(errno))},
                 std::nullopt};
  if (initial && mprotect(p, initial, PROT_READ | PROT_WRITE) != 0) {
    // errno is saved first because munmap may overwrite it.
    int e = errno;
    munmap(p, res);
    return Error{"failed to allocate a linear memory",
                 {fmt::format("cannot commit {} bytes: {}", initial, std::strerror(e))},
                 std::nullopt};
  }
  base = static_cast<uint8_t*>(p);
  size = initial;
  reserved = res;
  return std::nullopt;
}

// Returns the old page count, -1, or kOverLimit. For example, with declared 100, max 50, size 40
// and delta 20, the result is 60 pages, which is over 50 but within 100, so it returns kOverLimit.
int64_t MemoryInst::grow(uint32_t delta) {
  uint64_t old_pages = size / kPageSize;
  uint64_t new_pages = old_pages + delta;
  if (new_pages > max_pages) return new_pages <= declared_pages ? kOverLimit : -1;
  uint64_t new_size = new_pages * kPageSize;
  // A delta of zero changes no mapping.
  if (new_size == size) return int64_t(old_pages);
  if (new_size <= reserved) {
    // Inside the reservation, base stays put and only the tail is committed.
    if (mprotect(base + size, new_size - size, PROT_READ | PROT_WRITE) != 0) return -1;
    size = new_size;
    return int64_t(old_pages);
  }
  // Past the reservation: move to a new one, twice as large while the maximum allows.
  uint64_t new_reserved = std::min(std::max(new_size, reserved * 2), uint64_t(max_pages) * kPageSize);
  void* p = map_none(new_reserved);
  if (!p) return -1;
  if (mprotect(p, new_size, PROT_READ | PROT_WRITE) != 0) {
    munmap(p, new_reserved);
    return -1;
  }
  if (size) std::memcpy(p, base, size);
  if (reserved) munmap(base, reserved);
  // base moves here, so pointers into the old block are invalid afterwards.
  base = static_cast<uint8_t*>(p);
  reserved = new_reserved;
  size = new_size;
  return int64_t(old_pages);
}

int64_t TableInst::grow(uint32_t delta, uint64_t init) {
  uint64_t old = elems.size();
  uint64_t n = old + delta;
  // New slots are filled with init.
  if (n > max || n > kMaxTableElements) return -1;
  elems.resize(n, init);
  return int64_t(old);
}

StoreData::~StoreData() {
  if (stack) munmap(stack, stack_bytes);
  if (frames) munmap(frames, frame_bytes);
}

// Maps the value stack and frame array on the first call only; later calls return at once.
std::optional<Error> StoreData::ensure_stack() {
  if (stack) return std::nullopt;
  const Config& c = engine->config;
  stack_bytes = size_t(c.max_stack_slots) * sizeof(uint64_t);
  frame_bytes = size_t(c.max_call_depth) * sizeof(Frame);
  void* s = mmap(nullptr, stack_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  void* f = mmap(nullptr, frame_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  // On a partial failure, the successful mapping is released and stack stays null, so a later call
  // tries again.
  if (s == MAP_FAILED || f == MAP_FAILED) {
    int e = errno;
    if (s != MAP_FAILED) munmap(s, stack_bytes);
    if (f != MAP_FAILED) munmap(f, frame_bytes);
    return Error{"failed to allocate the guest stack", {std::strerror(e)}, std::nullopt};
  }
  stack = static_cast<uint64_t*>(s);
  // Both ends are one past the last usable element.
  stack_end = stack + c.max_stack_slots;
  frames = static_cast<Frame*>(f);
  frames_end = frames + c.max_call_depth;
  return std::nullopt;
}

}  // namespace zyr::wasm::detail
