/*
 * Builds the fixed scenarios that the recording generator and the tests use. One is a 24 s
 * demonstration with six channels across the band, and the other is a 4 s short scenario with one
 * T61 traffic channel and one T102 channel. Both are filled through two local helpers that set
 * each field in turn. Calls and idle bursts are then added, and the channels are collected in the
 * order the preset test and the decode tests index them. find_unit searches the scenario's units
 * by number.
 */
#include "testing/scenario/scenario.hpp"

namespace zyr::testing::scenario {
namespace {

// Fills a ChannelPlan positionally. on_s, calls and idle_bursts keep their defaults, so callers
// add calls and bursts afterwards.
ChannelPlan channel(std::string id, std::string name, std::string group, Air air, std::uint64_t freq_hz,
                    double level_dbfs, double carrier_offset_hz, std::uint8_t colour, std::uint64_t seed) {
  ChannelPlan c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.group = std::move(group);
  c.air = air;
  c.freq_hz = freq_hz;
  c.level_dbfs = level_dbfs;
  c.carrier_offset_hz = carrier_offset_hz;
  c.colour = colour;
  c.seed = seed;
  return c;
}

// The defaults give a plain call on key 24, the key the header calls known; T102 calls pass both
// values to cipher.
Call call(double start_s, double duration_s, std::uint16_t caller, std::uint16_t destination,
          std::uint8_t cipher_mode = 0, std::uint8_t key_number = 24) {
  return Call{start_s, duration_s, caller, destination, cipher_mode, key_number};
}

}  // namespace

Scenario demo_scenario() {
  Scenario s;
  s.center_hz = 351'000'000;
  s.duration_s = 24.0;
  s.seed = 20250601;
  // The units cover three cases: named and tagged, unnamed and untagged, and named but untagged.
  // Each name must encode to 6 to 8 Shift_JIS bytes, and synthesis refuses any that don't.
  s.units = {
      {101, "本部局01", std::array<std::uint8_t, 4>{0x10, 0x1a, 0x2b, 0x3c}},
      {102, "移動12", std::array<std::uint8_t, 4>{0x10, 0x2a, 0x00, 0x07}},
      {305, std::nullopt, std::nullopt},
      {306, "巡回車3", std::nullopt},
      {401, "指令台", std::array<std::uint8_t, 4>{0x40, 0x10, 0xff, 0x01}},
  };

  // This channel has no calls of its own; per the header it assigns the calls of the T61 traffic
  // channels.
  ChannelPlan ctl = channel("t61-ctl", "NEXCO 制御", "NEXCO", Air::T61Control, 350'150'000, -27.0, 120.0, 0x11, 101);

  ChannelPlan tr1 = channel("t61-tr1", "NEXCO 通話1", "NEXCO", Air::T61Traffic, 350'487'500, -24.0, -210.0, 0x12, 102);
  tr1.idle_bursts = {{1.0, 0.96}, {9.0, 0.8}, {20.0, 0.8}};
  tr1.calls = {call(3.0, 3.2, 2101, 3001), call(12.4, 4.0, 2205, 3001)};

  ChannelPlan dcr1 = channel("dcr-1", "簡易無線 1ch", "簡易無線", Air::T102, 351'200'000, -23.0, 45.0, 0x21, 103);
  dcr1.calls = {call(2.4, 3.0, 101, 200), call(10.0, 4.0, 102, 200, 1, 24), call(18.0, 3.0, 101, 201)};

  ChannelPlan dcr2 = channel("dcr-2", "簡易無線 2ch", "簡易無線", Air::T102, 351'387'500, -28.0, -60.0, 0x22, 104);
  dcr2.calls = {call(4.0, 2.4, 305, 300, 2, 3), call(13.0, 5.0, 306, 300)};

  ChannelPlan tr2 = channel("t61-tr2", "NEXCO 通話2", "NEXCO", Air::T61Traffic, 351'612'500, -29.0, 330.0, 0x13, 105);
  tr2.idle_bursts = {{2.0, 0.8}, {12.0, 0.8}};
  tr2.calls = {call(5.2, 2.6, 2330, 3002), call(15.0, 5.0, 2101, 3002)};

  ChannelPlan dcr3 = channel("dcr-3", "簡易無線 3ch", "簡易無線", Air::T102, 351'868'750, -25.0, 20.0, 0x23, 106);
  dcr3.calls = {call(7.0, 3.2, 401, 400), call(16.0, 2.0, 102, 400, 1, 5)};

  // This order is the preset's channel order; the preset test compares the two index by index.
  s.channels = {ctl, tr1, dcr1, dcr2, tr2, dcr3};
  return s;
}

Scenario short_scenario() {
  Scenario s;
  s.center_hz = 351'000'000;
  s.duration_s = 4.0;
  s.seed = 7;
  // Unit 7 is the caller of the T102 call below, so its name and tag show up in that call's truth.
  s.units = {{7, "試験01", std::array<std::uint8_t, 4>{0xde, 0xad, 0xbe, 0xef}}};
  ChannelPlan t61 = channel("t61", "T61", "g", Air::T61Traffic, 350'700'000, -24.0, 150.0, 0x05, 11);
  t61.idle_bursts = {{0.2, 0.5}};
  t61.calls = {call(1.2, 1.6, 1001, 2002)};
  ChannelPlan t102 = channel("t102", "T102", "g", Air::T102, 351'250'000, -24.0, -40.0, 0x06, 12);
  // Ciphered with mode 1 on key 3 rather than the known key 24, so the truth reports the key as
  // not known.
  t102.calls = {call(1.2, 1.6, 7, 9, 1, 3)};
  s.channels = {t61, t102};
  return s;
}

// Returns a pointer into s.units, valid while s lives and its units are unchanged. It returns
// nullptr when no unit has the number, and the first match wins on duplicates.
const Unit* find_unit(const Scenario& s, std::uint16_t number) {
  for (const Unit& u : s.units) {
    if (u.number == number) return &u;
  }
  return nullptr;
}

}  // namespace zyr::testing::scenario
