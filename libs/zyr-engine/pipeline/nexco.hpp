#pragma once
// The pipeline of one T61 (`t61-n`) channel: every two seconds of channel samples a pass
// demodulates the newest four, pairs frames for speech and control data and tracks calls.

#include <array>
#include <complex>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/large_pages.hpp"
#include "platform/time/clock.hpp"
#include "zyr-core/dsp/channelizer.hpp"
#include "zyr-core/nexco/demod.hpp"
#include "zyr-core/nexco/elcelp_codec.hpp"
#include "zyr-core/nexco/elcelp_fec.hpp"
#include "zyr-engine/recording/jsonl.hpp"
#include "zyr-engine/preset.hpp"

namespace zyr::engine {

// Passes run once this many new channel samples are in (2 s) and look at the newest 4 s.
inline constexpr std::uint64_t kNexcoPassSamples = 76800;
inline constexpr std::size_t kNexcoWindow = 153600;
inline constexpr std::size_t kNexcoBufferLimit = 307200;
inline constexpr std::uint32_t kNexcoInitialIdlePasses = 13;

// The call in progress on a T61 channel.
struct NexcoCall {
  nexco::ElcelpDecoder decoder;
  std::optional<std::vector<std::vector<std::int16_t>>> held_pcm;  // until the first full pass
  double start_s = 0.0;
  double last_voice_s = 0.0;
  double last_frame_s = 0.0;
  std::uint32_t voice_frames = 0;
  std::uint32_t lost_frames = 0;
};

// A frame kept back to be paired with the next one.
struct PendingFrame {
  FrameRecord record;
  std::array<float, 256> soft{};
  double t_s = 0.0;
  std::array<std::uint8_t, 256> window{};
};

struct NexcoPipeline {
  std::optional<NexcoCall> call;
  Channel channel;
  std::string radio;
  runtime::LargeVector<std::complex<float>> samples;
  std::unique_ptr<dsp::Channelizer> channelizer;  // none for a control channel
  std::optional<PendingFrame> pending;
  std::uint32_t idle_passes = kNexcoInitialIdlePasses;
  bool level_known = false;
  bool activity_seen = false;
  std::uint64_t dropped_samples = 0;
  std::uint64_t new_samples = 0;
  nexco::DemodReuse demod_reuse;  // what the last window's demodulation left for the next
  double frame_guard_s = -std::numeric_limits<double>::infinity();
  double last_end_s = 0.0;

  // The pipeline as it is before any sample; a control channel gets no channelizer.
  static NexcoPipeline create(const Channel& channel, std::string radio, float offset_hz, float input_rate);

  ChannelBatch push(std::span<const std::complex<float>> block, time::Timestamp base);
  ChannelBatch flush(time::Timestamp base);

  // One pass over the buffer; sets new_samples to 0.
  ChannelBatch process(time::Timestamp base, bool flush);
  // The part of a pass after demodulation: the frames of the window that starts at stream
  // time `window_start_s` and ends at `end_s`.
  void take_frames(std::vector<nexco::NexcoFrame> frames, double window_start_s, double end_s, time::Timestamp base,
                   ChannelBatch& batch);
  // Emits the pending frame alone.
  void flush_pending(ChannelBatch& batch, time::Timestamp base, double end_s);
  // Call handling for one emitted frame.
  void handle_frame(const FrameRecord& record, double t_s, const std::optional<nexco::ElcelpFecResult>& fec,
                    ChannelBatch& batch, time::Timestamp base, double end_s);
  void end_call(ChannelBatch& batch, time::Timestamp base, double end_s);
  static void release_held_pcm(NexcoCall& call, ChannelBatch& batch);
  EventRecord nexco_event_record(std::string kind, double t_s, time::Timestamp base, double end_s,
                                 std::string summary, json::Value detail) const;
};

// Bits (one per byte, low bit) as lower-case hex, the first bit most significant; a short last
// group is padded with zero bits.
std::string hex_nibbles(std::span<const std::uint8_t> bits);

// What a frame is to the call: voice with its codec bits, bad (should carry voice but cannot
// be used) or no voice.
enum class NexcoFrameClass { Voice, Bad, NoVoice };
NexcoFrameClass classify_nexco_frame(std::optional<std::uint8_t> rich_mode,
                                     const std::optional<nexco::ElcelpFecResult>& fec, nexco::ElcelpCodecBits& codec);

}  // namespace zyr::engine
