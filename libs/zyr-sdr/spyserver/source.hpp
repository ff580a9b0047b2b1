#pragma once
// The SpyServer client as a sample source: IQ from a remote SpyServer at the configured
// rate, reconnecting by itself after every loss of the link until the radio stops.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zyr-engine/config/records.hpp"
#include "zyr-sdr/chunker.hpp"
#include "zyr-sdr/net.hpp"
#include "zyr-sdr/resample.hpp"
#include "zyr-sdr/source.hpp"
#include "zyr-sdr/spyserver/connection.hpp"

namespace zyr::sdr::spyserver {

// What the engine hands over when it opens a radio of the spy_server kind.
struct OpenSettings {
  std::string host;
  std::uint16_t port = 0;
  engine::GainConfig gain;
  double center_hz = 0.0;
  double ppm = 0.0;
  std::uint32_t sample_rate = 0;

  // From a radio whose device is a SpyServer; none for any other device.
  static std::optional<OpenSettings> from_config(const engine::RadioConfig& config);
};

class SpyServerSource final : public IqSource {
 public:
  // Needs spy_server gain settings ("デバイス種別とゲイン設定の種別が一致しない"); connects once
  // (no retry here) and logs the opening.
  static SourceResult<std::unique_ptr<SpyServerSource>> open(const OpenSettings& settings,
                                                             const NetTimeouts& timeouts = {},
                                                             Resolver resolver = system_resolver());
  // One conversation: connect, HELLO ("接続"), device and sync ("応答の受信"), the stream's
  // decimation and format, the settings ("設定の送信"), the first samples ("ストリームの開始"),
  // the band check, the streaming receive time-out ("読み出しの準備").
  static SourceResult<SpyServerConnection> connect(const ConnectSettings& settings, std::uint32_t gain,
                                                   const NetTimeouts& timeouts, std::span<std::uint8_t> buffer,
                                                   const StopCheck& stop, const Resolver& resolver = system_resolver());
  ~SpyServerSource() override;

  SourceResult<std::size_t> read_block(SampleBlock& out) override;
  double sample_rate() const override { return double(settings_.sample_rate); }
  double center_hz() const override { return settings_.center_hz; }
  std::uint64_t dropped_count() const override {
    return connection_.stream.lost_messages + earlier_lost_ + health_.overflows;
  }
  SourceResult<void> set_gain(const GainSetting& gain) override;
  void set_stop_flag(StopFlag flag) override { stop_ = std::move(flag); }
  void set_link_callback(LinkCallback callback) override { monitor_.set_callback(std::move(callback)); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Lost {
    std::string reason;
  };
  struct Transient {
    std::string reason;
  };
  struct Interrupted {};
  struct Delivered {};
  using Piece = std::variant<Delivered, Transient, Lost, Interrupted>;

  SpyServerSource(ConnectSettings settings, std::uint32_t gain, NetTimeouts timeouts, Resolver resolver,
                  std::vector<std::uint8_t> buffer, SpyServerConnection connection);

  // Waits for the next IQ messages (at most one read time-out) and resamples them into the
  // pending samples.
  Piece fetch();
  // Counts one receive time-out: transient, or a stall once stall_reads came in a row.
  Piece read_timed_out();
  // After a loss: tells it, waits, and connects again until it works. Only a stop request
  // is returned.
  SourceResult<void> recover(const std::string& reason);

  ReadHealth health_;
  SpyServerConnection connection_;
  Resampler resampler_;
  SampleCarry pending_;
  LinkMonitor monitor_;
  ConnectSettings settings_;
  std::uint32_t gain_;  // the current gain index, sent with every connection
  NetTimeouts timeouts_;
  Resolver resolver_;
  Clock::time_point connected_at_;
  std::vector<std::uint8_t> buffer_;  // the receive buffer lent to every connection
  std::optional<StopFlag> stop_;
  std::uint32_t timeouts_in_a_row_ = 0;
  std::uint64_t earlier_lost_ = 0;  // IQ messages lost on earlier connections
};

}  // namespace zyr::sdr::spyserver
