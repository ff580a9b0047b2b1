/*
 * Move-only owners of FFTW single-precision plans. Each constructor plans on scratch arrays that
 * live only for the constructor, and every plan creation and destruction takes one process-wide
 * mutex. ComplexFft keeps two plans, one for when input and output are the same array and one made
 * with FFTW_PRESERVE_INPUT for separate arrays; RealFft keeps one real-to-complex plan. execute
 * checks the lengths, a moved-from plan, alignment for Line plans and overlap of the arrays, then
 * calls FFTW's new-array execute functions on the caller's arrays without the lock.
 */
#include "platform/fft/fft.hpp"

#include <fftw3.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

namespace zyr::fft {
namespace {

// FFTW's planner and plan destruction share global state; only execution is thread-safe.
std::mutex& planner_mutex() {
  // A function-local static is constructed once, on first use, even when several threads call at
  // once.
  static std::mutex mu;
  return mu;
}

// Plans accept any array alignment unless made for aligned arrays, so callers may use plain
// vectors with the new-array execute functions. Estimated plans are chosen without timing, so
// every run of the program computes with the same algorithm and gets the same bits.
constexpr unsigned kFlags = FFTW_ESTIMATE | FFTW_UNALIGNED;
// Line plans drop FFTW_UNALIGNED, so FFTW may assume aligned arrays; execute refuses any other
// array before FFTW sees it.
constexpr unsigned kLineFlags = FFTW_ESTIMATE;

// For example, 0x1040 % 64 is 0, so it is on a line, but 0x1048 is not; one std::complex<float> is
// 8 bytes, so the second element of an aligned array is never on one.
bool on_line(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % kLineAlignment == 0; }

// FFTW takes int sizes, so size 0 and sizes above INT_MAX are refused before the narrowing cast.
int checked_size(std::size_t size) {
  if (size == 0 || size > static_cast<std::size_t>(INT_MAX)) {
    throw std::invalid_argument("FFT size out of range: " + std::to_string(size));
  }
  return static_cast<int>(size);
}

// Planning needs arrays to look at; FFTW_ESTIMATE never touches their contents.
template <class T>
struct Scratch {
  explicit Scratch(std::size_t n) : p(static_cast<T*>(fftwf_malloc(sizeof(T) * n))) {
    if (p == nullptr) throw std::bad_alloc();
  }
  ~Scratch() { fftwf_free(p); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  T* p;
};

// Takes the pointer by reference so it is left null and a second call does nothing; a null pointer
// returns before taking the lock.
void destroy(fftwf_plan_s*& plan) noexcept {
  if (plan == nullptr) return;
  std::lock_guard lock(planner_mutex());
  fftwf_destroy_plan(plan);
  plan = nullptr;
}

void check_length(std::size_t got, std::size_t want, const char* what) {
  if (got != want) {
    throw std::invalid_argument(std::string("FFT ") + what + " holds " + std::to_string(got) +
                                " values, not " + std::to_string(want));
  }
}

}  // namespace

ComplexFft::ComplexFft(std::size_t size, Direction direction, Alignment alignment)
    : size_(size), direction_(direction), alignment_(alignment) {
  const int n = checked_size(size);
  const int sign = direction == Direction::Forward ? FFTW_FORWARD : FFTW_BACKWARD;
  const unsigned flags = alignment == Alignment::Line ? kLineFlags : kFlags;
  // fftwf_malloc's arrays have the alignment FFTW's vector code needs, as a 64-byte
  // boundary has: a plan for aligned arrays is made on arrays of the kind it will be given.
  Scratch<fftwf_complex> a(size);
  Scratch<fftwf_complex> b(size);
  {
    std::lock_guard lock(planner_mutex());
    in_place_ = fftwf_plan_dft_1d(n, a.p, a.p, sign, flags);
    // FFTW_PRESERVE_INPUT keeps the out-of-place plan from overwriting `in`, which its const span
    // requires.
    out_of_place_ = fftwf_plan_dft_1d(n, a.p, b.p, sign, flags | FFTW_PRESERVE_INPUT);
  }
  // When only one plan was made, release destroys that one; destroy skips the null one.
  if (in_place_ == nullptr || out_of_place_ == nullptr) {
    release();
    throw std::runtime_error("FFTW could not plan a complex transform of size " + std::to_string(size));
  }
}

ComplexFft::~ComplexFft() { release(); }

// The moved-from object keeps its size but holds null plans, so its execute throws
// std::logic_error.
ComplexFft::ComplexFft(ComplexFft&& other) noexcept
    : size_(other.size_),
      direction_(other.direction_),
      alignment_(other.alignment_),
      in_place_(std::exchange(other.in_place_, nullptr)),
      out_of_place_(std::exchange(other.out_of_place_, nullptr)) {}

ComplexFft& ComplexFft::operator=(ComplexFft&& other) noexcept {
  if (this != &other) {
    release();
    size_ = other.size_;
    direction_ = other.direction_;
    alignment_ = other.alignment_;
    in_place_ = std::exchange(other.in_place_, nullptr);
    out_of_place_ = std::exchange(other.out_of_place_, nullptr);
  }
  return *this;
}

void ComplexFft::release() noexcept {
  destroy(in_place_);
  destroy(out_of_place_);
}

void ComplexFft::execute(std::span<const std::complex<float>> in, std::span<std::complex<float>> out) const {
  check_length(in.size(), size_, "input");
  check_length(out.size(), size_, "output");
  // Both plans are set and cleared together, so checking one of them is enough.
  if (in_place_ == nullptr) throw std::logic_error("FFT plan was moved away");
  if (alignment_ == Alignment::Line && !(on_line(in.data()) && on_line(out.data()))) {
    throw std::invalid_argument("FFT arrays must start at a 64-byte boundary for this plan");
  }
  auto* src = reinterpret_cast<fftwf_complex*>(const_cast<std::complex<float>*>(in.data()));
  auto* dst = reinterpret_cast<fftwf_complex*>(out.data());
  // Both spans hold size_ values, so equal start pointers mean the very same array, which takes
  // the in-place plan.
  if (src == dst) {
    fftwf_execute_dft(in_place_, src, dst);
    return;
  }
  const std::less<const std::complex<float>*> before;
  // std::less gives a total order even on pointers into unrelated arrays, where a plain < has no
  // specified result. The arrays are apart when either one starts at or after the other's end. For
  // example, with size 8, in at elements 0 to 7 and out at 4 to 11 of one array: in starts before
  // out ends and out starts before in ends, so they overlap.
  const bool apart = !before(in.data(), out.data() + size_) || !before(out.data(), in.data() + size_);
  if (!apart) throw std::invalid_argument("FFT input and output overlap");
  fftwf_execute_dft(out_of_place_, src, dst);
}

void ComplexFft::execute(std::span<std::complex<float>> data) const { execute(data, data); }

RealFft::RealFft(std::size_t size) : size_(size) {
  const int n = checked_size(size);
  Scratch<float> a(size);
  // A real input of size n gives n/2 + 1 bins: 8 gives 5 and 255 gives 128.
  Scratch<fftwf_complex> b(size / 2 + 1);
  {
    std::lock_guard lock(planner_mutex());
    plan_ = fftwf_plan_dft_r2c_1d(n, a.p, b.p, kFlags | FFTW_PRESERVE_INPUT);
  }
  if (plan_ == nullptr)
    throw std::runtime_error("FFTW could not plan a real transform of size " + std::to_string(size));
}

RealFft::~RealFft() { release(); }

RealFft::RealFft(RealFft&& other) noexcept : size_(other.size_), plan_(std::exchange(other.plan_, nullptr)) {}

RealFft& RealFft::operator=(RealFft&& other) noexcept {
  if (this != &other) {
    release();
    size_ = other.size_;
    plan_ = std::exchange(other.plan_, nullptr);
  }
  return *this;
}

void RealFft::release() noexcept { destroy(plan_); }

void RealFft::execute(std::span<const float> in, std::span<std::complex<float>> out) const {
  check_length(in.size(), size_, "input");
  check_length(out.size(), bins(), "output");
  if (plan_ == nullptr) throw std::logic_error("FFT plan was moved away");
  // Compared as void* because the input and output have different element types; the test asks
  // whether their byte ranges share any byte.
  const std::less<const void*> before;
  const void* in_end = in.data() + in.size();
  const void* out_end = out.data() + out.size();
  if (before(in.data(), out_end) && before(out.data(), in_end))
    throw std::invalid_argument("FFT input and output overlap");
  // FFTW's signature takes a non-const pointer; the plan was made with FFTW_PRESERVE_INPUT, so the
  // input is only read.
  fftwf_execute_dft_r2c(plan_, const_cast<float*>(in.data()), reinterpret_cast<fftwf_complex*>(out.data()));
}

}  // namespace zyr::fft
