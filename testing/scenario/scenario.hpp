#pragma once
// Test-side description of a wideband recording: the radio's centre, the T61 and T102
// channels in it, their calls, units and idle traffic, and the receiver's noise and level.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zyr::testing::scenario {

// Every recording is made at this rate.
inline constexpr std::uint32_t kSampleRate = 2048000;

enum class Air : std::uint8_t {
  T61Traffic,  // bursts: idle control words and calls (set-up words, then voice)
  T61Control,  // a continuous stream of control words, call assignments among them
  T102,        // a continuous carrier: idle control frames, calls with FACCH/SACCH call information
};

// A T102 unit. Its name travels as Shift_JIS name fragments (6 bytes, then up to 2 more), so a
// named unit's name must encode to 6 to 8 bytes with a character boundary after the sixth.
struct Unit {
  std::uint16_t number = 0;
  std::optional<std::string> name;  // UTF-8; none: the unit never sends one
  std::optional<std::array<std::uint8_t, 4>> tag;
};

struct Call {
  double start_s = 0.0;     // when the first voice frame goes out, seconds into the recording
  double duration_s = 0.0;  // voice length, rounded to whole frames
  std::uint16_t caller = 0;
  std::uint16_t destination = 0;
  // T102 only: cipher mode (0 plain, 1 to 3 ciphered) and key number (0 to 63; 24 is the known key).
  std::uint8_t cipher_mode = 0;
  std::uint8_t key_number = 24;
};

// A T61 traffic channel's burst of idle control words.
struct Burst {
  double start_s = 0.0;
  double duration_s = 0.0;
};

struct ChannelPlan {
  std::string id;
  std::string name;
  std::string group;
  Air air = Air::T102;
  std::uint64_t freq_hz = 0;
  double level_dbfs = -24.0;       // RMS of the channel's signal against full scale
  double carrier_offset_hz = 0.0;  // the transmitter's frequency error
  std::uint8_t colour = 0;         // T102 SACCH user field; T61 RICH value d
  std::vector<Call> calls;
  std::vector<Burst> idle_bursts;  // T61 traffic channels
  // Continuous channels key up here and stay up to the end. A T61 control channel assigns
  // every call of the scenario's T61 traffic channels shortly before it starts.
  double on_s = 0.2;
  std::uint64_t seed = 1;
};

struct Scenario {
  std::uint64_t center_hz = 0;
  double duration_s = 0.0;
  double noise_lsb = 2.5;                          // receiver noise, RMS per I and Q, in 8-bit steps
  double dc_offset_lsb = 0.4;                      // the dongle's DC offset on I and Q, in steps
  std::string started_utc = "20250601_000000000";  // the sidecar's start stamp
  std::uint64_t seed = 1;
  std::vector<Unit> units;  // T102 units by number
  std::vector<ChannelPlan> channels;
};

// The demonstration recording: 24 s at 351 MHz, three T61 and three T102 channels across
// ±900 kHz with calls, names, cipher modes and idle traffic. Its channels are those of the
// standard preset "demo" (presets/demo.toml).
Scenario demo_scenario();

// A short scenario for tests: 4 s, one T61 traffic call and one T102 call.
Scenario short_scenario();

const Unit* find_unit(const Scenario& s, std::uint16_t number);

}  // namespace zyr::testing::scenario
