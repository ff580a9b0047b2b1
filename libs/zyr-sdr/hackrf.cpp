/*
 * Opens and reads a HackRF receiver. open checks the gains, serial and rate plan, then opens the
 * board and creates and starts an RX stream. read_block drives fill_block, whose fetch callback
 * uses collect to gather signed 8-bit transfers into input_ and then resamples them into the carry
 * buffer. A read failure goes through fail, which stops the stream and latches failed_, so every
 * later fetch fails too.
 */
#include "zyr-sdr/hackrf.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <span>
#include <type_traits>
#include <utility>

#include "platform/log/log.hpp"
#include "platform/text/cast.hpp"
#include "platform/text/number.hpp"

namespace zyr::sdr {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kHackrfTarget = "zyr_sdr::hackrf";
constexpr FailureLog kHackrfFailure{kHackrfTarget};
// The longest time collect waits for transfers before returning what it has.
constexpr std::chrono::seconds kCollectTimeout{1};
// The one hardware rate range handed to plan_rate.
constexpr RateRange kHardwareRates{2000000.0, 20000000.0};
constexpr std::string_view kOpenStep = "デバイスを開く（周波数・サンプルレート・ゲインの設定を含む）";

SourceError step_error(std::string_view step, const HackRfError& e) {
  return SourceError(ErrorKind::Other, fmt::format("{}: {}", step, e.text()));
}

std::optional<SourceError> check_gains(std::uint8_t lna_db, std::uint8_t vga_db) {
  // Accepted LNA values are 0, 8, …, 40 and VGA values 0, 2, …, 62; for example, LNA 16 with VGA
  // 20 passes, while LNA 12 fails.
  if (lna_db >= 41 || lna_db % 8 != 0) return SourceError::invalid_input("LNA ゲインは 0〜40 dB の 8 dB 刻み");
  if (vga_db >= 63 || vga_db % 2 != 0) return SourceError::invalid_input("VGA ゲインは 0〜62 dB の 2 dB 刻み");
  return std::nullopt;
}

// Signed 8-bit I/Q pairs to samples, v / 128.
void convert_s8_pairs(const std::uint8_t* bytes, std::size_t samples, Sample* out) {
  float* f = reinterpret_cast<float*>(out);
  // Each byte is read as int8, so 0x80 gives −1.0 and 0x7f gives 127/128.
  for (std::size_t i = 0; i < 2 * samples; ++i) f[i] = float(static_cast<std::int8_t>(bytes[i])) * 0.0078125f;
}

}  // namespace

std::optional<HackRfParams> HackRfParams::from_config(const engine::RadioConfig& config) {
  const auto* dev = std::get_if<engine::DeviceSelector::HackRf>(&config.device.value);
  if (!dev) return std::nullopt;
  return HackRfParams{dev->serial, config.center_hz, config.sample_rate, config.ppm, config.gain};
}

std::uint64_t hackrf_tuning_frequency(double center_hz, double ppm) {
  double t = center_hz;
  if (std::isfinite(center_hz) && std::isfinite(ppm)) {
    // Divides out the ppm error: a 100 MHz center with +10 ppm gives 100e6 / 1.00001 ≈ 99 999 000
    // Hz. Non-finite inputs, or a divisor ≤ 0, leave the center unchanged.
    const double d = 1.0 + ppm * 0.000001;
    if (d > 0.0) t = center_hz / d;
  }
  return text::round_cast<std::uint64_t>(t);
}

SourceError hackrf_error_text(const HackRfError& error) { return SourceError(ErrorKind::Other, error.text()); }

// ---- Opening -----------------------------------------------------------------------------

SourceResult<std::unique_ptr<HackRfSource>> HackRfSource::open(const HackRfParams& params, HackRfDriver& driver) {
  const auto* gain = std::get_if<engine::GainConfig::HackRf>(&params.gain.value);
  if (!gain) return std::unexpected(SourceError::invalid_input("デバイス種別とゲイン設定の種別が一致しない"));
  if (auto e = check_gains(gain->lna_db, gain->vga_db)) return std::unexpected(std::move(*e));
  const auto serial = parse_hackrf_serial(params.serial);
  if (!serial) return std::unexpected(SourceError::invalid_input("HackRF の serial が 16 進でない"));
  // Rate planning runs before the board is touched, so an unsupported rate fails without opening
  // it.
  const auto planned = plan_rate(double(params.sample_rate), std::span<const RateRange>(&kHardwareRates, 1));
  if (!planned) return std::unexpected(SourceError::invalid_input("HackRF はこのサンプルレートを受けられない"));

  HackRfConfig config;
  config.serial = *serial;
  config.frequency_hz = hackrf_tuning_frequency(double(params.center_hz), params.ppm);
  config.sample_rate_hz = text::saturating_cast<std::uint32_t>(planned->device_rate);
  config.lna_db = gain->lna_db;
  config.vga_db = gain->vga_db;
  config.amp = gain->amp;
  config.bias_t = gain->bias_t;
  if (auto v = validate_hackrf_config(config); !v) return std::unexpected(step_error(kOpenStep, v.error()));

  auto board = driver.open(config);
  if (!board) return std::unexpected(step_error(kOpenStep, board.error()));
  // A failure at any later step returns early, and the board and stream opened so far are released
  // with their unique_ptrs.
  auto stream = (*board)->create_rx_stream();
  if (!stream) return std::unexpected(step_error("RX ストリームの確保", stream.error()));
  if (auto r = (*stream)->start(); !r) return std::unexpected(step_error("読み出しの開始", r.error()));

  log::info(
      kHackrfTarget,
      "HackRF: 開いた serial={} rate={}（ハード {}） tune={}Hz（中心 {}Hz, {}ppm） amp={} lna={}dB vga={}dB bias_t={}",
      params.serial, params.sample_rate, text::display(planned->device_rate), config.frequency_hz,
      text::display(double(params.center_hz)), text::display(params.ppm), gain->amp, unsigned(gain->lna_db),
      unsigned(gain->vga_db), gain->bias_t);
  return std::unique_ptr<HackRfSource>(new HackRfSource(std::move(*board), std::move(*stream), planned->plan,
                                                        double(params.sample_rate), double(params.center_hz)));
}

// input_ holds one block of converted samples; collect fills at most that many per fetch.
HackRfSource::HackRfSource(std::unique_ptr<HackRfBoard> board, std::unique_ptr<HackRfRxStream> stream,
                           const RatePlan& plan, double sample_rate, double center_hz)
    : board_(std::move(board)),
      stream_(std::move(stream)),
      input_(kBlockSamples),
      resampler_(plan),
      sample_rate_(sample_rate),
      center_hz_(center_hz) {}

HackRfSource::~HackRfSource() {
  // The stream is stopped and released before the board it was created from.
  if (stream_) {
    if (auto r = stream_->stop(); !r) log::warn(kHackrfTarget, "HackRF: {}", r.error().text());
    stream_.reset();
  }
  board_.reset();
}

// ---- Reading -----------------------------------------------------------------------------

SourceResult<std::size_t> HackRfSource::read_block(SampleBlock& out) {
  auto result =
      fill_block(out, stop_, health_, resampled_, kHackrfFailure, [this](SampleCarry& carry) { return fetch(carry); });
  // lost_transfers is cumulative, so a warning is logged only when it has grown since the last
  // read.
  if (stream_) {
    const std::uint64_t lost = stream_->lost_transfers();
    if (lost > lost_seen_) {
      lost_seen_ = lost;
      log::warn(kHackrfTarget, "HackRF: 復号が追いつかず転送を落とした（累計 {}）", lost);
    }
  }
  return result;
}

std::uint64_t HackRfSource::dropped_count() const {
  // Adds the overflows counted in health_ to the stream's lost transfers, or to the last count
  // seen when there is no stream.
  return health_.overflows + (stream_ ? stream_->lost_transfers() : lost_seen_);
}

FetchResult HackRfSource::fetch(SampleCarry& carry) {
  if (!stream_) return SourceError(ErrorKind::Other, "HackRF の RX ストリームが閉じている");
  // A stream that reports a state, or an earlier failure, ends the read through fail.
  if (auto state = stream_->state()) return fail(*state);
  if (failed_) return fail(HackRfError::stream(HackRfStreamState::Stopped));

  auto collected = collect();
  if (!collected) return fail(collected.error());
  if (*collected == 0) return FetchPassing{"HackRF read がタイムアウト（0 サンプル）"};
  resampler_.process(std::span<const Sample>(input_.data(), *collected), carry.buffer());
  // The resampler can take input without producing output yet, and that also counts as passing.
  if (carry.available() == 0) return FetchPassing{"0サンプル"};
  return FetchOk{};
}

HackRfResult<std::size_t> HackRfSource::collect() {
  // One deadline covers the whole call, so collect returns a partial count once the deadline
  // passes between transfers.
  const auto deadline = Clock::now() + kCollectTimeout;
  std::size_t n = 0;
  while (n < input_.size()) {
    // current_ holds a transfer across calls until all its bytes are converted; current_offset_
    // marks how far conversion has got.
    if (!current_) {
      if (Clock::now() >= deadline) break;
      auto next = stream_->wait(deadline);
      if (!next) return std::unexpected(std::move(next.error()));
      // wait found nothing before the deadline, so the samples gathered so far are returned.
      if (!*next) break;
      current_ = std::move(**next);
      current_offset_ = 0;
      // Each sample is two bytes, so an odd length cannot be split; a length beyond the buffer or
      // the transfer size is refused before reading.
      if (current_->length % 2 != 0) return std::unexpected(HackRfError::stream(HackRfStreamState::OddLength));
      if (current_->length > current_->buffer.size() || current_->length > kHackRfTransferBytes) {
        return std::unexpected(HackRfError::stream(HackRfStreamState::Oversized));
      }
    }
    // Example: a 10-byte transfer with 3 sample slots left converts 3 samples, moves the offset to
    // 6, and keeps the remaining 4 bytes for the next call.
    const std::size_t k = std::min((current_->length - current_offset_) / 2, input_.size() - n);
    convert_s8_pairs(current_->buffer.data() + current_offset_, k, input_.data() + n);
    current_offset_ += 2 * k;
    n += k;
    if (current_offset_ >= current_->length) {
      HackRfCompletion used = std::move(*current_);
      current_.reset();
      // A fully consumed transfer is handed back to the stream for reuse.
      if (auto r = stream_->resubmit(std::move(used)); !r) return std::unexpected(std::move(r.error()));
    }
  }
  return n;
}

SourceError HackRfSource::fail(const HackRfError& error) {
  failed_ = true;
  // Drops any half-read transfer. A stop failure is only logged, so the read error stays the one
  // reported.
  current_.reset();
  if (auto r = stream_->stop(); !r) {
    log::warn(kHackrfTarget, "HackRF: {}", r.error().context("turn radio off after RX failure").text());
  }
  return SourceError(ErrorKind::Other, fmt::format("HackRF read 失敗: {}", error.text()));
}

// ---- Gain --------------------------------------------------------------------------------

SourceResult<void> HackRfSource::set_gain(const GainSetting& gain) {
  return std::visit(
      [&](const auto& g) -> SourceResult<void> {
        using T = std::decay_t<decltype(g)>;
        if constexpr (std::is_same_v<T, GainSetting::HackRf>) {
          // Gains are checked before any board call. Amp, LNA and VGA are then set in that order,
          // stopping at the first failure, which can leave the earlier ones applied.
          if (auto e = check_gains(g.lna_db, g.vga_db)) return std::unexpected(std::move(*e));
          HackRfResult<void> r = board_->set_amp(g.amp);
          if (r) r = board_->set_lna_gain(g.lna_db);
          if (r) r = board_->set_vga_gain(g.vga_db);
          if (!r) return std::unexpected(hackrf_error_text(r.error()));
          return {};
        } else if constexpr (std::is_same_v<T, GainSetting::RtlSdr>) {
          return std::unexpected(SourceError::invalid_input("HackRF に RTL-SDR のゲインは渡せない"));
        } else if constexpr (std::is_same_v<T, GainSetting::Airspy>) {
          return std::unexpected(SourceError::invalid_input("このデバイスに Airspy のゲインは渡せない"));
        } else if constexpr (std::is_same_v<T, GainSetting::Soapy>) {
          return std::unexpected(SourceError::invalid_input("HackRF に SoapySDR のゲインは渡せない"));
        } else {
          return std::unexpected(SourceError::invalid_input("HackRF に SpyServer のゲインは渡せない"));
        }
      },
      gain.value);
}

}  // namespace zyr::sdr
