#pragma once
// One decoding step of a monitored T102 channel: re-decodes the newest four seconds, reports
// the new frames and unknown control messages, feeds the call tracker and trims the buffer.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/runtime/large_pages.hpp"
#include "zyr-core/t102/control.hpp"
#include "zyr-core/t102/demod.hpp"
#include "zyr-core/t102/frame.hpp"
// Record shapes only (header-only use): the step fills the engine's frame and event records.
#include "zyr-engine/recording/jsonl.hpp"

namespace zyr::t102 {

inline constexpr std::size_t STEP_WINDOW = 153600;   // 4 s analysed per step
inline constexpr std::size_t BUFFER_LIMIT = 307200;  // 8 s kept between steps
inline constexpr double STEP_RATE = 38400.0;
// The tracker is only advanced this far behind the newest frame, so a word that a later
// window decodes better can still arrive in time order.
inline constexpr double TRACKER_LAG_S = 0.64;
inline constexpr double CALL_TIMEOUT_S = 2.0;
inline constexpr double FRAME_REPEAT_S = 0.04;

// The part of a T102 channel's state that the steps carry forward.
struct ChannelState {
  std::string ch;     // channel id
  std::string radio;  // radio id
  std::uint64_t freq_hz = 0;
  runtime::LargeVector<Sample> samples{};  // 38400 Hz, oldest first
  double base_time = 0.0;          // channel time of samples[0]
  std::uint64_t first_sample = 0;  // samples trimmed so far: the stream index of samples[0]
  DemodReuse demod_reuse{};        // what the last window's demodulation left for the next
  double next_frame_time = -std::numeric_limits<double>::infinity();
  SacchAssembler control_sacch{};  // for control events only; the tracker has its own
  T102Calls calls{};
};

// The engine's record builders; `ref` is the wall-clock instant of the newest sample.
class StepRecords {
 public:
  virtual ~StepRecords() = default;
  // The `ts` text of the moment `age_s` seconds before the newest sample.
  virtual std::string event_time(double age_s) = 0;
  // An event of this channel at channel time `t`, the newest sample being at `end`.
  virtual engine::EventRecord event_record(std::string kind, double t, double end, std::string summary,
                                           json::Value detail) = 0;
  // Turns the tracker's items into call events and voice in `out`.
  virtual void track_call(std::vector<CallItem> items, double end, engine::ChannelBatch& out) = 0;
};

// The link information byte passes its parity: bit 0 equals the parity of bits 7 to 4.
bool lich_parity_ok(std::uint8_t lich);

// "voice", "facch", "idle" or "unknown".
std::string frame_kind(const T102Frame& frame);

// The frame record of one kept frame at channel time `t` (the newest sample at `end`).
engine::FrameRecord frame_record(const ChannelState& state, StepRecords& records, const T102Frame& frame, double t,
                                 double end);

// The superframe phase voted by the kept voice frames with a good SACCH: the fullest of the
// four bins of (s + ordinal) mod 4, the lowest on a tie; none without a vote.
std::optional<std::uint8_t> vote_phase(std::span<const T102Frame* const> frames);

// One step over the samples appended since the last one; appends frames, events and voice to
// `out`. Never fails.
void process_channel(ChannelState& state, StepRecords& records, engine::ChannelBatch& out);

}  // namespace zyr::t102
