#include "zyr-core/nexco/elcelp_fec.hpp"

#include <bit>
#include <cmath>
#include <limits>

#include "platform/runtime/panic.hpp"

namespace zyr::nexco::elcelp_fec {
namespace {

constexpr int kStates = 64;
constexpr int kLaps = 3;
constexpr int kSteps = kLaps * static_cast<int>(kCodeSteps);  // 348
constexpr int kCodedBits = 2 * static_cast<int>(kCodeSteps);  // 232
constexpr unsigned kMaxCorrected = 12;

constexpr int parity(unsigned v) { return std::popcount(v) & 1; }

// Both output bits of the 7-bit encoder value v, first bit in bit 1.
constexpr std::array<std::uint8_t, 128> make_outputs() {
  std::array<std::uint8_t, 128> out{};
  for (unsigned v = 0; v < 128; ++v) {
    out[v] = static_cast<std::uint8_t>((parity(v & 0x6Du) << 1) | parity(v & 0x4Fu));
  }
  return out;
}
constexpr auto kOutputs = make_outputs();

constexpr std::array<int, kCodeSteps> make_positions() {
  std::array<int, kCodeSteps> p{};
  for (int i = 0; i < static_cast<int>(kCodeSteps); ++i) p[static_cast<std::size_t>(i)] = step_position(i);
  return p;
}
constexpr auto kPositions = make_positions();

std::uint8_t hard(float soft) { return soft < 0.0f ? 1 : 0; }

}  // namespace

std::pair<ElcelpFecResult, bool> decode(std::span<const float, kPairSoftValues> soft) {
  ElcelpFecResult res;

  std::array<float, kCodedBits> y{};
  for (std::size_t i = 0; i < kCodeSteps; ++i) {
    y[2 * i] = soft[static_cast<std::size_t>(kPositions[i])];
    y[2 * i + 1] = soft[static_cast<std::size_t>(kPositions[i]) + 1];
  }

  // Wrap-around Viterbi: no state is preferred at the start; three laps let the
  // metrics settle so that the middle lap's path obeys the tail-biting constraint.
  std::array<float, kStates> metric{};
  std::array<float, kStates> next{};
  std::array<std::uint64_t, kSteps> decisions{};
  constexpr float kNegInf = -std::numeric_limits<float>::infinity();
  for (int t = 0; t < kSteps; ++t) {
    const std::size_t k = static_cast<std::size_t>(t % static_cast<int>(kCodeSteps));
    const float y0 = y[2 * k];
    const float y1 = y[2 * k + 1];
    // Correlation for each pair of expected bits (first bit in bit 1).
    const std::array<float, 4> branch = {y0 + y1, y0 + -y1, -y0 + y1, -y0 + -y1};
    std::uint64_t dec = 0;
    for (unsigned j = 0; j < kStates; ++j) {
      float c0 = metric[j >> 1] + branch[kOutputs[j]];
      const float c1 = metric[(j >> 1) + 32] + branch[kOutputs[j + 64]];
      if (std::isnan(c0)) c0 = kNegInf;
      // Branch-free: on noisy input the decision is a coin toss for the predictor.
      const bool take1 = c1 > c0;
      next[j] = take1 ? c1 : c0;
      dec |= static_cast<std::uint64_t>(take1) << j;
    }
    decisions[static_cast<std::size_t>(t)] = dec;
    metric = next;
  }

  unsigned state = 0;
  for (unsigned j = 1; j < kStates; ++j) {
    if (metric[j] > metric[state]) state = j;
  }
  for (int t = kSteps - 1; t >= 0; --t) {
    if (t >= static_cast<int>(kCodeSteps) && t < 2 * static_cast<int>(kCodeSteps)) {
      res.bits[static_cast<std::size_t>(t) - kCodeSteps] = static_cast<std::uint8_t>(state & 1u);
    }
    const unsigned d = static_cast<unsigned>((decisions[static_cast<std::size_t>(t)] >> state) & 1u);
    state = (state >> 1) + 32 * d;
  }

  // Re-encode with the tail-biting encoder and count disagreements with the channel.
  unsigned enc = 0;
  for (std::size_t i = kCodeSteps - 6; i < kCodeSteps; ++i) enc = (enc << 1) | res.bits[i];
  unsigned corrected = 0;
  for (std::size_t i = 0; i < kCodeSteps; ++i) {
    const unsigned v = ((enc << 1) | res.bits[i]) & 0x7Fu;
    const std::size_t p = static_cast<std::size_t>(kPositions[i]);
    corrected += static_cast<unsigned>(((kOutputs[v] >> 1) & 1u) != hard(soft[p]));
    corrected += static_cast<unsigned>((kOutputs[v] & 1u) != hard(soft[p + 1]));
    enc = v & 0x3Fu;
  }
  res.corrected = static_cast<std::uint16_t>(corrected);

  for (std::size_t k = 0; k < UNPROT.size(); ++k) {
    res.unprotected[k] = hard(soft[static_cast<std::size_t>(UNPROT[k])]);
  }

  const auto& u = res.bits;
  const bool parity_ok = u[113] == (u[110] ^ u[112]) && u[114] == (u[110] ^ u[111]) &&
                         u[115] == (u[112] ^ u[111]);
  res.ok = parity_ok && corrected <= kMaxCorrected;
  return {res, res.ok};
}

ElcelpCodecBits to_codec_order(const ElcelpFecResult& result) {
  ElcelpCodecBits out;
  for (std::size_t i = 0; i < 113; ++i) out.bits[i] = result.bits[i];
  for (std::size_t k = 0; k < UNPROT_CODEC137.size(); ++k) {
    std::size_t r = 0;
    while (r < UNPROT.size() && UNPROT[r] != UNPROT_CODEC137[k]) ++r;
    zyr::invariant(r < UNPROT.size(), "UNPROT_CODEC137 は UNPROT の並べ替え");
    out.bits[113 + k] = result.unprotected[r];
  }
  return out;
}

std::string nibbles(const ElcelpFecResult& result) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const ElcelpCodecBits codec = to_codec_order(result);
  std::string out;
  out.reserve(35);
  for (std::size_t g = 0; g < 35; ++g) {
    unsigned v = 0;
    for (std::size_t b = 0; b < 4; ++b) {
      const std::size_t i = 4 * g + b;
      v = (v << 1) | (i < codec.bits.size() ? (codec.bits[i] & 1u) : 0u);
    }
    out.push_back(kDigits[v]);
  }
  return out;
}

}  // namespace zyr::nexco::elcelp_fec
