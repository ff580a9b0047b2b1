#pragma once
// Test guests of the voice component: their bytes, the commands of the voice guest and the
// PCM it gives for a voice word, computed here from the guest's own rules.

#include <cstdint>
#include <string_view>
#include <vector>

#include "zyr-engine/voice/decoder.hpp"

namespace zyr::engine::voice_test {

// The module `name`.wasm built beside the tests ("voice", "abi2", "imports", ...).
std::vector<std::uint8_t> guest(std::string_view name);

enum class Command : std::uint16_t {
  trap = 1,
  count = 2,
  at_end = 3,
  past_end = 4,
  null_ptr = 5,
  ptr_trap = 6,
  arm_free_trap = 7,
  grow = 8,
};

// A voice word that makes the voice guest run `command` with `arg`.
std::uint64_t command_word(Command command, std::uint32_t arg);

// What the voice guest reports about the instance alongside a word's samples.
struct GuestState {
  std::uint32_t decoders_started = 1;  // voice_decoder_new calls on this instance so far
  std::uint32_t pcm_ptr_calls = 0;     // voice_pcm_ptr calls before this word
};

// The 160 samples of an ordinary voice word; absent cipher mode and key number are -1.
Pcm word_pcm(std::uint64_t word, std::int32_t phase, std::int32_t cipher_mode, std::int32_t key_number,
             std::uint32_t corrected_errors, GuestState state);

// The samples of the count, at_end and similar commands: i * 7 + 3.
Pcm ramp_pcm(std::uint32_t n);

}  // namespace zyr::engine::voice_test
