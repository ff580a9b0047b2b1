/*
 * Turns one SpyServer connection into fixed-size sample blocks and keeps that going across losses
 * of the link. open checks that the gain setting is of the SpyServer kind, tries one connection
 * with no stop check, and builds the source around it. read_block drains resampled samples from
 * pending_ into the block and calls fetch for more. fetch polls the socket in short steps, feeds
 * bytes to the connection's message reader and resamples any IQ into pending_. A Lost piece, or
 * transient failures counted up by health_, leads to recover, which reports through monitor_,
 * waits and reconnects until it succeeds or a stop is requested.
 */
#include "zyr-sdr/spyserver/source.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/text/number.hpp"

namespace zyr::sdr::spyserver {
namespace {

constexpr std::string_view kTarget = "zyr_sdr::spyserver::source";
constexpr FailureLog kFailureLog{kTarget, "SpyServer: "};

// Rounds a remaining wait up to whole milliseconds for poll, so 1.2 ms gives 2 and a small
// remainder never becomes a 0 ms poll that spins. Zero or negative gives 0, and anything above
// 2^30 ms is capped so the result fits in an int.
int ceil_millis(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return 0;
  return int(std::min<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(d).count(), 1 << 30));
}

// Compares decimation, rate plan, device rate and IQ format. recover uses it only to decide
// whether to log the new server settings; a differing stream is still accepted.
bool same_stream(const SpyServerConnection& a, const SpyServerConnection& b) {
  return a.decimation == b.decimation && a.plan.plan == b.plan.plan && a.plan.device_rate == b.plan.device_rate &&
         a.iq_format == b.iq_format;
}

}  // namespace

// Gives nullopt for any device selector other than SpyServer. The centre frequency is widened to
// double; the other fields are copied as they are.
std::optional<OpenSettings> OpenSettings::from_config(const engine::RadioConfig& config) {
  const auto* dev = std::get_if<engine::DeviceSelector::SpyServer>(&config.device.value);
  if (!dev) return std::nullopt;
  return OpenSettings{dev->host, dev->port, config.gain, double(config.center_hz), config.ppm, config.sample_rate};
}

// ---- Opening -----------------------------------------------------------------------------

SourceResult<std::unique_ptr<SpyServerSource>> SpyServerSource::open(const OpenSettings& settings,
                                                                     const NetTimeouts& timeouts, Resolver resolver) {
  // A gain of another device kind is refused as InvalidInput before any network work.
  const auto* gain = std::get_if<engine::GainConfig::SpyServer>(&settings.gain.value);
  if (!gain) return std::unexpected(SourceError(ErrorKind::InvalidInput, "デバイス種別とゲイン設定の種別が一致しない"));
  // The receive buffer is made once, lent to the first connect and then moved into the source,
  // where every reconnection borrows the same storage.
  std::vector<std::uint8_t> buffer(kReceiveBufferBytes, 0);
  ConnectSettings cs{settings.host, settings.port, settings.center_hz, settings.ppm, settings.sample_rate};
  // No stop flag exists yet: the first connection runs to its own time-outs.
  auto conn = connect(cs, gain->gain, timeouts, buffer, [] { return false; }, resolver);
  if (!conn) return std::unexpected(std::move(conn.error()));
  log::info(kTarget, "SpyServer: 開いた port={} {} 中心 {}Hz {}ppm gain={}", settings.port,
            describe_spyserver_connection(*conn), text::display(settings.center_hz), text::display(settings.ppm),
            gain->gain);
  // Built with new because the constructor is private, where std::make_unique cannot reach it.
  return std::unique_ptr<SpyServerSource>(new SpyServerSource(std::move(cs), gain->gain, timeouts, std::move(resolver),
                                                              std::move(buffer), std::move(*conn)));
}

// resampler_ reads connection_.plan.plan, which works only because connection_ is declared, and so
// initialised, before resampler_. connected_at_ starts the retry spacing that recover measures
// from.
SpyServerSource::SpyServerSource(ConnectSettings settings, std::uint32_t gain, NetTimeouts timeouts, Resolver resolver,
                                 std::vector<std::uint8_t> buffer, SpyServerConnection connection)
    : connection_(std::move(connection)),
      resampler_(connection_.plan.plan),
      monitor_("SpyServer", settings.port),
      settings_(std::move(settings)),
      gain_(gain),
      timeouts_(timeouts),
      resolver_(std::move(resolver)),
      connected_at_(Clock::now()),
      buffer_(std::move(buffer)) {}

SpyServerSource::~SpyServerSource() { connection_.socket.shutdown_both(); }

// ---- Reading -----------------------------------------------------------------------------

SourceResult<std::size_t> SpyServerSource::read_block(SampleBlock& out) {
  // Each round rebuilds the block from empty, so samples gathered from a connection that was then
  // lost are dropped rather than joined to samples from the next one.
  while (true) {  // one round per connection: a reconnection starts the block over
    out.assign(kBlockSamples, Sample{});
    std::size_t filled = 0;
    std::optional<std::string> lost;
    while (!lost) {
      if (stop_requested(stop_)) {
        out.clear();
        return std::unexpected(SourceError::interrupted(kStopRequested));
      }
      // drain copies into the unfilled tail and returns the count. A full block returns without
      // touching the network.
      filled += pending_.drain(std::span<Sample>(out).subspan(filled));
      if (filled == kBlockSamples) return kBlockSamples;
      Piece piece = fetch();
      if (std::holds_alternative<Interrupted>(piece)) {
        out.clear();
        return std::unexpected(SourceError::interrupted(kStopRequested));
      }
      if (auto* t = std::get_if<Transient>(&piece)) {
        // While a new connection has given nothing yet its silence is the link notices' to tell.
        if (auto e = health_.on_passing_failure(t->reason, kFailureLog, !monitor_.reconnected())) lost = e->message;
      } else if (auto* l = std::get_if<Lost>(&piece)) {
        lost = std::move(l->reason);
      }
    }
    // recover only fails on a stop request; on success the outer loop starts a fresh block on the
    // new connection.
    if (auto r = recover(*lost); !r) {
      out.clear();
      return std::unexpected(std::move(r.error()));
    }
  }
}

SpyServerSource::Piece SpyServerSource::fetch() {
  const auto began = Clock::now();
  while (true) {
    if (stop_requested(stop_)) return Interrupted{};
    // The deadline runs from the start of this fetch, and messages without samples do not restart
    // it. With a 200 ms read time-out and a 10 ms poll interval, the socket is polled about 20
    // times, with a stop check before each.
    const auto left = timeouts_.read_timeout - (Clock::now() - began);
    if (left <= Clock::duration::zero()) return read_timed_out();
    // Waits in poll steps so that a stop is seen quickly even within one read time-out.
    pollfd p{connection_.socket.fd(), POLLIN, 0};
    const int rc = ::poll(&p, 1, ceil_millis(std::min<std::chrono::nanoseconds>(left, timeouts_.poll_interval)));
    if (rc < 0) {
      if (errno == EINTR) return Transient{"読み出しが割り込まれた"};
      return Lost{SourceError::os(errno).message};
    }
    // Nothing readable yet: check the stop flag and the deadline again.
    if (rc == 0) continue;
    auto r = connection_.socket.recv(buffer_);
    if (!r) {
      switch (r.error().failure) {
        case RecvFailure::TimedOut:
          return read_timed_out();
        case RecvFailure::Interrupted:
          return Transient{"読み出しが割り込まれた"};
        case RecvFailure::Closed:
          return Lost{"サーバーが接続を閉じた"};
        case RecvFailure::Failed:
          return Lost{std::move(r.error().error.message)};
      }
    }
    // The reader keeps partial headers and bodies between calls, so a receive may end mid-message.
    // A malformed or changed message ends the link with the reader's text.
    if (auto h = connection_.reader.feed(std::span<const std::uint8_t>(buffer_).first(*r), connection_.stream); !h) {
      return Lost{std::move(h.error())};
    }
    // Device info, sync or part of a message gave no samples: keep waiting within the same read
    // time-out.
    if (connection_.stream.samples.empty()) continue;
    // Any samples prove the link alive: the stall count, the passing-failure count and the
    // monitor's state are reset.
    timeouts_in_a_row_ = 0;
    health_.on_samples();
    monitor_.link_restored();
    pending_.clear();
    resampler_.process(connection_.stream.samples, pending_.buffer());
    // Cleared so the next feed starts empty and the same IQ is never resampled twice.
    connection_.stream.samples.clear();
    return Delivered{};
  }
}

// Below stall_reads time-outs in a row this is transient. At stall_reads it is a lost link whose
// text gives the silence as read_timeout times the count, e.g. 200 ms × 3 = 0.6 s, printed with no
// decimals.
SpyServerSource::Piece SpyServerSource::read_timed_out() {
  ++timeouts_in_a_row_;
  if (timeouts_in_a_row_ < timeouts_.stall_reads) return Transient{"サンプルが届かない"};
  const double secs = std::chrono::duration<double>(timeouts_.read_timeout).count() * timeouts_in_a_row_;
  return Lost{fmt::format("{} 秒間サンプルが届かない", text::fixed(secs, 0))};
}

SourceResult<void> SpyServerSource::recover(const std::string& reason) {
  // The old socket is shut first; pending_ and the stall count are cleared so nothing from the old
  // connection carries over.
  connection_.socket.shutdown_both();
  pending_.clear();
  timeouts_in_a_row_ = 0;
  const StopCheck stop = stop_check_for(stop_);

  SourceResult<void> waited;
  // A reconnection that never delivered samples is reported as a failed reconnection, not as a new
  // loss, and then waits a full retry delay.
  if (monitor_.take_reconnected()) {
    // The last attempt connected but never delivered samples.
    monitor_.reconnect_failed(fmt::format("つながったがサンプルが届かない（{}）", reason));
    waited = sleep_unless_stopped(timeouts_.retry_delay, timeouts_.poll_interval, stop);
  } else {
    monitor_.link_lost(reason);
    // Attempts stay a retry delay apart even when a fresh connection breaks at once.
    waited = sleep_unless_stopped(timeouts_.retry_delay - (Clock::now() - connected_at_), timeouts_.poll_interval, stop);
  }
  if (!waited) return waited;

  while (true) {
    if (stop()) return std::unexpected(SourceError::interrupted(kStopRequested));
    // The stop check is passed in so that a stop also ends a handshake in progress.
    auto conn = connect(settings_, gain_, timeouts_, buffer_, stop, resolver_);
    if (!conn) {
      // Only an interruption is returned. Every other failure is reported, followed by a retry
      // delay, and tried again with no limit on attempts.
      if (conn.error().is_interrupted()) return std::unexpected(std::move(conn.error()));
      monitor_.reconnect_failed(conn.error().message);
      if (auto w = sleep_unless_stopped(timeouts_.retry_delay, timeouts_.poll_interval, stop); !w) return w;
      continue;
    }
    if (!same_stream(*conn, connection_)) {
      log::info(kTarget, "SpyServer: サーバー（port={}）の設定が変わっていた {}", settings_.port,
                describe_spyserver_connection(*conn));
    }
    // The old stream's lost messages are added before it is replaced, so dropped_count never goes
    // down after a reconnection.
    earlier_lost_ += connection_.stream.lost_messages;
    resampler_ = Resampler(conn->plan.plan);
    connection_ = std::move(*conn);  // closes the old socket
    connected_at_ = Clock::now();
    health_.consecutive_failures = 0;
    monitor_.mark_reconnected();
    return {};
  }
}

// ---- Gain --------------------------------------------------------------------------------

SourceResult<void> SpyServerSource::set_gain(const GainSetting& gain) {
  auto refuse = [](const char* text) -> SourceResult<void> {
    return std::unexpected(SourceError(ErrorKind::InvalidInput, text));
  };
  return std::visit(
      [&](const auto& g) -> SourceResult<void> {
        using T = std::decay_t<decltype(g)>;
        if constexpr (std::is_same_v<T, GainSetting::SpyServer>) {
          // Stored before any sending, so a gain that cannot be sent now is still asked for by the
          // next connection.
          gain_ = g.gain;  // every later connection asks for it
          const auto& sync = connection_.stream.sync;
          // Sent only when the last sync allowed control, and clamped to the device's maximum gain
          // index: 40 on a device whose maximum is 21 sends 21.
          if (sync && sync->can_control) {
            std::vector<std::uint8_t> cmd;
            append_set_setting(cmd, Setting::Gain, std::min(gain_, connection_.device_info.maximum_gain_index));
            if (auto r = connection_.socket.send_all(cmd); !r) {
              // A failed send is only logged. set_gain still succeeds, and the broken link is left
              // for reading to notice.
              log::warn(kTarget, "SpyServer: ゲインを送れなかった（つなぎ直しのあとに送り直す）: {}", r.error().message);
            }
          }
          return {};
        } else if constexpr (std::is_same_v<T, GainSetting::RtlSdr>) {
          return refuse("SpyServer に RTL-SDR のゲインは渡せない");
        } else if constexpr (std::is_same_v<T, GainSetting::Airspy>) {
          return refuse("SpyServer に Airspy のゲインは渡せない");
        } else if constexpr (std::is_same_v<T, GainSetting::HackRf>) {
          return refuse("SpyServer に HackRF のゲインは渡せない");
        } else {
          return refuse("SpyServer に SoapySDR のゲインは渡せない");
        }
      },
      gain.value);
}

}  // namespace zyr::sdr::spyserver
