/*
 * Implements the rtl_tcp client. It builds the settings from the radio's configuration and encodes
 * the 5-byte protocol commands. A connection is opened by a TCP connect, a check of the 12-byte
 * header, the optional set-up commands and the switch to the streaming receive time-out. Blocks
 * are then filled from the stream, and every lost link goes through `reconnect`. `read_block` and
 * `reconnect` share the socket, the carried odd byte, the time-out count, `health_` and
 * `monitor_`; `reconnect` resets them before the next `connect`. `set_gain` changes `gain_`, which
 * every later `connect` sends again when control is on.
 */
#include "zyr-sdr/rtltcp.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/text/cast.hpp"
#include "platform/text/debug.hpp"
#include "platform/text/number.hpp"

namespace zyr::sdr {
namespace {

// Log target used for the opening line, the gain warning and, through `kRtltcpFailure`, the
// passing read failures that `health_` reports with the "rtl_tcp: " prefix.
constexpr std::string_view kRtltcpTarget = "zyr_sdr::rtltcp";
constexpr FailureLog kRtltcpFailure{kRtltcpTarget, "rtl_tcp: "};
// Receive buffer size in bytes; at two bytes per sample one receive yields at most 32768 samples.
constexpr std::size_t kRecvBuffer = 65536;
// The header is "RTL0", then the tuner type and the gain count as big-endian 32-bit words.
constexpr std::size_t kHeaderBytes = 12;

// Reads four bytes most-significant first; bytes 00 00 01 29 give 297.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

// Rounds instead of truncating, so a product that lands a hair below a whole number still gives
// the intended tenths: 29.7 dB gives 297.
std::uint32_t gain_tenths(float db) { return text::round_cast<std::uint32_t>(db * 10.0f); }

// "Auto" or "ManualDb { db: 19.7 }", as the opening line shows the gain.
std::string gain_text(const engine::RtlGain& gain) {
  // Only the manual alternative carries a value; every other alternative prints as "Auto".
  if (const auto* m = std::get_if<engine::RtlGain::ManualDb>(&gain.value)) {
    return text::DebugStruct("ManualDb").field("db", text::debug(m->db)).finish();
  }
  return "Auto";
}

// Returned when the configured gain is not of the rtl_sdr kind the rtl_tcp device needs.
SourceError mismatch() { return SourceError(ErrorKind::InvalidInput, "デバイス種別とゲイン設定の種別が一致しない"); }

// Receives the 12-byte header within `header_timeout`.
SourceResult<std::array<std::uint8_t, kHeaderBytes>> receive_header(TcpSocket& sock, const NetTimeouts& timeouts,
                                                                      const StopCheck& stop) {
  using Clock = std::chrono::steady_clock;
  std::array<std::uint8_t, kHeaderBytes> header{};
  std::size_t have = 0;
  // One deadline covers the whole header, however many partial receives it takes.
  const auto deadline = Clock::now() + timeouts.header_timeout;
  while (have < kHeaderBytes) {
    if (stop()) return std::unexpected(SourceError::interrupted(kStopRequested));
    const auto now = Clock::now();
    if (now >= deadline) return std::unexpected(SourceError(ErrorKind::TimedOut, "ヘッダが届かない"));
    // Each receive waits for at most one poll interval, so stop requests are seen promptly. The
    // wait is rounded up to whole milliseconds, so a remainder under 1 ms still waits instead of
    // becoming zero.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
        std::min<Clock::duration>(deadline - now, timeouts.poll_interval));
    if (auto r = sock.set_recv_timeout(wait); !r) return std::unexpected(std::move(r.error()));
    // Receives only into the bytes still missing, so a header split over several reads is
    // assembled in place.
    auto r = sock.recv(std::span<std::uint8_t>(header).subspan(have));
    if (!r) {
      switch (r.error().failure) {
        case RecvFailure::Closed:
          return std::unexpected(SourceError(ErrorKind::UnexpectedEof, "ヘッダの途中で接続が閉じられた"));
        case RecvFailure::TimedOut:
        case RecvFailure::Interrupted:
          // Time-outs and interrupts are retried; only the deadline check at the top of the loop
          // ends the wait.
          continue;
        case RecvFailure::Failed:
          return std::unexpected(std::move(r.error().error));
      }
    }
    have += *r;
    // Once four bytes are in, any other server is rejected before the remaining eight bytes are
    // awaited; the check repeats harmlessly on later passes.
    if (have >= 4 && std::memcmp(header.data(), "RTL0", 4) != 0) {
      return std::unexpected(SourceError(ErrorKind::InvalidData, "rtl_tcp のサーバーではない（先頭が RTL0 でない）"));
    }
  }
  return header;
}

}  // namespace

// ---- Settings and commands ---------------------------------------------------------------

SourceResult<RtlTcpSettings> RtlTcpSettings::from_config(const engine::RadioConfig& config) {
  const auto* dev = std::get_if<engine::DeviceSelector::RtlTcp>(&config.device.value);
  // The device must be rtl_tcp before the gain kind is looked at, so a wrong device is reported as
  // such rather than as a gain mismatch.
  if (!dev) return std::unexpected(SourceError(ErrorKind::InvalidInput, "デバイスの種別が rtl_tcp ではない"));
  const auto* gain = std::get_if<engine::GainConfig::RtlSdr>(&config.gain.value);
  if (!gain) return std::unexpected(mismatch());
  RtlTcpSettings s;
  s.host = dev->host;
  s.port = dev->port;
  s.control = dev->control;
  s.launch_driver = dev->launch_driver;
  s.gain = gain->gain;
  s.bias_t = gain->bias_t;
  s.direct_sampling = gain->direct_sampling;
  // The configured centre frequency is kept as a double here and rounded again when it is sent as
  // a command.
  s.center_hz = double(config.center_hz);
  s.sample_rate = config.sample_rate;
  s.ppm = config.ppm;
  return s;
}

// Packs the command byte and the value's bytes most-significant first. SampleRate with 2048000
// (0x1F4000) gives 02 00 1F 40 00.
std::array<std::uint8_t, 5> rtltcp_command(RtlTcpCommand command, std::uint32_t value) {
  return {std::uint8_t(command), std::uint8_t(value >> 24), std::uint8_t(value >> 16), std::uint8_t(value >> 8),
          std::uint8_t(value)};
}

// Returns the commands as one byte stream so `set_gain` can send it with a single `send_all`.
// Manual 29.7 dB gives 03 00 00 00 01 04 00 00 01 29 (10 bytes); automatic gives 03 00 00 00 00 (5
// bytes).
std::vector<std::uint8_t> rtltcp_gain_commands(const engine::RtlGain& gain) {
  std::vector<std::uint8_t> out;
  auto add = [&](RtlTcpCommand c, std::uint32_t v) {
    const auto cmd = rtltcp_command(c, v);
    out.insert(out.end(), cmd.begin(), cmd.end());
  };
  if (const auto* m = std::get_if<engine::RtlGain::ManualDb>(&gain.value)) {
    add(RtlTcpCommand::GainMode, 1);
    add(RtlTcpCommand::Gain, gain_tenths(m->db));
  } else {
    add(RtlTcpCommand::GainMode, 0);
  }
  return out;
}

std::vector<std::array<std::uint8_t, 5>> rtltcp_setup_commands(const RtlTcpSettings& settings,
                                                               const engine::RtlGain& gain) {
  std::vector<std::array<std::uint8_t, 5>> out;
  // Direct sampling is sent first and only when on. The rate, frequency, correction and gain
  // commands follow in that order.
  if (settings.direct_sampling) out.push_back(rtltcp_command(RtlTcpCommand::DirectSampling, 1));
  out.push_back(rtltcp_command(RtlTcpCommand::SampleRate, settings.sample_rate));
  out.push_back(rtltcp_command(RtlTcpCommand::CenterFreq, text::round_cast<std::uint32_t>(settings.center_hz)));
  // The correction goes out as the two's-complement bits of a signed value.
  out.push_back(rtltcp_command(RtlTcpCommand::FreqCorrection,
                               std::uint32_t(text::round_cast<std::int32_t>(settings.ppm))));
  const std::vector<std::uint8_t> g = rtltcp_gain_commands(gain);
  // Splits the gain stream back into whole 5-byte commands; a trailing partial command could not
  // occur and would be skipped.
  for (std::size_t i = 0; i + 5 <= g.size(); i += 5) {
    std::array<std::uint8_t, 5> c{};
    std::copy_n(g.begin() + std::ptrdiff_t(i), 5, c.begin());
    out.push_back(c);
  }
  // Bias tee is always sent, as 0 when off, so the remote dongle does not keep a previous client's
  // setting.
  out.push_back(rtltcp_command(RtlTcpCommand::BiasTee, settings.bias_t ? 1 : 0));
  return out;
}

// ---- Connecting --------------------------------------------------------------------------

SourceResult<RtlTcpConnection> RtlTcpSource::connect(const RtlTcpSettings& settings, const engine::RtlGain& gain,
                                                     const NetTimeouts& timeouts, const StopCheck& stop,
                                                     const Resolver& resolver) {
  // `connect_tcp` does the name resolution and the connect time-out, and honours `stop`.
  auto sock = connect_tcp(settings.host, settings.port, timeouts, stop, resolver);
  if (!sock) return std::unexpected(std::move(sock.error()));
  (void)sock->set_nodelay(true);  // only lowers latency of the commands

  // `with_step` puts the step's name in front of the error text, so the caller can tell which
  // stage failed.
  auto header = with_step("ヘッダの受信", receive_header(*sock, timeouts, stop));
  if (!header) return std::unexpected(std::move(header.error()));

  // Without control, the remote dongle keeps whatever the server was started with; only the header
  // is checked.
  if (settings.control) {
    auto sent = [&]() -> SourceResult<void> {
      // Sending the set-up is bounded by the connect time-out, so a stalled server fails the
      // attempt instead of hanging it.
      if (auto r = sock->set_send_timeout(timeouts.connect_timeout); !r) return r;
      for (const auto& cmd : rtltcp_setup_commands(settings, gain)) {
        if (auto r = sock->send_all(cmd); !r) return r;
      }
      return {};
    }();
    if (!sent) return std::unexpected(with_step("設定の送信", std::move(sent.error())));
  }
  // The streaming reads rely on this time-out: `read_block` counts consecutive expirations to
  // detect a stall.
  if (auto r = sock->set_recv_timeout(timeouts.read_timeout); !r) {
    return std::unexpected(with_step("読み出しの準備", std::move(r.error())));
  }
  // Header bytes 4–7 are the tuner type and bytes 8–11 the gain count.
  return RtlTcpConnection{std::move(*sock), be32(header->data() + 4), be32(header->data() + 8)};
}

SourceResult<std::unique_ptr<RtlTcpSource>> RtlTcpSource::open(const engine::RadioConfig& config,
                                                               const NetTimeouts& timeouts, Resolver resolver) {
  auto settings = RtlTcpSettings::from_config(config);
  if (!settings) return std::unexpected(std::move(settings.error()));
  // Only an existing server can be used; launching a local driver is refused as Unsupported.
  if (settings->launch_driver) {
    return std::unexpected(with_step("ドライバーのアプリの起動",
                                     SourceError(ErrorKind::Unsupported, "この環境では、端末に挿した RTL-SDR は使えない")));
  }
  // The source has no stop flag yet, so this first attempt runs until it connects or fails by its
  // own time-outs, and it is not retried.
  auto conn = connect(*settings, settings->gain, timeouts, [] { return false; }, resolver);
  if (!conn) return std::unexpected(std::move(conn.error()));
  log::info(kRtltcpTarget, "rtl_tcp: 開いた port={} tuner={} gains={} control={} rate={} 中心 {}Hz {}ppm gain={} bias_t={} direct={}",
            settings->port, conn->tuner_type, conn->gain_count, settings->control, settings->sample_rate,
            text::display(settings->center_hz), text::display(settings->ppm), gain_text(settings->gain),
            settings->bias_t, settings->direct_sampling);
  // The constructor is private, so the object is created with `new` and handed to the unique_ptr
  // at once.
  return std::unique_ptr<RtlTcpSource>(
      new RtlTcpSource(std::move(*settings), timeouts, std::move(resolver), std::move(*conn)));
}

RtlTcpSource::RtlTcpSource(RtlTcpSettings settings, NetTimeouts timeouts, Resolver resolver, RtlTcpConnection conn)
    : settings_(std::move(settings)),
      gain_(settings_.gain),
      timeouts_(timeouts),
      resolver_(std::move(resolver)),
      monitor_("rtl_tcp", settings_.port),
      buf_(kRecvBuffer),
      connected_at_(Clock::now()),
      socket_(std::move(conn.socket)) {}

RtlTcpSource::~RtlTcpSource() { socket_.shutdown_both(); }

// ---- Reading -----------------------------------------------------------------------------

SourceResult<std::size_t> RtlTcpSource::read_block(SampleBlock& out) {
  while (true) {  // one round per connection: a reconnection starts the block over
    // The block is zeroed again on every connection, so samples from a lost connection are never
    // returned as part of a block.
    out.assign(kBlockSamples, Sample{});
    std::size_t filled = 0;
    std::optional<SourceError> lost;
    while (filled < kBlockSamples && !lost) {
      if (stop_requested(stop_)) {
        out.clear();
        return std::unexpected(SourceError::interrupted(kStopRequested));
      }
      // Never read more than the block needs, the carried byte counted in.
      const std::size_t c = carried_ ? 1 : 0;
      // For example, with 10 samples still needed and a byte carried, `want` is 20 and 19 bytes
      // are received behind the carried byte.
      const std::size_t want = std::min(buf_.size(), 2 * (kBlockSamples - filled));
      if (carried_) buf_[0] = *carried_;
      auto r = socket_.recv(std::span<std::uint8_t>(buf_.data() + c, want - c));
      if (r) {
        timeouts_in_a_row_ = 0;
        // An odd total keeps its last byte for the next receive, so I/Q pairs stay aligned. With a
        // carried byte and 6 received bytes, 7 are held: 6 bytes become 3 samples and 1 is
        // carried.
        std::size_t have = c + *r;
        carried_.reset();
        if (have % 2 == 1) carried_ = buf_[--have];
        // A receive that completes no pair is not counted as samples arriving.
        if (have >= 2) {
          monitor_.link_restored();
          health_.on_samples();
          filled += convert_u8_pairs(std::span<const std::uint8_t>(buf_.data(), have),
                                     std::span<Sample>(out).subspan(filled));
        }
        continue;
      }
      std::optional<std::string> passing;
      switch (r.error().failure) {
        case RecvFailure::TimedOut:
          // Only consecutive time-outs count, because any successful receive resets the count.
          // With a 1 s read time-out and 5 stall reads, the message reports 5 seconds.
          if (++timeouts_in_a_row_ >= timeouts_.stall_reads) {
            const double secs = std::chrono::duration<double>(timeouts_.read_timeout).count() * timeouts_in_a_row_;
            lost = SourceError(ErrorKind::Other, fmt::format("{} 秒間サンプルが届かない", text::fixed(secs, 0)));
          } else {
            passing = "サンプルが届かない";
          }
          break;
        case RecvFailure::Interrupted:
          passing = "読み出しが割り込まれた";
          break;
        case RecvFailure::Closed:
          lost = SourceError(ErrorKind::Other, "サーバーが接続を閉じた");
          break;
        case RecvFailure::Failed:
          lost = std::move(r.error().error);
          break;
      }
      // A passing failure becomes a loss only when `health_` returns an error for it.
      if (passing) {
        // While a new connection has given nothing yet its silence is the monitor's to tell.
        lost = health_.on_passing_failure(*passing, kRtltcpFailure, !monitor_.reconnected());
      }
    }
    if (!lost) return kBlockSamples;
    // `reconnect` returns only on a stop, which ends the read with an empty block; otherwise the
    // outer loop starts the block again on the new socket.
    if (auto r = reconnect(std::move(*lost)); !r) {
      out.clear();
      return std::unexpected(std::move(r.error()));
    }
  }
}

SourceResult<void> RtlTcpSource::reconnect(SourceError cause) {
  // A stop passed in is returned at once, without any reconnection attempt.
  if (cause.is_interrupted()) return std::unexpected(std::move(cause));
  const std::string message = cause.message;
  socket_.shutdown_both();
  // A byte carried from the old stream would pair with the new stream's first byte and shift every
  // sample, so it is dropped.
  carried_.reset();
  timeouts_in_a_row_ = 0;
  const StopCheck stop = stop_check_for(stop_);

  SourceResult<void> waited;
  if (monitor_.take_reconnected()) {
    // The last attempt connected but never delivered samples.
    monitor_.reconnect_failed(fmt::format("つながったがサンプルが届かない（{}）", message));
    waited = sleep_unless_stopped(timeouts_.retry_delay, timeouts_.poll_interval, stop);
  } else {
    monitor_.link_lost(message);
    // Attempts stay a retry delay apart even when a fresh connection breaks at once.
    waited = sleep_unless_stopped(timeouts_.retry_delay - (Clock::now() - connected_at_), timeouts_.poll_interval, stop);
  }
  if (!waited) return waited;

  // Tries until a connection is up; failures are reported to the monitor and spaced by the retry
  // delay, and only a stop leaves with an error.
  while (true) {
    if (stop()) return std::unexpected(SourceError::interrupted(kStopRequested));
    auto conn = connect(settings_, gain_, timeouts_, stop, resolver_);
    if (conn) {
      socket_ = std::move(conn->socket);
      connected_at_ = Clock::now();
      // Read health starts fresh for each connection.
      health_ = ReadHealth{};
      // Marks the link so that silence on the new connection is reported by the monitor, and so
      // the next loss is treated as a failed attempt.
      monitor_.mark_reconnected();
      return {};
    }
    if (conn.error().is_interrupted()) return std::unexpected(std::move(conn.error()));
    monitor_.reconnect_failed(conn.error().message);
    if (auto w = sleep_unless_stopped(timeouts_.retry_delay, timeouts_.poll_interval, stop); !w) return w;
  }
}

// ---- Gain --------------------------------------------------------------------------------

SourceResult<void> RtlTcpSource::set_gain(const GainSetting& gain) {
  auto refuse = [](const char* text) -> SourceResult<void> {
    return std::unexpected(SourceError(ErrorKind::InvalidInput, text));
  };
  return std::visit(
      [&](const auto& g) -> SourceResult<void> {
        using T = std::decay_t<decltype(g)>;
        if constexpr (std::is_same_v<T, GainSetting::RtlSdr>) {
          // The gain is stored even if sending fails, because every reconnection sends `gain_`
          // again through `connect`.
          gain_ = g.gain;
          // Without control the gain is only stored and never sent, because `connect` skips the
          // set-up too.
          if (settings_.control) {
            const auto bytes = rtltcp_gain_commands(gain_);
            if (auto r = socket_.send_all(bytes); !r) {
              log::warn(kRtltcpTarget, "rtl_tcp: ゲインを送れなかった（つなぎ直しのあとに送り直す）: {}", r.error().message);
            }
          }
          return {};
        } else if constexpr (std::is_same_v<T, GainSetting::Airspy>) {
          return refuse("このデバイスに Airspy のゲインは渡せない");
        } else if constexpr (std::is_same_v<T, GainSetting::HackRf>) {
          return refuse("rtl_tcp に HackRF のゲインは渡せない");
        } else if constexpr (std::is_same_v<T, GainSetting::Soapy>) {
          return refuse("rtl_tcp に SoapySDR のゲインは渡せない");
        } else {
          return refuse("rtl_tcp に SpyServer のゲインは渡せない");
        }
      },
      gain.value);
}

}  // namespace zyr::sdr
