#pragma once
// What the decode benchmarks share: the two kinds of call they put on their streams, from the
// test transmitters (a T102 call: one control frame, then 60 voice frames; a T61 call: 100 voice
// pairs), the decode thread's arguments for their radio, the process's CPU time, and a switch
// that measures the 256-bit forms on a processor that has AVX-512 too.

#include <sys/resource.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "testing/t102/tx.hpp"
#include "testing/t61/tx.hpp"
#include "testing/t61/voice_tx.hpp"
#include "zyr-core/dsp/bench/avx512_off.hpp"
#include "zyr-core/dsp/lanes.hpp"
#include "zyr-engine/decode.hpp"
#include "zyr-engine/tests/support/wideband.hpp"

namespace zyr::engine::bench {

inline std::vector<widetest::Cf> t102_call(std::mt19937_64& rng) {
  std::vector<testing::t102::FrameBits> frames;
  testing::t102::Frame ctrl;
  ctrl.lich = testing::t102::LICH_CONTROL;
  ctrl.facch = {std::array<std::uint8_t, 10>{0xE1, 5, 0, 0, 4, 210, 0, 56, 24, 0}, std::array<std::uint8_t, 10>{}};
  frames.push_back(testing::t102::frame_bits(ctrl));
  for (int i = 0; i < 60; ++i) {
    testing::t102::Frame v = testing::t102::random_frame(testing::t102::LICH_VOICE, rng);
    v.sacch_info = testing::t102::sacch_info(static_cast<std::uint8_t>(3 - i % 4), 1, 0);
    frames.push_back(testing::t102::frame_bits(v));
  }
  return testing::t102::transmit(frames).samples;
}

inline std::vector<widetest::Cf> t61_call(std::mt19937_64& rng) {
  std::vector<testing::t61::VoicePairBits> pairs;
  for (int i = 0; i < 100; ++i) {
    testing::t61::VoiceCodecFrame codec{};
    for (auto& b : codec) b = static_cast<std::uint8_t>(rng() & 1u);
    pairs.push_back(testing::t61::encode_voice_pair(codec));
  }
  std::vector<testing::t61::TxFrame> frames;
  for (const auto& w : testing::t61::voice_windows(pairs)) frames.push_back(testing::t61::TxFrame{w, testing::t61::rich_fields(1, 0, 0, 0, 0)});
  return testing::t61::transmit(frames, rng).samples;
}

// The decode thread's arguments for a radio named "bench" at `center_hz` and `rate`, fed by
// `queue` and writing its records into `dir`.
inline DecodeThreadArgs decode_args(runtime::QueueReceiver<ReaderMessage> queue,
                                    runtime::QueueReceiver<RadioCommand> commands, EventSender events,
                                    const std::filesystem::path& dir, std::vector<std::string> monitored,
                                    std::vector<Channel> channels, std::uint64_t center_hz, double rate) {
  RadioContext ctx{.id = "bench", .playback = std::nullopt, .events = std::move(events)};
  OutputConfig out;
  out.dir = dir.string();
  return DecodeThreadArgs{.queue = std::move(queue),
                          .commands = std::move(commands),
                          .radio_id = "bench",
                          .output = out,
                          .context = ctx,
                          .monitored = std::move(monitored),
                          .clock = time::system_clock(),
                          .channels = std::move(channels),
                          .shares = RadioShares{},
                          .last_voice_ms = std::make_shared<std::atomic<std::int64_t>>(0),
                          .replay_clock = nullptr,
                          .center_hz = center_hz,
                          .sample_rate = rate,
                          .capacity = decode_queue_capacity(rate)};
}

// User and system time of every thread of the process so far.
inline double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// Page faults of every thread of the process so far that the kernel served without I/O: the
// first touch of each newly mapped page, a large part of the CPU time on some virtual machines.
inline long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// The process's peak resident size in MiB since the last `reset_peak_rss` (or its start).
inline double peak_rss_mib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;  // in kB
  }
  return 0.0;
}

// Sets the peak resident size back to the present one, so that a run measures its own.
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

using dsp::bench::avx512_off;

}  // namespace zyr::engine::bench
