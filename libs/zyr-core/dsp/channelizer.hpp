#pragma once
// Cuts one channel out of a wideband complex stream: mixes it to 0 Hz, decimates by a power of
// two and resamples by L/M to 38400 Hz. Output does not depend on how the input is split.

#include <complex>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/aligned.hpp"
#include "platform/runtime/large_pages.hpp"
#include "zyr-core/dsp/kernel.hpp"
#include "zyr-core/dsp/nco.hpp"

namespace zyr::dsp {

// The rate arithmetic of one design.
struct ChannelizerFactors {
  std::uint64_t c = 1;  // stage-1 decimation, a power of two
  double fs1 = 0.0;     // stage-1 output rate (Hz)
  std::int64_t l = 1;   // stage-2 interpolation
  std::int64_t m = 1;   // stage-2 decimation
  std::int64_t n = 0;   // stage-2 prototype order, 16·L·M (N+1 taps)
};

class Channelizer {
 public:
  static constexpr int kOutputRate = 38400;
  static constexpr int kStage1Taps = 255;

  // Most prototype taps a design may have (about 200 MB of filters): far above what the
  // engine's rates need, far below what a stray rate can ask for.
  static constexpr std::int64_t kMaxPrototypeOrder = std::int64_t(1) << 24;

  // `offset_hz` is the channel frequency minus the centre frequency; picks `kernel::best()`.
  // A rate no design can serve (see `design`) throws a `zyr::Panic` with the reason, so the
  // radio that asked stops with an error and the process goes on.
  Channelizer(float offset_hz, float input_rate);
  // Same design with a chosen dot-product variant (it must be in `kernel::available()`).
  Channelizer(float offset_hz, float input_rate, KernelKind kernel);

  // The factors of the rate arithmetic at `input_rate`, or why there are none: a rate that
  // is not a positive finite number, a factor overflow.
  static std::expected<ChannelizerFactors, std::string> factors(float input_rate);
  // The factors a channelizer at `input_rate` is built with: those of `factors`, refused
  // also when the prototype would exceed kMaxPrototypeOrder.
  static std::expected<ChannelizerFactors, std::string> design(float input_rate);

  // Consumes a block of any length; returns the channel samples that became computable.
  std::vector<std::complex<float>> process(std::span<const std::complex<float>> input);
  // The same, appended to `out`: a caller that keeps its buffer allocates nothing per block.
  void process_into(std::span<const std::complex<float>> input, runtime::LargeVector<std::complex<float>>& out);
  // End of stream: the stage-1 outputs still inside the input (zero-padded) go through stage 2.
  std::vector<std::complex<float>> flush();

  KernelKind kernel() const { return kernel_; }
  std::uint64_t c() const { return c_; }
  std::int64_t l() const { return l_; }
  std::int64_t m() const { return m_; }
  std::span<const float> stage1_taps() const { return taps1_; }
  std::span<const float> prototype() const { return prototype_; }
  // Branch p of the polyphase stage 2, pair-duplicated, highest prototype index first.
  std::span<const float> branch(std::size_t p) const { return branches_.at(p); }
  std::uint64_t stage1_total() const { return stage1_total_; }
  // Interleaved stage-1 samples still kept, the first being stage-1 sample `history_base()`.
  std::span<const float> stage1_history() const { return history_; }
  std::uint64_t history_base() const { return history_base_; }

 private:
  // Leaves appended elements uninitialised: the mixer and stage 1 overwrite all they append at
  // once, and zero-filling them first took about 5% of the channelizer's time. On cache lines:
  // stage 1's windows start 2·C floats apart from the front, so each of its loads is one line.
  template <class T>
  struct UninitAllocator : runtime::CacheAlignedAllocator<T> {
    template <class U>
    struct rebind {
      using other = UninitAllocator<U>;
    };
    UninitAllocator() = default;
    template <class U>
    UninitAllocator(const UninitAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
      ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
  };

  void mix(std::span<const std::complex<float>> input);
  std::uint64_t mix_and_decimate(std::span<const std::complex<float>> input);
  std::pair<float, float> decimate_at(std::int64_t start) const;
  template <class Out>
  void process_to(std::span<const std::complex<float>> input, Out& out);
  template <class Out>
  void resample(std::uint64_t fresh, Out& out);

  std::vector<float> taps1_;
  // The taps on cache lines too: every block of them is then one line, loaded once per block
  // for all the windows of a pass.
  std::vector<float, UninitAllocator<float>> pair_taps1_;
  std::vector<float> prototype_;
  std::vector<std::vector<float, UninitAllocator<float>>> branches_;
  std::vector<std::span<const float>> branch_views_;  // branches_ as stage 2 takes them, per call
  std::vector<float, UninitAllocator<float>> mixed_;
  // Stage 1 writes its outputs straight onto the end, resized uninitialised.
  std::vector<float, UninitAllocator<float>> history_;
  Nco nco_;
  std::uint64_t c_ = 1;
  std::int64_t l_ = 1;
  std::int64_t m_ = 1;
  std::int64_t n_ = 0;
  std::uint64_t mixed_base_ = 0;
  std::uint64_t input_total_ = 0;
  std::uint64_t k_ = 0;
  std::uint64_t history_base_ = 0;
  std::uint64_t stage1_total_ = 0;
  std::int64_t position_ = 0;
  KernelKind kernel_ = KernelKind::Portable;
};

}  // namespace zyr::dsp
