/*
 * Builds T102 test transmissions bit by bit and modulates them. SACCH and FACCH blocks get a CRC,
 * rate-1/2 convolutional coding, puncturing and column interleaving. Voice words become Golay and
 * plain codewords spread over 72-bit blocks. frame_bits lays out sync, LICH, SACCH and payload,
 * then scrambles the high bit of each dibit. modulate_dibits shapes the four deviations with a
 * root-raised-cosine filter and integrates them into phase. transmit surrounds the frames with
 * random fill symbols from a seeded generator and reports when each frame's first symbol lands, so
 * the same inputs always give the same samples.
 */
#include "testing/t102/tx.hpp"

#include <bit>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace zyr::testing::t102 {
namespace {

constexpr double PI = std::numbers::pi;

// MSB-first shift register with no zero augmentation: the feedback is the top register bit XOR the
// input bit, and the final register, MSB first, is the CRC.
Bits crc_bits(const Bits& info, unsigned width, unsigned poly, unsigned init) {
  const unsigned mask = (1u << width) - 1u;
  unsigned reg = init;
  for (const std::uint8_t b : info) {
    const unsigned fb = ((reg >> (width - 1)) & 1u) ^ (b & 1u);
    reg = (reg << 1) & mask;
    if (fb) reg ^= poly;
  }
  Bits out;
  for (unsigned i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>((reg >> i) & 1u));
  return out;
}

// Four zero tail bits flush the 5-bit encoder. Coded bits whose index mod period equals phase are
// dropped, and the rest are written column by column. SACCH: 32+4 bits give 72, minus 12 gives 60
// in 12 rows × 5. FACCH: 92+4 bits give 192, minus 48 gives 144 in 16 rows × 9.
Bits encode_block(Bits info, std::size_t puncture_period, std::size_t puncture_phase, std::size_t columns) {
  info.insert(info.end(), 4, 0);
  const Bits coded = conv_encode(info);
  Bits sent;
  for (std::size_t e = 0; e < coded.size(); ++e) {
    if (e % puncture_period != puncture_phase) sent.push_back(coded[e]);
  }
  const std::size_t rows = sent.size() / columns;
  Bits out(sent.size(), 0);
  // Bit i goes to row i % rows, column i / rows; e.g. SACCH bit 13 lands at row 1, column 1, index
  // 6.
  for (std::size_t i = 0; i < sent.size(); ++i) out[(i % rows) * columns + i / rows] = sent[i];
  return out;
}

void put_msb(Bits& out, std::uint64_t value, unsigned width) {
  for (unsigned i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>((value >> i) & 1u));
}

// Long division of a 23-bit value by the 12-bit generator 0xC75, aligned on its bit 11; the
// remainder is left in the low 11 bits.
std::uint32_t golay_rem(std::uint32_t v) {
  for (int bit = 22; bit >= 11; --bit) {
    if (v & (1u << bit)) v ^= 0xC75u << (bit - 11);
  }
  return v;
}

// Root-raised-cosine taps, roll-off 0.2, at 16 samples a symbol, +-10 symbols, unit sum.
std::vector<double> rrc_taps() {
  // 321 taps (±160 samples). The cases x = 0 and |4βx| = 1 (k = ±20) are 0/0 in the general
  // formula and are computed separately. The unit sum lets a held symbol reach exactly its dibit's
  // deviation.
  constexpr double beta = 0.2;
  constexpr double T = static_cast<double>(SAMPLES_PER_SYMBOL);
  constexpr int half = 10 * static_cast<int>(SAMPLES_PER_SYMBOL);
  std::vector<double> taps;
  double sum = 0.0;
  for (int k = -half; k <= half; ++k) {
    const double x = k / T;
    double v;
    if (k == 0) {
      v = 1.0 - beta + 4.0 * beta / PI;
    } else if (std::fabs(std::fabs(4.0 * beta * x) - 1.0) < 1e-12) {
      v = beta / std::sqrt(2.0) *
          ((1.0 + 2.0 / PI) * std::sin(PI / (4.0 * beta)) + (1.0 - 2.0 / PI) * std::cos(PI / (4.0 * beta)));
    } else {
      v = (std::sin(PI * x * (1.0 - beta)) + 4.0 * beta * x * std::cos(PI * x * (1.0 + beta))) /
          (PI * x * (1.0 - (4.0 * beta * x) * (4.0 * beta * x)));
    }
    taps.push_back(v);
    sum += v;
  }
  for (double& t : taps) t /= sum;
  return taps;
}

}  // namespace

std::array<std::uint8_t, 182> scrambler_bits() {
  std::array<std::uint8_t, 182> seq{};
  // 9-bit register loaded with 228. The output is the low bit, and low bit XOR bit 4 is fed back
  // into bit 8. The 182 bits cover the even frame positions 20 .. 382.
  unsigned reg = 0x0E4;
  for (auto& b : seq) {
    b = static_cast<std::uint8_t>(reg & 1u);
    const unsigned in = (reg & 1u) ^ ((reg >> 4) & 1u);
    reg = (reg >> 1) | (in << 8);
  }
  return seq;
}

Bits crc6(const Bits& info) { return crc_bits(info, 6, 0x27, 0x3F); }
Bits crc12(const Bits& info) { return crc_bits(info, 12, 0x80F, 0xFFF); }

// 5-bit register with the newest bit at bit 0; each input gives two parity bits from masks 0x19
// and 0x17. It does not flush itself; encode_block appends the tail.
Bits conv_encode(const Bits& in) {
  Bits out;
  unsigned r = 0;
  for (const std::uint8_t b : in) {
    r = ((r << 1) | (b & 1u)) & 0x1Fu;
    out.push_back(static_cast<std::uint8_t>(std::popcount(r & 0x19u) & 1));
    out.push_back(static_cast<std::uint8_t>(std::popcount(r & 0x17u) & 1));
  }
  return out;
}

Bits sacch_coded(const Bits& info_and_crc) {
  // Throws std::invalid_argument unless given exactly 32 bits.
  if (info_and_crc.size() != 32) throw std::invalid_argument("SACCH carries 26 + 6 bits");
  return encode_block(info_and_crc, 6, 5, 5);
}

Bits facch_coded(const Bits& info_and_crc) {
  if (info_and_crc.size() != 92) throw std::invalid_argument("FACCH carries 80 + 12 bits");
  return encode_block(info_and_crc, 4, 1, 9);
}

// 26 info bits MSB first plus a 6-bit CRC give 60 coded bits.
Bits sacch_bits(std::uint32_t info26) {
  Bits info;
  put_msb(info, info26, 26);
  const Bits crc = crc6(info);
  info.insert(info.end(), crc.begin(), crc.end());
  return sacch_coded(info);
}

// 80 payload bits plus a 12-bit CRC give 144 coded bits.
Bits facch_bits(const std::array<std::uint8_t, 10>& payload) {
  Bits info;
  for (const std::uint8_t byte : payload) put_msb(info, byte, 8);
  const Bits crc = crc12(info);
  info.insert(info.end(), crc.begin(), crc.end());
  return facch_coded(info);
}

std::uint32_t golay23(std::uint16_t info12) {
  // Systematic: the 12 info bits take bits 22..11 and the remainder fills bits 10..0.
  const std::uint32_t v = static_cast<std::uint32_t>(info12 & 0xFFFu) << 11;
  return v | golay_rem(v);
}

std::uint32_t golay24(std::uint16_t info12) {
  const std::uint32_t c = golay23(info12);
  // The appended even-parity bit gives the 24-bit word an even number of ones.
  return (c << 1) | static_cast<std::uint32_t>(std::popcount(c) & 1);
}

std::uint32_t voice_mask(std::uint16_t u0) {
  // Seeded from u0, then 23 steps of p = 173p + 13849 mod 65536, each keeping bit 15; the first
  // step fills mask bit 22 and the last fills bit 0.
  std::uint32_t p = (16u * u0) % 65536u;
  std::uint32_t mask = 0;
  for (unsigned n = 1; n <= 23; ++n) {
    p = (173u * p + 13849u) % 65536u;
    mask |= ((p >> 15) & 1u) << (23 - n);
  }
  return mask;
}

std::uint64_t voice_word(std::uint16_t u0, std::uint16_t u1, std::uint16_t u2, std::uint16_t u3) {
  // Fields: u0 12 bits at 0, u1 12 at 16, u2 11 at 32, u3 14 at 48, for 49 bits that become
  // codewords of 24, 23, 11 and 14 bits (72 in all).
  return static_cast<std::uint64_t>(u0 & 0xFFFu) | (static_cast<std::uint64_t>(u1 & 0xFFFu) << 16) |
         (static_cast<std::uint64_t>(u2 & 0x7FFu) << 32) | (static_cast<std::uint64_t>(u3 & 0x3FFFu) << 48);
}

std::uint64_t random_voice_word(std::mt19937_64& rng) {
  const std::uint64_t r = rng();
  // Shifts of 12, 24 and 35 combined with voice_word's masks take disjoint bit ranges 0-11, 12-23,
  // 24-34 and 35-48 of one draw.
  return voice_word(static_cast<std::uint16_t>(r), static_cast<std::uint16_t>(r >> 12),
                    static_cast<std::uint16_t>(r >> 24), static_cast<std::uint16_t>(r >> 35));
}

const std::array<VoiceSlot, 72>& voice_slots() {
  // Each row fills every fourth block position, so the four codewords are interleaved. The first
  // use throws std::logic_error if a position is assigned twice or left empty; the rows hold
  // 18+6+12+11+7+4+14 = 72 bits.
  static const std::array<VoiceSlot, 72> slots = [] {
    std::array<VoiceSlot, 72> s{};
    std::array<bool, 72> used{};
    // codeword, highest bit, block positions in the order of decreasing bit number
    auto row = [&](std::uint8_t cw, int top, int first, int last) {
      int bit = top;
      for (int pos = first; pos <= last; pos += 4, --bit) {
        if (used[static_cast<std::size_t>(pos)]) throw std::logic_error("voice slot used twice");
        used[static_cast<std::size_t>(pos)] = true;
        s[static_cast<std::size_t>(pos)] = VoiceSlot{cw, static_cast<std::uint8_t>(bit)};
      }
    };
    row(0, 23, 0, 68);   // c0 bits 23..6
    row(0, 5, 1, 21);    // c0 bits 5..0
    row(1, 22, 25, 69);  // c1 bits 22..11
    row(1, 10, 2, 42);   // c1 bits 10..0
    row(2, 10, 46, 70);  // c2 bits 10..4
    row(2, 3, 3, 15);    // c2 bits 3..0
    row(3, 13, 19, 71);  // c3 bits 13..0
    for (bool u : used) {
      if (!u) throw std::logic_error("voice slot missing");
    }
    return s;
  }();
  return slots;
}

std::array<std::uint8_t, 72> voice_block_bits(std::uint64_t word) {
  const auto u0 = static_cast<std::uint16_t>(word & 0xFFFu);
  const auto u1 = static_cast<std::uint16_t>((word >> 16) & 0xFFFu);
  // c1 is XORed with the mask derived from c0's info bits.
  const std::array<std::uint32_t, 4> cw = {
      golay24(u0),
      golay23(u1) ^ voice_mask(u0),
      static_cast<std::uint32_t>((word >> 32) & 0x7FFu),
      static_cast<std::uint32_t>((word >> 48) & 0x3FFFu),
  };
  std::array<std::uint8_t, 72> out{};
  const auto& slots = voice_slots();
  for (std::size_t i = 0; i < 72; ++i) out[i] = static_cast<std::uint8_t>((cw[slots[i].codeword] >> slots[i].bit) & 1u);
  return out;
}

std::uint32_t sacch_info(std::uint8_t s, std::uint8_t user, std::uint32_t data18) {
  // s in bits 25..24, user in 23..18, data in 17..0: the 26 bits sacch_bits expects.
  return (static_cast<std::uint32_t>(s & 3u) << 24) | (static_cast<std::uint32_t>(user & 0x3Fu) << 18) |
         (data18 & 0x3FFFFu);
}

// Bits 0..19 carry the sync dibits, and 20..35 carry LICH high bits on even positions with
// lich_low on odd ones. SACCH fills 36..95 and the payload 96..383. Only even positions from 20
// are scrambled, so lich_low and every low bit go out unchanged.
FrameBits frame_bits(const Frame& frame) {
  FrameBits bits{};
  for (std::size_t s = 0; s < SYNC_DIBITS.size(); ++s) {
    bits[2 * s] = static_cast<std::uint8_t>(SYNC_DIBITS[s] >> 1);
    bits[2 * s + 1] = static_cast<std::uint8_t>(SYNC_DIBITS[s] & 1u);
  }
  for (std::size_t i = 0; i < 8; ++i) {
    bits[20 + 2 * i] = static_cast<std::uint8_t>((frame.lich >> (7 - i)) & 1u);
    bits[21 + 2 * i] = static_cast<std::uint8_t>((frame.lich_low >> (7 - i)) & 1u);
  }
  const Bits sacch = sacch_bits(frame.sacch_info);
  std::copy(sacch.begin(), sacch.end(), bits.begin() + 36);
  if (frame.lich == LICH_CONTROL) {
    const Bits a = facch_bits(frame.facch[0]);
    const Bits b = facch_bits(frame.facch[1]);
    std::copy(a.begin(), a.end(), bits.begin() + 96);
    std::copy(b.begin(), b.end(), bits.begin() + 240);
  } else if (frame.lich == LICH_VOICE) {
    for (std::size_t k = 0; k < 4; ++k) {
      const auto v = voice_block_bits(frame.voice[k]);
      std::copy(v.begin(), v.end(), bits.begin() + 96 + static_cast<std::ptrdiff_t>(72 * k));
    }
  } else {
    // Any other LICH value copies raw_payload unchanged.
    std::copy(frame.raw_payload.begin(), frame.raw_payload.end(), bits.begin() + 96);
  }
  const auto seq = scrambler_bits();
  for (std::size_t j = 0; j < seq.size(); ++j) bits[20 + 2 * j] ^= seq[j];
  return bits;
}

// Every field is filled whatever the LICH, so each frame uses the same number of draws from rng.
Frame random_frame(std::uint8_t lich, std::mt19937_64& rng) {
  Frame f;
  f.lich = lich;
  f.lich_low = static_cast<std::uint8_t>(rng());
  f.sacch_info = static_cast<std::uint32_t>(rng() & 0x3FFFFFFu);
  for (auto& block : f.facch) {
    for (auto& byte : block) byte = static_cast<std::uint8_t>(rng());
  }
  for (auto& w : f.voice) w = random_voice_word(rng);
  for (auto& b : f.raw_payload) b = static_cast<std::uint8_t>(rng() & 1u);
  return f;
}

std::vector<Cf> modulate_dibits(std::span<const std::uint8_t> dibits, const ModOptions& opts,
                                double* first_symbol_time) {
  static const std::vector<double> rrc = rrc_taps();
  const std::size_t held = dibits.size() * SAMPLES_PER_SYMBOL;
  std::vector<double> freq(held + rrc.size() - 1, 0.0);
  for (std::size_t n = 0; n < held; ++n) {
    const double dev = DIBIT_DEVIATION_HZ[dibits[n / SAMPLES_PER_SYMBOL] & 3u];
    for (std::size_t k = 0; k < rrc.size(); ++k) freq[n + k] += dev * rrc[k];
  }
  // Symbol s is held over samples 16s..16s+15 (centre 16s + 7.5), delayed by the filter's
  // centre; freq[n] acts between samples n and n + 1, hence the extra half sample.
  if (first_symbol_time) *first_symbol_time = 7.5 + static_cast<double>(rrc.size() - 1) / 2.0 + 0.5;
  // One sample longer than freq because out[0] carries the starting phase before any step. The
  // phase is wrapped with remainder to keep it small.
  std::vector<Cf> out(freq.size() + 1);
  double phase = opts.phase0;
  for (std::size_t n = 0; n < out.size(); ++n) {
    out[n] = Cf(static_cast<float>(opts.amplitude * std::cos(phase)), static_cast<float>(opts.amplitude * std::sin(phase)));
    if (n < freq.size()) {
      phase += 2.0 * PI * freq[n] / SAMPLE_RATE;
      phase = std::remainder(phase, 2.0 * PI);
    }
  }
  return out;
}

Transmission transmit(std::span<const FrameBits> frames, const ModOptions& opts) {
  std::mt19937_64 rng(opts.fill_seed);
  std::vector<std::uint8_t> dibits;
  for (std::size_t i = 0; i < opts.lead_symbols; ++i) dibits.push_back(static_cast<std::uint8_t>(rng() & 3u));
  for (const FrameBits& f : frames) {
    for (std::size_t s = 0; s < FRAME_SYMBOLS; ++s) dibits.push_back(static_cast<std::uint8_t>((f[2 * s] << 1) | f[2 * s + 1]));
  }
  for (std::size_t i = 0; i < opts.tail_symbols; ++i) dibits.push_back(static_cast<std::uint8_t>(rng() & 3u));
  Transmission t;
  double t0 = 0.0;
  t.samples = modulate_dibits(dibits, opts, &t0);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // Frame i starts (lead + i·FRAME_SYMBOLS)·16 samples after the first symbol's reported time.
    t.frame_times.push_back(t0 + static_cast<double>((opts.lead_symbols + i * FRAME_SYMBOLS) * SAMPLES_PER_SYMBOL));
  }
  return t;
}

std::vector<Cf> carrier(std::size_t samples, double offset_hz) {
  std::vector<Cf> out(samples);
  for (std::size_t n = 0; n < samples; ++n) {
    // The phase is computed from n rather than accumulated, so it does not drift over long runs.
    const double ph = 2.0 * PI * offset_hz * static_cast<double>(n) / SAMPLE_RATE;
    out[n] = Cf(static_cast<float>(std::cos(ph)), static_cast<float>(std::sin(ph)));
  }
  return out;
}

}  // namespace zyr::testing::t102
