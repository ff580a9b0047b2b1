#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/runtime/large_pages.hpp"
#include "testing/memory/memory.hpp"

namespace zyr::runtime {
namespace {

// The mapping of /proc/self/smaps that holds `p`: its range and its flags.
struct Vma {
  std::uintptr_t from = 0;
  std::uintptr_t to = 0;
  std::string flags;
};

std::optional<Vma> vma_of(const void* p) {
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  std::ifstream in("/proc/self/smaps");
  std::optional<Vma> found;
  for (std::string line; std::getline(in, line);) {
    std::uintptr_t from = 0, to = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> from >> dash >> to && dash == '-' && line.find(':') > line.find(' ')) {
      if (found) return found;
      if (from <= at && at < to) found = Vma{from, to, {}};
    } else if (found && line.rfind("VmFlags:", 0) == 0) {
      found->flags = line.substr(8);
    }
  }
  return found;
}

// Bytes of address space the process has mapped.
std::uintptr_t mapped_total() {
  std::ifstream in("/proc/self/maps");
  std::uintptr_t total = 0;
  for (std::string line; std::getline(in, line);) {
    std::uintptr_t from = 0, to = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> from >> dash >> to) total += to - from;
  }
  return total;
}

using zyr::testing::resident_bytes;

bool kernel_has_large_pages() { return std::filesystem::exists("/sys/kernel/mm/transparent_hugepage/enabled"); }

TEST(LargePages, MappingCoversWholeAlignedLargePagesAndIsAdvised) {
  const std::size_t sizes[] = {kLargeFrom, kLargePage, kLargePage + 1, 3'686'400, 2 * kLargePage,
                               5 * kLargePage - 4096};
  for (const std::size_t bytes : sizes) {
    SCOPED_TRACE(bytes);
    const std::size_t mapped = large_mapping_bytes(bytes);
    EXPECT_EQ(mapped % kLargePage, 0u);
    EXPECT_GE(mapped, bytes);
    EXPECT_LT(mapped - bytes, kLargePage);
    const std::uintptr_t before = mapped_total();
    void* p = map_large(bytes);
    ASSERT_NE(p, nullptr);
    // Nothing of the alignment slack stays mapped.
    EXPECT_EQ(mapped_total() - before, mapped);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % kLargePage, 0u);
    auto* bytes_p = static_cast<unsigned char*>(p);
    // Fresh memory reads as zeros and takes writes to its last byte.
    EXPECT_EQ(bytes_p[0], 0);
    EXPECT_EQ(bytes_p[mapped - 1], 0);
    bytes_p[0] = 1;
    bytes_p[mapped - 1] = 2;
    EXPECT_EQ(bytes_p[mapped - 1], 2);
    const std::optional<Vma> vma = vma_of(p);
    ASSERT_TRUE(vma.has_value());
    if (kernel_has_large_pages()) {
      // The advice sets a flag of its own, so the mapping stands apart from its neighbours.
      EXPECT_NE(vma->flags.find(" hg"), std::string::npos) << vma->flags;
      EXPECT_EQ(vma->from, reinterpret_cast<std::uintptr_t>(p));
      EXPECT_EQ(vma->to - vma->from, mapped);
    }
    unmap_large(p, bytes);
    EXPECT_EQ(mapped_total(), before);
  }
}

// Buffers given back leave the process at once, filled or not: their addresses are no longer
// mapped, their pages no longer count as its memory, and the next request of the same size is
// a fresh mapping again.
TEST(LargePages, GivenBackMappingsLeaveTheProcess) {
  const std::size_t sizes[] = {kLargeFrom, 3 * kLargePage + 100, 24 * kLargePage, 5 * kLargePage - 4096};
  struct Held {
    void* p;
    std::size_t bytes;
  };
  std::vector<Held> held;
  std::size_t filled = 0;
  const std::uintptr_t mapped_before = mapped_total();
  for (const std::size_t bytes : sizes) {
    void* p = map_large(bytes);
    std::memset(p, 0x5a, bytes);
    held.push_back({p, bytes});
    filled += bytes;
  }
  const std::size_t resident_full = resident_bytes();
  ASSERT_GE(resident_full, filled);
  for (const Held& h : held) {
    SCOPED_TRACE(h.bytes);
    unmap_large(h.p, h.bytes);
    EXPECT_FALSE(vma_of(h.p).has_value());
  }
  EXPECT_EQ(mapped_total(), mapped_before);
  // The pages filled are gone from the resident size (the margin is for what the reading
  // of /proc itself may add).
  EXPECT_LE(resident_bytes(), resident_full - filled + kLargePage);

  for (const std::size_t bytes : sizes) {
    SCOPED_TRACE(bytes);
    auto* p = static_cast<unsigned char*>(map_large(bytes));
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[bytes / 2], 0);
    EXPECT_EQ(p[bytes - 1], 0);
    unmap_large(p, bytes);
  }
}

TEST(LargePages, VectorKeepsItsContentsAcrossTheThreshold) {
  using Alloc = LargePageAllocator<std::uint64_t>;
  const std::size_t large = Alloc::large_from();
  EXPECT_GE(large * sizeof(std::uint64_t), kLargeFrom);
  EXPECT_LT((large - 1) * sizeof(std::uint64_t), kLargeFrom);
  LargeVector<std::uint64_t> v;
  // Grown element by element from the ordinary allocator into a mapping of its own.
  for (std::uint64_t i = 0; i < large + 1000; ++i) v.push_back(i * 2654435761u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(v.data()) % kLargePage, 0u);
  // Then back onto the ordinary allocator, each storage freed the way it was obtained.
  v.resize(1000);
  v.shrink_to_fit();
  ASSERT_EQ(v.size(), 1000u);
  for (std::uint64_t i = 0; i < v.size(); ++i) ASSERT_EQ(v[i], i * 2654435761u) << i;
  // A reservation exactly at the threshold is mapped; one below is not, whatever its address.
  LargeVector<std::uint64_t> at;
  at.reserve(large);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(at.data()) % kLargePage, 0u);
  at.assign(large, 7);
  EXPECT_EQ(at.back(), 7u);
}

}  // namespace
}  // namespace zyr::runtime
