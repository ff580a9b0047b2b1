/*
 * Opens one SpyServer stream over TCP and describes it. connect sends HELLO, then handshake loops
 * until the server has sent both device info and a sync. It then picks a decimation and rate plan
 * from the offered rates, sends the settings, waits for the first samples and switches to the read
 * time-out. Every receive goes through receive_once into the connection's MessageReader, which
 * updates the SpyServerStream that all the loops here test. The flags on that stream are set in a
 * fixed order around the settings. streaming is set before they are sent, so that IQ is accepted.
 * running is set only at the end.
 */
#include "zyr-sdr/spyserver/connection.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/text/cast.hpp"
#include "platform/text/debug.hpp"
#include "platform/text/number.hpp"
#include "zyr-sdr/spyserver/source.hpp"

namespace zyr::sdr::spyserver {
namespace {

using Clock = std::chrono::steady_clock;

// Received means bytes were fed to the reader. Retry means the wait ended with nothing read, and
// the caller re-checks its deadline. Closed means the peer closed.
enum class Pass { Received, Retry, Closed };

// One receive with a time-out of the smaller of `left` and the poll step, its bytes handled.
SourceResult<Pass> receive_once(SpyServerConnection& c, std::span<std::uint8_t> buffer, Clock::duration left,
                                std::chrono::nanoseconds poll_interval) {
  // Rounds up so that a remainder below one millisecond gives 1 ms rather than 0 ms. For example,
  // 400 µs left with a 50 ms poll step gives 1 ms.
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::min<std::chrono::nanoseconds>(left, poll_interval));
  if (auto r = c.socket.set_recv_timeout(wait); !r) return std::unexpected(std::move(r.error()));
  auto r = c.socket.recv(buffer);
  if (!r) {
    switch (r.error().failure) {
      case RecvFailure::TimedOut:
      case RecvFailure::Interrupted:
        return Pass::Retry;
      case RecvFailure::Closed:
        return Pass::Closed;
      case RecvFailure::Failed:
        return std::unexpected(std::move(r.error().error));
    }
  }
  // Only the received prefix is fed. The reader's text errors become InvalidData.
  if (auto h = c.reader.feed(buffer.first(*r), c.stream); !h) {
    return std::unexpected(SourceError(ErrorKind::InvalidData, std::move(h.error())));
  }
  return Pass::Received;
}

// Until the device information is stored and a sync has arrived.
SourceResult<void> handshake(SpyServerConnection& c, std::span<std::uint8_t> buffer, const NetTimeouts& timeouts,
                             const StopCheck& stop) {
  // One deadline for the whole handshake, so the total wait stays within header_timeout however
  // many passes run.
  const auto deadline = Clock::now() + timeouts.header_timeout;
  while (!(c.stream.device_info && c.stream.sync_received)) {
    if (stop()) return std::unexpected(SourceError::interrupted(kStopRequested));
    const auto now = Clock::now();
    if (now >= deadline) {
      return std::unexpected(
          SourceError(ErrorKind::TimedOut, c.stream.device_info ? "同期が届かない" : "デバイス情報が届かない"));
    }
    auto pass = receive_once(c, buffer, deadline - now, timeouts.poll_interval);
    if (!pass) return std::unexpected(std::move(pass.error()));
    if (*pass == Pass::Closed) {
      return std::unexpected(SourceError(
          ErrorKind::UnexpectedEof,
          c.stream.device_info ? "応答の途中で接続が閉じられた"
                               : "サーバーが応答せずに接続を閉じた（同時接続の上限に達しているか、サーバーが受信機を開けなかった可能性がある）"));
    }
  }
  return {};
}

// Hz to MHz for messages, passed to text::fixed with 3 digits.
std::string mhz(std::uint32_t hz) { return text::fixed(double(hz) / 1e6, 3); }

}  // namespace

std::uint32_t tuned_frequency(double center_hz, double ppm) {
  // A ppm of -1e6 or below gives a divisor of 0 or less, and the centre is then used as it is. For
  // example, 100e6 Hz at 10 ppm gives 100e6 / 1.00001 ≈ 99999000.01, which becomes 99999000.
  const double divisor = 1.0 + ppm * 1e-6;
  double hz = center_hz;
  if (std::isfinite(center_hz) && std::isfinite(ppm) && divisor > 0.0) hz = center_hz / divisor;
  return text::round_cast<std::uint32_t>(hz);
}

std::vector<std::pair<std::uint32_t, double>> candidate_rates(const DeviceInfo& info) {
  std::vector<std::pair<std::uint32_t, double>> out;
  // Capped at 31 because shifting a 32-bit value by 32 or more is undefined.
  const std::uint32_t last = std::min<std::uint32_t>(info.decimation_stage_count, 31);
  for (std::uint32_t d = info.minimum_iq_decimation; d <= last; ++d) {
    // Skips, rather than stops at, any d whose shifted integer rate is 0.
    if ((info.maximum_sample_rate >> d) == 0) continue;
    // ldexp gives the rate as maximum / 2^d in double. For example, a maximum of 10 MHz at d = 3
    // gives 1.25 MHz.
    out.emplace_back(d, std::ldexp(double(info.maximum_sample_rate), -int(d)));
  }
  return out;
}

SourceResult<StreamChoice> choose_stream(std::uint32_t sample_rate, const DeviceInfo& info) {
  const auto candidates = candidate_rates(info);
  std::vector<RateRange> ranges;
  ranges.reserve(candidates.size());
  // Each offered rate becomes a single-point range, so the planner can only pick one of them as
  // the device rate.
  for (const auto& [d, rate] : candidates) ranges.push_back(RateRange{rate, rate});
  if (const auto planned = plan_rate(double(sample_rate), ranges)) {
    for (const auto& [d, rate] : candidates) {
      // The planner returns a double. It is matched back to its decimation with a 1 Hz tolerance.
      if (std::abs(rate - planned->device_rate) <= 1.0) return StreamChoice{d, rate, *planned};
    }
  }
  std::string offered;
  if (candidates.empty()) {
    offered = "サーバーがレートを知らせていない";
  } else {
    std::vector<std::string> rates;
    // The error lists the offered rates rounded to whole Hz.
    for (const auto& [d, rate] : candidates) rates.push_back(text::fixed(rate, 0));
    offered = fmt::format("出せるのは {} Hz", fmt::join(rates, " / "));
  }
  return std::unexpected(SourceError(ErrorKind::InvalidInput,
                                     fmt::format("サーバーはサンプルレート {} Hz を出せない（{}）", sample_rate, offered)));
}

// For example, decimation 4 gives 4 × 3.01 = 12.04, which becomes 12.
std::uint32_t digital_gain_for(std::uint32_t decimation) { return text::round_cast<std::uint32_t>(decimation * 3.01); }

std::uint32_t iq_format_for(std::uint32_t forced) {
  // Any code outside 1 to 4, including 0, falls back to I16. connect rejects codes above 4 before
  // this is called.
  return forced >= kFormatU8 && forced <= kFormatF32 ? forced : kFormatI16;
}

std::vector<std::uint8_t> settings_commands(std::uint32_t iq_format, std::uint32_t decimation, std::uint32_t tuned_hz,
                                            bool can_control, std::uint32_t gain, std::uint32_t maximum_gain_index) {
  std::vector<std::uint8_t> out;
  // The commands go in one buffer. STREAMING_ENABLED comes last, after every other setting.
  append_set_setting(out, Setting::StreamingMode, kStreamingModeIqOnly);
  append_set_setting(out, Setting::IqFormat, iq_format);
  append_set_setting(out, Setting::IqDecimation, decimation);
  append_set_setting(out, Setting::IqFrequency, tuned_hz);
  // Gain is clamped to the server's maximum gain index.
  if (can_control) append_set_setting(out, Setting::Gain, std::min(gain, maximum_gain_index));
  append_set_setting(out, Setting::IqDigitalGain, digital_gain_for(decimation));
  append_set_setting(out, Setting::StreamingEnabled, 1);
  return out;
}

SourceResult<void> wait_for_stream(SpyServerConnection& connection, std::span<std::uint8_t> buffer,
                                   Clock::time_point deadline, const StopCheck& stop,
                                   std::chrono::nanoseconds poll_interval) {
  // Being out of band also ends the wait without an error. connect checks for it afterwards.
  while (connection.stream.samples.empty() && !spyserver_out_of_band(connection.stream)) {
    if (stop()) return std::unexpected(SourceError::interrupted(kStopRequested));
    const auto now = Clock::now();
    if (now >= deadline) return std::unexpected(SourceError(ErrorKind::TimedOut, "サンプルが届かない"));
    auto pass = receive_once(connection, buffer, deadline - now, poll_interval);
    if (!pass) return std::unexpected(std::move(pass.error()));
    if (*pass == Pass::Closed) {
      return std::unexpected(SourceError(ErrorKind::UnexpectedEof, "応答の途中で接続が閉じられた"));
    }
  }
  return {};
}

std::string rate_plan_text(const RatePlan& plan) {
  return std::visit(
      [](const auto& p) -> std::string {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, RatePlan::Decimate>) {
          return text::DebugStruct("Decimate").field("factor", text::debug(p.factor)).finish();
        } else if constexpr (std::is_same_v<T, RatePlan::Rational>) {
          return text::DebugStruct("Rational").field("up", text::debug(p.up)).field("down", text::debug(p.down)).finish();
        } else {
          return "None";
        }
      },
      plan.value);
}

std::string describe_spyserver_connection(const SpyServerConnection& c) {
  // With no sync yet, control reads as false.
  const bool control = c.stream.sync && c.stream.sync->can_control;
  return fmt::format("device={} max_rate={} 段={} hw_rate={} 変換={} control={} format={}", c.device_info.device_type,
                     c.device_info.maximum_sample_rate, c.decimation, text::fixed(c.stream_rate, 0),
                     rate_plan_text(c.plan.plan), control, iq_format_name(c.iq_format));
}

// ---- The conversation --------------------------------------------------------------------

SourceResult<SpyServerConnection> SpyServerSource::connect(const ConnectSettings& settings, std::uint32_t gain,
                                                           const NetTimeouts& timeouts, std::span<std::uint8_t> buffer,
                                                           const StopCheck& stop, const Resolver& resolver) {
  auto sock = connect_tcp(settings.host, settings.port, timeouts, stop, resolver);
  if (!sock) return std::unexpected(std::move(sock.error()));
  // Every failure below drops `c`, which closes the socket.
  SpyServerConnection c;
  c.socket = std::move(*sock);
  (void)c.socket.set_nodelay(true);  // only lowers the latency of the commands

  // The send time-out comes from connect_timeout and is set before HELLO is sent.
  auto hello = c.socket.set_send_timeout(timeouts.connect_timeout);
  if (hello) hello = c.socket.send_all(hello_command());
  if (!hello) return std::unexpected(with_step("接続", std::move(hello.error())));

  // Kept on the stream because spyserver_out_of_band reads the tuned centre from there.
  c.stream.tuned_hz = tuned_frequency(settings.center_hz, settings.ppm);

  if (auto r = handshake(c, buffer, timeouts, stop); !r) {
    return std::unexpected(with_step("応答の受信", std::move(r.error())));
  }
  // handshake returns success only when device_info is present, so the dereference holds.
  c.device_info = *c.stream.device_info;
  // Format codes above 4 are refused. A code of 0 falls through to iq_format_for.
  if (c.device_info.forced_iq_format > kFormatF32) {
    return std::unexpected(SourceError(
        ErrorKind::InvalidData,
        fmt::format("サーバーが未対応の IQ の形式（{}）を強制している", c.device_info.forced_iq_format)));
  }
  auto choice = choose_stream(settings.sample_rate, c.device_info);
  if (!choice) return std::unexpected(std::move(choice.error()));
  c.decimation = choice->decimation;
  c.stream_rate = choice->stream_rate;
  c.plan = choice->plan;
  c.iq_format = iq_format_for(c.device_info.forced_iq_format);

  // The server answers the settings with a sync of its own: it is seen anew.
  c.stream.sync_received = false;
  // Emptied so the wait below ends only on samples accepted after this point.
  c.stream.samples.clear();
  // From here on IQ messages are converted, and a changed DEVICE_INFO becomes an error in
  // handle_spyserver_message.
  c.stream.streaming = true;
  const std::vector<std::uint8_t> commands =
      settings_commands(c.iq_format, c.decimation, c.stream.tuned_hz, c.stream.sync && c.stream.sync->can_control, gain,
                        c.device_info.maximum_gain_index);
  if (auto r = c.socket.send_all(commands); !r) return std::unexpected(with_step("設定の送信", std::move(r.error())));

  // The first samples get twice the header time-out.
  if (auto r = wait_for_stream(c, buffer, Clock::now() + 2 * timeouts.header_timeout, stop, timeouts.poll_interval);
      !r) {
    return std::unexpected(with_step("ストリームの開始", std::move(r.error())));
  }
  // This runs after the wait, because the wait returns without error when the stream is out of
  // band.
  if (const auto range = spyserver_out_of_band(c.stream)) {
    return std::unexpected(SourceError(
        ErrorKind::InvalidInput,
        fmt::format("中心周波数 {} MHz が、サーバーの受けている帯域（IQ の中心 {}〜{} MHz）の外にある。サーバーは制御を許していない",
                    mhz(c.stream.tuned_hz), mhz(range->minimum), mhz(range->maximum))));
  }
  // From here on, receives use the read time-out.
  if (auto r = c.socket.set_recv_timeout(timeouts.read_timeout); !r) {
    return std::unexpected(with_step("読み出しの準備", std::move(r.error())));
  }
  // From here on, handle_spyserver_message logs changes in a CLIENT_SYNC.
  c.stream.running = true;
  return c;
}

}  // namespace zyr::sdr::spyserver
