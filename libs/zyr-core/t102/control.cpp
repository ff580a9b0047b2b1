/*
 * Classifies T102 control messages, assembles four SACCH segments into a 9-byte message, decodes
 * unit name text, and tracks calls. T102Calls queues control and voice items; advance sorts them
 * by time and releases those up to a cutoff. Control items update the current call information and
 * per-unit votes for name parts and tags, while voice items open, continue or end a call. A call
 * produces CallStart and buffered Audio once enough words arrive, then Audio per word, and a
 * CallEnd when take_pending closes it. Names and tags are chosen by vote, with a name also weighed
 * against the same bytes voted for by other units.
 */
#include "zyr-core/t102/control.hpp"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <compare>
#include <limits>
#include <utility>

namespace zyr::t102 {
namespace {

constexpr double FRAME_SECONDS = 0.08;
// Consecutive SACCH segments must be one frame (80 ms) apart, within ±2 ms.
constexpr double SEGMENT_TOLERANCE = 0.002;
constexpr double WORD_SECONDS = 0.02;
// A voice word within 10 ms of the call's last word is a repeat and is ignored.
constexpr double SAME_WORD_SECONDS = 0.01;
constexpr double CALL_GAP_SECONDS = 2.0;
constexpr std::uint64_t ANNOUNCE_AFTER_WORDS = 49;
// Key number 24 counts as a known key.
constexpr std::uint8_t CLEAR_KEY = 24;

// Big-endian: bytes 0x12 0x34 give 0x1234.
std::uint16_t be16(std::span<const std::uint8_t> m, std::size_t i) {
  return static_cast<std::uint16_t>((m[i] << 8) | m[i + 1]);
}

// ---- text through iconv ---------------------------------------------------------------

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Converts `in` from `from` to UTF-8; undecodable input becomes U+FFFD (skipping `unit`
// bytes) and is reported.
void convert(const char* from, std::span<const std::uint8_t> in, std::size_t unit, DecodedText& out) {
  if (in.empty()) return;
  iconv_t cd = iconv_open("UTF-8", from);
  // iconv_open reports failure by returning (iconv_t)−1.
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    // No converter installed: nothing can be trusted.
    out.text.append(REPLACEMENT);
    out.malformed = true;
    return;
  }
  // iconv takes a non-const `char**`, so the input is copied into a mutable buffer.
  std::vector<char> src(in.begin(), in.end());
  char* inp = src.data();
  std::size_t inleft = src.size();
  char buf[256];
  while (inleft > 0) {
    char* outp = buf;
    std::size_t outleft = sizeof buf;
    const std::size_t r = iconv(cd, &inp, &inleft, &outp, &outleft);
    out.text.append(buf, static_cast<std::size_t>(outp - buf));
    // A result other than −1 means all input was converted.
    if (r != static_cast<std::size_t>(-1)) break;
    // E2BIG means only that the output buffer filled; it was already appended above, so the loop
    // continues.
    if (errno == E2BIG) continue;
    out.malformed = true;
    out.text.append(REPLACEMENT);
    if (errno == EINVAL) break;  // incomplete sequence at the end
    // Skips one code unit (2 bytes for UTF-16) past the bad sequence, then resets the converter's
    // shift state before resuming.
    const std::size_t skip = std::min(unit, inleft);
    inp += skip;
    inleft -= skip;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  iconv_close(cd);
}

// Shift_JIS as browsers read it: the Windows code page, except that a lone 0x80 is U+0080.
void convert_shift_jis(std::span<const std::uint8_t> in, DecodedText& out) {
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < in.size()) {
    const std::uint8_t b = in[i];
    // Skipping the trail byte with its lead keeps a trail byte of 0x80 from being read as a lone
    // 0x80.
    if ((b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC)) {
      i += 2;  // lead byte with its trail; the converter judges the pair
    } else if (b == 0x80) {
      // Converts the run before the lone 0x80, then appends U+0080 as its UTF-8 bytes C2 80.
      convert("CP932", in.subspan(start, i - start), 1, out);
      out.text.append("\xC2\x80");
      start = ++i;
    } else {
      ++i;
    }
  }
  if (start < in.size()) convert("CP932", in.subspan(start), 1, out);
}

bool has_control_character(const std::string& s) {
  // Multibyte UTF-8 bytes are all ≥ 0x80, so only ASCII control characters (NUL included) match.
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x1F; });
}

// The decoded name, or none when it is malformed or holds a control character.
std::optional<std::string> clean_text(std::span<const std::uint8_t> bytes) {
  DecodedText d = decode_unit_text(bytes);
  if (d.malformed || has_control_character(d.text)) return std::nullopt;
  return std::move(d.text);
}

// Rounds half away from zero; NaN and negatives give 0, too large values the maximum.
std::uint64_t round_count(double v) {
  const double r = std::round(v);
  if (!(r > 0.0)) return 0;
  // 18446744073709551616 is 2^64, the first value that does not fit in uint64.
  if (r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

template <class Map>
auto most_voted(const Map& votes, std::uint32_t at_least) -> std::optional<typename Map::key_type> {
  std::optional<typename Map::key_type> best;
  std::uint32_t best_count = 0;
  for (const auto& [key, count] : votes) {
    // Keys ascend, so ">=" lets the greatest key win a tie.
    if (count >= at_least && count >= best_count) {
      best = key;
      best_count = count;
    }
  }
  return best;
}

void append(engine::Pcm& to, const engine::Pcm& from) { to.insert(to.end(), from.begin(), from.end()); }

}  // namespace

// ---- control messages -----------------------------------------------------------------

ControlClass classify_message(std::span<const std::uint8_t> m) {
  // Messages shorter than 9 bytes, or whose second byte is not 5, are unclassified.
  if (m.size() < 9 || m[1] != 5) return Other{};
  switch (m[0]) {
    case 0xE7:
      if (m[2] == 0x13) {
        NameSegment seg;
        std::copy(m.begin() + 3, m.begin() + 9, seg.bytes.begin());
        return seg;
      }
      if (m[2] == 0x23) {
        NameTail tail;
        // A tail takes two bytes if byte 4 is nonzero, one if only byte 3 is nonzero, and none
        // otherwise.
        if (m[4] != 0) {
          tail.bytes = {m[3], m[4]};
        } else if (m[3] != 0) {
          tail.bytes = {m[3]};
        }
        return tail;
      }
      if (m[2] == 0x33) {
        UnitTag tag;
        std::copy(m.begin() + 5, m.begin() + 9, tag.bytes.begin());
        return tag;
      }
      return Other{};
    case 0xE1:
      // Byte 8 is split into its top 2 bits and low 6 bits; bytes 4–5 and 6–7 are read as
      // big-endian numbers.
      return CallInfo{static_cast<std::uint8_t>(m[8] >> 6), static_cast<std::uint8_t>(m[8] & 0x3F), be16(m, 4),
                      be16(m, 6)};
    case 0xE8:
      // Uses the same two 16-bit fields as the call information, with the first two members left
      // empty.
      return CallClear{std::nullopt, std::nullopt, be16(m, 4), be16(m, 6)};
    default:
      return Other{};
  }
}

std::optional<ControlMessage> parse_control(SacchAssembler& assembler, double t, const T102Frame& frame) {
  auto& segs = assembler.segments;
  // Any frame whose LICH bits 5–4 are not 10 binary, or whose SACCH CRC failed, breaks the chain
  // being assembled.
  if ((frame.lich & 0x30) != 0x20 || !frame.sacch_crc_ok) {
    segs.clear();
    return std::nullopt;
  }
  // The data is the low 18 bits, s is bits 24–25 and the user field is bits 18–23.
  const SacchSegment seg{t, frame.sacch_info & 0x3FFFFu, static_cast<std::uint8_t>((frame.sacch_info >> 24) & 3u),
                         static_cast<std::uint8_t>((frame.sacch_info >> 18) & 0x3Fu)};
  // s = 3 always starts a new message, dropping any partial one.
  if (seg.s == 3) {
    segs.assign(1, seg);
    return std::nullopt;
  }
  // Each next segment must count s down by one and arrive 80 ms later; otherwise the partial
  // message is dropped.
  if (segs.empty() || seg.s + 1 != segs.back().s ||
      !(std::fabs(t - segs.back().time - FRAME_SECONDS) < SEGMENT_TOLERANCE)) {
    segs.clear();
    return std::nullopt;
  }
  segs.push_back(seg);
  // Since a chain starts at 3 and steps by one, reaching s = 0 means exactly four segments are
  // held.
  if (seg.s != 0) return std::nullopt;

  const std::vector<SacchSegment> taken = std::exchange(segs, {});
  for (const SacchSegment& s : taken) {
    // A message is dropped if its segments disagree on the user field.
    if (s.user != taken.front().user) return std::nullopt;
  }
  // Four 18-bit fields, the first most significant, as 9 bytes.
  std::vector<std::uint8_t> raw(9, 0);
  std::size_t bit = 0;
  for (const SacchSegment& s : taken) {
    // Four segments of 18 bits make 72 bits, which exactly fill 9 bytes.
    for (int b = 17; b >= 0; --b, ++bit) {
      if ((s.data >> b) & 1u) raw[bit / 8] = static_cast<std::uint8_t>(raw[bit / 8] | (0x80u >> (bit % 8)));
    }
  }
  ControlMessage msg;
  msg.class_ = classify_message(raw);
  msg.raw = std::move(raw);
  // The message is dated by its first segment.
  msg.time = taken.front().time;
  msg.from_facch = false;
  return msg;
}

DecodedText decode_unit_text(std::span<const std::uint8_t> bytes) {
  DecodedText out;
  if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
    convert("UTF-8", bytes.subspan(3), 1, out);
  } else if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
    convert("UTF-16LE", bytes.subspan(2), 2, out);
  } else if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
    convert("UTF-16BE", bytes.subspan(2), 2, out);
  } else {
    convert_shift_jis(bytes, out);
  }
  return out;
}

// ---- call tracker ---------------------------------------------------------------------

T102Calls::T102Calls(std::uint32_t freq_hz, engine::SharedVoiceDecoderFactory factory)
    : factory_(std::move(factory)), freq_hz_(freq_hz) {}

std::vector<ControlMessage> T102Calls::push_messages(double t, std::span<const FacchMessage> messages) {
  std::vector<ControlMessage> out;
  for (const FacchMessage& m : messages) {
    if (!m.crc_ok) continue;
    if (m.payload[0] == 0x00 && m.payload[1] == 0x05) continue;  // idle
    // Identical payloads within one frame's messages are reported only once.
    const bool repeated = std::any_of(out.begin(), out.end(), [&](const ControlMessage& taken) {
      return std::equal(taken.raw.begin(), taken.raw.end(), m.payload.begin(), m.payload.end());
    });
    if (repeated) continue;
    ControlMessage msg;
    msg.raw.assign(m.payload.begin(), m.payload.end());
    msg.class_ = classify_message(msg.raw);
    msg.time = t;
    msg.from_facch = true;
    out.push_back(std::move(msg));
  }
  return out;
}

void T102Calls::push(PendingItem item) { pending_.push_back(std::move(item)); }

bool T102Calls::has_pending_voice() const {
  return std::any_of(pending_.begin(), pending_.end(), [](const PendingItem& p) { return p.is_voice(); });
}

std::vector<CallItem> T102Calls::advance(double cutoff) {
  if (pending_.size() >= 2) {
    std::stable_sort(pending_.begin(), pending_.end(), [](const PendingItem& a, const PendingItem& b) {
      // Items are ordered by time, with control before voice at equal times so call information
      // applies before the word. strong_order gives a total order for doubles.
      const auto order = std::strong_order(a.time, b.time);
      if (order != 0) return order < 0;
      return !a.is_voice() && b.is_voice();
    });
  }
  std::size_t n = 0;
  while (n < pending_.size() && pending_[n].time <= cutoff) ++n;
  std::vector<PendingItem> taken(std::make_move_iterator(pending_.begin()),
                                 std::make_move_iterator(pending_.begin() + static_cast<std::ptrdiff_t>(n)));
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));

  std::vector<CallItem> out;
  for (const PendingItem& item : taken) {
    if (const auto* v = std::get_if<PendingVoice>(&item.content)) {
      take_voice(item.time, *v, out);
    } else {
      take_control(std::get<ControlClass>(item.content));
    }
  }
  return out;
}

void T102Calls::take_control(const ControlClass& cls) {
  if (const auto* info = std::get_if<CallInfo>(&cls)) {
    call_info_ = *info;
    text_unit_ = info->caller;
    return;
  }
  if (std::holds_alternative<CallClear>(cls)) {
    call_info_.reset();
    return;
  }
  // Name parts need a unit from the last CallInfo; text_unit_ is kept after CallClear.
  if (std::holds_alternative<Other>(cls) || !text_unit_) return;
  UnitVotes& votes = units_[*text_unit_];
  if (const auto* seg = std::get_if<NameSegment>(&cls)) {
    // Only segments that decode cleanly on their own get a vote.
    if (clean_text(seg->bytes)) ++votes.name_votes[seg->bytes];
  } else if (const auto* tail = std::get_if<NameTail>(&cls)) {
    ++votes.tail_votes[tail->bytes];
  } else if (const auto* tag = std::get_if<UnitTag>(&cls)) {
    ++votes.tag_votes[tag->bytes];
  }
}

void T102Calls::open_call(double t) {
  T102Call c;
  c.start = t;
  // Setting last to t − 0.02 makes the first word count zero lost words: (0.02 / 0.02) − 1 = 0.
  c.last = t - WORD_SECONDS;
  c.freq_hz = freq_hz_;
  if (factory_) {
    c.decoder = factory_->new_decoder();
    // A factory must always hand out a decoder; one that did not still leaves the call
    // running, without audio.
    if (!c.decoder) c.decoder = engine::no_audio_decoder("デコーダーが返されなかった");
  }
  if (call_info_) {
    c.caller = call_info_->caller;
    c.destination = call_info_->destination;
    c.cipher_mode = call_info_->cipher_mode;
    c.key_number = call_info_->key_number;
    c.caller_name = decode_text(call_info_->caller);
    c.caller_tag = best_tag(call_info_->caller);
    // The key is known when there is no key number or the key is the clear key.
    c.key_known = !c.key_number || *c.key_number == CLEAR_KEY;
  }
  call_ = std::move(c);
}

void T102Calls::take_voice(double t, const PendingVoice& v, std::vector<CallItem>& out) {
  if (call_ && t - call_->last <= SAME_WORD_SECONDS) return;

  if (call_) {
    // The running call ends when call information vanished while the call had a caller, when the
    // caller changed, or after a gap of more than 2 s.
    const bool ends = (!call_info_ && call_->caller) ||
                      (call_info_ && (!call_->caller || *call_->caller != call_info_->caller)) ||
                      t - call_->last > CALL_GAP_SECONDS;
    if (ends) {
      for (CallItem& item : take_pending()) out.push_back(std::move(item));
    }
  }
  if (!call_) open_call(t);
  T102Call& c = *call_;

  // Lost words are inferred from the gap. For example, a gap of 0.1 s gives 5 − 1 = 4 words, which
  // the decoder fills in.
  const double missing = std::round((t - c.last) / WORD_SECONDS) - 1.0;
  const std::uint64_t n = round_count(missing);
  engine::Pcm pcm;
  if (c.decoder) {
    pcm = c.decoder->decode_lost(static_cast<std::size_t>(n));
    append(pcm, c.decoder->decode_word(v.block.word, v.word_index, c.cipher_mode, c.key_number, v.block.bit_errors));
  }

  ++c.voice_words;
  c.gap_words += n;
  if (v.inferred) ++c.inferred_phase_words;
  if (v.block.uncorrectable) {
    ++c.uncorrectable_words;
  } else {
    c.info_bit_changes_sum += v.block.info_bit_changes;
    ++c.correctable_words;
  }
  c.last = t;

  // Once announced, audio goes out word by word; before that it is buffered in c.pcm.
  if (c.announced) {
    if (c.decoder) out.push_back(Audio{std::move(pcm)});
    return;
  }
  append(c.pcm, pcm);
  // `> 49` announces on the 50th word and flushes the buffered audio with the start.
  if (c.voice_words > ANNOUNCE_AFTER_WORDS) {
    c.announced = true;
    out.push_back(CallStart{c.start, c.caller, c.caller_name, c.caller_tag, c.destination, c.cipher_mode,
                            c.key_number, c.key_known, c.freq_hz});
    if (c.decoder) out.push_back(Audio{std::exchange(c.pcm, {})});
  }
}

std::vector<CallItem> T102Calls::take_pending() {
  std::vector<CallItem> out;
  if (!call_) return out;
  T102Call c = std::move(*call_);
  call_.reset();
  // A call never announced ends without any item.
  if (!c.announced) return out;
  if (c.caller) {
    // The name and tag are voted again at the end, when more segments may have arrived.
    if (auto name = decode_text(*c.caller)) c.caller_name = std::move(name);
    if (auto tag = best_tag(*c.caller)) c.caller_tag = tag;
  }
  CallEnd end;
  end.call = CallStart{c.start, c.caller, c.caller_name, c.caller_tag, c.destination, c.cipher_mode,
                       c.key_number, c.key_known, c.freq_hz};
  // The call ends one word length after its last word.
  end.end = c.last + WORD_SECONDS;
  end.voice_words = c.voice_words;
  end.gap_words = c.gap_words;
  end.inferred_phase_words = c.inferred_phase_words;
  // Uncorrectable words have no meaningful error count, so the mean covers correctable words only.
  end.mean_errors = c.correctable_words == 0
                        ? 0.0
                        : static_cast<double>(c.info_bit_changes_sum) / static_cast<double>(c.correctable_words);
  end.uncorrectable_words = c.uncorrectable_words;
  out.push_back(std::move(end));
  return out;
}

std::optional<std::string> T102Calls::decode_text(std::uint16_t unit) const {
  const auto it = units_.find(unit);
  if (it == units_.end()) return std::nullopt;
  // A name needs at least two votes.
  const auto best = most_voted(it->second.name_votes, 2);
  if (!best) return std::nullopt;
  // The unit's own count, tripled, must exceed the best count of the same bytes for any other
  // unit. For example, own 2 gives 6, which beats other 5 but not 6.
  const std::uint64_t own3 = 3ull * it->second.name_votes.at(*best);
  const std::uint32_t own = static_cast<std::uint32_t>(std::min<std::uint64_t>(own3, 0xFFFFFFFFull));
  std::uint32_t other = 0;
  for (const auto& [u, votes] : units_) {
    if (u == unit) continue;
    if (const auto v = votes.name_votes.find(*best); v != votes.name_votes.end()) other = std::max(other, v->second);
  }
  if (own <= other) return std::nullopt;
  std::vector<std::uint8_t> bytes(best->begin(), best->end());
  // The most-voted tail, if any, is appended before the final check.
  if (const auto tail = most_voted(it->second.tail_votes, 1)) bytes.insert(bytes.end(), tail->begin(), tail->end());
  // The joined bytes are decoded and checked again, since the tail can make them malformed.
  return clean_text(bytes);
}

std::optional<std::array<std::uint8_t, 4>> T102Calls::best_tag(std::uint16_t unit) const {
  const auto it = units_.find(unit);
  if (it == units_.end()) return std::nullopt;
  // A tag needs only one vote, the greatest tag winning a tie.
  return most_voted(it->second.tag_votes, 1);
}

}  // namespace zyr::t102
