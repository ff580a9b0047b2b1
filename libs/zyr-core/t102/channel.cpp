/*
 * Runs one decoding step of a T102 channel. It demodulates the newest window of buffered samples,
 * decodes only frames not already decoded by an earlier overlapping window (tracked by
 * next_frame_time), and reports frame records and unclassified control messages. It then pushes
 * the same control messages and phase-placed voice words into the call tracker and passes the
 * tracker's output to StepRecords. Two SACCH assemblers run side by side: control_sacch for events
 * and the tracker's own. The step ends by trimming the buffer, advancing base_time and
 * first_sample together so that later times and stream indices stay consistent.
 */
#include "zyr-core/t102/channel.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "platform/text/cast.hpp"

namespace zyr::t102 {
namespace {

// The four voice words of a frame are placed 20 ms apart after the frame's time.
constexpr double WORD_SPACING_S = 0.02;

// s: bits 24 to 31 of the SACCH word. Only 0 to 3 name a place in the superframe; anything
// else (a word wider than its 26 bits) counts as no phase rather than a negative position.
std::optional<std::uint8_t> own_phase(const T102Frame& f) {
  // A SACCH that failed its CRC gives no phase, even if the field looks valid.
  if (!f.sacch_crc_ok) return std::nullopt;
  const auto s = static_cast<std::uint8_t>(f.sacch_info >> 24);
  if (s > 3) return std::nullopt;
  return s;
}

bool has_voice(const T102Frame& f) { return f.voice_blocks[0].has_value(); }

void append_hex(std::string& out, std::span<const std::uint8_t> bytes) {
  for (const std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
}

std::string control_summary(std::span<const std::uint8_t> raw) {
  std::string head;
  for (std::size_t i = 0; i < raw.size() && i < 2; ++i) {
    if (i > 0) head += ' ';
    head += fmt::format("{:02x}", raw[i]);
  }
  return fmt::format("制御 {} …", head);
}

// Stream index at 2400 per second. For example, t = 1.5 s gives 3600.
std::uint64_t stream_index(double t) { return text::round_cast<std::uint64_t>(t * 2400.0); }

}  // namespace

bool lich_parity_ok(std::uint8_t lich) {
  // Bit 0 must equal the parity of the high nibble. For example, 0x31 has high nibble 3 (two set
  // bits, even parity), so its bit 0 must be 0 and the check fails.
  return (lich & 1u) == static_cast<unsigned>(std::popcount(static_cast<unsigned>(lich >> 4)) & 1);
}

std::string frame_kind(const T102Frame& f) {
  if (!lich_parity_ok(f.lich)) return "unknown";
  if (f.lich == LICH_VOICE) return has_voice(f) ? "voice" : "unknown";
  if (f.lich == LICH_CONTROL) {
    bool any_valid = false;
    bool all_idle = true;
    for (const FacchMessage& m : f.control_messages) {
      if (!m.crc_ok) continue;
      any_valid = true;
      // A control frame is idle only if it has at least one CRC-valid message and every valid one
      // starts 00 05. A frame with no valid message counts as "facch".
      if (!(m.payload[0] == 0x00 && m.payload[1] == 0x05)) all_idle = false;
    }
    return any_valid && all_idle ? "idle" : "facch";
  }
  return "unknown";
}

engine::FrameRecord frame_record(const ChannelState& st, StepRecords& records, const T102Frame& f, double t,
                                 double end) {
  engine::FrameRecord rec;
  // The timestamp is given as an age: how far the frame lies before the newest sample.
  rec.ts = records.event_time(end - t);
  rec.radio = st.radio;
  rec.ch = st.ch;
  rec.standard = "t102-s";
  rec.freq_hz = st.freq_hz;
  rec.si = stream_index(t);
  rec.kind = frame_kind(f);
  engine::T102Part part;
  part.sync_errors = f.sync_errors;
  part.sacch.info = f.sacch_info;
  part.sacch.s = static_cast<std::uint8_t>(f.sacch_info >> 24);
  // Bits 18 to 23 of the SACCH word are the user field, the same split parse_control uses.
  part.sacch.user = static_cast<std::uint8_t>((f.sacch_info >> 18) & 0x3Fu);
  part.sacch.crc_ok = f.sacch_crc_ok;
  if (rec.kind == "facch" || rec.kind == "idle") {
    std::string hex;
    for (const FacchMessage& m : f.control_messages) {
      if (m.crc_ok) append_hex(hex, m.payload);
    }
    if (!hex.empty()) part.facch_hex = std::move(hex);
  } else if (rec.kind == "voice") {
    std::array<std::uint32_t, 4> errors{};
    std::uint8_t bad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      errors[k] = f.voice_blocks[k]->info_bit_changes;
      if (f.voice_blocks[k]->uncorrectable) ++bad;
    }
    part.voice_errors = errors;
    part.uncorrectable = bad;
  }
  rec.part = std::move(part);
  return rec;
}

std::optional<std::uint8_t> vote_phase(std::span<const T102Frame* const> frames) {
  std::array<std::uint64_t, 4> bins{};
  bool any = false;
  for (const T102Frame* f : frames) {
    if (!has_voice(*f)) continue;
    const auto s = own_phase(*f);
    if (!s) continue;
    // Each frame votes for its superframe alignment. For example, s = 1 at ordinal 6 votes bin 3,
    // so frames of one superframe all land in the same bin.
    ++bins[(*s + f->ordinal) % 4];
    any = true;
  }
  if (!any) return std::nullopt;
  std::uint8_t best = 0;
  for (std::uint8_t i = 1; i < 4; ++i) {
    // The strict `>` lets the lowest bin win a tie.
    if (bins[i] > bins[best]) best = i;
  }
  return best;
}

void process_channel(ChannelState& st, StepRecords& records, engine::ChannelBatch& out) {
  const std::size_t n = st.samples.size();
  // Only the newest STEP_WINDOW samples are analysed. For example, 200000 buffered samples give
  // start = 46400; with fewer than 153600 samples the whole buffer is used.
  const std::size_t start = n > STEP_WINDOW ? n - STEP_WINDOW : 0;
  const double window_time = st.base_time + static_cast<double>(start) / STEP_RATE;
  const double end_time = st.base_time + static_cast<double>(n) / STEP_RATE;

  // `first_sample + start` gives the stream index of the window's first sample, and demod_reuse
  // carries demodulator state from the previous step.
  std::vector<RawFrame> raws = demodulate(std::span<const Sample>(st.samples).subspan(start), st.first_sample + start,
                                          st.demod_reuse, filter_widths().back());
  // Counts clean sync words over all frames in the window, including ones decoded in earlier
  // steps.
  const auto perfect = static_cast<std::size_t>(
      std::count_if(raws.begin(), raws.end(), [](const RawFrame& f) { return f.sync_errors == 0; }));

  // Overlapping windows meet the same frames again; only the new ones are decoded and kept.
  std::vector<T102Frame> frames;
  std::vector<double> times;
  frames.reserve(raws.size());
  for (RawFrame& raw : raws) {
    const double t = window_time + static_cast<double>(raw.sample_position) / STEP_RATE;
    // Frames before next_frame_time were already decoded and reported by an earlier step's window.
    if (t < st.next_frame_time) continue;
    frames.push_back(decode_frame(std::move(raw)));
    times.push_back(t);
  }
  std::vector<const T102Frame*> kept;
  // The pointers stay valid because `frames` is not modified after this point.
  for (const T102Frame& f : frames) kept.push_back(&f);
  // The next step skips everything up to one frame period after the last kept frame.
  if (!kept.empty()) st.next_frame_time = times.back() + FRAME_REPEAT_S;

  std::vector<CallItem> items;
  // A window with fewer than two clean sync words is more likely noise than a signal.
  if (perfect >= 2) {
    for (std::size_t i = 0; i < kept.size(); ++i) out.frames.push_back(frame_record(st, records, *kept[i], times[i], end_time));

    std::vector<ControlMessage> messages;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      // control_sacch is a separate assembler, so event reporting and the tracker (calls.sacch)
      // each see every SACCH segment.
      if (auto m = parse_control(st.control_sacch, times[i], *kept[i])) messages.push_back(std::move(*m));
      for (ControlMessage& m : T102Calls::push_messages(times[i], kept[i]->control_messages)) {
        messages.push_back(std::move(m));
      }
    }
    // The stable sort keeps the push order (SACCH before FACCH of the same frame) among messages
    // with equal times.
    std::stable_sort(messages.begin(), messages.end(),
                     [](const ControlMessage& a, const ControlMessage& b) { return a.time < b.time; });
    for (const ControlMessage& m : messages) {
      // Only messages that classify_message could not place become "control" events.
      if (!std::holds_alternative<Other>(m.class_)) continue;
      std::string raw_hex;
      append_hex(raw_hex, m.raw);
      json::Value detail = json::Value::object();
      detail["channel"] = m.from_facch ? "facch" : "sacch";
      detail["raw_hex"] = std::move(raw_hex);
      engine::EventRecord ev =
          records.event_record("control", m.time, end_time, control_summary(m.raw), std::move(detail));
      out.outputs.emplace_back().value.emplace<engine::EventRecord>(std::move(ev));
    }

    const std::optional<std::uint8_t> voted = vote_phase(kept);
    for (std::size_t i = 0; i < kept.size(); ++i) {
      const T102Frame& f = *kept[i];
      const double t = times[i];
      if (auto m = parse_control(st.calls.sacch, t, f)) st.calls.push(PendingItem{m->time, std::move(m->class_)});
      for (ControlMessage& m : T102Calls::push_messages(t, f.control_messages)) {
        st.calls.push(PendingItem{m.time, std::move(m.class_)});
      }
      if (!has_voice(f)) continue;
      std::uint8_t phase = 0;
      bool inferred = false;
      if (const auto s = own_phase(f)) {
        phase = *s;
      } else if (voted) {
        // Derives the frame's phase from the vote so that (phase + ordinal) mod 4 equals the vote.
        // For example, voted = 3 and ordinal = 6 give (3 + 4 − 2) mod 4 = 1.
        phase = static_cast<std::uint8_t>((*voted + 4 - f.ordinal % 4) % 4);
        inferred = true;
      } else {
        continue;  // no phase to place its words by
      }
      for (std::size_t k = 0; k < 4; ++k) {
        // Word index 12 − 4·phase + k: phase 0 gives words 12 to 15, and phase 3 gives words 0 to
        // 3.
        st.calls.push(PendingItem{t + WORD_SPACING_S * static_cast<double>(k),
                                  PendingVoice{*f.voice_blocks[k], static_cast<std::uint8_t>(12 - 4 * phase + k), inferred}});
      }
    }
    // With no kept frame the cutoff is −∞, so this advance releases nothing.
    const double upto = kept.empty() ? -std::numeric_limits<double>::infinity()
                                     : *std::max_element(times.begin(), times.end()) - TRACKER_LAG_S;
    items = st.calls.advance(upto);
  }

  // This advance runs even in a noisy window, so queued items still come out once they are
  // TRACKER_LAG_S behind the newest sample.
  for (CallItem& item : st.calls.advance(end_time - TRACKER_LAG_S)) items.push_back(std::move(item));
  // Closes the call once no voice is queued and its last word is more than CALL_TIMEOUT_S old.
  if (!st.calls.has_pending_voice() && st.calls.call() && end_time - st.calls.call()->last > CALL_TIMEOUT_S) {
    for (CallItem& item : st.calls.take_pending()) items.push_back(std::move(item));
  }
  records.track_call(std::move(items), end_time, out);

  // Keeps at most BUFFER_LIMIT samples. For example, 320000 buffered samples cut 12800, which
  // moves base_time forward by 1/3 s.
  if (n > BUFFER_LIMIT) {
    const std::size_t cut = n - BUFFER_LIMIT;
    st.samples.erase(st.samples.begin(), st.samples.begin() + static_cast<std::ptrdiff_t>(cut));
    st.base_time += static_cast<double>(cut) / STEP_RATE;
    st.first_sample += cut;
  }
}

}  // namespace zyr::t102
