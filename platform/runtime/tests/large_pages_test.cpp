#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/runtime/large_pages.hpp"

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
    const std::size_t kept_before = kept_large_bytes();
    void* p = map_large(bytes);
    ASSERT_NE(p, nullptr);
    // A kept mapping of the size is taken again; otherwise nothing of the alignment slack
    // stays mapped.
    if (kept_large_bytes() == kept_before) {
      EXPECT_EQ(mapped_total() - before, mapped);
    } else {
      EXPECT_EQ(kept_before - kept_large_bytes(), mapped);
      EXPECT_EQ(mapped_total(), before);
    }
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % kLargePage, 0u);
    auto* bytes_p = static_cast<unsigned char*>(p);
    // The whole mapping takes writes, its last byte too.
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
    // Given back, it is kept for the next request of its size.
    const std::uintptr_t in_use = mapped_total();
    const std::size_t kept_in_use = kept_large_bytes();
    unmap_large(p, bytes);
    EXPECT_EQ(kept_large_bytes() - kept_in_use, mapped);
    EXPECT_EQ(mapped_total(), in_use);
  }
}

// A given-back mapping serves the next request of its size; one of another size gets a mapping
// of its own; what does not fit under the limit is unmapped.
TEST(LargePages, GivenBackMappingsAreTakenAgainUpToTheLimit) {
  const std::size_t bytes = 3 * kLargePage + 100;
  void* a = map_large(bytes);
  static_cast<unsigned char*>(a)[12345] = 77;
  unmap_large(a, bytes);
  void* b = map_large(bytes);
  EXPECT_EQ(b, a);
  void* other = map_large(bytes + kLargePage);
  EXPECT_NE(other, a);
  unmap_large(other, bytes + kLargePage);
  unmap_large(b, bytes);

  // Mappings past the limit in all: untouched, they cost no memory.
  const std::size_t big = kKeptLimit / 2 + kLargePage;
  void* m[3] = {map_large(big), map_large(big), map_large(big)};
  const std::uintptr_t before = mapped_total();
  for (void* p : m) unmap_large(p, big);
  EXPECT_LE(kept_large_bytes(), kKeptLimit);
  EXPECT_LE(mapped_total(), before - large_mapping_bytes(big));
  for (void*& p : m) p = map_large(big);
  for (void* p : m) unmap_large(p, big);
  EXPECT_LE(kept_large_bytes(), kKeptLimit);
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
