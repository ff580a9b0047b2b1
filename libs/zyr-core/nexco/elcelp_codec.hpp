#pragma once
// EL-CELP speech decoder for T61 calls: codec frames in, 8000 Hz 16-bit PCM out, 320
// samples per 40-ms frame with three frames of lookahead, plus loss concealment.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "zyr-core/nexco/elcelp_fec.hpp"

namespace zyr::nexco {

// The decoder's code tables, single precision, built once per process.
struct ElcelpTables {
  std::array<std::array<float, 10>, 128> LSP_CB1{};
  std::array<std::array<float, 10>, 128> LSP_CB2{};
  std::array<std::array<float, 10>, 128> LSP_CB3{};
  std::array<std::array<float, 10>, 128> LSP_CB_CLASS0{};
  // One row of 22 coefficients per frame class.
  std::array<std::array<float, 22>, 4> GAIN_MODEL{};
  std::array<float, 256> SUBFRAME_GAIN_DB{};  // class * 64 + gain code
  std::array<float, 1024> FRAME_ENERGY_DB{};  // class * 256 + energy code
};

// Share of pulse energy in the excitation, by frame class.
inline constexpr std::array<double, 4> VOICING_MIX = {0.0, 0.55, 0.85, 1.0};

inline constexpr std::size_t kElcelpBlockSamples = 320;

// Decoded parameters of one frame.
struct ElcelpFrame {
  std::array<double, 10> lsp{};  // radians, ascending, stabilized
  double energy_db = 0.0;
  unsigned frame_class = 0;      // 0..3
  std::array<double, 5> lag{};   // samples, 20..147
  std::array<double, 5> gain_db{};
  bool valid = false;            // false for a concealment copy
};

// What one 40-ms slot of a call holds. Any value other than Received and Lost is Silent.
enum class ElcelpFrameKind : std::uint8_t { Received = 0, Lost = 1, Silent = 2 };

using ElcelpBlock = std::vector<std::int16_t>;
// Receives each PCM block as soon as it is ready, in order.
using ElcelpSink = std::function<void(ElcelpBlock)>;

namespace elcelp_codec {

// The tables, built on first use (thread-safe) and read-only afterwards.
const ElcelpTables& load_tables();

// Clamps into [0.02, pi - 0.02], sorts, and spaces neighbours at least 0.02 apart.
void stabilize_lsp(std::span<double, 10> lsp);

// Direct-form coefficients a[1..10] of A(z) from ten ascending LSPs (a[0] = 1).
std::array<double, 11> lsp_to_lpc(std::span<const double, 10> lsp);

// The parameters of one received frame (valid = true). Only the low bit of each byte counts.
ElcelpFrame decode_frame(const ElcelpCodecBits& bits);

// Lag in samples for one pitch index (before the 20..147 clamp of the stored lag).
double pitch_lag(int index);

// zyr::text::round_cast<std::int16_t>(v), mostly without a call.
std::int16_t round_to_pcm(double v);

// Length of the impulse response of 1/A(z) whose energy sets a subframe's excitation gain.
inline constexpr std::size_t kImpulseLength = 160;

// That energy: the sum of squares of h[0..159], h[n] = [n == 0] - a[1] h[n-1] - ... - a[10] h[n-10]
// (terms subtracted in that order, h before 0 being 0).
double impulse_energy(std::span<const double, 11> a);
// The same for the five subframes of a frame at once, with the same bits.
std::array<double, 5> impulse_energies(std::span<const std::array<double, 11>, 5> a);

}  // namespace elcelp_codec

class ElcelpDecoder {
 public:
  ElcelpDecoder();

  // Takes one 40-ms slot; `bits` is read only for Received.
  void push_frame(ElcelpFrameKind kind, const ElcelpCodecBits& bits, const ElcelpSink& sink);
  // The call's decoder slot: does nothing when the call decodes no speech.
  static void push_frame(std::optional<ElcelpDecoder>& slot, ElcelpFrameKind kind,
                         const ElcelpCodecBits& bits, const ElcelpSink& sink);

  // Synthesizes every queued frame and starts the frame numbering anew.
  std::vector<ElcelpBlock> drain();

 private:
  using Gains = std::array<double, 5>;

  const ElcelpFrame& frame_at(std::uint64_t number) const;
  bool has_frame(std::int64_t number) const;
  std::int64_t clamp_subframe(std::int64_t s) const;
  Gains frame_gains(std::uint64_t f) const;
  double param_at(std::int64_t s, std::span<const Gains> cache, std::int64_t first) const;
  ElcelpBlock synthesize(std::uint64_t c);
  void run_drain(const ElcelpSink& sink);
  double noise();

  std::optional<double> last_lag_;
  std::optional<double> spare_noise_;
  std::uint64_t rng_ = 0x9E3779B97F4A7C15ull;
  std::optional<double> last_agc_;
  std::deque<ElcelpFrame> frames_;
  std::uint64_t base_ = 0;
  std::uint64_t next_ = 0;
  std::uint64_t lost_run_ = 0;
  double phase_ = 0.0;
  std::array<double, 10> memory_{};  // newest first
  double energy_sum_ = 14.4;
  double energy_count_ = 16000.0;
  const ElcelpTables* tables_;
};

}  // namespace zyr::nexco
