/*
 * Produces test content for generated calls. A Talker turns a seeded random generator into a
 * stream of 137-bit codec frames, and to_shift_jis converts UTF-8 unit names through iconv. Each
 * frame starts fully random, then named fields are overwritten bit by bit through put_field. That
 * helper maps parameter positions onto frame bits by interleaving the first 110 bits from both
 * ends. Talker keeps the frame count, pitch and three envelope values between calls, so the same
 * seed and call order give the same frames.
 */
#include "testing/scenario/speech.hpp"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <numbers>
#include <vector>

namespace zyr::testing::scenario {
namespace {

// The parameter positions interleave the 110 leading bits from both ends: P[2i] = b[i],
// P[2i + 1] = b[109 - i].
std::size_t bit_of_position(std::size_t p) { return p % 2 == 0 ? p / 2 : 109 - (p - 1) / 2; }

// Writes value most significant bit first: the first position gets bit size-1. For example, value
// 5 over three positions writes 1, 0, 1.
void put_field(CodecFrame& b, unsigned value, std::initializer_list<std::size_t> positions) {
  std::size_t k = positions.size();
  for (const std::size_t p : positions) {
    --k;
    b[bit_of_position(p)] = static_cast<std::uint8_t>((value >> k) & 1u);
  }
}

}  // namespace

Talker::Talker(std::uint64_t seed) : rng_(seed) {
  pitch_ = 60 + static_cast<int>(rng_() % 60);  // a lag of about 37 to 57 samples
  for (auto& v : lsp_) v = static_cast<std::uint8_t>(rng_() % 128);
}

CodecFrame Talker::next_frame() {
  CodecFrame b{};
  for (auto& bit : b) bit = static_cast<std::uint8_t>(rng_() & 1u);  // unread and unprotected bits

  // Syllables of about 200 ms; the envelope and pitch move a little every few frames.
  const double t = frame_ * 0.04;
  // A 5 Hz sine sampled every 40 ms, running 0 to 1, so energy runs 150 to 230 and fits 8 bits.
  // Bit 7 goes to b[112] and the low seven bits to the field.
  const double rhythm = 0.5 + 0.5 * std::sin(2.0 * std::numbers::pi * 5.0 * t);
  const auto energy = static_cast<unsigned>(150 + std::lround(80.0 * rhythm));
  // Every fourth frame, pitch moves by -3 to +3 within 40..140 and one of the three envelope
  // values is redrawn.
  if (frame_ % 4 == 0) {
    pitch_ = std::clamp(pitch_ + static_cast<int>(rng_() % 7) - 3, 40, 140);
    lsp_[rng_() % 3] = static_cast<std::uint8_t>(rng_() % 128);
  }
  ++frame_;

  // Class 2 while rhythm is above 0.2 and class 1 in the troughs, written as two bits.
  const unsigned cls = rhythm > 0.2 ? 2 : 1;
  b[110] = static_cast<std::uint8_t>(cls >> 1);
  b[111] = static_cast<std::uint8_t>(cls & 1u);
  b[112] = static_cast<std::uint8_t>((energy >> 7) & 1u);
  put_field(b, energy & 0x7Fu, {13, 11, 9, 7, 5, 3, 1});
  put_field(b, lsp_[0], {14, 15, 16, 17, 18, 19, 20});
  put_field(b, lsp_[1], {54, 55, 56, 57, 92, 93, 94});
  put_field(b, lsp_[2], {58, 59, 60, 61, 95, 96, 97});
  put_field(b, static_cast<unsigned>(pitch_), {21, 22, 23, 24, 25, 26, 27, 28});
  for (std::size_t d = 0; d < 4; ++d) {  // delta bits 1, 0, 0, 0, 0: the lag stays
    const std::size_t p = 29 + 5 * d;
    put_field(b, 0x10u, {p, p + 1, p + 2, p + 3, p + 4});
  }
  // Five interleaved six-bit fields each get a value from 24 to 39.
  for (std::size_t k = 0; k < 5; ++k) {
    put_field(b, 24u + static_cast<unsigned>(rng_() % 16), {49 + k, 67 + k, 72 + k, 77 + k, 82 + k, 87 + k});
  }
  return b;
}

std::expected<std::string, std::string> to_shift_jis(std::string_view utf8) {
  iconv_t cd = iconv_open("SHIFT_JIS", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::unexpected(std::string("no UTF-8 to Shift_JIS converter"));
  std::string in(utf8);
  std::vector<char> out(in.size() * 2 + 4);
  char* src = in.data();
  std::size_t src_left = in.size();
  char* dst = out.data();
  std::size_t dst_left = out.size();
  const std::size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
  // errno is read before iconv_close, which could change it.
  const int err = errno;
  iconv_close(cd);
  // Any error or leftover input fails the whole conversion; a partial result is never returned.
  // EILSEQ gets its own message.
  if (r == static_cast<std::size_t>(-1) || src_left != 0) {
    return std::unexpected(std::string(err == EILSEQ ? "not representable in Shift_JIS: " : "cannot convert: ") +
                           std::string(utf8));
  }
  return std::string(out.data(), out.size() - dst_left);
}

}  // namespace zyr::testing::scenario
