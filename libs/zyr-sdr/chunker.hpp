#pragma once
// Block chunking for the live sources: turns whatever pieces a device delivers into full
// blocks, with the carry-over between blocks and the count of passing read failures.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "zyr-sdr/source.hpp"

namespace zyr::sdr {

// Passing failures in a row that a stream survives; one more ends it.
inline constexpr std::uint64_t kMaxPassingFailures = 30;

// Where a source's passing-failure warnings go: its log target and, for the network sources,
// the name they put in front ("rtl_tcp: ", "SpyServer: ").
struct FailureLog {
  std::string_view target;
  std::string_view prefix = {};
};

// The read health a live source keeps between calls.
struct ReadHealth {
  std::uint64_t consecutive_failures = 0;
  std::uint64_t overflows = 0;  // device overruns the source can detect (its dropped_count)

  // A piece of data gave samples: the run of failures is over.
  void on_samples() { consecutive_failures = 0; }
  // Counts one passing failure with the text `why`. At the first of a run it logs the warning
  // "SDR read 一過性エラー(継続します) x{}: {}" (when `warn` is set). Returns the error that
  // ends the stream once more than 30 came in a row.
  std::optional<SourceError> on_passing_failure(std::string_view why, const FailureLog& log, bool warn = true);
};

// The error after more than 30 passing failures in a row.
SourceError stream_lost_error();

// ---- What a source's fetch reports -------------------------------------------------------

struct FetchOk {};  // the piece went into the carry-over (possibly yielding no samples)
struct FetchPassing {
  std::string why;  // a passing failure: a wait that timed out, a short transfer, ...
};
// Or an error that ends the read at once (the block is emptied).
using FetchResult = std::variant<FetchOk, FetchPassing, SourceError>;

// ---- Carry-overs -------------------------------------------------------------------------

// Converted (and resampled) samples not yet placed in a block.
class SampleCarry {
 public:
  // The vector to append the next piece to; only asked for when everything was drained.
  std::vector<Sample>& buffer() {
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    return buf_;
  }
  std::size_t available() const { return buf_.size() - pos_; }
  // Moves as much as fits into `dst`; returns the samples moved.
  std::size_t drain(std::span<Sample> dst);
  void clear() {
    buf_.clear();
    pos_ = 0;
  }

 private:
  std::vector<Sample> buf_;
  std::size_t pos_ = 0;
};

// Raw interleaved unsigned 8-bit I/Q not yet converted; an odd trailing byte waits for its
// partner from the next piece.
class ByteCarry {
 public:
  // The vector to append the next piece of bytes to; an unpaired byte stays at its front.
  std::vector<std::uint8_t>& buffer();
  std::size_t available() const { return (buf_.size() - pos_) / 2; }
  // Converts as many whole pairs as fit straight into `dst`; returns the samples written.
  std::size_t drain(std::span<Sample> dst);
  void clear() {
    buf_.clear();
    pos_ = 0;
  }

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
};

// ---- The block loop ----------------------------------------------------------------------

// Fills `out` with exactly kBlockSamples samples: drains `carry` first, and while the block is
// not full asks `fetch(carry)` for the next piece (the source's own wait, conversion and
// resampling). Stop flag set before a fetch: Interrupted with `out` empty, carry kept. A piece
// that adds samples resets the failure run; passing failures go to `health`; an error from
// `fetch`, or a 31st passing failure in a row, empties `out` and is returned.
template <class Carry, class Fetch>
SourceResult<std::size_t> fill_block(SampleBlock& out, const std::optional<StopFlag>& stop, ReadHealth& health,
                                     Carry& carry, const FailureLog& log, Fetch&& fetch) {
  out.assign(kBlockSamples, Sample{});
  std::size_t filled = 0;
  while (true) {
    if (stop_requested(stop)) {
      out.clear();
      return std::unexpected(SourceError::interrupted(kStopRequested));
    }
    filled += carry.drain(std::span<Sample>(out).subspan(filled));
    if (filled == kBlockSamples) return kBlockSamples;
    const std::size_t before = carry.available();
    FetchResult r = fetch(carry);
    if (auto* e = std::get_if<SourceError>(&r)) {
      out.clear();
      return std::unexpected(std::move(*e));
    }
    if (auto* p = std::get_if<FetchPassing>(&r)) {
      if (auto lost = health.on_passing_failure(p->why, log)) {
        out.clear();
        return std::unexpected(std::move(*lost));
      }
    } else if (carry.available() > before) {
      health.on_samples();
    }
  }
}

}  // namespace zyr::sdr
