#pragma once
// Frame synchronisation of the T61 bit stream: sync-word search and flywheel tracking,
// the choice of one consistent frame train, and one record per accepted frame.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zyr-core/nexco/tch.hpp"
#include "zyr-core/nexco/window.hpp"

namespace zyr::nexco {

inline constexpr std::size_t FRAME_BITS = 384;
inline constexpr std::size_t SYNC_BITS = 20;
inline constexpr std::size_t RICH_BITS = 56;
inline constexpr std::array<std::uint8_t, SYNC_BITS> SYNC_WORD = {0, 0, 0, 1, 1, 1, 1, 0, 0, 1,
                                                                  0, 1, 0, 1, 1, 0, 1, 1, 1, 1};

struct NexcoFrame {
  std::array<float, WINDOW_BITS> soft_window{};  // descrambled; positive means 0
  RichInfo rich;
  std::uint64_t sync_pos = 0;  // bit index of the sync word's first bit
  std::array<std::uint8_t, RICH_BITS> rich_bits{};  // as received, s − 56 .. s − 1
  std::array<std::uint8_t, WINDOW_BITS> window{};  // descrambled window bits
  std::uint8_t sync_errors = 0;  // of the 20 sync bits
};

// Number of the 20 bits at `pos` that differ from the sync word (pos + 20 ≤ size).
unsigned sync_errors_at(std::span<const std::uint8_t> bits, std::size_t pos);

// Tracking state of a locked frame train.
struct FrameSync {
  bool locked = false;
  std::uint8_t misses = 0;  // consecutive frames without a sync match
  bool found = false;       // whether the current position matched
  std::size_t position = 0;
  std::uint8_t max_misses = 3;
  std::uint8_t tolerance = 2;

  // Tests the sync word one frame later. Returns nothing when too few bits remain;
  // otherwise the next position s + 384, with the state updated (unlocked when the
  // train was lost there, so that searching resumes at that position).
  std::optional<std::size_t> next(std::span<const std::uint8_t> bits);
};

struct FrameCandidate {
  std::size_t sync_pos = 0;
  bool found = false;
};

// Search and flywheel tracking over the whole stream: every locked position s ≥ 56
// whose frame fits.
std::vector<FrameCandidate> track_frames(std::span<const std::uint8_t> bits);

// Positions of the frame runs (steps of exactly 384) that hold at least two matches.
std::vector<std::size_t> train_positions(std::span<const FrameCandidate> candidates);

// Positions whose window fits, reduced to the most common frame phase; empty when
// fewer than 10 fit.
std::vector<std::size_t> window_positions(std::span<const std::size_t> positions, std::size_t nbits);

// The frame records of a demodulated stream (one soft value per bit).
std::vector<NexcoFrame> find_frames(std::span<const std::uint8_t> bits, std::span<const float> soft);

}  // namespace zyr::nexco
