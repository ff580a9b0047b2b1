/*
 * Loads guest module bytes for tests from the build's guest folder and computes the exact samples
 * the voice guest should return for a word or command. Tests compare real guest output with these
 * values.
 */
#include "support/guests.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace zyr::engine::voice_test {

std::vector<std::uint8_t> guest(std::string_view name) {
  // The folder comes from the compile-time macro ZYR_VOICE_GUEST_DIR, so "voice" reads
  // <dir>/voice.wasm.
  const std::string path = std::string(ZYR_VOICE_GUEST_DIR) + "/" + std::string(name) + ".wasm";
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing test guest " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint64_t command_word(Command command, std::uint32_t arg) {
  // The top 16 bits hold a fixed marker, bits 32 to 47 the command and the low 32 bits the
  // argument. For example, count with arg 5 gives 0xC0DE000200000005.
  return (std::uint64_t(0xC0DE) << 48) | (std::uint64_t(command) << 32) | arg;
}

Pcm word_pcm(std::uint64_t word, std::int32_t phase, std::int32_t cipher_mode, std::int32_t key_number,
             std::uint32_t corrected_errors, GuestState state) {
  Pcm pcm(160);
  pcm[0] = std::int16_t(phase);
  pcm[1] = std::int16_t(cipher_mode);
  pcm[2] = std::int16_t(key_number);
  pcm[3] = std::int16_t(std::uint16_t(corrected_errors));
  pcm[4] = std::int16_t(std::uint16_t(corrected_errors >> 16));
  pcm[5] = std::int16_t(state.decoders_started);
  pcm[6] = std::int16_t(state.pcm_ptr_calls);
  pcm[7] = std::int16_t(std::uint16_t(0x1000 + state.decoders_started));
  for (int i = 0; i < 4; ++i) pcm[8 + i] = std::int16_t(std::uint16_t(word >> (16 * i)));
  // Samples 8 to 11 carry the word's four 16-bit pieces, lowest first. The remaining samples
  // multiply the word by the index plus one, wrapping modulo 2^64, and keep bits 20 to 35.
  for (std::uint64_t i = 12; i < 160; ++i) pcm[i] = std::int16_t(std::uint16_t((word * (i + 1)) >> 20));
  return pcm;
}

Pcm ramp_pcm(std::uint32_t n) {
  Pcm pcm(n);
  for (std::uint32_t i = 0; i < n; ++i) pcm[i] = std::int16_t(std::uint16_t(i * 7u + 3u));
  return pcm;
}

}  // namespace zyr::engine::voice_test
