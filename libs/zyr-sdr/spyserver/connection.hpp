#pragma once
// One SpyServer connection: the conversation that opens it (hello, device and sync, the
// choice of decimation and format, the settings, the first samples) and its running state.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zyr-sdr/net.hpp"
#include "zyr-sdr/source.hpp"
#include "zyr-sdr/spyserver/protocol.hpp"
#include "zyr-sdr/tune.hpp"

namespace zyr::sdr::spyserver {

// What a connection is opened with; kept by the source for every reconnection.
struct ConnectSettings {
  std::string host;
  std::uint16_t port = 0;
  double center_hz = 0.0;
  double ppm = 0.0;
  std::uint32_t sample_rate = 0;
};

// The result of one successful conversation.
struct SpyServerConnection {
  TcpSocket socket;
  MessageReader reader;
  SpyServerStream stream;
  DeviceInfo device_info;
  std::uint32_t decimation = 0;  // the stream runs at MaximumSampleRate / 2^decimation
  std::uint32_t iq_format = kFormatI16;
  double stream_rate = 0.0;  // MaximumSampleRate / 2^decimation
  PlannedRate plan;          // from the stream rate to the configured rate
};

// The centre to ask for: `center_hz` / (1 + ppm × 10⁻⁶), rounded half away from zero (the
// centre itself where that is not defined), clamped to 32 bits.
std::uint32_t tuned_frequency(double center_hz, double ppm);

// The stream rates the server offers: (d, MaximumSampleRate / 2^d) in increasing d, from
// MinimumIQDecimation up to min(DecimationStageCount, 31), while the shifted rate is not 0.
std::vector<std::pair<std::uint32_t, double>> candidate_rates(const DeviceInfo& info);

struct StreamChoice {
  std::uint32_t decimation = 0;
  double stream_rate = 0.0;
  PlannedRate plan;
};
// The first candidate within 1 Hz of the rate planner's device rate for `sample_rate`;
// otherwise InvalidInput "サーバーはサンプルレート {} Hz を出せない（{}）".
SourceResult<StreamChoice> choose_stream(std::uint32_t sample_rate, const DeviceInfo& info);

// IQ_DIGITAL_GAIN for decimation d: round(d × 3.01).
std::uint32_t digital_gain_for(std::uint32_t decimation);
// The server's forced format when it is 1 to 4, otherwise signed 16-bit.
std::uint32_t iq_format_for(std::uint32_t forced);

// The settings in the order they are sent; GAIN (min(gain, MaximumGainIndex)) only when the
// server grants control.
std::vector<std::uint8_t> settings_commands(std::uint32_t iq_format, std::uint32_t decimation, std::uint32_t tuned_hz,
                                            bool can_control, std::uint32_t gain, std::uint32_t maximum_gain_index);

// Receives until the stream holds samples, or until a client without control is found out
// of band (the caller reports it). Errors: Interrupted, TimedOut "サンプルが届かない",
// UnexpectedEof "応答の途中で接続が閉じられた", InvalidData for the message errors, and
// receive errors other than time-outs and interruptions.
SourceResult<void> wait_for_stream(SpyServerConnection& connection, std::span<std::uint8_t> buffer,
                                   std::chrono::steady_clock::time_point deadline, const StopCheck& stop,
                                   std::chrono::nanoseconds poll_interval);

// "None", "Decimate { factor: 4 }", "Rational { up: 384, down: 625 }".
std::string rate_plan_text(const RatePlan& plan);

// "device={} max_rate={} 段={} hw_rate={} 変換={} control={} format={}".
std::string describe_spyserver_connection(const SpyServerConnection& connection);

}  // namespace zyr::sdr::spyserver
