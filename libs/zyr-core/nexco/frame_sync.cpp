/*
 * Turns a hard-bit stream into frame records in three passes over the whole input. track_frames
 * alternates a sliding sync-word search with flywheel tracking in FrameSync, which steps 384 bits
 * at a time and tolerates a few bad sync words. train_positions keeps only runs of exactly spaced
 * positions that hold at least two real matches, and window_positions keeps the most common frame
 * phase. find_frames chains the passes and reads each frame's window, RICH bits and sync errors.
 */
#include "zyr-core/nexco/frame_sync.hpp"

#include <bit>

#include "platform/runtime/panic.hpp"

namespace zyr::nexco {

namespace {

constexpr std::uint32_t SYNC_MASK = (1u << SYNC_BITS) - 1;

// Packs the sync word with its first bit highest, the order pack20 uses, so XOR plus popcount
// counts bit errors.
constexpr std::uint32_t sync_pattern() {
  std::uint32_t v = 0;
  for (std::uint8_t b : SYNC_WORD) v = (v << 1) | b;
  return v;
}
constexpr std::uint32_t SYNC_PATTERN = sync_pattern();

// The caller must keep pos + 20 ≤ size, since nothing here checks it. Only bit 0 of each byte
// counts.
std::uint32_t pack20(std::span<const std::uint8_t> bits, std::size_t pos) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < SYNC_BITS; ++i) v = (v << 1) | (bits[pos + i] & 1u);
  return v;
}

// First position q ≥ from with at most `tolerance` sync errors, sliding one 20-bit word.
std::optional<std::size_t> search(std::span<const std::uint8_t> bits, std::size_t from, unsigned tolerance) {
  if (bits.size() < SYNC_BITS || from > bits.size() - SYNC_BITS) return std::nullopt;
  std::uint32_t word = pack20(bits, from);
  // Each pass tests the word at q, then shifts in the bit at q + 20 and masks back to 20 bits, so
  // each bit is read once. The last q tested is size − 20.
  for (std::size_t q = from;; ++q) {
    if (unsigned(std::popcount(word ^ SYNC_PATTERN)) <= tolerance) return q;
    if (q + SYNC_BITS >= bits.size()) return std::nullopt;
    word = ((word << 1) | (bits[q + SYNC_BITS] & 1u)) & SYNC_MASK;
  }
}

}  // namespace

unsigned sync_errors_at(std::span<const std::uint8_t> bits, std::size_t pos) {
  return unsigned(std::popcount(pack20(bits, pos) ^ SYNC_PATTERN));
}

std::optional<std::size_t> FrameSync::next(std::span<const std::uint8_t> bits) {
  // Needs room for a whole sync word at the next position. On failure position is left unchanged
  // and the caller stops.
  if (position + FRAME_BITS + SYNC_BITS > bits.size()) return std::nullopt;
  const std::size_t c = position + FRAME_BITS;
  position = c;
  if (sync_errors_at(bits, c) <= tolerance) {
    misses = 0;
    found = true;
  } else if (unsigned(misses) + 1 > max_misses) {
    locked = false;
    found = false;
  } else {
    ++misses;
    found = false;
  }
  return c;
}

std::vector<FrameCandidate> track_frames(std::span<const std::uint8_t> bits) {
  std::vector<FrameCandidate> out;
  FrameSync sync;
  std::size_t from = 0;
  for (;;) {
    const auto hit = search(bits, from, sync.tolerance);
    if (!hit) return out;
    // A search hit always matches, so each new lock starts with found true and no misses.
    sync.locked = true;
    sync.misses = 0;
    sync.found = true;
    sync.position = *hit;
    while (sync.locked) {
      // Positions before bit 56 leave no room for the RICH bits ahead of them, so they are skipped
      // while tracking continues. A frame running past the end ends the whole scan.
      if (sync.position >= RICH_BITS) {
        if (sync.position + FRAME_BITS - RICH_BITS > bits.size()) return out;
        out.push_back({sync.position, sync.found});
      }
      const auto c = sync.next(bits);
      if (!c) return out;
      // The lost position failed the sync test, so the next search moves on from the bit after it.
      if (!sync.locked) from = *c;
    }
  }
}

std::vector<std::size_t> train_positions(std::span<const FrameCandidate> candidates) {
  std::vector<std::size_t> kept;
  std::size_t start = 0;
  while (start < candidates.size()) {
    std::size_t end = start + 1;
    while (end < candidates.size() && candidates[end].sync_pos == candidates[end - 1].sync_pos + FRAME_BITS) ++end;
    std::size_t matches = 0;
    for (std::size_t i = start; i < end; ++i) matches += candidates[i].found;
    // A run of five positions with only one match is mostly flywheel guesses, so it is dropped
    // whole.
    if (matches >= 2)
      for (std::size_t i = start; i < end; ++i) kept.push_back(candidates[i].sync_pos);
    start = end;
  }
  return kept;
}

std::vector<std::size_t> window_positions(std::span<const std::size_t> positions, std::size_t nbits) {
  std::vector<std::size_t> usable;
  for (std::size_t s : positions)
    if (s >= WINDOW_BEFORE_SYNC && s + WINDOW_END_FROM_SYNC <= nbits) usable.push_back(s);
  if (usable.size() < 10) return {};

  std::array<std::uint32_t, FRAME_BITS> count{};
  for (std::size_t s : usable) ++count[s % FRAME_BITS];
  std::size_t best = 0;
  // The strict > keeps the lowest residue on ties. With residue 232 counted 12 times and 40
  // counted 3 times, only the 12 positions with s % 384 == 232 remain.
  for (std::size_t r = 1; r < FRAME_BITS; ++r)
    if (count[r] > count[best]) best = r;

  std::vector<std::size_t> out;
  for (std::size_t s : usable)
    if (s % FRAME_BITS == best) out.push_back(s);
  return out;
}

std::vector<NexcoFrame> find_frames(std::span<const std::uint8_t> bits, std::span<const float> soft) {
  invariant(soft.size() == bits.size(), "軟判定値の数がビット数に合わない");
  const std::vector<FrameCandidate> candidates = track_frames(bits);
  const std::vector<std::size_t> trains = train_positions(candidates);
  const std::vector<std::size_t> positions = window_positions(trains, bits.size());

  std::vector<NexcoFrame> frames(positions.size());
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const std::size_t s = positions[i];
    NexcoFrame& f = frames[i];
    read_window(bits, soft, s, f.window, f.soft_window);
    // Every candidate has s ≥ 56 from track_frames and s + 20 ≤ size from search or next, so this
    // read and sync_errors_at stay in range.
    for (std::size_t k = 0; k < RICH_BITS; ++k) f.rich_bits[k] = bits[s - RICH_BITS + k];
    f.sync_pos = s;
    f.sync_errors = std::uint8_t(sync_errors_at(bits, s));
    f.rich = decode_rich(f.rich_bits);
  }
  return frames;
}

}  // namespace zyr::nexco
