#include "zyr-core/t102/voice.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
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

std::uint32_t golay_remainder(std::uint32_t v) {
  for (int bit = 22; bit >= 11; --bit) {
    if (v & (1u << bit)) v ^= GOLAY_GENERATOR << (bit - 11);
  }
  return v;
}

// The remainder of every 12-bit value shifted into the top of a 23-bit word (so the
// parity bits of its codeword), and the parity of that whole codeword. The remainder is
// linear over GF(2) and the low 11 bits are their own remainder, so remainder(v) =
// HIGH_REMAINDER.of[v >> 11] ^ (v & 0x7FF) for any 23-bit v.
struct HighRemainders {
  std::array<std::uint16_t, 4096> of{};
  std::array<std::uint8_t, 4096> codeword_parity{};
  constexpr HighRemainders() {
    for (std::uint32_t h = 0; h < 4096; ++h) {
      std::uint32_t v = h << 11;
      for (int bit = 22; bit >= 11; --bit) {
        if (v & (1u << bit)) v ^= GOLAY_GENERATOR << (bit - 11);
      }
      of[h] = static_cast<std::uint16_t>(v);
      codeword_parity[h] = static_cast<std::uint8_t>(std::popcount((h << 11) | v) & 1);
    }
  }
};
constexpr HighRemainders HIGH_REMAINDER;

std::uint32_t fast_remainder(std::uint32_t v23) { return HIGH_REMAINDER.of[v23 >> 11] ^ (v23 & 0x7FFu); }

// Syndrome -> error pattern of weight <= 3, its weight above it (bits 24 and up); the
// code is perfect, so all 2048 are filled.
constexpr unsigned WEIGHT_SHIFT = 24;
const std::array<std::uint32_t, 2048>& syndrome_table() {
  static const std::array<std::uint32_t, 2048> table = [] {
    std::array<std::uint32_t, 2048> t{};
    std::array<bool, 2048> filled{};
    auto put = [&](std::uint32_t pattern) {
      const std::uint32_t s = golay_remainder(pattern);
      if (!filled[s]) {
        filled[s] = true;
        t[s] = pattern | static_cast<std::uint32_t>(std::popcount(pattern)) << WEIGHT_SHIFT;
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
// Rounds half away from zero (as std::round) without the library call: within ±256
// v − trunc(v) is exact, so comparing it with ±0.5 decides the rounding exactly.
// (Past ±256 the value is first held at ±256, which gives the same bound; the roundings and
// bounds go without branches, the remainders being noise.)
std::int8_t quantise(float v) {
  if (std::isnan(v)) [[unlikely]]
    return 0;
  const float held = std::min(std::max(v, -256.0f), 256.0f);
  const int cut = static_cast<int>(held);  // truncated
  const float rest = held - static_cast<float>(cut);
  const int r = cut + static_cast<int>(rest >= 0.5f) - static_cast<int>(rest <= -0.5f);
  return static_cast<std::int8_t>(std::clamp(r, -127, 127));
}

// Where each received bit of a block lands: its index in the soft values of c0 (0 .. 23) and
// c1 (24 .. 46; c2 and c3 take slot 47, never read), and its codeword and bit for the hard
// words.
struct BitPlace {
  std::uint8_t slot;
  std::uint8_t codeword;
  std::uint8_t bit;
};
constexpr std::array<BitPlace, VOICE_BLOCK_BITS> bit_places() {
  std::array<BitPlace, VOICE_BLOCK_BITS> places{};
  for (std::size_t i = 0; i < VOICE_BLOCK_BITS; ++i) {
    const VoiceBitTarget t = BIT_MAP[i];
    const std::size_t element = VOICE_CODEWORD_BITS[t.codeword] - 1u - t.bit;
    const std::size_t slot = t.codeword == 0 ? element : t.codeword == 1 ? 24 + element : 47;
    places[i] = BitPlace{static_cast<std::uint8_t>(slot), t.codeword, t.bit};
  }
  return places;
}
constexpr auto BIT_PLACES = bit_places();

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

namespace {

[[gnu::always_inline]] inline std::uint32_t encode23(std::uint16_t info) {
  const std::uint32_t high = info & 0xFFFu;
  return (high << 11) | HIGH_REMAINDER.of[high];
}

[[gnu::always_inline]] inline GolayDecoded decode23(std::uint32_t word, const std::array<std::uint32_t, 2048>& syndromes) {
  word &= 0x7FFFFFu;
  const std::uint32_t entry = syndromes[fast_remainder(word)];
  const std::uint32_t fixed = word ^ (entry & 0x7FFFFFu);
  return GolayDecoded{static_cast<std::uint16_t>(fixed >> 11), entry >> WEIGHT_SHIFT};
}

}  // namespace

std::uint32_t golay23_encode(std::uint16_t info) { return encode23(info); }

GolayDecoded golay23_decode(std::uint32_t word) { return decode23(word, syndrome_table()); }

GolayDecoded golay_soft_decode(std::span<const std::int8_t> soft) {
  const std::size_t n = soft.size();
  invariant(n == 23 || n == 24, "Golay 符号語の長さが 23 でも 24 でもない");

  std::uint32_t hard = 0;
  for (std::size_t j = 0; j < n; ++j) {
    if (soft[j] > 0) hard |= 1u << (n - 1 - j);
  }
  // The six least reliable positions, ties in position order (the first six of a stable
  // sort): the six smallest keys reliability * 32 + position, kept sorted by inserting each
  // key without branches (each slot takes the smaller of itself and the larger of the key and
  // the slot before).
  std::array<int, 24> weight{};
  for (std::size_t j = 0; j < n; ++j) weight[j] = std::abs(soft[j]);
  // (Six named values: an array of them ends up in memory, with branches.)
  const auto lower = [](int a, int b) { return a < b ? a : b; };
  const auto upper = [](int a, int b) { return a < b ? b : a; };
  constexpr int NONE = std::numeric_limits<int>::max();
  int l0 = NONE, l1 = NONE, l2 = NONE, l3 = NONE, l4 = NONE, l5 = NONE;
  for (std::size_t j = 0; j < n; ++j) {
    const int key = weight[j] * 32 + static_cast<int>(j);
    l5 = lower(l5, upper(l4, key));
    l4 = lower(l4, upper(l3, key));
    l3 = lower(l3, upper(l2, key));
    l2 = lower(l2, upper(l1, key));
    l1 = lower(l1, upper(l0, key));
    l0 = lower(l0, key);
  }
  const std::array<int, 6> least = {l0, l1, l2, l3, l4, l5};
  // The flips of every subset of them as word masks (a pattern's bit k flips the k-th).
  std::array<std::uint32_t, 64> flips{};
  for (unsigned v = 1; v < 64; ++v) {
    flips[v] = flips[v & (v - 1)] ^ (1u << (n - 1 - static_cast<std::size_t>(least[std::countr_zero(v)] & 31)));
  }
  const auto& syndromes = syndrome_table();
  GolayDecoded best;
  int best_metric = -1;
  for (const std::uint8_t pattern : CHASE_PATTERNS) {
    const std::uint32_t cand = hard ^ flips[pattern];
    GolayDecoded d;
    std::uint32_t reencoded;
    if (n == 24) {
      d = decode23(cand >> 1, syndromes);
      const std::uint32_t c23 = encode23(d.info);
      const unsigned c23_parity = HIGH_REMAINDER.codeword_parity[d.info & 0xFFFu];
      if (c23_parity != (cand & 1u)) d.corrected = d.corrected == 3 ? GOLAY_UNCORRECTABLE : d.corrected + 1;
      reencoded = (c23 << 1) | c23_parity;
    } else {
      d = decode23(cand, syndromes);
      reencoded = encode23(d.info);
    }
    // Sum of the reliabilities where the re-encoded word differs (bit n − 1 − j is
    // position j).
    int metric = 0;
    for (std::uint32_t diff = reencoded ^ hard; diff != 0; diff &= diff - 1) {
      metric += weight[n - 1 - static_cast<std::size_t>(std::countr_zero(diff))];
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
  // The 37th smallest magnitude under a total order (well defined even with a NaN); only
  // that element of the sorted order is needed. The magnitudes have no sign, so their bits
  // as integers are in that order.
  std::array<std::uint32_t, VOICE_BLOCK_BITS> mag_bits;
  for (std::size_t i = 0; i < VOICE_BLOCK_BITS; ++i) mag_bits[i] = std::bit_cast<std::uint32_t>(mag[i]);
  std::nth_element(mag_bits.begin(), mag_bits.begin() + 36, mag_bits.end());
  float scale = std::bit_cast<float>(mag_bits[36]);
  if (scale < 1e-6f) scale = 1e-6f;

  std::array<std::int8_t, 48> c01{};
  std::array<std::uint32_t, 4> hc{};
  for (std::size_t i = 0; i < VOICE_BLOCK_BITS; ++i) {
    const std::int8_t q = quantise(32.0f * llr[i] / scale);
    const BitPlace place = BIT_PLACES[i];
    c01[place.slot] = q;
    hc[place.codeword] |= static_cast<std::uint32_t>(q > 0) << place.bit;
  }
  const std::span<std::int8_t, 24> c0(c01.data(), 24);
  const std::span<std::int8_t, 23> c1(c01.data() + 24, 23);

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
