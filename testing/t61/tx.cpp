/*
 * Turns TxFrame contents into 384-bit frames and the frames into a π/4-DQPSK sample stream, plus a
 * simple channel model for tests. frame_bits interleaves scrambled window bits, unscrambled RICH
 * bits, the sync word and random filler. transmit concatenates frames between random lead and tail
 * bits, records each sync word's bit index and hands the whole bit string to modulate. impair then
 * applies delay, frequency and phase shift, and noise in that order to a copy of the samples.
 */
#include "testing/t61/tx.hpp"

#include <cmath>
#include <numbers>

#include "testing/channel/impair.hpp"

namespace zyr::testing::t61 {

namespace {

// Root-raised-cosine pulse at t symbol periods.
double rrc(double t, double beta) {
  const double pi = std::numbers::pi;
  // Limits at t = 0 and at |t| = 1/(4β), where the general formula divides by zero.
  if (std::abs(t) < 1e-12) return 1.0 - beta + 4.0 * beta / pi;
  if (beta > 0 && std::abs(std::abs(t) - 1.0 / (4.0 * beta)) < 1e-9) {
    return beta / std::sqrt(2.0) *
           ((1 + 2 / pi) * std::sin(pi / (4 * beta)) + (1 - 2 / pi) * std::cos(pi / (4 * beta)));
  }
  const double x = 4.0 * beta * t;
  return (std::sin(pi * t * (1 - beta)) + x * std::cos(pi * t * (1 + beta))) / (pi * t * (1 - x * x));
}

}  // namespace

std::array<std::uint8_t, FRAME_BITS> frame_bits(const TxFrame& frame, std::mt19937_64& rng) {
  // Built once and shared by every call; a frame uses all 276 bits, so s ends at 96 + 20 + 160 =
  // 276.
  static const std::array<std::uint8_t, 276> scr = scrambler_bits();
  std::array<std::uint8_t, FRAME_BITS> air{};
  // Random filler: 20 bits after the sync word, which are scrambled, and 32 at the frame end, sent
  // as drawn.
  const Bits open = random_bits(20 + 32, rng);
  const auto rich = encode_rich(frame.rich);
  std::size_t s = 0;  // scrambler index
  for (std::size_t i = 0; i < 96; ++i) air[i] = frame.window[i] ^ scr[s++];
  // RICH bits sit at 96..151 unscrambled, ending exactly where SYNC_OFFSET places the sync word.
  for (std::size_t i = 0; i < 56; ++i) air[96 + i] = rich[i];
  for (std::size_t i = 0; i < 20; ++i) air[SYNC_OFFSET + i] = SYNC_WORD[i];
  for (std::size_t i = 0; i < 20; ++i) air[172 + i] = open[i] ^ scr[s++];
  for (std::size_t i = 0; i < 160; ++i) air[192 + i] = frame.window[96 + i] ^ scr[s++];
  for (std::size_t i = 0; i < 32; ++i) air[352 + i] = open[20 + i];
  return air;
}

std::array<TxFrame, 2> control_frames(std::uint8_t header, const std::array<std::uint8_t, 12>& payload,
                                      const RichInfoBits& rich, std::mt19937_64& rng) {
  const WindowPair pair = encode_control(header, payload, rng);
  return {TxFrame{pair.first, rich}, TxFrame{pair.second, rich}};
}

std::vector<Cf> modulate(std::span<const std::uint8_t> bits, const TxOptions& options, std::size_t* first_center) {
  // Phase kept as a multiple of π/4 so that it never drifts.
  std::vector<int> steps;
  steps.reserve(bits.size() / 2 + 1);
  int ph = options.start_phase;
  steps.push_back(ph);
  for (std::size_t i = 0; i + 1 < bits.size(); i += 2) {
    const int b0 = bits[i] & 1, b1 = bits[i + 1] & 1;
    // 00 → +1, 01 → +3, 11 → −3, 10 → −1 steps of π/4; a trailing odd bit is dropped by the loop
    // bound.
    const int delta = b0 == 0 ? (b1 == 0 ? 1 : 3) : (b1 == 1 ? -3 : -1);
    // The double modulo keeps the result in 0..7 for negative sums, e.g. phase 1 with delta −3
    // gives 6.
    ph = ((ph + delta) % 8 + 8) % 8;
    steps.push_back(ph);
  }

  const std::size_t half = options.span_symbols * SPS;
  std::vector<double> g(2 * half + 1);
  double energy = 0;
  for (std::size_t k = 0; k < g.size(); ++k) {
    // Taps sample the pulse every 1/SPS symbol over ±span_symbols; with the defaults half = 64 and
    // there are 129 taps.
    g[k] = rrc((double(k) - double(half)) / double(SPS), options.rolloff);
    energy += g[k] * g[k];
  }
  // Unit-energy taps give each symbol's pulse energy 1.
  for (double& v : g) v /= std::sqrt(energy);

  const std::size_t n_sym = steps.size();
  // Symbol m's pulse starts at SPS·m and peaks at SPS·m + half, so the reference symbol is centred
  // at half, which is what first_center reports.
  const std::size_t n_out = SPS * (n_sym - 1) + g.size();
  std::vector<std::complex<double>> acc(n_out);
  for (std::size_t m = 0; m < n_sym; ++m) {
    const double a = double(steps[m]) * std::numbers::pi / 4.0;
    const std::complex<double> sym(std::cos(a), std::sin(a));
    for (std::size_t k = 0; k < g.size(); ++k) acc[SPS * m + k] += sym * g[k];
  }
  std::vector<Cf> out(n_out);
  for (std::size_t i = 0; i < n_out; ++i) out[i] = Cf(float(acc[i].real()), float(acc[i].imag()));
  if (first_center) *first_center = half;
  return out;
}

Transmission transmit(std::span<const TxFrame> frames, std::mt19937_64& rng, const TxOptions& options) {
  Transmission tx;
  tx.bits = random_bits(options.lead_bits, rng);
  for (const TxFrame& f : frames) {
    // Taken before appending, so the index counts from the start of the whole bit string, lead
    // bits included.
    tx.sync_bit.push_back(tx.bits.size() + SYNC_OFFSET);
    const auto air = frame_bits(f, rng);
    tx.bits.insert(tx.bits.end(), air.begin(), air.end());
  }
  const Bits tail = random_bits(options.tail_bits, rng);
  tx.bits.insert(tx.bits.end(), tail.begin(), tail.end());
  tx.samples = modulate(tx.bits, options, &tx.first_center);
  return tx;
}

std::vector<Cf> impair(const std::vector<Cf>& samples, const Channel& channel, std::mt19937_64& rng) {
  // A copy is made even without delay; the input is left unchanged.
  std::vector<Cf> out = channel.delay_samples > 0 ? delay(samples, channel.delay_samples) : samples;
  if (channel.offset_hz != 0 || channel.phase != 0)
    shift_frequency(out, channel.offset_hz, SAMPLE_RATE, channel.phase);
  // The default infinite SNR adds no noise.
  if (std::isfinite(channel.snr_db)) add_noise(out, channel.snr_db, rng);
  return out;
}

}  // namespace zyr::testing::t61
