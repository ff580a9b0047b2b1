#pragma once
// The rtl_tcp client: unsigned 8-bit I/Q from an rtl_tcp server, optionally programming the
// remote dongle, reconnecting by itself until the radio stops.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zyr-engine/config/records.hpp"
#include "zyr-sdr/chunker.hpp"
#include "zyr-sdr/net.hpp"
#include "zyr-sdr/source.hpp"

namespace zyr::sdr {

// What the source takes from the radio's configuration.
struct RtlTcpSettings {
  std::string host;
  std::uint16_t port = 0;
  bool control = false;  // program the remote dongle
  bool launch_driver = false;
  engine::RtlGain gain;
  bool bias_t = false;
  bool direct_sampling = false;
  double center_hz = 0.0;
  std::uint32_t sample_rate = 0;
  double ppm = 0.0;

  // Needs an rtl_tcp device and rtl_sdr gain settings ("デバイス種別とゲイン設定の種別が一致しない").
  static SourceResult<RtlTcpSettings> from_config(const engine::RadioConfig& config);
};

// The command bytes of the protocol.
enum class RtlTcpCommand : std::uint8_t {
  CenterFreq = 1,
  SampleRate = 2,
  GainMode = 3,  // 1 manual, 0 automatic
  Gain = 4,      // tenths of a dB
  FreqCorrection = 5,
  DirectSampling = 9,
  BiasTee = 14,
};

// One command: the byte and the value, big-endian.
std::array<std::uint8_t, 5> rtltcp_command(RtlTcpCommand command, std::uint32_t value);
// The gain commands: 3 with 1 and 4 with the gain in tenths, or 3 with 0.
std::vector<std::uint8_t> rtltcp_gain_commands(const engine::RtlGain& gain);
// The set-up commands in the order they are sent after the header.
std::vector<std::array<std::uint8_t, 5>> rtltcp_setup_commands(const RtlTcpSettings& settings,
                                                               const engine::RtlGain& gain);

// A connection whose header has been checked and whose dongle has been programmed.
struct RtlTcpConnection {
  TcpSocket socket;
  std::uint32_t tuner_type = 0;
  std::uint32_t gain_count = 0;
};

class RtlTcpSource final : public IqSource {
 public:
  // Builds the settings, refuses launch_driver, connects once (no retry here) and logs the
  // opening. `resolver` turns host names into addresses.
  static SourceResult<std::unique_ptr<RtlTcpSource>> open(const engine::RadioConfig& config,
                                                          const NetTimeouts& timeouts = {},
                                                          Resolver resolver = system_resolver());
  // One connection: connect_tcp, the 12-byte header ("ヘッダの受信"), the set-up commands when
  // control is on ("設定の送信"), the streaming receive time-out ("読み出しの準備").
  static SourceResult<RtlTcpConnection> connect(const RtlTcpSettings& settings, const engine::RtlGain& gain,
                                                const NetTimeouts& timeouts, const StopCheck& stop,
                                                const Resolver& resolver);
  ~RtlTcpSource() override;

  SourceResult<std::size_t> read_block(SampleBlock& out) override;
  double sample_rate() const override { return double(settings_.sample_rate); }
  double center_hz() const override { return settings_.center_hz; }
  std::uint64_t dropped_count() const override { return 0; }
  SourceResult<void> set_gain(const GainSetting& gain) override;
  void set_stop_flag(StopFlag flag) override { stop_ = std::move(flag); }
  void set_link_callback(LinkCallback callback) override { monitor_.set_callback(std::move(callback)); }

 private:
  using Clock = std::chrono::steady_clock;
  RtlTcpSource(RtlTcpSettings settings, NetTimeouts timeouts, Resolver resolver, RtlTcpConnection conn);

  // After a lost connection: reports it, waits, and tries until a new one is up. Only a stop
  // request (or a stop error passed in) is returned.
  SourceResult<void> reconnect(SourceError cause);

  RtlTcpSettings settings_;
  engine::RtlGain gain_;  // the current gain, sent again with every reconnection
  NetTimeouts timeouts_;
  Resolver resolver_;
  ReadHealth health_;
  LinkMonitor monitor_;
  std::vector<std::uint8_t> buf_;
  Clock::time_point connected_at_;
  TcpSocket socket_;
  std::optional<StopFlag> stop_;
  std::uint32_t timeouts_in_a_row_ = 0;
  std::optional<std::uint8_t> carried_;  // the odd byte of the last receive
};

}  // namespace zyr::sdr
