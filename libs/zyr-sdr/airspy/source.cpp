/*
 * Builds an Airspy input from configuration. It checks the serial, gain, frequency, ppm and rate,
 * loads the vendor library, opens and programs the receiver, and starts streaming into a bounded
 * queue. The library's thread runs airspy_rx_callback, which copies each transfer and queues it
 * through the shared AirspyStreamContext, counting losses and flagging malformed transfers there.
 * read_block hands fill_block a fetch step that drains that queue and resamples each transfer from
 * the device rate to the configured one. When nothing arrives in time, fetch asks the library
 * whether the receiver still streams. The device must close before the context is freed, and the
 * destructor does this.
 */
#include "zyr-sdr/airspy/source.hpp"

#include <cmath>
#include <cstring>
#include <new>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/text/cast.hpp"
#include "platform/text/number.hpp"
#include "zyr-sdr/tune.hpp"

namespace zyr::sdr::airspy {
namespace {

constexpr std::string_view kTarget = "zyr_sdr::airspy::source";
constexpr FailureLog kFailureLog{kTarget};
// Tuning limits in hertz, checked on the configured centre and again on the ppm-corrected
// frequency; kMaxHz also keeps the tune within uint32_t for set_freq.
constexpr std::uint64_t kMinHz = 24000000;
constexpr std::uint64_t kMaxHz = 1750000000;

// Wraps a text as an ErrorKind::Other error, used for device answers that are malformed rather
// than for bad input.
SourceError other(std::string_view text) { return SourceError(ErrorKind::Other, std::string(text)); }

// The length of the white-space character at the start of `s` (Unicode White_Space), or 0.
std::size_t space_at(std::string_view s) {
  // Reads byte i as unsigned, or 0 past the end, so the multi-byte checks below never index beyond
  // a truncated sequence.
  const auto b = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  const unsigned c0 = b(0);
  // ASCII space and the controls TAB through CR are one byte each.
  if (c0 == ' ' || (c0 >= 0x09 && c0 <= 0x0d)) return 1;
  // U+0085 and U+00A0 take two bytes in UTF-8.
  if (c0 == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  if (c0 == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;  // U+1680
  if (c0 == 0xe2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8a) || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf)) {
    return 3;  // U+2000..200A, U+2028, U+2029, U+202F
  }
  if (c0 == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;  // U+205F
  if (c0 == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// The length of the white-space character that ends `s`, or 0.
std::size_t space_before_end(std::string_view s) {
  // Tries the 1-, 2- and 3-byte tails in turn, and a tail counts only when space_at consumes all
  // of it. For "x\xc2\xa0", the tail "\xa0" alone gives 0 and the tail "\xc2\xa0" gives 2, so 2 is
  // returned.
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (space_at(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

// Strips UTF-8 white space from both ends; the first byte that does not start a white-space
// character stops each side.
std::string_view trim(std::string_view s) {
  while (std::size_t n = space_at(s)) s.remove_prefix(n);
  while (std::size_t n = space_before_end(s)) s.remove_suffix(n);
  return s;
}

// Value of one hexadecimal digit in either case, or -1 for any other character.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Copies the fields the source uses and accepts only an Airspy device selector; whether the gain
// kind matches is checked later, in open.
SourceResult<AirspySettings> AirspySettings::from_config(const engine::RadioConfig& config) {
  const auto* dev = std::get_if<engine::DeviceSelector::Airspy>(&config.device.value);
  if (!dev) return std::unexpected(SourceError::invalid_input("デバイスの種別が airspy ではない"));
  AirspySettings s;
  s.serial = dev->serial;
  s.gain = config.gain;
  s.center_hz = config.center_hz;
  s.sample_rate = config.sample_rate;
  s.ppm = config.ppm;
  return s;
}

// Trims, then accepts 1 to 16 hex digits, the most a 64-bit value holds, so no bits are shifted
// out. " 00ABcd " trims to "00ABcd" and gives 0xabcd.
SourceResult<std::uint64_t> parse_airspy_serial(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.empty() || t.size() > 16) return std::unexpected(SourceError::invalid_input("Airspy の serial は 1〜16 桁の 16 進数で指定する"));
  std::uint64_t v = 0;
  for (const char c : t) {
    const int d = hex_digit(c);
    if (d < 0) return std::unexpected(SourceError::invalid_input("Airspy の serial は 1〜16 桁の 16 進数で指定する"));
    // Each digit shifts the value one nibble left: "1f" gives 0x1, then 0x1f.
    v = (v << 4) | std::uint64_t(d);
  }
  return v;
}

std::uint64_t airspy_tuned_hz(std::uint64_t center_hz, double ppm) {
  // A positive ppm lowers the tune: 100000000 Hz at +10 ppm gives 100000000 / 1.00001 ≈ 99999000
  // Hz.
  double divisor = 1.0 + ppm * 1e-6;
  // A zero, negative or NaN divisor falls back to no correction; open already limits ppm to ±1000.
  if (!(divisor > 0.0)) divisor = 1.0;
  return text::round_cast<std::uint64_t>(double(center_hz) / divisor);
}

// Runs on the library's thread once per transfer. A nonzero return tells the library to stop
// streaming, which happens on a missing context, a malformed transfer or a closed queue.
extern "C" int airspy_rx_callback(AirspyTransfer* transfer) {
  if (!transfer || !transfer->ctx) return 1;
  auto* ctx = static_cast<AirspyStreamContext*>(transfer->ctx);
  const int count = transfer->sample_count;
  // Refuses a sample type other than the 0 that open set, a negative or oversized count, or a null
  // buffer with samples. It raises `invalid` so that the next fetch reports the error.
  if (transfer->sample_type != 0 || count < 0 || count > kAirspyMaxTransfer || (count > 0 && !transfer->samples)) {
    ctx->invalid.store(true);
    return 1;
  }
  // A transfer with lost samples adds one to `dropped`, however many it lost, and is still
  // delivered.
  if (transfer->dropped_samples != 0) ctx->dropped.fetch_add(1);
  // An empty transfer is accepted without queuing anything.
  if (count == 0) return 0;
  try {
    // Copies count × sizeof(Sample) bytes out of the transfer, so that the queued vector owns its
    // samples after the callback returns.
    std::vector<Sample> copy(static_cast<std::size_t>(count));
    std::memcpy(copy.data(), transfer->samples, std::size_t(count) * sizeof(Sample));
    // try_send never waits, so a full queue costs this transfer and bumps `dropped`; a closed
    // queue returns 1 to stop streaming.
    auto sent = ctx->sender.try_send(std::move(copy));
    if (!sent) {
      if (sent.error().kind == runtime::SendError<std::vector<Sample>>::Closed) return 1;
      ctx->dropped.fetch_add(1);
    }
  } catch (...) {
    // Out of memory on the library's thread: the transfer is lost, streaming goes on.
    ctx->dropped.fetch_add(1);
  }
  return 0;
}

// Converts the configuration to settings, then opens with them.
SourceResult<std::unique_ptr<AirspySource>> AirspySource::open(const engine::RadioConfig& config,
                                                               AirspyTimings timings) {
  auto settings = AirspySettings::from_config(config);
  if (!settings) return std::unexpected(std::move(settings.error()));
  return open(*settings, timings);
}

SourceResult<std::unique_ptr<AirspySource>> AirspySource::open(const AirspySettings& settings,
                                                               AirspyTimings timings) {
  // Checks every setting before touching hardware, so a bad configuration never loads the library
  // or opens a receiver.
  const auto* g = std::get_if<engine::GainConfig::Airspy>(&settings.gain.value);
  if (!g) return std::unexpected(SourceError::invalid_input("デバイス種別とゲイン設定の種別が一致しない"));
  if (auto r = check_airspy_gain(g->gain); !r) return std::unexpected(std::move(r.error()));
  auto serial = parse_airspy_serial(settings.serial);
  if (!serial) return std::unexpected(std::move(serial.error()));
  // The centre must lie within 24 MHz to 1.75 GHz, ppm must be finite and within ±1000, and the
  // rate must be nonzero.
  if (settings.center_hz < kMinHz || settings.center_hz > kMaxHz || !std::isfinite(settings.ppm) ||
      std::fabs(settings.ppm) > 1000.0 || settings.sample_rate == 0) {
    return std::unexpected(SourceError::invalid_input("Airspy の周波数・ppm・サンプルレートが範囲外"));
  }
  const std::uint64_t tune = airspy_tuned_hz(settings.center_hz, settings.ppm);
  // The correction can push an in-range centre out: 24000000 Hz at +1000 ppm tunes to about
  // 23976024 Hz and is refused.
  if (tune < kMinHz || tune > kMaxHz) return std::unexpected(SourceError::invalid_input("Airspy の ppm 補正後の周波数が範囲外"));

  auto lib = load_airspy_library();
  if (!lib) return std::unexpected(std::move(lib.error()));
  auto device = AirspyDevice::open(*lib, *serial);
  if (!device) return std::unexpected(std::move(device.error()));
  // From here on every return drops `device`, which closes it and frees the serial.
  const AirspyLibrary& l = **lib;
  AirspyHandle* h = device->handle();

  // Sample type 0 is the only one the callback accepts, so it is set before anything else.
  if (auto r = airspy_error_text(l, "サンプル形式", l.set_sample_type(h, 0)); !r) return std::unexpected(r.error());
  std::uint32_t count = 0;
  // A length of 0 asks only for the number of rates, which is written into `count`.
  if (auto r = airspy_error_text(l, "サンプルレート数", l.get_samplerates(h, &count, 0)); !r) {
    return std::unexpected(r.error());
  }
  // Zero rates, or more than 256, counts as a broken answer and is not allocated.
  if (count < 1 || count > 256) return std::unexpected(other("Airspy のサンプルレート数が不正"));
  std::vector<std::uint32_t> rates(count, 0);
  if (auto r = airspy_error_text(l, "サンプルレート一覧", l.get_samplerates(h, rates.data(), count)); !r) {
    return std::unexpected(r.error());
  }
  for (const auto rate : rates) {
    // Any zero entry fails the open as a malformed answer before planning.
    if (rate == 0) return std::unexpected(other("Airspy が 0 Hz のサンプルレートを返した"));
  }
  const auto ranges = airspy_sample_rates(rates);
  // plan_rate picks a device rate from the offered ranges plus a resampler plan to the requested
  // rate; no plan means the rate cannot be reached.
  const auto planned = plan_rate(double(settings.sample_rate), ranges);
  if (!planned) return std::unexpected(SourceError::invalid_input("Airspy はこのサンプルレートへ変換できない"));
  // Clamped into uint32_t for set_samplerate.
  const auto device_rate = text::saturating_cast<std::uint32_t>(planned->device_rate);
  if (auto r = airspy_error_text(l, "サンプルレート", l.set_samplerate(h, device_rate)); !r) {
    return std::unexpected(r.error());
  }
  // Within 24 MHz..1.75 GHz, so it fits 32 bits.
  if (auto r = airspy_error_text(l, "周波数", l.set_freq(h, std::uint32_t(tune))); !r) return std::unexpected(r.error());
  if (auto r = airspy_error_text(l, "バイアス T", l.set_rf_bias(h, g->bias_t ? 1 : 0)); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = apply_airspy_gain(l, h, g->gain); !r) return std::unexpected(r.error());

  // The queue carries copied transfers from the callback to fetch. The context holding its sender
  // lives on the heap, so the address given to the library stays fixed when the source moves.
  auto [tx, rx] = runtime::bounded<std::vector<Sample>>(kAirspyQueueCapacity);
  auto context = std::make_unique<AirspyStreamContext>(std::move(tx));
  AirspyStreamContext* ctx = context.get();
  // Built before start_rx, so the context the callback receives is already owned by the source
  // together with the device.
  std::unique_ptr<AirspySource> source(new AirspySource(std::move(rx), Resampler(planned->plan), std::move(context),
                                                        std::move(*device), double(settings.sample_rate),
                                                        double(settings.center_hz), timings));
  if (auto r = airspy_error_text(l, "受信開始", l.start_rx(h, &airspy_rx_callback, ctx)); !r) {
    return std::unexpected(r.error());  // the source goes, closing the device first
  }
  log::info(kTarget, "Airspy: serial={} rate={}（ハード {}） tune={}Hz（中心 {}Hz, {}ppm） gain={} bias_t={}",
            settings.serial, text::display(double(settings.sample_rate)), text::display(planned->device_rate), tune,
            text::display(double(settings.center_hz)), text::display(settings.ppm), airspy_gain_debug(g->gain),
            g->bias_t);
  return source;
}

AirspySource::AirspySource(runtime::QueueReceiver<std::vector<Sample>> rx, Resampler resampler,
                           std::unique_ptr<AirspyStreamContext> context, AirspyDevice device, double sample_rate,
                           double center_hz, AirspyTimings timings)
    : rx_(std::move(rx)),
      resampler_(std::move(resampler)),
      context_(std::move(context)),
      device_(std::move(device)),
      sample_rate_(sample_rate),
      center_hz_(center_hz),
      timings_(timings) {}

AirspySource::~AirspySource() {
  // Ends the library's streaming and its callback thread before the context goes.
  device_.close();
}

// fill_block builds `out` from repeated fetch calls and keeps pending_ and health_ across reads.
SourceResult<std::size_t> AirspySource::read_block(SampleBlock& out) {
  return fill_block(out, stop_, health_, pending_, kFailureLog, [this](SampleCarry& carry) { return fetch(carry); });
}

// Takes at most one transfer per call and resamples it into the carry's buffer. It polls the queue
// every `poll` until `wait` passes; with the defaults, that is up to 1000 ms in steps of at most 5
// ms.
FetchResult AirspySource::fetch(SampleCarry& carry) {
  // Once the callback has refused a transfer, every later fetch fails, because nothing clears the
  // flag.
  if (context_->invalid.load()) return other("Airspy が不正な IQ ブロックを返した");
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timings_.wait;
  while (true) {
    auto got = rx_.try_recv();
    if (got) {
      auto& buf = carry.buffer();
      resampler_.process(*got, buf);
      // A transfer that resamples to no output is reported as passing rather than as success.
      if (buf.empty()) return FetchPassing{"0サンプル"};
      return FetchOk{};
    }
    // The stop is reported by the block loop, which looks at the flag before every piece.
    if (stop_requested(stop_)) return FetchOk{};
    const auto now = Clock::now();
    if (now >= deadline) break;
    // Sleeps no longer than what remains of the wait, so the deadline is not overshot by a full
    // poll.
    std::this_thread::sleep_for(std::min<Clock::duration>(timings_.poll, deadline - now));
  }
  // An answer of 1 means the receiver is alive but quiet. Any other answer means the stream ended,
  // for example after the callback returned nonzero.
  if (device_.library().is_streaming(device_.handle()) == 1) return FetchPassing{"Airspy read がタイムアウト"};
  return other("Airspy の受信ストリームが停止した（USB 接続を確認）");
}

// Only an Airspy gain is accepted; apply_airspy_gain then checks the ranges itself.
SourceResult<void> AirspySource::set_gain(const GainSetting& gain) {
  const auto* a = std::get_if<GainSetting::Airspy>(&gain.value);
  if (!a) return std::unexpected(SourceError::invalid_input("Airspy には Airspy のゲインを指定する"));
  return apply_airspy_gain(device_.library(), device_.handle(), a->gain);
}

}  // namespace zyr::sdr::airspy
