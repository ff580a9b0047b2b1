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

  for (std::size_t k = 0; k < steps; ++k) {
    const std::uint8_t r0 = bits[2 * k];
    const std::uint8_t r1 = bits[2 * k + 1];
    std::array<std::int64_t, 32> next;
    next.fill(UNREACHED);
    std::int8_t* surv = &survivor[k * 32];
    for (unsigned j = 0; j < 32; ++j) {
      if (metric[j] == UNREACHED) continue;
      for (unsigned x = 0; x < 2; ++x) {
        const unsigned v = j + 32 * x;
        const unsigned ns = v >> 1;
        const std::int64_t cost = std::int64_t(r0 != CODE.a[v]) + std::int64_t(r1 != CODE.b[v]);
        if (metric[j] + cost < next[ns]) {
          next[ns] = metric[j] + cost;
          surv[ns] = std::int8_t(j);
        }
      }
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
