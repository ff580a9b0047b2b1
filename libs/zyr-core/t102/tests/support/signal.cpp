/*
 * Turns transmitter frames into receiver input for tests: ideal cut frames straight from the bits,
 * decoded frames from a sample window, and transmissions given delay, carrier offset and noise.
 */
#include "support/signal.hpp"

#include "testing/channel/impair.hpp"

namespace zyr::t102::test {

RawFrame ideal_raw_frame(const tx::FrameBits& bits, float weight) {
  RawFrame raw;
  for (std::size_t i = 0; i < FRAME_BITS; ++i) {
    raw.hard_bits[i] = bits[i];
    // A sent 1 costs `weight` read as 0, a sent 0 the reverse.
    raw.soft_bits[i] = bits[i] ? SoftBit{weight, 0.0f} : SoftBit{0.0f, weight};
  }
  for (std::size_t s = 0; s < SYNC_SYMBOLS; ++s) {
    // The dibit is first bit high; each mismatch with SYNC_DIBITS counts one error.
    if (((bits[2 * s] << 1) | bits[2 * s + 1]) != SYNC_DIBITS[s]) ++raw.sync_errors;
  }
  return raw;
}

std::vector<T102Frame> receive(std::span<const Sample> window) {
  std::vector<T102Frame> out;
  for (RawFrame& raw : demodulate(window)) out.push_back(decode_frame(std::move(raw)));
  return out;
}

tx::Transmission on_air(std::span<const tx::FrameBits> frames, const ChannelOptions& ch, const tx::ModOptions& mod) {
  tx::Transmission t = tx::transmit(frames, mod);
  if (ch.delay > 0.0) {
    t.samples = zyr::testing::delay(t.samples, ch.delay);
    // Frame times shift with the samples so they stay aligned.
    for (double& ft : t.frame_times) ft += ch.delay;
  }
  if (ch.offset_hz != 0.0) zyr::testing::shift_frequency(t.samples, ch.offset_hz, tx::SAMPLE_RATE);
  if (ch.snr_db < 100.0) {
    // Seeding from ch.seed repeats the same noise on every run.
    std::mt19937_64 rng(ch.seed);
    zyr::testing::add_noise(t.samples, ch.snr_db, rng);
  }
  return t;
}

}  // namespace zyr::t102::test
