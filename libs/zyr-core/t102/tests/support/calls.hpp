#pragma once
// Test helpers for the call tracker: a voice decoder that records every call it gets,
// and a feeder that sends transmitter frames to a tracker as a channel would.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "support/signal.hpp"
#include "zyr-core/t102/control.hpp"

namespace zyr::t102::test {

struct DecoderCall {
  bool lost = false;        // decode_lost, else decode_word
  std::size_t count = 0;    // decode_lost
  std::uint64_t word = 0;   // decode_word ...
  std::uint8_t phase = 0;
  std::optional<std::uint8_t> cipher_mode;
  std::optional<std::uint8_t> key_number;
  std::uint32_t corrected = 0;
  int decoder = 0;          // which decoder (1, 2, ... in creation order)
};

struct DecoderLog {
  std::vector<DecoderCall> calls;
  int created = 0;
  int destroyed = 0;
};

// decode_word returns two samples holding the low 16 bits of the word; decode_lost
// returns `count` samples of -1.
class RecordingDecoder final : public engine::VoiceDecoder {
 public:
  RecordingDecoder(std::shared_ptr<DecoderLog> log, int id) : log_(std::move(log)), id_(id) {}
  ~RecordingDecoder() override { ++log_->destroyed; }
  engine::Pcm decode_word(std::uint64_t word, std::uint8_t phase, std::optional<std::uint8_t> cipher_mode,
                          std::optional<std::uint8_t> key_number, std::uint32_t corrected) override;
  engine::Pcm decode_lost(std::size_t count) override;

 private:
  std::shared_ptr<DecoderLog> log_;
  int id_;
};

class RecordingFactory final : public engine::VoiceDecoderFactory {
 public:
  std::shared_ptr<DecoderLog> log = std::make_shared<DecoderLog>();
  bool fail = false;  // hand out no decoder
  std::unique_ptr<engine::VoiceDecoder> new_decoder() override;
};

// Message bytes (10; SACCH superframes use the first 9).
using Msg = std::array<std::uint8_t, 10>;
Msg call_info_msg(std::uint16_t caller, std::uint16_t destination, std::uint8_t cipher, std::uint8_t key);
Msg call_clear_msg(std::uint16_t caller, std::uint16_t destination);
Msg name_segment_msg(std::array<std::uint8_t, 6> bytes);
Msg name_tail_msg(std::uint8_t a, std::uint8_t b);
Msg unit_tag_msg(std::array<std::uint8_t, 4> bytes);
Msg idle_msg();
// The 18-bit data field of SACCH segment s (3 first) of a 9-byte message.
std::uint32_t segment_data(const Msg& m, std::uint8_t s);

// Sends frames built by the transmitter, 80 ms apart, into a tracker: SACCH superframes
// through the tracker's assembler, FACCH messages, and the four voice words of voice
// frames (word index 12 - 4s + k, 20 ms apart); after every frame the tracker advances
// to 0.64 s before it, as the channel does.
class Feed {
 public:
  explicit Feed(T102Calls& calls, double start = 10.0) : calls_(calls), now_(start) {}

  // Voice frames whose SACCH superframes carry `sacch` (an `Other` message when absent).
  // `words` limits the voice words queued from the last frame.
  void voice(std::size_t frames, std::optional<Msg> sacch = std::nullopt, std::size_t words = 4);
  // One control frame carrying `a` and `b` in its two FACCH blocks.
  void control(const Msg& a, const Msg& b);
  void control(const Msg& a) { control(a, a); }
  // Time passes without frames.
  void skip(double seconds) { now_ += seconds; }
  // Feeds an already decoded frame at the current time (and moves on by 80 ms), or at `t`.
  void frame(const T102Frame& f);
  void frame_at(const T102Frame& f, double t) {
    now_ = t;
    frame(f);
  }
  // Everything still pending, then the end of the call in progress.
  void finish();

  double now() const { return now_; }
  std::vector<CallItem> items;
  std::vector<std::uint64_t> words_sent;
  std::uint8_t user = 1;
  bool duplicate = false;                // voice(): every frame is fed twice
  std::vector<std::size_t> block_flips;  // voice(): bit errors put into every voice block

 private:
  T102Calls& calls_;
  double now_;
  std::uint8_t segment_ = 3;
  std::mt19937_64 rng_{99};
};

template <class T>
std::vector<T> only(const std::vector<CallItem>& items) {
  std::vector<T> out;
  for (const CallItem& i : items) {
    if (const T* v = std::get_if<T>(&i)) out.push_back(*v);
  }
  return out;
}

}  // namespace zyr::t102::test
