#pragma once
// Fast Fourier transforms of 32-bit floats over FFTW: complex forward and inverse, and real
// forward, of one size each, unnormalized. A plan may be shared by threads; each call runs on
// the caller's own arrays.

#include <complex>
#include <cstddef>
#include <span>

struct fftwf_plan_s;

namespace zyr::fft {

enum class Direction {
  Forward,  // out[k] = Σ in[n]·e^(−2πi·nk/N)
  Inverse,  // out[k] = Σ in[n]·e^(+2πi·nk/N), not divided by N
};

// Which arrays a transform takes.
enum class Alignment {
  Any,   // arrays at any address; FFTW then computes with its scalar code
  Line,  // arrays at a 64-byte boundary only (others are refused), which lets FFTW use its
         // vector code: several times faster, with other rounding than the scalar code
};

inline constexpr std::size_t kLineAlignment = 64;

// One complex transform. Planning takes the process-wide planner lock; execution does not.
class ComplexFft {
 public:
  // Throws std::invalid_argument for size 0 and std::runtime_error if FFTW cannot plan it.
  ComplexFft(std::size_t size, Direction direction, Alignment alignment = Alignment::Any);
  ~ComplexFft();
  ComplexFft(ComplexFft&& other) noexcept;
  ComplexFft& operator=(ComplexFft&& other) noexcept;
  ComplexFft(const ComplexFft&) = delete;
  ComplexFft& operator=(const ComplexFft&) = delete;

  std::size_t size() const { return size_; }
  Direction direction() const { return direction_; }
  Alignment alignment() const { return alignment_; }

  // `in` and `out` hold size() values each; they may be the same array but must not
  // overlap otherwise (std::invalid_argument). `in` is left unchanged. With Alignment::Line
  // both must start at a 64-byte boundary (std::invalid_argument).
  void execute(std::span<const std::complex<float>> in, std::span<std::complex<float>> out) const;
  // In place.
  void execute(std::span<std::complex<float>> data) const;

 private:
  void release() noexcept;

  std::size_t size_ = 0;
  Direction direction_ = Direction::Forward;
  Alignment alignment_ = Alignment::Any;
  fftwf_plan_s* in_place_ = nullptr;
  fftwf_plan_s* out_of_place_ = nullptr;
};

// Forward transform of size() real values into the size()/2 + 1 bins of frequencies 0 … N/2.
class RealFft {
 public:
  explicit RealFft(std::size_t size);
  ~RealFft();
  RealFft(RealFft&& other) noexcept;
  RealFft& operator=(RealFft&& other) noexcept;
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;

  std::size_t size() const { return size_; }
  std::size_t bins() const { return size_ / 2 + 1; }

  // `in` holds size() values and is left unchanged, `out` holds bins() values.
  void execute(std::span<const float> in, std::span<std::complex<float>> out) const;

 private:
  void release() noexcept;

  std::size_t size_ = 0;
  fftwf_plan_s* plan_ = nullptr;
};

}  // namespace zyr::fft
