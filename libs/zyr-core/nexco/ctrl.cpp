#include "zyr-core/nexco/ctrl.hpp"

#include <bit>

namespace zyr::nexco {

namespace {

constexpr unsigned POLY_A = 0x35;
constexpr unsigned POLY_B = 0x2F;

constexpr std::uint8_t parity(unsigned v) { return std::uint8_t(std::popcount(v) & 1); }

// The two code bits of every 6-bit encoder value (input in bit 5, state below it).
struct CodeTable {
  std::array<std::uint8_t, 64> a{}, b{};
  constexpr CodeTable() {
    for (unsigned v = 0; v < 64; ++v) {
      a[v] = parity(v & POLY_A);
      b[v] = parity(v & POLY_B);
    }
  }
};
constexpr CodeTable CODE;

}  // namespace

std::vector<std::uint8_t> encode_k6(std::span<const std::uint8_t> bits) {
  std::vector<std::uint8_t> out;
  out.reserve(bits.size() * 2);
  unsigned state = 0;
  for (std::uint8_t x : bits) {
    const unsigned v = (x ? 32u : 0u) + state;
    out.push_back(CODE.a[v]);
    out.push_back(CODE.b[v]);
    state = v >> 1;
  }
  return out;
}

std::vector<std::uint8_t> viterbi_k6(std::span<const std::uint8_t> bits) {
  if (bits.size() <= 11) return {};
  const std::size_t steps = bits.size() / 2;
  // A metric of 2^60 marks a state the trellis has not reached yet.
  constexpr std::int64_t UNREACHED = std::int64_t(1) << 60;
  std::array<std::int64_t, 32> metric;
  metric.fill(UNREACHED);
  metric[0] = 0;
  std::vector<std::int8_t> survivor(steps * 32, -1);

  // State ns is reached from j0 = 2·(ns mod 16) and j0 + 1 with input bit ns / 16; the
  // earlier predecessor keeps a tie, and a state neither of them reached stays unreached.
  for (std::size_t k = 0; k < steps; ++k) {
    const std::uint8_t r0 = bits[2 * k];
    const std::uint8_t r1 = bits[2 * k + 1];
    std::array<std::int64_t, 32> next;
    std::int8_t* surv = &survivor[k * 32];
    for (unsigned ns = 0; ns < 32; ++ns) {
      const unsigned j0 = 2 * (ns & 15u);
      const unsigned x = ns >> 4;
      const unsigned v0 = j0 + 32 * x;
      const unsigned v1 = v0 + 1;
      const std::int64_t cost0 = std::int64_t(r0 != CODE.a[v0]) + std::int64_t(r1 != CODE.b[v0]);
      const std::int64_t cost1 = std::int64_t(r0 != CODE.a[v1]) + std::int64_t(r1 != CODE.b[v1]);
      const std::int64_t c0 = metric[j0] == UNREACHED ? UNREACHED : metric[j0] + cost0;
      const std::int64_t c1 = metric[j0 + 1] == UNREACHED ? UNREACHED : metric[j0 + 1] + cost1;
      const bool take1 = c1 < c0;
      next[ns] = take1 ? c1 : c0;
      if (next[ns] != UNREACHED) surv[ns] = std::int8_t(take1 ? j0 + 1 : j0);
    }
    metric = next;
  }

  std::vector<std::uint8_t> decoded(steps, 0);
  unsigned state = 0;
  for (std::size_t k = steps; k-- > 0;) {
    decoded[k] = std::uint8_t((state >> 4) & 1);
    const std::int8_t prev = survivor[k * 32 + state];
    if (prev < 0) break;
    state = unsigned(prev);
  }
  decoded.resize(steps - 5);  // the last five steps carry the zero tail
  return decoded;
}

std::uint16_t control_crc(std::span<const std::uint8_t> bits) {
  std::uint16_t r = 0;
  for (std::uint8_t b : bits) {
    const bool top = (r >> 15) & 1;
    r = std::uint16_t(r << 1);
    if (top != (b != 0)) r ^= 0x1021;
  }
  return r;
}

NexcoControl decode_control(std::span<const std::uint8_t, 256> first,
                            std::span<const std::uint8_t, 256> second) {
  // The earlier frame carries the even positions, the later one the odd positions;
  // the merged 256 bits were written as 8 rows of 32 and are read by columns.
  std::array<std::uint8_t, 256> coded;
  for (std::size_t i = 0; i < 8; ++i) {
    for (std::size_t j = 0; j < 32; ++j) {
      const std::size_t k = 32 * i + j;
      coded[8 * j + i] = (k % 2 == 0) ? first[k] : second[k];
    }
  }
  const std::vector<std::uint8_t> u = viterbi_k6(coded);  // 123 bits

  NexcoControl out;
  out.crc_ok = control_crc(u) == CONTROL_CRC_TARGET;
  auto byte_at = [&](std::size_t from) {
    std::uint8_t v = 0;
    for (std::size_t b = 0; b < 8; ++b) v = std::uint8_t((v << 1) | (u[from + b] & 1));
    return v;
  };
  out.header = byte_at(0);
  for (std::size_t k = 0; k < 12; ++k) out.payload[k] = byte_at(8 + 8 * k);
  return out;
}

}  // namespace zyr::nexco
