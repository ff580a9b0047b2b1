/*
 * Builds one channel's complex baseband at kChannelRate for the whole recording, and the truth of
 * what it carries. synthesize_channel fills a zeroed line and seeds one generator from the plan.
 * It then hands both to t61_traffic, t61_control or t102_channel, chosen by air interface. Each
 * builder makes frames, passes them to a test transmitter, adds the samples into the line with
 * place, and dates truth entries from the transmitter's own frame positions. Every random choice
 * comes from that one generator in a fixed order, so reordering draws changes the output for the
 * same seed. Afterwards the line is shifted to the carrier offset and the truth is converted to
 * wideband samples and sorted by time.
 */
#include "testing/scenario/air.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

#include "testing/channel/impair.hpp"
#include "testing/scenario/speech.hpp"
#include "testing/t102/tx.hpp"
#include "testing/t61/coding.hpp"
#include "testing/t61/tx.hpp"
#include "testing/t61/voice_tx.hpp"

namespace zyr::testing::scenario {
namespace {

using Cf = std::complex<float>;
using Word = std::array<std::uint8_t, 12>;

// A T61 control word fills two frames, so words are spaced 2 * kT61Frame = 0.08 s; a T102 slot
// lasts kT102Frame.
constexpr double kT61Frame = 0.04;
constexpr double kT102Frame = 0.08;

// Two lowercase hex digits per byte, e.g. {0x0F, 0xA1} gives "0fa1"; an empty span gives an empty
// string.
std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (const std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Linear amplitude of a dBFS level: -20 dBFS gives 0.1, 0 dBFS gives 1.
double rms_of(double level_dbfs) { return std::pow(10.0, level_dbfs / 20.0); }

// Adds `x` times `gain` into `line` from `at` on, cut at its end.
void place(std::vector<Cf>& line, std::int64_t at, const std::vector<Cf>& x, float gain) {
  // Samples before index 0 are skipped, so a burst that starts early loses its head; k only grows,
  // so the first index past the end stops the loop.
  for (std::size_t i = 0; i < x.size(); ++i) {
    const std::int64_t k = at + static_cast<std::int64_t>(i);
    if (k < 0) continue;
    if (k >= static_cast<std::int64_t>(line.size())) break;
    line[static_cast<std::size_t>(k)] += x[i] * gain;
  }
}

// The time is converted to a channel-rate position and then to a wideband sample index.
TruthMessage message(double t_s, std::string channel, std::span<const std::uint8_t> bytes) {
  return TruthMessage{t_s, wideband_sample(t_s * kChannelRate), std::move(channel), hex(bytes)};
}

// ---- T61 -----------------------------------------------------------------------------------

constexpr std::uint8_t kT61Idle = 0x0F;
// t61_control treats any header other than kT61Idle as a slot already given to an assignment.
constexpr std::uint8_t kT61Setup = 0x41;
constexpr std::uint8_t kT61Assign = 0x42;

// Payload bytes not set by the builders below stay zero.
struct T61Word {
  std::uint8_t header;
  Word payload;
};

// The sequence number is stored big-endian in payload bytes 3 and 4 and wraps at 16 bits.
T61Word t61_idle(std::uint8_t colour, std::uint16_t seq) {
  return {kT61Idle, Word{0x4E, 0x58, colour, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq)}};
}

// Caller and destination go big-endian into bytes 0-3, then `extra`: the colour for set-up, the
// traffic channel number for assignments.
T61Word t61_parties(std::uint8_t header, const Call& call, std::uint8_t extra) {
  return {header,
          Word{static_cast<std::uint8_t>(call.caller >> 8), static_cast<std::uint8_t>(call.caller),
               static_cast<std::uint8_t>(call.destination >> 8), static_cast<std::uint8_t>(call.destination), extra}};
}

// Spreads the 15 low bits of the pattern into one bit per byte, bit 14 first and bit 0 last; the
// colour is ORed into the low bits.
t61::RichInfoBits t61_control_rich(std::uint8_t colour) {
  std::array<std::uint8_t, 15> bits{};
  const unsigned pattern = 0x2A00u | colour;
  for (std::size_t i = 0; i < bits.size(); ++i) bits[i] = static_cast<std::uint8_t>((pattern >> (14 - i)) & 1u);
  return t61::rich_mode2(bits);
}

// One T61 transmission laid into the channel so that frame `anchor` is dated `anchor_s`; the
// start moves to whole symbols so that every burst of the channel shares one symbol clock.
struct T61Burst {
  std::vector<double> frame_s;  // the date of every frame
};

// Returns the date of every frame's sync as actually placed, which can differ slightly from
// `anchor_s` because the start is rounded.
T61Burst t61_send(std::vector<Cf>& line, std::span<const t61::TxFrame> frames, std::size_t anchor, double anchor_s,
                  float gain, std::mt19937_64& rng) {
  t61::TxOptions options;
  // The start phase takes one generator draw before transmit takes its own.
  options.start_phase = static_cast<int>(rng() % 8);
  const t61::Transmission tx = t61::transmit(frames, rng, options);
  const double anchor_at = static_cast<double>(tx.sample_of_bit(tx.sync_bit[anchor]));
  // Example: anchor_s = 1.0 gives 38400 samples; with anchor_at = 1234, (38400 - 1234) / 8 =
  // 4645.75 rounds to 4646, so start = 37168 and the anchor lands at 38402.
  const auto start = static_cast<std::int64_t>(std::llround((anchor_s * kChannelRate - anchor_at) / 8.0)) * 8;
  place(line, start, tx.samples, gain);
  T61Burst out;
  // Dates come from the rounded start, so the truth matches the signal rather than the requested
  // time.
  for (const std::size_t bit : tx.sync_bit) {
    out.frame_s.push_back(static_cast<double>(start + static_cast<std::int64_t>(tx.sample_of_bit(bit))) / kChannelRate);
  }
  return out;
}

// Each word becomes exactly two frames, so word i starts at frame 2i; record_words depends on
// this.
void add_words(std::vector<t61::TxFrame>& frames, std::span<const T61Word> words, const t61::RichInfoBits& rich,
               std::mt19937_64& rng) {
  for (const T61Word& w : words) {
    const auto pair = t61::control_frames(w.header, w.payload, rich, rng);
    frames.push_back(pair[0]);
    frames.push_back(pair[1]);
  }
}

// Word i is dated at frame first_frame + 2i and recorded as its 13 bytes (header then payload) in
// hex.
void record_words(TruthChannel& truth, std::span<const T61Word> words, const T61Burst& burst, std::size_t first_frame) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::array<std::uint8_t, 13> bytes{};
    bytes[0] = words[i].header;
    std::copy(words[i].payload.begin(), words[i].payload.end(), bytes.begin() + 1);
    truth.controls.push_back(message(burst.frame_s[first_frame + 2 * i], "facch", bytes));
  }
}

// Refuses a transmission that overlaps an earlier one of the channel or runs past the end.
std::expected<void, std::string> claim(const ChannelPlan& plan, std::vector<std::pair<double, double>>& spans,
                                       const T61Burst& burst, double duration_s, double at_s) {
  // A 0.05 s margin is kept around the first and last frame. The overlap test is strict, so spans
  // that only touch are accepted. The burst is already in the line, but a failure here fails the
  // whole channel.
  const double from = burst.frame_s.front() - 0.05, to = burst.frame_s.back() + 0.05;
  if (from < 0 || to > duration_s) {
    return std::unexpected(fmt::format("{}: the transmission at {} s does not fit the recording", plan.id, at_s));
  }
  for (const auto& [a, b] : spans) {
    if (from < b && a < to) return std::unexpected(fmt::format("{}: transmissions overlap at {} s", plan.id, at_s));
  }
  spans.emplace_back(from, to);
  return {};
}

std::expected<void, std::string> t61_traffic(const Scenario& scenario, const ChannelPlan& plan, std::vector<Cf>& line,
                                             TruthChannel& truth, std::mt19937_64& rng) {
  std::vector<std::pair<double, double>> spans;
  // Level amplitude times the square root of t61::SPS; the T102 path instead hands the plain
  // amplitude to its modulator.
  const float gain = static_cast<float>(rms_of(plan.level_dbfs) * std::sqrt(double(t61::SPS)));
  const t61::RichInfoBits control_rich = t61_control_rich(plan.colour);
  // Only the colour's low six bits go into the voice frames' fields.
  const t61::RichInfoBits voice_rich = t61::rich_fields(1, 1, 0, 2, static_cast<std::uint8_t>(plan.colour & 0x3F));
  std::uint16_t seq = 0;

  for (const Burst& b : plan.idle_bursts) {
    // Example: 1.0 s / 0.08 = 12.5 rounds to 13 words; 0.3 s gives 4, raised to the minimum of 6.
    const auto n_words =
        std::max<std::size_t>(6, static_cast<std::size_t>(std::lround(b.duration_s / (2 * kT61Frame))));
    std::vector<T61Word> words;
    for (std::size_t i = 0; i < n_words; ++i) words.push_back(t61_idle(plan.colour, seq++));
    std::vector<t61::TxFrame> frames;
    add_words(frames, words, control_rich, rng);
    const T61Burst burst = t61_send(line, frames, 0, b.start_s, gain, rng);
    if (auto r = claim(plan, spans, burst, scenario.duration_s, b.start_s); !r) return r;
    record_words(truth, words, burst, 0);
  }

  // The talker takes one draw here, after all idle bursts, so adding a burst changes every call's
  // speech.
  Talker talker(rng());
  for (const Call& call : plan.calls) {
    // Three set-up words name the parties, then the voice frames follow without a gap. (A
    // receiver's frame search held by noise just before a burst can miss up to four frames:
    // the set-up words take that loss, not the voice.)
    const T61Word setup_word = t61_parties(kT61Setup, call, plan.colour);
    // Three words make six frames, so first_voice is 6, and the voice's first frame is the anchor
    // placed at call.start_s.
    const std::vector<T61Word> setup = {setup_word, setup_word, setup_word};
    std::vector<t61::TxFrame> frames;
    add_words(frames, setup, control_rich, rng);
    const std::size_t first_voice = frames.size();
    // One codec frame per 0.04 s, at least 2: a 2 s call gives 50.
    const auto n_speech = std::max<std::size_t>(2, static_cast<std::size_t>(std::lround(call.duration_s / kT61Frame)));
    std::vector<t61::VoicePairBits> pairs;
    for (std::size_t i = 0; i < n_speech; ++i) {
      const CodecFrame codec = talker.next_frame();
      pairs.push_back(t61::encode_voice_pair(codec));
    }
    for (const t61::PayloadWindow& w : t61::voice_windows(pairs)) frames.push_back(t61::TxFrame{w, voice_rich});
    const T61Burst burst = t61_send(line, frames, first_voice, call.start_s, gain, rng);
    if (auto r = claim(plan, spans, burst, scenario.duration_s, call.start_s); !r) return r;
    // Only the set-up words become control truth; the voice is recorded as a call.
    record_words(truth, setup, burst, 0);

    TruthCall c;
    c.caller = call.caller;
    c.destination = call.destination;
    c.start_s = burst.frame_s[first_voice];
    // The call ends one frame length after the last frame's sync.
    c.end_s = burst.frame_s.back() + kT61Frame;
    c.voice_frames = static_cast<std::uint32_t>(n_speech);
    c.frames = static_cast<std::uint32_t>(n_speech + 1);
    c.lost_frames = 1;
    truth.calls.push_back(c);
  }
  return {};
}

std::expected<void, std::string> t61_control(const Scenario& scenario, const ChannelPlan& plan, std::vector<Cf>& line,
                                             TruthChannel& truth, std::mt19937_64& rng) {
  const float gain = static_cast<float>(rms_of(plan.level_dbfs) * std::sqrt(double(t61::SPS)));
  // The last 0.05 s is left free. Example: 60 s recording, on at 2 s gives 57.95 s and floor(57.95
  // / 0.08) = 724 words.
  const double span_s = scenario.duration_s - plan.on_s - 0.05;
  if (span_s < 1.0) return std::unexpected(fmt::format("{}: the control channel comes up too late", plan.id));
  const auto n_words = static_cast<std::size_t>(span_s / (2 * kT61Frame));
  std::vector<T61Word> words;
  for (std::size_t i = 0; i < n_words; ++i) words.push_back(t61_idle(plan.colour, static_cast<std::uint16_t>(i)));

  // Every traffic call is assigned about 0.6 s before its voice starts.
  std::uint8_t number = 0;
  // Traffic channels are numbered from 1 in scenario order, counting those without calls too.
  for (const ChannelPlan& other : scenario.channels) {
    if (other.air != Air::T61Traffic) continue;
    ++number;
    for (const Call& call : other.calls) {
      // Example: on_s = 2, call at 10.2 s gives at = 7.6 s and slot 95. A slot already assigned
      // pushes the assignment to the next idle word. Calls earlier than on_s + 0.6 s, or with no
      // idle word left, get no assignment.
      const double at = call.start_s - 0.6 - plan.on_s;
      if (at < 0) continue;
      auto slot = static_cast<std::size_t>(std::lround(at / (2 * kT61Frame)));
      while (slot < words.size() && words[slot].header != kT61Idle) ++slot;
      if (slot < words.size()) words[slot] = t61_parties(kT61Assign, call, number);
    }
  }
  std::vector<t61::TxFrame> frames;
  add_words(frames, words, t61_control_rich(plan.colour), rng);
  // A single continuous transmission from on_s; it takes no claim check because span_s already
  // keeps it inside the recording.
  const T61Burst burst = t61_send(line, frames, 0, plan.on_s, gain, rng);
  record_words(truth, words, burst, 0);
  return {};
}

// ---- T102 ----------------------------------------------------------------------------------

using Message = std::array<std::uint8_t, 10>;

// All bytes after the first two are zero.
constexpr Message kIdle = {0x00, 0x05};

// Example: cipher_mode 1 and key_number 24 give byte 8 = (1 << 6) | 24 = 0x58; higher bits of
// either are dropped.
Message call_info(const Call& c) {
  return {0xE1,
          0x05,
          0x00,
          0x00,
          static_cast<std::uint8_t>(c.caller >> 8),
          static_cast<std::uint8_t>(c.caller),
          static_cast<std::uint8_t>(c.destination >> 8),
          static_cast<std::uint8_t>(c.destination),
          static_cast<std::uint8_t>(((c.cipher_mode & 3u) << 6) | (c.key_number & 0x3Fu)),
          0x00};
}

// Bits 18j .. 18j + 17 of the first nine message bytes, the first byte's top bit first.
std::uint32_t sacch_segment(const Message& m, unsigned j) {
  std::uint32_t v = 0;
  // j must be 0 to 3; j = 3 reads bits 54..71, the last of byte 8. Example: j = 0 takes bytes 0
  // and 1 and the top two bits of byte 2.
  for (unsigned b = 18 * j; b < 18 * j + 18; ++b) v = (v << 1) | ((m[b / 8] >> (7 - b % 8)) & 1u);
  return v;
}

// Whether a character of the Shift_JIS text ends right before byte `at`.
bool sjis_boundary(std::string_view sjis, std::size_t at) {
  // Bytes 0x81-0x9F and 0xE0-0xFC start two-byte characters. If a lead byte sits at at - 1, the
  // walk jumps past `at` and returns false.
  std::size_t i = 0;
  while (i < at) {
    const auto b = static_cast<unsigned char>(sjis[i]);
    i += (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC) ? 2 : 1;
  }
  return i == at;
}

Message call_clear(const Call& c) {
  // Same parties as call_info, with header 0xE8 and the cipher byte cleared.
  Message m = call_info(c);
  m[0] = 0xE8;
  m[8] = 0;
  return m;
}

// What one frame slot of the carrier holds.
struct Slot {
  // A default slot is a control frame carrying two idle messages.
  bool voice = false;
  std::array<Message, 2> facch = {kIdle, kIdle};
  const Call* call = nullptr;  // voice frames: the call whose information the SACCH carries
};

std::expected<void, std::string> t102_channel(const Scenario& scenario, const ChannelPlan& plan, std::vector<Cf>& line,
                                              TruthChannel& truth, std::mt19937_64& rng) {
  const double span_s = scenario.duration_s - plan.on_s - 0.05;
  if (span_s < 1.0) return std::unexpected(fmt::format("{}: the carrier comes up too late", plan.id));
  // One slot fewer than fits. Example: span 57.95 s gives floor(724.375) - 1 = 723 slots.
  const auto n_slots = static_cast<std::size_t>(span_s / kT102Frame) - 1;
  std::vector<Slot> slots(n_slots);
  std::vector<bool> taken(n_slots, false);
  const auto slot_of = [&](double t) { return static_cast<std::int64_t>(std::lround((t - plan.on_s) / kT102Frame)); };

  struct Planned {
    const Call* call;
    std::size_t first_voice;
    std::size_t frames;
  };
  std::vector<Planned> planned;
  for (const Call& call : plan.calls) {
    const std::int64_t v0 = slot_of(call.start_s);
    // Example: a call 10 s after on_s lasting 2 s gives v0 = 125 and n_voice = 25. Slots 119-124
    // hold the set-up, 125-149 the voice, and 150-151 the clear messages.
    const auto n_voice = std::max<std::int64_t>(13, std::lround(call.duration_s / kT102Frame));
    const std::int64_t first = v0 - 6, last = v0 + n_voice + 1;  // set-up frames, voice, clear frames
    // Every slot from first to last is reserved, so any shared slot with an earlier call fails;
    // back-to-back calls are allowed.
    if (first < 0 || last >= static_cast<std::int64_t>(n_slots)) {
      return std::unexpected(fmt::format("{}: the call at {} s does not fit the carrier", plan.id, call.start_s));
    }
    for (std::int64_t k = first; k <= last; ++k) {
      if (taken[static_cast<std::size_t>(k)])
        return std::unexpected(fmt::format("{}: calls overlap at {} s", plan.id, call.start_s));
      taken[static_cast<std::size_t>(k)] = true;
    }

    // Set-up: the call information, then name fragments and tag, each twice, never sharing a
    // frame with the call information so that they are credited to this caller.
    const Message info = call_info(call);
    // The six set-up slots take round[i % 3]: info, names, tag, info, names, tag. A unit without a
    // name or tag keeps the call information there.
    std::array<std::array<Message, 2>, 3> round = {{{info, info}, {info, info}, {info, info}}};
    const Unit* unit = find_unit(scenario, call.caller);
    if (unit && unit->name) {
      auto sjis = to_shift_jis(*unit->name);
      if (!sjis) return std::unexpected(fmt::format("{}: unit {}: {}", plan.id, call.caller, sjis.error()));
      // The first fragment holds exactly bytes 0-5 of the name in message bytes 3-8; the tail
      // holds the remaining 0-2 bytes from byte 3.
      if (sjis->size() < 6 || sjis->size() > 8 || !sjis_boundary(*sjis, 6)) {
        return std::unexpected(
            fmt::format("{}: unit {}: a name must be 6 to 8 bytes in Shift_JIS with a character ending at byte 6",
                        plan.id, call.caller));
      }
      Message seg = {0xE7, 0x05, 0x13};
      Message tail = {0xE7, 0x05, 0x23};
      std::copy_n(sjis->begin(), 6, seg.begin() + 3);
      std::copy(sjis->begin() + 6, sjis->end(), tail.begin() + 3);
      round[1] = {seg, tail};
    }
    if (unit && unit->tag) {
      Message tag = {0xE7, 0x05, 0x33};
      std::copy(unit->tag->begin(), unit->tag->end(), tag.begin() + 5);
      round[2] = {tag, tag};
    }
    for (std::size_t i = 0; i < 6; ++i) slots[static_cast<std::size_t>(first) + i].facch = round[i % 3];
    for (std::int64_t k = v0; k < v0 + n_voice; ++k) {
      slots[static_cast<std::size_t>(k)].voice = true;
      slots[static_cast<std::size_t>(k)].call = &call;
    }
    const Message clear = call_clear(call);
    slots[static_cast<std::size_t>(last - 1)].facch = {clear, clear};
    slots[static_cast<std::size_t>(last)].facch = {clear, clear};
    // Keeps a pointer into plan.calls, which outlives this function's use of it.
    planned.push_back({&call, static_cast<std::size_t>(v0), static_cast<std::size_t>(n_voice)});
  }

  // Now and then a message of a kind no receiver interprets: a site announcement.
  std::uint8_t seq = 0;
  std::vector<std::size_t> announcements;
  // Slots 19, 57, 95, and so on; a slot reserved by a call is skipped. Only the second message is
  // replaced, and seq wraps at 256.
  for (std::size_t k = 19; k < n_slots; k += 38) {
    if (taken[k]) continue;
    slots[k].facch[1] = {0x3C, 0x05, plan.colour, seq++, 0x12, 0x34};
    announcements.push_back(k);
  }

  std::vector<t102::FrameBits> frames;
  frames.reserve(n_slots);
  for (std::size_t k = 0; k < n_slots; ++k) {
    t102::Frame f;
    // Example: k = 0, 1, 2, 3 give s = 3, 2, 1, 0 and SACCH segments 0, 1, 2, 3. The phase follows
    // the absolute slot, so a call's first voice slot can carry any segment.
    const auto s = static_cast<std::uint8_t>(3 - k % 4);  // the superframe counts on without a break
    std::uint32_t data = 0;
    if (slots[k].voice) {
      f.lich = t102::LICH_VOICE;
      // The SACCH superframe repeats the call information, 18 bits a frame, segment 3 first.
      data = sacch_segment(call_info(*slots[k].call), 3u - s);
      // Voice words and lich_low draw from the generator in every slot, so the slot count shifts
      // all later draws.
      for (auto& w : f.voice) w = t102::random_voice_word(rng);
    } else {
      f.lich = t102::LICH_CONTROL;
      f.facch = slots[k].facch;
    }
    f.lich_low = static_cast<std::uint8_t>(rng());
    f.sacch_info = t102::sacch_info(s, plan.colour, data);
    frames.push_back(t102::frame_bits(f));
  }

  t102::ModOptions options;
  options.fill_seed = rng();
  options.amplitude = rms_of(plan.level_dbfs);
  options.phase0 = std::uniform_real_distribution<double>(-std::numbers::pi, std::numbers::pi)(rng);
  const t102::Transmission tx = t102::transmit(frames, options);
  // Frame 0 is placed at on_s rounded to the nearest sample; T102 has no multiple-of-8 alignment.
  const auto start = static_cast<std::int64_t>(std::llround(plan.on_s * kChannelRate - tx.frame_times[0]));
  place(line, start, tx.samples, 1.0f);
  const auto frame_s = [&](std::size_t k) { return (static_cast<double>(start) + tx.frame_times[k]) / kChannelRate; };

  std::vector<std::pair<std::uint16_t, std::string>> announced;
  for (const Planned& p : planned) {
    const Call& call = *p.call;
    const Unit* unit = find_unit(scenario, call.caller);
    TruthCall c;
    c.caller = call.caller;
    c.destination = call.destination;
    if (unit) {
      c.caller_name = unit->name;
      c.caller_tag = unit->tag;
    }
    c.cipher_mode = call.cipher_mode & 3u;
    c.key_number = call.key_number & 0x3Fu;
    c.key_known = *c.key_number == 24;
    c.start_s = frame_s(p.first_voice);
    // 4 * 0.02 s = 0.08 s, one slot after the last voice frame starts; voice_words counts four per
    // frame.
    c.end_s = frame_s(p.first_voice + p.frames - 1) + 4 * 0.02;
    c.voice_frames = static_cast<std::uint32_t>(p.frames);
    c.voice_words = static_cast<std::uint32_t>(4 * p.frames);
    truth.calls.push_back(c);
    // Names are reported once per (caller, name) pair, with the tag from that pair's first call.
    if (c.caller_name) {
      const std::pair<std::uint16_t, std::string> key(c.caller, *c.caller_name);
      if (std::find(announced.begin(), announced.end(), key) == announced.end()) {
        announced.push_back(key);
        truth.unit_names.push_back({c.caller, *c.caller_name, c.caller_tag});
      }
    }
  }
  // Announcements are appended after the call-driven entries; the stable sort in
  // synthesize_channel puts them in time order.
  for (const std::size_t k : announcements) truth.controls.push_back(message(frame_s(k), "facch", slots[k].facch[1]));
  return {};
}

}  // namespace

std::uint64_t wideband_sample(double channel_sample) {
  // Converts by the ratio of rates: one second at channel rate (38400) gives kSampleRate. Zero or
  // negative positions map to 0.
  const double n = channel_sample * (static_cast<double>(kSampleRate) / kChannelRate);
  return n <= 0 ? 0 : static_cast<std::uint64_t>(std::llround(n));
}

std::expected<ChannelSignal, std::string> synthesize_channel(const Scenario& scenario, const ChannelPlan& plan) {
  ChannelSignal out;
  // Example: a 60 s scenario gives 2,304,000 zero samples.
  out.samples.assign(static_cast<std::size_t>(std::ceil(scenario.duration_s * kChannelRate)), Cf(0, 0));
  TruthChannel& truth = out.truth;
  truth.id = plan.id;
  truth.name = plan.name;
  truth.freq_hz = plan.freq_hz;
  truth.standard = plan.air == Air::T102 ? "t102-s" : "t61-n";
  truth.kind = plan.air == Air::T102 ? "voice" : plan.air == Air::T61Traffic ? "traffic" : "control";
  truth.offset_hz = static_cast<std::int64_t>(plan.freq_hz) - static_cast<std::int64_t>(scenario.center_hz);
  truth.carrier_offset_hz = plan.carrier_offset_hz;
  truth.level_dbfs = plan.level_dbfs;

  // Each channel uses only its own generator, so channels can be built in any order or in parallel
  // with the same result.
  std::mt19937_64 rng(plan.seed);
  std::expected<void, std::string> made;
  switch (plan.air) {
    case Air::T61Traffic:
      made = t61_traffic(scenario, plan, out.samples, truth, rng);
      break;
    case Air::T61Control:
      made = t61_control(scenario, plan, out.samples, truth, rng);
      break;
    case Air::T102:
      made = t102_channel(scenario, plan, out.samples, truth, rng);
      break;
  }
  if (!made) return std::unexpected(made.error());

  // The phase is drawn after every draw of the builder.
  const double phase = std::uniform_real_distribution<double>(-std::numbers::pi, std::numbers::pi)(rng);
  // Shifting the whole line at once gives every burst of the channel the same offset and
  // continuous phase.
  shift_frequency(out.samples, plan.carrier_offset_hz, kChannelRate, phase);

  for (TruthCall& c : truth.calls) {
    c.start_sample = wideband_sample(c.start_s * kChannelRate);
    c.end_sample = wideband_sample(c.end_s * kChannelRate);
  }
  // Calls are sorted by start; controls use a stable sort so equal times keep their insertion
  // order.
  std::sort(truth.calls.begin(), truth.calls.end(),
            [](const TruthCall& a, const TruthCall& b) { return a.start_s < b.start_s; });
  std::stable_sort(truth.controls.begin(), truth.controls.end(),
                   [](const TruthMessage& a, const TruthMessage& b) { return a.t_s < b.t_s; });
  return out;
}

}  // namespace zyr::testing::scenario
