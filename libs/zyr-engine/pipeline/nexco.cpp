// The T61 channel pipeline: demodulation passes over the newest channel samples, speech and
// control frames, and the call tracking they feed.

#include "zyr-engine/pipeline/nexco.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "platform/text/cast.hpp"
#include "zyr-core/nexco/ctrl.hpp"
#include "zyr-engine/pipeline/output.hpp"
#include "zyr-engine/pipeline/stamp.hpp"

namespace zyr::engine {
namespace {

constexpr double kFrameSeconds = 0.04;
constexpr double kPairTolerance = 0.005;
constexpr double kFrameGuard = 0.02;
constexpr double kPendingMaxAge = 0.5;
constexpr double kCallTimeout = 2.0;
constexpr double kBitRate = 9600.0;

const nexco::DemodParams kDemodParams{2000, 64, 0.35f, 0.01f, false, false};

// Rounds stream seconds to a bit count at 9600 bit/s; for example, 1.5 s becomes bit 14400.
std::uint64_t bit_index(double t_s) { return text::round_cast<std::uint64_t>(t_s * kBitRate); }

// Three checks over bits 110–115 of the decoded result; a frame only counts as voice when all
// three agree.
bool parity_agrees(const nexco::ElcelpFecResult& f) {
  const auto& b = f.bits;
  return (b[110] ^ b[112]) == b[113] && (b[110] ^ b[111]) == b[114] && (b[111] ^ b[112]) == b[115];
}

bool all_ones_113(const nexco::ElcelpCodecBits& c) {
  return std::all_of(c.bits.begin(), c.bits.begin() + 113, [](std::uint8_t b) { return (b & 1u) == 1u; });
}
bool all_zeros(const nexco::ElcelpCodecBits& c) {
  return std::all_of(c.bits.begin(), c.bits.end(), [](std::uint8_t b) { return (b & 1u) == 0u; });
}

std::string hex_bytes(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (const std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Where the call's decoder puts its PCM: held back while the call holds, else the batch.
struct PcmSink {
  NexcoCall& call;
  ChannelBatch& batch;
  void operator()(std::vector<std::int16_t> pcm) const {
    if (call.held_pcm) {
      call.held_pcm->push_back(std::move(pcm));
    } else {
      push_pcm(batch, std::move(pcm));
    }
  }
};

void push_to_decoder(NexcoCall& call, nexco::ElcelpFrameKind kind, const nexco::ElcelpCodecBits& bits,
                     ChannelBatch& batch) {
  const nexco::ElcelpSink sink = PcmSink{call, batch};
  call.decoder.push_frame(kind, bits, sink);
}

}  // namespace

std::string hex_nibbles(std::span<const std::uint8_t> bits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Example: bits {1,0,1,1,1} give "b8". 1011 is b, and the single trailing 1 is padded to 1000,
  // which is 8.
  out.reserve((bits.size() + 3) / 4);
  for (std::size_t i = 0; i < bits.size(); i += 4) {
    unsigned v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      v <<= 1;
      if (i + k < bits.size()) v |= bits[i + k] & 1u;
    }
    out += kDigits[v];
  }
  return out;
}

// With a known mode, 0 means no voice, and mode 1 with three agreeing parity checks and at most 24
// corrections yields codec bits; anything else is bad. Without a mode the limit tightens to 12
// corrections, and an all-ones or all-zeros pattern then counts as bad, not as no voice. `codec`
// is written only on the paths that decode it.
NexcoFrameClass classify_nexco_frame(std::optional<std::uint8_t> mode, const std::optional<nexco::ElcelpFecResult>& fec,
                                     nexco::ElcelpCodecBits& codec) {
  if (mode) {
    if (*mode == 0) return NexcoFrameClass::NoVoice;
    if (*mode == 1 && fec && parity_agrees(*fec) && fec->corrected <= 24) {
      codec = nexco::elcelp_fec::to_codec_order(*fec);
      if (all_ones_113(codec) || all_zeros(codec)) return NexcoFrameClass::NoVoice;
      return NexcoFrameClass::Voice;
    }
    return NexcoFrameClass::Bad;
  }
  if (fec && parity_agrees(*fec) && fec->corrected <= 12) {
    codec = nexco::elcelp_fec::to_codec_order(*fec);
    if (all_ones_113(codec) || all_zeros(codec)) return NexcoFrameClass::Bad;
    return NexcoFrameClass::Voice;
  }
  return NexcoFrameClass::Bad;
}

NexcoPipeline NexcoPipeline::create(const Channel& channel, std::string radio, float offset_hz, float input_rate) {
  NexcoPipeline p;
  p.channel = channel;
  p.radio = std::move(radio);
  // A control channel gets no channelizer, and push and flush then return empty batches without
  // touching any other state.
  if (channel.kind != ChannelKind::Control) {
    p.channelizer = std::make_unique<dsp::Channelizer>(offset_hz, input_rate);
    // The buffer peaks at the kept 8 s plus one pass interval and a block: reserved once.
    p.samples.reserve(kNexcoBufferLimit + 2 * kNexcoPassSamples);
  }
  return p;
}

ChannelBatch NexcoPipeline::push(std::span<const std::complex<float>> block, time::Timestamp base) {
  // Control channels have no channelizer, so nothing is buffered or decoded for them.
  if (!channelizer) return {};
  const std::size_t before = samples.size();
  channelizer->process_into(block, samples);
  new_samples += samples.size() - before;
  // A pass runs only after 76 800 new samples have accumulated since the last one; blocks in
  // between only add to the buffer.
  if (new_samples < kNexcoPassSamples) return {};
  ChannelBatch batch = process(base, false);
  if (samples.size() > kNexcoBufferLimit) {
    // Cut on whole symbols (8 samples) so sample positions keep their phase.
    const std::size_t cut = (samples.size() / 8) * 8 - kNexcoWindow;
    samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(cut));
    dropped_samples += cut;
  }
  return batch;
}

ChannelBatch NexcoPipeline::flush(time::Timestamp base) {
  if (!channelizer) return {};
  // The channelizer's last samples are appended before the final pass. That pass runs with flush
  // set, so the idle skip cannot discard it.
  const std::vector<std::complex<float>> out = channelizer->flush();
  samples.insert(samples.end(), out.begin(), out.end());
  new_samples += out.size();
  ChannelBatch batch = process(base, true);
  // Absolute stream time at the end of all samples ever received.
  const double end_s = static_cast<double>(samples.size() + dropped_samples) / kChannelRate;
  // After the last pass, a lone pending frame is emitted unpaired and any open call is closed.
  flush_pending(batch, base, end_s);
  end_call(batch, base, end_s);
  return batch;
}

ChannelBatch NexcoPipeline::process(time::Timestamp base, bool flush) {
  ChannelBatch batch;
  new_samples = 0;

  // A quiet channel is decoded on one pass in four until it shows activity again.
  if (!flush && level_known) {
    if (activity_seen) {
      activity_seen = false;
      idle_passes = 0;
    } else {
      if (idle_passes < std::numeric_limits<std::uint32_t>::max()) ++idle_passes;
      const std::uint32_t u = idle_passes;
      // Decodes on idle counts 1–10 and after that only when the count mod 4 is 2 (14, 18, …), so
      // one pass in four. From the initial 13, the first pass reaches 14 and decodes.
      if (!(u < 11 || u % 4 == 2)) {
        const double end_s = static_cast<double>(samples.size() + dropped_samples) / kChannelRate;
        flush_pending(batch, base, end_s);
        if (call && end_s - call->last_voice_s >= kCallTimeout) end_call(batch, base, end_s);
        // A skipped pass still moves stream time forward: its whole buffer counts as dropped and
        // is not demodulated.
        dropped_samples += samples.size();
        samples.clear();
        return batch;
      }
    }
  }

  const std::size_t length = samples.size();
  // The window is the newest 153 600 samples, or the whole buffer if it holds fewer; an empty
  // buffer yields an empty batch.
  const std::size_t start = length >= kNexcoWindow ? length - kNexcoWindow : 0;
  if (start == length) return batch;

  std::vector<nexco::NexcoFrame> frames =
      nexco::demodulate(std::span<const std::complex<float>>(samples).subspan(start), kDemodParams, dropped_samples + start,
                        demod_reuse);
  const double window_start_s = static_cast<double>(dropped_samples + start) / kChannelRate;
  const double end_s = static_cast<double>(dropped_samples + length) / kChannelRate;
  take_frames(std::move(frames), window_start_s, end_s, base, batch);
  return batch;
}

void NexcoPipeline::take_frames(std::vector<nexco::NexcoFrame> frames, double window_start_s, double end_s,
                                time::Timestamp base, ChannelBatch& batch) {
  // Frames with three or more sync errors are discarded before any timing or pairing.
  std::erase_if(frames, [](const nexco::NexcoFrame& f) { return f.sync_errors >= 3; });
  if (!frames.empty()) idle_passes = 0;
  const double previous_end_s = last_end_s;
  last_end_s = end_s;

  for (const nexco::NexcoFrame& f : frames) {
    // sync_pos counts bits from the window start, so dividing by 9600 gives seconds after
    // window_start_s.
    const double t_s = window_start_s + static_cast<double>(f.sync_pos) / kBitRate;
    // Windows overlap by half, so the same frame is found again on the next pass; a frame earlier
    // than 20 ms after the last accepted one is treated as already seen.
    if (t_s < frame_guard_s) continue;  // handled by an earlier pass
    frame_guard_s = t_s + kFrameGuard;

    FrameRecord rec;
    // The timestamp is derived from `base` and how far the frame lies before the end of the window
    // (end_s − t_s).
    rec.ts = event_time(base, end_s - t_s);
    rec.radio = radio;
    rec.ch = channel.id;
    rec.standard = std::string(standard_word(channel.standard));
    rec.freq_hz = channel.freq_hz;
    rec.si = bit_index(t_s);
    T61Part part;
    part.sw_hd = f.sync_errors;
    part.rich.raw_hex = hex_nibbles(f.rich_bits);
    part.rich.mode = f.rich.mode;
    part.rich.crc_ok = f.rich.crc_ok;
    part.tch_hex = hex_nibbles(f.window);
    // A frame counts as traffic only when its rich CRC checks; otherwise it is recorded as
    // unknown.
    rec.kind = part.rich.crc_ok ? "traffic" : "unknown";
    rec.part = std::move(part);

    PendingFrame current{std::move(rec), f.soft_window, t_s, f.window};
    // The first frame has no partner yet and waits as pending for the next one.
    if (!pending) {
      pending = std::move(current);
      continue;
    }
    PendingFrame p = std::move(*pending);
    pending.reset();
    auto& pp = std::get<T61Part>(p.record.part);
    // Frames 40 ms apart within ±5 ms form a pair. For example, a gap of 43 ms pairs, while a gap
    // of 80 ms does not, and the earlier frame is then emitted alone.
    if (std::fabs(t_s - p.t_s - kFrameSeconds) <= kPairTolerance) {
      std::array<float, nexco::elcelp_fec::kPairSoftValues> soft{};
      // Soft values interleave the pair: even positions come from the earlier frame and odd
      // positions from the later one.
      for (std::size_t k = 0; k < soft.size(); ++k) soft[k] = (k % 2 == 0) ? p.soft[k] : current.soft[k];
      const nexco::ElcelpFecResult fec = nexco::elcelp_fec::decode(soft).first;
      pp.elcelp = ElcelpRecord{fec.ok, nexco::elcelp_fec::nibbles(fec), fec.corrected};
      // Only frames whose rich mode is 2 or more also have control data decoded from both frames'
      // windows.
      if (pp.rich.mode && *pp.rich.mode >= 2) {
        const nexco::NexcoControl ctl = nexco::decode_control(p.window, current.window);
        std::string hex = hex_bytes(std::span<const std::uint8_t>(&ctl.header, 1));
        hex += hex_bytes(ctl.payload);
        pp.facch = FacchRecord{ctl.crc_ok, std::move(hex)};
      }
      handle_frame(p.record, p.t_s, fec, batch, base, end_s);
    } else {
      handle_frame(p.record, p.t_s, std::nullopt, batch, base, end_s);
    }
    batch.frames.push_back(std::move(p.record));
    // The later frame becomes pending again, so each frame is tried as the first of a pair with
    // its successor.
    pending = std::move(current);
  }

  // A pending frame with no partner after 0.5 s of stream time is emitted alone, so it is not held
  // indefinitely.
  if (pending && end_s - pending->t_s >= kPendingMaxAge) flush_pending(batch, base, end_s);
  if (call) {
    if (end_s - call->last_voice_s >= kCallTimeout) end_call(batch, base, end_s);
    // Held PCM is released once the previous pass had already ended after the call began.
    if (call && previous_end_s > call->start_s) release_held_pcm(*call, batch);
  }
}

void NexcoPipeline::flush_pending(ChannelBatch& batch, time::Timestamp base, double end_s) {
  if (!pending) return;
  PendingFrame p = std::move(*pending);
  pending.reset();
  handle_frame(p.record, p.t_s, std::nullopt, batch, base, end_s);
  batch.frames.push_back(std::move(p.record));
}

void NexcoPipeline::handle_frame(const FrameRecord& record, double t_s, const std::optional<nexco::ElcelpFecResult>& fec,
                                 ChannelBatch& batch, time::Timestamp base, double end_s) {
  const std::optional<std::uint8_t> mode = std::get<T61Part>(record.part).rich.mode;
  nexco::ElcelpCodecBits codec{};
  // codec starts zeroed and keeps those zeros unless classification decodes a frame into it.
  const NexcoFrameClass cls = classify_nexco_frame(mode, fec, codec);

  // A call with no voice for 2 s is closed before this frame is considered, so the frame can open
  // a new call.
  if (call && t_s - call->last_voice_s >= kCallTimeout) end_call(batch, base, end_s);
  if (!call) {
    // Only a mode-1 voice frame opens a call; any other frame arriving with no call open is
    // dropped from call tracking.
    if (!(mode == 1 && cls == NexcoFrameClass::Voice)) return;
    push_event(batch, nexco_event_record("call_start", t_s, base, end_s, "通話開始", json::Value::object()));
    NexcoCall c;
    c.held_pcm.emplace();
    c.start_s = t_s;
    c.last_voice_s = t_s;
    // Setting the last frame one frame interval back makes the missed count below come out as 0
    // for the opening frame.
    c.last_frame_s = t_s - kFrameSeconds;
    call = std::move(c);
  }
  NexcoCall& c = *call;

  // Gaps are measured in 40 ms steps. For example, a gap of 0.12 s gives round(3) − 1 = 2 frames,
  // each fed to the decoder as lost.
  const std::int64_t missed = text::round_cast<std::int64_t>((t_s - c.last_frame_s) / kFrameSeconds) - 1;
  c.last_frame_s = t_s;
  if (missed > 0) {
    c.lost_frames += static_cast<std::uint32_t>(missed);  // wraps, as the counter is defined to
    for (std::int64_t i = 0; i < missed; ++i) push_to_decoder(c, nexco::ElcelpFrameKind::Lost, codec, batch);
  }
  // A mode-1 frame keeps the call alive even when it is classed as bad.
  if (mode == 1) c.last_voice_s = t_s;

  switch (cls) {
    case NexcoFrameClass::Voice:
      ++c.voice_frames;
      c.last_voice_s = t_s;
      push_to_decoder(c, nexco::ElcelpFrameKind::Received, codec, batch);
      break;
    case NexcoFrameClass::Bad:
      ++c.lost_frames;
      push_to_decoder(c, nexco::ElcelpFrameKind::Lost, codec, batch);
      break;
    case NexcoFrameClass::NoVoice:
      push_to_decoder(c, nexco::ElcelpFrameKind::Silent, codec, batch);
      break;
  }
}

void NexcoPipeline::end_call(ChannelBatch& batch, time::Timestamp base, double end_s) {
  if (!call) return;
  NexcoCall c = std::move(*call);
  call.reset();
  // Held PCM goes out before the decoder's drained output, which keeps the audio in order.
  release_held_pcm(c, batch);
  for (std::vector<std::int16_t>& pcm : c.decoder.drain()) push_pcm(batch, std::move(pcm));
  // The call ends one frame after its last voice. For example, a start at 10.0 s with last voice
  // at 13.96 s gives 14.0 s and a duration of 4.0 s.
  const double t_end = c.last_voice_s + kFrameSeconds;
  const double duration = t_end - c.start_s;
  json::Value detail = json::Value::object();
  detail["duration_s"] = finite_or_null(duration);
  detail["lost_frames"] = c.lost_frames;
  detail["voice_frames"] = c.voice_frames;
  push_event(batch, nexco_event_record("call_end", t_end, base, end_s, fmt::format("通話終了 {:.1f} 秒", duration),
                                       std::move(detail)));
}

void NexcoPipeline::release_held_pcm(NexcoCall& c, ChannelBatch& batch) {
  if (!c.held_pcm) return;
  // The buffer is moved out and the optional reset, so later PCM goes to the batch directly and a
  // second release does nothing.
  std::vector<std::vector<std::int16_t>> held = std::move(*c.held_pcm);
  c.held_pcm.reset();
  for (auto& pcm : held) push_pcm(batch, std::move(pcm));
}

EventRecord NexcoPipeline::nexco_event_record(std::string kind, double t_s, time::Timestamp base, double end_s,
                                              std::string summary, json::Value detail) const {
  EventRecord rec;
  // Events are timed like frames, from `base` and their distance before the window end; `si` is
  // the bit index at 9600 bit/s.
  rec.ts = event_time(base, end_s - t_s);
  rec.radio = radio;
  rec.ch = channel.id;
  rec.standard = std::string(standard_word(channel.standard));
  rec.si = bit_index(t_s);
  rec.kind = std::move(kind);
  rec.summary = std::move(summary);
  rec.detail = std::move(detail);
  return rec;
}

}  // namespace zyr::engine
