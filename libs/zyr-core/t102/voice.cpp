#include "zyr-core/t102/voice.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <compare>
#include <cstdlib>
#include <vector>

#include "platform/runtime/panic.hpp"

namespace zyr::t102 {
namespace {

struct MapRow {
  std::uint8_t codeword;
  std::uint8_t top_bit;
  std::uint8_t first_position;
  std::uint8_t count;
};

// Every row steps through the block four positions at a time, bit numbers decreasing.
constexpr std::array<MapRow, 7> MAP_ROWS = {{
    {0, 23, 0, 18},
    {0, 5, 1, 6},
    {1, 22, 25, 12},
    {1, 10, 2, 11},
    {2, 10, 46, 7},
    {2, 3, 3, 4},
    {3, 13, 19, 14},
}};

constexpr std::array<VoiceBitTarget, VOICE_BLOCK_BITS> build_bit_map() {
  std::array<VoiceBitTarget, VOICE_BLOCK_BITS> map{};
  for (const MapRow& row : MAP_ROWS) {
    for (std::uint8_t i = 0; i < row.count; ++i) {
      map[row.first_position + 4 * i] = VoiceBitTarget{row.codeword, static_cast<std::uint8_t>(row.top_bit - i)};
    }
  }
  return map;
}

constexpr bool bit_map_is_complete(const std::array<VoiceBitTarget, VOICE_BLOCK_BITS>& map) {
  std::array<std::uint32_t, 4> seen{};
  for (const VoiceBitTarget& t : map) {
    if (t.codeword > 3 || t.bit >= VOICE_CODEWORD_BITS[t.codeword]) return false;
    if (seen[t.codeword] & (1u << t.bit)) return false;
    seen[t.codeword] |= 1u << t.bit;
  }
  for (std::size_t c = 0; c < 4; ++c) {
    if (seen[c] != (1u << VOICE_CODEWORD_BITS[c]) - 1u) return false;
  }
  return true;
}

constexpr auto BIT_MAP = build_bit_map();
static_assert(bit_map_is_complete(BIT_MAP), "every codeword bit appears exactly once");

unsigned parity(std::uint32_t v) { return static_cast<unsigned>(std::popcount(v) & 1); }

std::uint32_t golay_remainder(std::uint32_t v) {
  for (int bit = 22; bit >= 11; --bit) {
    if (v & (1u << bit)) v ^= GOLAY_GENERATOR << (bit - 11);
  }
  return v;
}

// Syndrome -> error pattern of weight <= 3; the code is perfect, so all 2048 are filled.
const std::array<std::uint32_t, 2048>& syndrome_table() {
  static const std::array<std::uint32_t, 2048> table = [] {
    std::array<std::uint32_t, 2048> t{};
    std::array<bool, 2048> filled{};
    auto put = [&](std::uint32_t pattern) {
      const std::uint32_t s = golay_remainder(pattern);
      if (!filled[s]) {
        filled[s] = true;
        t[s] = pattern;
      }
    };
    put(0);
    for (int a = 0; a < 23; ++a) {
      put(1u << a);
      for (int b = a + 1; b < 23; ++b) {
        put((1u << a) | (1u << b));
        for (int c = b + 1; c < 23; ++c) put((1u << a) | (1u << b) | (1u << c));
      }
    }
    invariant(std::all_of(filled.begin(), filled.end(), [](bool f) { return f; }),
              "Golay の症候表が埋まらない");
    return t;
  }();
  return table;
}

// Flip patterns over the six least reliable positions with at most three flips, in
// increasing order of their value.
constexpr std::array<std::uint8_t, 42> chase_patterns() {
  std::array<std::uint8_t, 42> p{};
  std::size_t n = 0;
  for (unsigned v = 0; v < 64; ++v) {
    if (std::popcount(v) <= 3) p[n++] = static_cast<std::uint8_t>(v);
  }
  return p;
}
constexpr auto CHASE_PATTERNS = chase_patterns();

// Saturating float-to-int conversion: NaN gives 0, out-of-range values the nearest bound.
std::int8_t quantise(float v) {
  if (std::isnan(v)) return 0;
  const float r = std::round(v);
  if (r > 127.0f) return 127;
  if (r < -127.0f) return -127;
  return static_cast<std::int8_t>(r);
}

}  // namespace

const std::array<VoiceBitTarget, VOICE_BLOCK_BITS> VOICE_BIT_MAP = BIT_MAP;

std::uint32_t voice_u1_mask(std::uint32_t u0) {
  std::uint32_t p = (16u * u0) & 0xFFFFu;
  std::uint32_t mask = 0;
  for (int n = 1; n <= 23; ++n) {
    p = (173u * p + 13849u) & 0xFFFFu;
    if (p & 0x8000u) mask |= 1u << (23 - n);
  }
  return mask;
}

std::uint32_t golay23_encode(std::uint16_t info) {
  const std::uint32_t shifted = static_cast<std::uint32_t>(info & 0xFFFu) << 11;
  return shifted | golay_remainder(shifted);
}

GolayDecoded golay23_decode(std::uint32_t word) {
  word &= 0x7FFFFFu;
  const std::uint32_t error = syndrome_table()[golay_remainder(word)];
  const std::uint32_t fixed = word ^ error;
  return GolayDecoded{static_cast<std::uint16_t>(fixed >> 11), static_cast<std::uint32_t>(std::popcount(error))};
}

GolayDecoded golay_soft_decode(std::span<const std::int8_t> soft) {
  const std::size_t n = soft.size();
  invariant(n == 23 || n == 24, "Golay 符号語の長さが 23 でも 24 でもない");

  std::uint32_t hard = 0;
  for (std::size_t j = 0; j < n; ++j) {
    if (soft[j] > 0) hard |= 1u << (n - 1 - j);
  }
  std::array<std::uint8_t, 24> order{};
  for (std::size_t j = 0; j < n; ++j) order[j] = static_cast<std::uint8_t>(j);
  std::stable_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n),
                   [&](std::uint8_t a, std::uint8_t b) { return std::abs(soft[a]) < std::abs(soft[b]); });

  GolayDecoded best;
  int best_metric = -1;
  for (const std::uint8_t pattern : CHASE_PATTERNS) {
    std::uint32_t cand = hard;
    for (unsigned k = 0; k < 6; ++k) {
      if (pattern & (1u << k)) cand ^= 1u << (n - 1 - order[k]);
    }
    GolayDecoded d;
    std::uint32_t reencoded;
    if (n == 24) {
      d = golay23_decode(cand >> 1);
      const std::uint32_t c23 = golay23_encode(d.info);
      if (parity(c23) != (cand & 1u)) d.corrected = d.corrected == 3 ? GOLAY_UNCORRECTABLE : d.corrected + 1;
      reencoded = (c23 << 1) | parity(c23);
    } else {
      d = golay23_decode(cand);
      reencoded = golay23_encode(d.info);
    }
    const std::uint32_t diff = reencoded ^ hard;
    int metric = 0;
    for (std::size_t j = 0; j < n; ++j) {
      if (diff & (1u << (n - 1 - j))) metric += std::abs(soft[j]);
    }
    if (best_metric < 0 || metric < best_metric) {
      best_metric = metric;
      best = d;
    }
  }
  return best;
}

VoiceBlock decode_voice_block(std::span<const SoftBit, VOICE_BLOCK_BITS> bits) {
  std::array<float, VOICE_BLOCK_BITS> llr{};
  std::array<float, VOICE_BLOCK_BITS> mag{};
  for (std::size_t i = 0; i < VOICE_BLOCK_BITS; ++i) {
    llr[i] = bits[i].cost0 - bits[i].cost1;
    mag[i] = std::fabs(llr[i]);
  }
  // A total order keeps the sort well defined even if a NaN slipped in.
  std::sort(mag.begin(), mag.end(), [](float a, float b) { return std::strong_order(a, b) < 0; });
  float scale = mag[36];
  if (scale < 1e-6f) scale = 1e-6f;

  std::array<std::int8_t, 24> c0{};
  std::array<std::int8_t, 23> c1{};
  std::array<std::uint32_t, 4> hc{};
  for (std::size_t i = 0; i < VOICE_BLOCK_BITS; ++i) {
    const std::int8_t q = quantise(32.0f * llr[i] / scale);
    const VoiceBitTarget t = VOICE_BIT_MAP[i];
    const std::size_t element = VOICE_CODEWORD_BITS[t.codeword] - 1u - t.bit;
    if (t.codeword == 0) c0[element] = q;
    if (t.codeword == 1) c1[element] = q;
    if (q > 0) hc[t.codeword] |= 1u << t.bit;
  }

  const GolayDecoded d0 = golay_soft_decode(c0);
  const std::uint32_t mask = voice_u1_mask(d0.info);
  for (std::size_t j = 0; j < 23; ++j) {
    if (mask & (1u << (22 - j))) c1[j] = static_cast<std::int8_t>(-c1[j]);
  }
  const GolayDecoded d1 = golay_soft_decode(c1);

  VoiceBlock out;
  const std::uint64_t u0 = d0.info, u1 = d1.info, u2 = hc[2], u3 = hc[3];
  out.word = u0 | (u1 << 16) | (u2 << 32) | (u3 << 48);
  out.bit_errors = d0.corrected + d1.corrected;
  out.info_bit_changes =
      static_cast<std::uint32_t>(std::popcount(((hc[0] >> 12) & 0xFFFu) ^ d0.info) +
                                 std::popcount((((hc[1] ^ mask) >> 11) & 0xFFFu) ^ d1.info));
  out.uncorrectable = d0.corrected == GOLAY_UNCORRECTABLE || d1.corrected == GOLAY_UNCORRECTABLE;
  return out;
}

}  // namespace zyr::t102
