/*
 * Opens a SoapySDR receiver and serves it as an IqSource. open loads the library, resolves and
 * claims the device, then makes it. It then sets the device up in a fixed order: it picks a device
 * rate with plan_rate, checks the rate the device read back, tunes, applies gain, writes the bias
 * setting, stores the capabilities and starts the stream. Any failure returns an error, and the
 * locals unwind so the device closes before the claim goes. Afterwards read_block hands fill_block
 * a callback that runs fetch, one library read at a time, pushing samples through the resampler
 * into the carry. set_gain reuses the gain routine that open uses, against the element list
 * captured at open.
 */
#include "zyr-sdr/soapy/source.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <variant>

#include "platform/log/log.hpp"
#include "platform/text/cast.hpp"
#include "platform/text/number.hpp"

namespace zyr::sdr::soapy {
namespace {

// Compares byte by byte and folds only ASCII A-Z to lower case, so other bytes must match exactly.
// The four-iterator std::equal makes strings of different length unequal.
bool iequals_ascii(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// A rate in whole hertz for messages (half away from zero).
std::string whole_hz(double hz) {
  // NaN and infinite rates cannot be rounded to an integer, so they go through text::display
  // instead. A finite 2400000.5 prints as 2400001.
  if (!std::isfinite(hz)) return text::display(hz);
  return fmt::format("{}", text::round_cast<std::int64_t>(hz));
}

SourceError no_plan_error(std::uint32_t wanted, const std::vector<RateRange>& ranges) {
  std::optional<double> top;
  // Keeps the largest finite maximum over all ranges and skips non-finite ones. When none is left,
  // the message says the device declared no rate instead of naming a maximum.
  for (const RateRange& r : ranges) {
    if (std::isfinite(r.maximum) && (!top || r.maximum > *top)) top = r.maximum;
  }
  const std::string detail =
      top ? fmt::format("機種の最大レートは {} Hz", whole_hz(*top)) : std::string("機種がレートを申告していない");
  return SourceError(ErrorKind::InvalidInput,
                     fmt::format("この機種はサンプルレート {} Hz を受けられない（{}）", wanted, detail));
}

// The frequency to program when the device does not correct by itself.
double software_corrected(double center_hz, double ppm) {
  // Dividing by 1 + ppm/1e6 pre-compensates the oscillator error: 100 MHz at +10 ppm gives a
  // factor of 1.00001 and programs about 99,999,000 Hz. A non-finite input, or a factor at or
  // below zero (ppm of -1e6 or less), leaves the centre unchanged.
  const double factor = 1.0 + ppm * 1e-6;
  if (std::isfinite(center_hz) && std::isfinite(ppm) && factor > 0.0) return center_hz / factor;
  return center_hz;
}

SourceResult<void> tune(SoapyDevice& device, const SoapyOpenRequest& req) {
  const double center = double(req.center_hz);
  // A hackrf driver, in any letter case, is always corrected in software, and the device is never
  // asked whether it can correct by itself.
  if (iequals_ascii(req.driver, "hackrf")) return device.set_frequency(software_corrected(center, req.ppm));
  auto has = device.has_frequency_correction();
  // A failing capability query aborts tuning. A false answer falls back to software correction of
  // the programmed frequency.
  if (!has) return std::unexpected(std::move(has.error()));
  if (!*has) return device.set_frequency(software_corrected(center, req.ppm));
  // With device-side correction the exact centre is programmed first. The correction is then
  // always written, as 0 when ppm is zero or not finite.
  if (auto r = device.set_frequency(center); !r) return r;
  double correction = 0.0;
  // For rtlsdr, 2.5 ppm is sent as 3 and -2.5 as -3; other drivers receive 2.5 unchanged.
  if (req.ppm != 0.0 && std::isfinite(req.ppm)) {
    // This driver takes whole ppm only.
    correction = iequals_ascii(req.driver, "rtlsdr") ? double(text::round_cast<std::int32_t>(req.ppm)) : req.ppm;
  }
  return device.set_frequency_correction(correction);
}

SourceResult<void> refuse(const char* text) { return std::unexpected(SourceError(ErrorKind::InvalidInput, text)); }

}  // namespace

// Fails unless the device selector and the gain config both hold their Soapy alternatives;
// otherwise every field is copied one to one.
SourceResult<SoapyOpenRequest> SoapyOpenRequest::from_config(const engine::RadioConfig& config) {
  const auto* dev = std::get_if<engine::DeviceSelector::Soapy>(&config.device.value);
  if (!dev) return std::unexpected(SourceError(ErrorKind::InvalidInput, "デバイスの種別が soapy ではない"));
  const auto* gain = std::get_if<engine::GainConfig::Soapy>(&config.gain.value);
  if (!gain) return std::unexpected(SourceError(ErrorKind::InvalidInput, "デバイス種別とゲイン設定の種別が一致しない"));
  SoapyOpenRequest r;
  r.driver = dev->driver;
  r.serial = dev->serial;
  r.args = dev->args;
  r.agc = gain->agc;
  r.elements.assign(gain->elements.begin(), gain->elements.end());  // a map is already in name order
  r.bias_t = gain->bias_t;
  r.center_hz = config.center_hz;
  r.ppm = config.ppm;
  r.sample_rate = config.sample_rate;
  return r;
}

SourceResult<void> apply_soapy_gain_elements(SoapyDevice& device, bool has_gain_mode,
                                             std::span<const GainElement> declared, bool automatic,
                                             std::span<const std::pair<std::string, double>> requested) {
  // Without a gain mode the automatic flag is ignored, and the requested elements are always
  // written.
  if (has_gain_mode) {
    if (auto r = device.set_gain_mode(automatic); !r) return r;
    if (automatic) return {};  // the device sets its elements itself
  }
  for (const auto& [name, value] : requested) {
    // A linear, case-sensitive name match against the declared list. Because unknown names only
    // log a warning, a config that names an element the device lacks still opens.
    const auto it =
        std::find_if(declared.begin(), declared.end(), [&](const GainElement& g) { return g.name == name; });
    if (it == declared.end()) {
      log::warn(kSourceTarget, "SoapySDR: この機種が申告していないゲイン要素 {} は無視する", name);
      continue;
    }
    if (!std::isfinite(value)) {
      log::warn(kSourceTarget, "SoapySDR: ゲイン要素 {} の値が数でないので無視する", name);
      continue;
    }
    // min before max: a range declared upside down still gives a value inside the declared pair.
    const double db = std::min(std::max(value, it->min_db), it->max_db);
    if (auto r = device.set_gain_element(name, db); !r) return r;
  }
  return {};
}

SourceResult<std::unique_ptr<SoapySource>> SoapySource::open(const SoapyOpenRequest& request) {
  return open(SoapyContext::process(), request);
}

// Each step passes its error on unchanged, except a failed claim. That becomes a busy error whose
// text separates a capability query holding the device from an already open source.
SourceResult<std::unique_ptr<SoapySource>> SoapySource::open(const SoapyContext& ctx, const SoapyOpenRequest& req) {
  auto library = require_soapy_library(ctx.load);
  if (!library) return std::unexpected(std::move(library.error()));

  auto entry = resolve_soapy_device(**library, ctx.devices, req.driver, req.serial, req.args);
  if (!entry) return std::unexpected(std::move(entry.error()));

  auto claim = soapy_claim_device(ctx.registry, req.driver, req.serial, *entry, false);
  if (!claim) {
    return std::unexpected(soapy_busy_error(claim.error().query_holds ? "このデバイスは能力の問い合わせ中で開けなかった"
                                                                      : "このデバイスはすでに開いている"));
  }

  // Declared after the claim, so a failure below closes the device before the claim goes.
  auto made = soapy_make_device(std::move(*library), soapy_kwargs(req.driver, req.serial, *entry));
  if (!made) return std::unexpected(std::move(made.error()));
  std::unique_ptr<SoapyDevice> device = std::move(*made);

  auto ranges = device->rate_ranges();
  if (!ranges) return std::unexpected(std::move(ranges.error()));
  // The result pairs a device_rate the hardware accepts with the RatePlan the resampler uses to
  // reach req.sample_rate. No plan means no declared range fits.
  const auto planned = plan_rate(double(req.sample_rate), *ranges);
  if (!planned) return std::unexpected(no_plan_error(req.sample_rate, *ranges));

  if (auto r = device->set_sample_rate(planned->device_rate); !r) return std::unexpected(std::move(r.error()));
  const double actual = device->sample_rate();
  // The read-back rate must lie within 1 Hz of the rate asked for, and the negated <= also rejects
  // a NaN read-back. Asking 2048000 and reading 2048000.4 passes; reading 2048002 fails.
  if (!(std::abs(actual - planned->device_rate) <= 1.0)) {
    return std::unexpected(SourceError(
        ErrorKind::Other,
        fmt::format("要求 {} Hz に対して機種が {} Hz を設定した", whole_hz(planned->device_rate), whole_hz(actual))));
  }

  if (auto r = tune(*device, req); !r) return std::unexpected(std::move(r.error()));

  auto gains = device->gain_elements();
  if (!gains) return std::unexpected(std::move(gains.error()));
  const bool has_gain_mode = device->has_gain_mode();
  if (auto r = apply_soapy_gain_elements(*device, has_gain_mode, *gains, req.agc, req.elements); !r) {
    return std::unexpected(std::move(r.error()));
  }

  const auto bias_key = soapy_bias_setting_key(req.driver);
  // Only drivers that get a key from soapy_bias_setting_key receive the bias write. A failed write
  // only logs a warning, so the source still opens.
  if (bias_key) {
    if (auto r = device->write_setting(*bias_key, req.bias_t ? "true" : "false"); !r) {
      log::warn(kSourceTarget, "SoapySDR: 給電の設定（{}）に失敗した: {}", *bias_key, r.error().message);
    }
  }

  // Stored only after rate, tuning and gain have succeeded. The bias flag records whether a key
  // exists, not whether the write worked.
  store_soapy_caps(ctx.caps, req.driver, req.serial, *entry,
                   SoapyCapabilities{*gains, has_gain_mode, *ranges, bias_key.has_value()});

  // The stream starts last, so a failure in any earlier step never leaves a running stream.
  if (auto r = device->start_stream(); !r) return std::unexpected(std::move(r.error()));

  // The constructor is private, so std::make_unique cannot reach it and new is used directly.
  return std::unique_ptr<SoapySource>(
      new SoapySource(std::move(*claim), std::move(device), planned->plan, std::move(*gains), has_gain_mode, req));
}

// sample_rate_ reports the requested delivery rate, not the device rate, because the resampler
// converts between the two. read_buf_ is sized to kReadSamples up front, so fetch reads into it
// without allocating.
SoapySource::SoapySource(SoapyClaim claim, std::unique_ptr<SoapyDevice> device, const RatePlan& plan,
                         std::vector<GainElement> gains, bool has_gain_mode, const SoapyOpenRequest& request)
    : claim_(std::move(claim)),
      device_(std::move(device)),
      resampler_(plan),
      read_buf_(kReadSamples, Sample{}),
      gains_(std::move(gains)),
      has_gain_mode_(has_gain_mode),
      sample_rate_(double(request.sample_rate)),
      center_hz_(double(request.center_hz)) {}

SoapySource::~SoapySource() {
  device_.reset();  // stream and device first; the claim wakes waiters only once it is free
}

FetchResult SoapySource::fetch(SampleCarry& carry) {
  // A positive return is a sample count and anything else is a status code. The count is clamped
  // to the buffer size before it is sliced.
  const int r = device_->read_stream(read_buf_, kReadTimeoutUs);
  if (r > 0) {
    const std::size_t n = std::min(std::size_t(r), read_buf_.size());
    resampler_.process(std::span<const Sample>(read_buf_.data(), n), carry.buffer());
    // A read that leaves the carry empty after resampling counts as passing rather than ok.
    if (carry.available() == 0) return FetchPassing{"0サンプル"};
    return FetchOk{};
  }
  switch (r) {
    case 0:
      return FetchPassing{"SoapySDR readStream が 0 サンプルを返した"};
    // Timeout, corruption and overflow are soft results that fill_block receives as passing. Only
    // overflows are counted, and that count is what dropped_count reports.
    case kSoapyTimeout:
      return FetchPassing{"SoapySDR readStream がタイムアウト"};
    case kSoapyCorruption:
      return FetchPassing{"SoapySDR readStream が corruption を報告"};
    case kSoapyOverflow:
      ++health_.overflows;
      return FetchPassing{"SoapySDR readStream が overflow を報告"};
    default: {
      // Any other code is fatal. The library's last error text is appended, with a fixed fallback
      // when it is empty.
      std::string why = device_->last_error_text();
      if (why.empty()) why = "理由は不明";
      return SourceError(ErrorKind::Other, fmt::format("SoapySDR readStream 失敗（{}）: {}", r, why));
    }
  }
}

SourceResult<std::size_t> SoapySource::read_block(SampleBlock& out) {
  // The stop flag, health counters and carry are members, so they persist across calls and
  // leftover samples from one block start the next.
  return fill_block(out, stop_, health_, carry_, FailureLog{kSourceTarget},
                    [this](SampleCarry& carry) { return fetch(carry); });
}

SourceResult<void> SoapySource::set_gain(const GainSetting& gain) {
  // Only the Soapy alternative is applied, using the element list and gain-mode flag captured at
  // open. Every other alternative is refused with InvalidInput; the final else takes whatever
  // remains, which its message names as Airspy.
  return std::visit(
      [&](const auto& g) -> SourceResult<void> {
        using T = std::decay_t<decltype(g)>;
        if constexpr (std::is_same_v<T, GainSetting::Soapy>) {
          return apply_soapy_gain_elements(*device_, has_gain_mode_, gains_, g.agc, g.elements);
        } else if constexpr (std::is_same_v<T, GainSetting::RtlSdr>) {
          return refuse("SoapySDR のデバイスに RTL-SDR のゲインは渡せない");
        } else if constexpr (std::is_same_v<T, GainSetting::HackRf>) {
          return refuse("SoapySDR のデバイスに HackRF のゲインは渡せない");
        } else if constexpr (std::is_same_v<T, GainSetting::SpyServer>) {
          return refuse("SoapySDR のデバイスに SpyServer のゲインは渡せない");
        } else {
          return refuse("このデバイスに Airspy のゲインは渡せない");
        }
      },
      gain.value);
}

}  // namespace zyr::sdr::soapy
