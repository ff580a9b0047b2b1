#pragma once
// The configuration records (radios, inputs, gains, output, display) as plain values, with
// the names of their JSON readers and writers. Includes nothing heavy: sources and engine use it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json/fwd.hpp"

namespace zyr::engine {

// A reader's result: the record, or the one refusal text.
template <class T>
using ReadResult = std::expected<T, std::string>;

// The variants of the tagged records stand at namespace scope (so their member defaults are
// usable inside the records) and are named inside them: `GainConfig::RtlSdr` and so on.

struct RtlGainAuto {
  bool operator==(const RtlGainAuto&) const = default;
};
struct RtlGainManualDb {
  float db = 0.0f;  // dB; the inputs apply it in tenths
  bool operator==(const RtlGainManualDb&) const = default;
};

// How the tuner of an RTL2832U receiver sets its gain; tag member "mode".
struct RtlGain {
  using Auto = RtlGainAuto;
  using ManualDb = RtlGainManualDb;
  std::variant<Auto, ManualDb> value;

  bool operator==(const RtlGain&) const = default;
  static ReadResult<RtlGain> deserialize(const json::Value& v);
  // The tag as a string or a variant index (0 auto, 1 manual_db).
  static ReadResult<std::size_t> read_tag(const json::Value& v);
  // The stored form: {"db": 40.20000076293945, "mode": "manual_db"}.
  json::Value serialize() const;
};

// The five stage settings of an Airspy receiver.
struct AirspyGain {
  std::uint8_t lna = 0;
  std::uint8_t mixer = 0;
  std::uint8_t vga = 0;
  bool lna_agc = false;
  bool mixer_agc = false;
  bool operator==(const AirspyGain&) const = default;
};

struct RtlSdrGain {
  RtlGain gain;
  bool bias_t = false;
  bool direct_sampling = false;
  bool operator==(const RtlSdrGain&) const = default;
};
struct HackRfGain {
  bool amp = false;
  std::uint8_t lna_db = 0;
  std::uint8_t vga_db = 0;
  bool bias_t = false;
  bool operator==(const HackRfGain&) const = default;
};
struct AirspyGainConfig {
  AirspyGain gain;  // in JSON its members stand flat beside "type" and "bias_t"
  bool bias_t = false;
  bool operator==(const AirspyGainConfig&) const = default;
};
struct SoapyGain {
  bool agc = false;
  std::map<std::string, double> elements;  // gain element name to dB
  bool bias_t = false;
  bool operator==(const SoapyGain&) const = default;
};
struct SpyServerGain {
  std::uint32_t gain = 0;  // gain step asked of the server
  bool operator==(const SpyServerGain&) const = default;
};
struct NoGain {
  bool operator==(const NoGain&) const = default;
};

// The gain settings of one radio, one variant per kind of gain control; tag member "type".
struct GainConfig {
  using RtlSdr = RtlSdrGain;
  using HackRf = HackRfGain;
  using Airspy = AirspyGainConfig;
  using Soapy = SoapyGain;
  using SpyServer = SpyServerGain;
  using None = NoGain;
  std::variant<RtlSdr, HackRf, Airspy, Soapy, SpyServer, None> value;

  bool operator==(const GainConfig&) const = default;
  static ReadResult<GainConfig> deserialize(const json::Value& v);
  static ReadResult<std::size_t> read_tag(const json::Value& v);
  json::Value serialize() const;
};

struct RtlSdrDevice {
  std::string serial;
  bool operator==(const RtlSdrDevice&) const = default;
};
struct HackRfDevice {
  std::string serial;
  bool operator==(const HackRfDevice&) const = default;
};
struct AirspyDevice {
  std::string serial;
  bool operator==(const AirspyDevice&) const = default;
};
struct Cu8Device {
  std::string path;  // the recording, a file-system path held as text
  bool operator==(const Cu8Device&) const = default;
};
struct SoapyDevice {
  std::string driver;
  std::string serial;
  std::map<std::string, std::string> args;
  bool operator==(const SoapyDevice&) const = default;
};
struct RtlTcpDevice {
  std::string host;
  std::uint16_t port = 1234;
  bool control = true;
  bool launch_driver = false;
  bool operator==(const RtlTcpDevice&) const = default;
};
struct SpyServerDevice {
  std::string host;
  std::uint16_t port = 5555;
  bool operator==(const SpyServerDevice&) const = default;
};

// Which input a radio reads; tag member "type".
struct DeviceSelector {
  using RtlSdr = RtlSdrDevice;
  using HackRf = HackRfDevice;
  using Airspy = AirspyDevice;
  using Cu8 = Cu8Device;
  using Soapy = SoapyDevice;
  using RtlTcp = RtlTcpDevice;
  using SpyServer = SpyServerDevice;
  std::variant<RtlSdr, HackRf, Airspy, Cu8, Soapy, RtlTcp, SpyServer> value;

  bool operator==(const DeviceSelector&) const = default;
  static ReadResult<DeviceSelector> deserialize(const json::Value& v);
  // Fails only for a "path" that is not valid UTF-8: "path contains invalid UTF-8 characters".
  ReadResult<json::Value> serialize() const;
};

// One radio.
struct RadioConfig {
  std::string id;
  std::string label;
  DeviceSelector device;
  std::uint64_t center_hz = 0;
  std::uint32_t sample_rate = 0;
  double ppm = 0.0;
  GainConfig gain;
  std::optional<std::string> preset;
  std::vector<std::string> monitored;

  bool operator==(const RadioConfig&) const = default;
  static ReadResult<RadioConfig> deserialize(const json::Value& v);
  ReadResult<json::Value> serialize() const;
};

struct TcpSinkConfig {
  bool enabled = false;
  std::string host = "127.0.0.1";
  std::uint16_t port = 35263;
  bool frames = true;
  bool events = true;

  bool operator==(const TcpSinkConfig&) const = default;
  static ReadResult<TcpSinkConfig> deserialize(const json::Value& v);
  json::Value serialize() const;
};

// Where and what the engine writes. A value-initialised record holds every default but the
// folder, which comes from the environment: take defaults from `default_output_dir`.
struct OutputConfig {
  std::string dir;  // file-system path held as text
  bool write_frames = true;
  bool write_events = true;
  bool write_audio = true;
  std::uint8_t day_boundary_hour = 3;
  bool iq_on_voice = false;
  TcpSinkConfig tcp;

  bool operator==(const OutputConfig&) const = default;
  static ReadResult<OutputConfig> deserialize(const json::Value& v);
  // Fails only for a "dir" that is not valid UTF-8: "path contains invalid UTF-8 characters".
  ReadResult<json::Value> serialize() const;
};

// What the front ends start from.
struct DisplayConfig {
  bool show_frames = true;
  std::pair<float, float> waterfall_db{-90.0f, -30.0f};  // dB, low bound first

  bool operator==(const DisplayConfig&) const = default;
  static ReadResult<DisplayConfig> deserialize(const json::Value& v);
  json::Value serialize() const;
};

// The whole configuration.
struct AppConfig {
  std::vector<RadioConfig> radios;
  DisplayConfig display;
  OutputConfig output;

  bool operator==(const AppConfig&) const = default;
  // No radios, the default display and `default_output_dir()`.
  static AppConfig default_config();
  static ReadResult<AppConfig> deserialize(const json::Value& v);
  // The stored form of the three members (the file adds "ppm_sign" itself).
  ReadResult<json::Value> serialize() const;
};

// The default output record: the folder is $HOME (an empty value counts as set), else
// $USERPROFILE, else ".", joined with "zyr-captures"; read anew on every call.
OutputConfig default_output_dir();

// The radio list as stored: one object per radio, members sorted by key.
ReadResult<json::Value> serialize_radio_configs(const std::vector<RadioConfig>& radios);

// The list of monitored channel ids: an array of strings.
ReadResult<std::vector<std::string>> read_text_list(const json::Value& v);

// The forms sent to the front ends: compact, members in declared order, the tag first,
// 32-bit members at 32-bit width. Writing into memory does not fail.
void write_json(json::Writer& w, const RtlGain& gain);
void write_json(json::Writer& w, const GainConfig& gain);
void write_json(json::Writer& w, const DeviceSelector& device);
void write_json(json::Writer& w, const RadioConfig& radio);
void write_json(json::Writer& w, const TcpSinkConfig& tcp);
void write_json(json::Writer& w, const OutputConfig& output);
void write_json(json::Writer& w, const DisplayConfig& display);
void write_json(json::Writer& w, const AppConfig& config);

}  // namespace zyr::engine
