#include "support/calls.hpp"

#include <limits>

namespace zyr::t102::test {

engine::Pcm RecordingDecoder::decode_word(std::uint64_t word, std::uint8_t phase, std::optional<std::uint8_t> cipher_mode,
                                          std::optional<std::uint8_t> key_number, std::uint32_t corrected) {
  log_->calls.push_back(DecoderCall{false, 0, word, phase, cipher_mode, key_number, corrected, id_});
  const auto s = static_cast<std::int16_t>(word & 0xFFFFu);
  return {s, s};
}

engine::Pcm RecordingDecoder::decode_lost(std::size_t count) {
  log_->calls.push_back(DecoderCall{true, count, 0, 0, std::nullopt, std::nullopt, 0, id_});
  return engine::Pcm(count, -1);
}

std::unique_ptr<engine::VoiceDecoder> RecordingFactory::new_decoder() {
  if (fail) return nullptr;
  return std::make_unique<RecordingDecoder>(log, ++log->created);
}

Msg call_info_msg(std::uint16_t caller, std::uint16_t destination, std::uint8_t cipher, std::uint8_t key) {
  return {0xE1, 5, 0, 0, static_cast<std::uint8_t>(caller >> 8), static_cast<std::uint8_t>(caller),
          static_cast<std::uint8_t>(destination >> 8), static_cast<std::uint8_t>(destination),
          static_cast<std::uint8_t>((cipher << 6) | (key & 0x3F)), 0};
}
Msg call_clear_msg(std::uint16_t caller, std::uint16_t destination) {
  Msg m = call_info_msg(caller, destination, 0, 0);
  m[0] = 0xE8;
  return m;
}
Msg name_segment_msg(std::array<std::uint8_t, 6> b) { return {0xE7, 5, 0x13, b[0], b[1], b[2], b[3], b[4], b[5], 0}; }
Msg name_tail_msg(std::uint8_t a, std::uint8_t b) { return {0xE7, 5, 0x23, a, b, 0, 0, 0, 0, 0}; }
Msg unit_tag_msg(std::array<std::uint8_t, 4> b) { return {0xE7, 5, 0x33, 0, 0, b[0], b[1], b[2], b[3], 0}; }
Msg idle_msg() { return {0x00, 0x05, 0, 0, 0, 0, 0, 0, 0, 0}; }

// The 18-bit data field of SACCH segment s (3 first) of a 9-byte message.
std::uint32_t segment_data(const Msg& m, std::uint8_t s) {
  std::uint32_t v = 0;
  const std::size_t first = static_cast<std::size_t>(3 - s) * 18;
  for (std::size_t bit = first; bit < first + 18; ++bit) v = (v << 1) | ((m[bit / 8] >> (7 - bit % 8)) & 1u);
  return v;
}

namespace {

T102Frame decode(const tx::Frame& f, const std::vector<std::size_t>& block_flips = {}) {
  RawFrame raw = ideal_raw_frame(tx::frame_bits(f));
  for (std::size_t k = 0; k < 4; ++k) {
    for (const std::size_t b : block_flips) {
      const std::size_t pos = 96 + 72 * k + b;
      raw.hard_bits[pos] ^= 1u;
      std::swap(raw.soft_bits[pos].cost0, raw.soft_bits[pos].cost1);
    }
  }
  return decode_frame(raw);
}

}  // namespace

void Feed::frame(const T102Frame& f) {
  const double t = now_;
  if (auto m = parse_control(calls_.sacch, t, f)) calls_.push(PendingItem{m->time, m->class_});
  for (ControlMessage& m : T102Calls::push_messages(t, f.control_messages)) calls_.push(PendingItem{m.time, m.class_});
  if (f.voice_blocks[0]) {
    const auto s = static_cast<std::uint8_t>(f.sacch_info >> 24);
    for (std::size_t k = 0; k < 4; ++k) {
      calls_.push(PendingItem{t + 0.02 * static_cast<double>(k),
                              PendingVoice{*f.voice_blocks[k], static_cast<std::uint8_t>(12 - 4 * s + k), false}});
    }
  }
  for (CallItem& i : calls_.advance(t - 0.64)) items.push_back(std::move(i));
  now_ += 0.08;
}

void Feed::voice(std::size_t frames, std::optional<Msg> sacch, std::size_t words) {
  const Msg other{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0};
  for (std::size_t i = 0; i < frames; ++i) {
    tx::Frame f;
    f.lich = tx::LICH_VOICE;
    f.sacch_info = tx::sacch_info(segment_, user, segment_data(sacch.value_or(other), segment_));
    segment_ = static_cast<std::uint8_t>(segment_ == 0 ? 3 : segment_ - 1);
    for (auto& w : f.voice) w = tx::random_voice_word(rng_);
    T102Frame decoded = decode(f, block_flips);
    const std::size_t keep = i + 1 == frames ? words : 4;
    for (std::size_t k = 0; k < 4; ++k) {
      if (k < keep) words_sent.push_back(f.voice[k]);
    }
    if (keep < 4) {
      // Queue only the first `keep` words of this frame.
      T102Frame partial = decoded;
      partial.voice_blocks = {};
      const double t = now_;
      frame(partial);
      const auto s = static_cast<std::uint8_t>(decoded.sacch_info >> 24);
      for (std::size_t k = 0; k < keep; ++k) {
        calls_.push(PendingItem{t + 0.02 * static_cast<double>(k),
                                PendingVoice{*decoded.voice_blocks[k], static_cast<std::uint8_t>(12 - 4 * s + k), false}});
      }
    } else {
      if (duplicate) {
        frame(decoded);
        now_ -= 0.08;
      }
      frame(decoded);
    }
  }
}

void Feed::control(const Msg& a, const Msg& b) {
  tx::Frame f;
  f.lich = tx::LICH_CONTROL;
  f.sacch_info = tx::sacch_info(0, user, 0);
  f.facch = {a, b};
  frame(decode(f));
}

void Feed::finish() {
  for (CallItem& i : calls_.advance(std::numeric_limits<double>::infinity())) items.push_back(std::move(i));
  for (CallItem& i : calls_.take_pending()) items.push_back(std::move(i));
}

}  // namespace zyr::t102::test
