/*
 * Keeps an incoming body in one growing buffer: capacities under kMappedFrom come from realloc,
 * and larger ones from an anonymous private mapping that mremap grows. mapped_ says which
 * allocator owns data_, so release, reserve and both moves keep it in step with data_ and
 * capacity_.
 */
#include "zyr-web/body.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace zyr::web {

namespace {

// Mapping lengths are whole pages; with 4096-byte pages, 70000 rounds up to 73728.
std::size_t page_rounded(std::size_t n) {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

}  // namespace

BodyBytes::BodyBytes(BodyBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

BodyBytes& BodyBytes::operator=(BodyBytes&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

BodyBytes::~BodyBytes() { release(); }

void BodyBytes::release() noexcept {
  // munmap takes the mapping's page-rounded length, which capacity_ holds.
  if (mapped_) {
    ::munmap(data_, capacity_);
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  size_ = capacity_ = 0;
  mapped_ = false;
}

bool BodyBytes::reserve(std::size_t n) {
  if (n <= capacity_) return true;
  if (n < kMappedFrom) {
    // realloc keeps the old bytes and, on failure, leaves the buffer as it was.
    void* p = std::realloc(data_, n);
    if (!p) return false;
    data_ = static_cast<char*>(p);
    capacity_ = n;
    return true;
  }
  const std::size_t size = page_rounded(n);
  void* p = mapped_ ? ::mremap(data_, capacity_, size, MREMAP_MAYMOVE)
                    : ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  if (!mapped_) {
    // Leaving the heap copies only the used bytes, then frees the old block.
    if (size_ > 0) std::memcpy(p, data_, size_);
    std::free(data_);
  }
  data_ = static_cast<char*>(p);
  capacity_ = size;
  mapped_ = true;
  return true;
}

bool BodyBytes::append(const void* p, std::size_t n) {
  // With size and capacity 100000, appending 10 reserves 150000, not 100010.
  if (n == 0) return true;
  // A body of unknown length (chunked) grows by half again each time.
  if (size_ + n > capacity_ && !reserve(std::max(size_ + n, capacity_ + capacity_ / 2))) return false;
  std::memcpy(data_ + size_, p, n);
  size_ += n;
  return true;
}

}  // namespace zyr::web
