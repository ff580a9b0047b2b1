/*
 * Drives an RTL-SDR dongle as a sample source. open sets the device up one step at a time, failing
 * with the name of the step that went wrong, and then hands the device to an asynchronous reader.
 * read_block fills blocks through fill_block, which calls fetch for each new chunk of raw bytes
 * and turns them into samples with convert_u8_pairs. Gain changes go to the reader through its
 * control channel while it runs. The destructor raises the reader's stop flag before releasing it.
 */
#include "zyr-sdr/rtlsdr.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>
#include <type_traits>
#include <utility>

#include "dongleport/dongleport.hpp"
#include "platform/log/log.hpp"
#include "platform/text/cast.hpp"
#include "platform/text/debug.hpp"
#include "platform/text/number.hpp"

namespace zyr::sdr {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kRtlsdrTarget = "zyr_sdr::rtlsdr";
constexpr FailureLog kRtlsdrFailure{kRtlsdrTarget};

}  // namespace

std::optional<RtlSdrParams> RtlSdrParams::from_config(const engine::RadioConfig& config) {
  const auto* dev = std::get_if<engine::DeviceSelector::RtlSdr>(&config.device.value);
  // A configuration for any other device kind gives no parameters.
  if (!dev) return std::nullopt;
  return RtlSdrParams{dev->serial, config.center_hz, config.sample_rate, config.ppm, config.gain};
}

SourceError rtl_error_text(const dongleport::RtlError& error) {
  return SourceError(ErrorKind::Other, error.to_string());
}

SourceError format_open_error(std::string_view step, const dongleport::RtlError& error) {
  return SourceError(ErrorKind::Other, fmt::format("{}: {}", step, error.to_string()));
}

std::string unknown_error_text(const dongleport::RtlError& error) {
  return fmt::format("不明（{}）", error.to_string());
}

std::int32_t rtl_ppm_correction(double ppm) {
  // A NaN or infinite ppm value means no correction.
  if (!std::isfinite(ppm)) return 0;
  return text::round_cast<std::int32_t>(ppm);
}

std::optional<std::int32_t> rtl_gain_tenths(const engine::RtlGain& gain) {
  if (const auto* m = std::get_if<engine::RtlGain::ManualDb>(&gain.value)) {
    // The gain is given in tenths of a dB, so 28.0 dB becomes 280. No value (nullopt) means
    // automatic gain.
    return text::round_cast<std::int32_t>(m->db * 10.0f);
  }
  return std::nullopt;
}

std::string rtl_gain_debug_text(const engine::RtlGain& gain) {
  if (const auto* m = std::get_if<engine::RtlGain::ManualDb>(&gain.value)) {
    return text::DebugStruct("ManualDb").field("db", text::debug(m->db)).finish();
  }
  return "Auto";
}

// ---- Opening -----------------------------------------------------------------------------

SourceResult<std::unique_ptr<RtlSdrSource>> RtlSdrSource::open(const RtlSdrParams& params, zyr::usb::Backend& backend,
                                                               RtlSdrTimings timings) {
  const auto* gain = std::get_if<engine::GainConfig::RtlSdr>(&params.gain.value);
  // The gain settings must be the RTL-SDR kind to match this device.
  if (!gain) return std::unexpected(SourceError::invalid_input("デバイス種別とゲイン設定の種別が一致しない"));

  auto opened = dongleport::RtlDevice::open(backend, params.serial);
  if (!opened) return std::unexpected(format_open_error("デバイスを開く", opened.error()));
  // From here every early return drops the device, which powers it down and releases it.
  dongleport::RtlDevice& dev = *opened;
  auto step = [](std::string_view name, const dongleport::RtlResult<>& r) -> std::optional<SourceError> {
    if (r) return std::nullopt;
    return format_open_error(name, r.error());
  };

  if (gain->direct_sampling) {
    if (auto e = step("ダイレクトサンプリング", dev.set_direct_sampling())) return std::unexpected(std::move(*e));
  }
  if (auto e = step("サンプルレート", dev.set_sample_rate(params.sample_rate))) return std::unexpected(std::move(*e));
  // Frequencies above the 32-bit range are clamped to its maximum. The log shows both the tuned
  // value and the requested centre.
  const auto tune = std::uint32_t(std::min<std::uint64_t>(params.center_hz, std::numeric_limits<std::uint32_t>::max()));
  if (auto e = step("周波数", dev.set_center_freq(tune))) return std::unexpected(std::move(*e));
  if (auto e = step("周波数補正", dev.set_freq_correction(rtl_ppm_correction(params.ppm)))) {
    return std::unexpected(std::move(*e));
  }
  if (auto e = step("ゲイン", dev.set_tuner_gain(rtl_gain_tenths(gain->gain)))) return std::unexpected(std::move(*e));
  if (auto e = step("バイアス T", dev.set_bias_tee(gain->bias_t))) return std::unexpected(std::move(*e));
  if (auto e = step("バッファのリセット", dev.reset_buffer())) return std::unexpected(std::move(*e));

  std::string tuner;
  // Failing to read the tuner's information does not fail open; it only changes the log text.
  if (auto info = dev.tuner->get_info()) {
    tuner = info->id;
  } else {
    tuner = unknown_error_text(info.error());
  }
  const std::string blog(dongleport::blog_model_text(dev.blog));
  // The dongle's EEPROM can keep the bias tee powered whatever the setting says.
  const bool bias_forced = dev.force_bt && !gain->bias_t;

  // The device is moved into the reader, which owns it from here on.
  auto reader = std::move(dev).start_async();
  if (!reader) return std::unexpected(format_open_error("読み出しの開始", reader.error()));

  log::info(
      kRtlsdrTarget,
      "RTL-SDR: 開いた serial={} tuner={} blog={} rate={} tune={}Hz（中心 {}Hz, {}ppm） gain={} bias_t={}{} direct={}",
      params.serial, tuner, blog, params.sample_rate, tune, text::display(double(params.center_hz)),
      text::display(params.ppm), rtl_gain_debug_text(gain->gain), gain->bias_t,
      bias_forced ? "（EEPROM の設定により給電中）" : "", gain->direct_sampling);
  return std::unique_ptr<RtlSdrSource>(
      new RtlSdrSource(std::move(*reader), double(params.sample_rate), double(params.center_hz), timings));
}

RtlSdrSource::RtlSdrSource(dongleport::AsyncReader reader, double sample_rate, double center_hz, RtlSdrTimings timings)
    : sample_rate_(sample_rate), center_hz_(center_hz), timings_(timings) {
  reader_.emplace(std::move(reader));
}

RtlSdrSource::~RtlSdrSource() {
  // The stop flag is raised first so that the reader thread ends and the reset below can join it.
  if (reader_) reader_->stop()->store(true);
  reader_.reset();  // joins the reader thread, which powers the dongle down as it ends
}

// Adds the overflows fill_block counted to the chunks the reader itself dropped.
std::uint64_t RtlSdrSource::dropped_count() const { return health_.overflows + reader_->dropped(); }

// ---- Reading -----------------------------------------------------------------------------

std::size_t RtlSdrSource::Current::drain(std::span<Sample> dst) {
  const std::size_t n = convert_u8_pairs(std::span<const std::uint8_t>(bytes).subspan(offset), dst);
  offset += 2 * n;
  return n;
}

SourceResult<std::size_t> RtlSdrSource::read_block(SampleBlock& out) {
  // Comparing the drop count before and after means a warning is logged only when this call saw
  // new drops.
  const std::uint64_t dropped_before = reader_->dropped();
  auto result = fill_block(out, stop_, health_, current_, kRtlsdrFailure, [this](Current& c) { return fetch(c); });
  const std::uint64_t dropped_now = reader_->dropped();
  if (dropped_now > dropped_before) {
    log::warn(kRtlsdrTarget, "RTL-SDR: 復号が追いつかずチャンクを落とした（累計 {}）", dropped_now);
  }
  return result;
}

FetchResult RtlSdrSource::fetch(Current& current) {
  const auto deadline = Clock::now() + timings_.sample_wait;
  std::optional<dongleport::ReaderMessage> message;
  // Polls the reader's queue, sleeping between polls, until a message arrives, a stop is requested
  // or sample_wait runs out.
  while (!(message = reader_->try_recv())) {
    if (stop_requested(stop_)) {
      // Also asks the reader to stop, so it stops producing chunks.
      reader_->stop()->store(true);
      return FetchPassing{std::string(kStopRequested)};
    }
    if (Clock::now() >= deadline) return FetchPassing{"1 秒間サンプルが届かない"};
    // Uses the sleep function from timings when one is set, otherwise a real sleep.
    if (timings_.sleep) {
      timings_.sleep(timings_.poll);
    } else {
      std::this_thread::sleep_for(timings_.poll);
    }
  }
  // An error message from the reader becomes an error from fetch.
  if (!message->has_value()) return rtl_error_text(message->error());
  if (auto* samples = std::get_if<dongleport::Samples>(&**message)) {
    current.bytes = std::move(samples->bytes);
    current.offset = 0;
    // Fewer than two bytes hold no whole sample, so this chunk is passed over.
    if (current.bytes.size() < 2) return FetchPassing{"0サンプル"};
    return FetchOk{};
  }
  // Any other kind of message is passed over.
  return FetchPassing{"再設定の境界"};
}

// ---- Gain --------------------------------------------------------------------------------

SourceResult<void> RtlSdrSource::set_gain(const GainSetting& gain) {
  return std::visit(
      [&](const auto& g) -> SourceResult<void> {
        using T = std::decay_t<decltype(g)>;
        if constexpr (std::is_same_v<T, GainSetting::RtlSdr>) {
          // The device belongs to the reader, so the new gain goes through its control channel.
          auto r = reader_->control(dongleport::SetGain{rtl_gain_tenths(g.gain)});
          if (!r) return std::unexpected(rtl_error_text(r.error()));
          return {};
        } else if constexpr (std::is_same_v<T, GainSetting::Airspy>) {
          // Gain settings for other devices are refused as invalid input.
          return std::unexpected(SourceError::invalid_input("このデバイスに Airspy のゲインは渡せない"));
        } else if constexpr (std::is_same_v<T, GainSetting::HackRf>) {
          return std::unexpected(SourceError::invalid_input("RTL-SDR に HackRF のゲインは渡せない"));
        } else if constexpr (std::is_same_v<T, GainSetting::Soapy>) {
          return std::unexpected(SourceError::invalid_input("RTL-SDR に SoapySDR のゲインは渡せない"));
        } else {
          return std::unexpected(SourceError::invalid_input("RTL-SDR に SpyServer のゲインは渡せない"));
        }
      },
      gain.value);
}

// ---- Gain steps --------------------------------------------------------------------------

SourceResult<std::vector<float>> list_rtl_gains(std::string_view serial, zyr::usb::Backend& backend) {
  auto dev = dongleport::RtlDevice::open(backend, serial);
  if (!dev) return std::unexpected(rtl_error_text(dev.error()));
  auto gains = dev->tuner->get_gains();
  if (!gains) return std::unexpected(rtl_error_text(gains.error()));
  std::vector<float> out;
  out.reserve(gains->size());
  // The tuner lists its gains in tenths of a dB: 280 becomes 28.0.
  for (std::int32_t g : *gains) out.push_back(float(g) / 10.0f);
  return out;  // the device goes here, powered down
}

}  // namespace zyr::sdr
