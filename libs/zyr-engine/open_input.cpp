// Opening a radio's live input from its configuration.

#include "zyr-engine/open_input.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include "zyr-sdr/airspy/source.hpp"
#include "zyr-sdr/rtlsdr.hpp"
#include "zyr-sdr/rtltcp.hpp"
#include "zyr-sdr/soapy/source.hpp"
#include "zyr-sdr/spyserver/source.hpp"

namespace zyr::engine {
namespace {

using sdr::ErrorKind;
using sdr::SourceError;

// Error text used for every device/gain kind mismatch, both from the pairing check and when a
// per-kind parameter builder yields nothing.
constexpr const char* kMismatch = "デバイス種別とゲイン設定の種別が一致しない";

// Builds a fresh error on each call, always of kind InvalidInput with the fixed mismatch text.
SourceError mismatch() { return SourceError(ErrorKind::InvalidInput, kMismatch); }

// Boxes a concrete source as the interface the reader uses.
template <class S>
OpenedSource boxed(sdr::SourceResult<std::unique_ptr<S>>&& r) {
  // A failed open keeps its own error; only a success is converted, by moving the concrete source
  // pointer into a pointer to its IqSource base.
  if (!r) return std::unexpected(std::move(r.error()));
  return std::unique_ptr<sdr::IqSource>(std::move(*r));
}

}  // namespace

// Visits the device alternative and tests whether the gain variant holds the matching alternative;
// the comparison happens at compile time per alternative, so adding a device kind falls into the
// final branch unless it gets its own test.
sdr::SourceResult<void> check_kind_pairing(const RadioConfig& radio) {
  const auto& g = radio.gain.value;
  const bool ok = std::visit(
      [&](const auto& dev) {
        using D = std::decay_t<decltype(dev)>;
        // RtlTcp devices share the RtlSdr gain kind, so an rtl_tcp radio configured with RtlSdr
        // gain passes.
        if constexpr (std::is_same_v<D, DeviceSelector::RtlSdr> || std::is_same_v<D, DeviceSelector::RtlTcp>) {
          return std::holds_alternative<GainConfig::RtlSdr>(g);
        } else if constexpr (std::is_same_v<D, DeviceSelector::HackRf>) {
          return std::holds_alternative<GainConfig::HackRf>(g);
        } else if constexpr (std::is_same_v<D, DeviceSelector::Airspy>) {
          return std::holds_alternative<GainConfig::Airspy>(g);
        } else if constexpr (std::is_same_v<D, DeviceSelector::Soapy>) {
          return std::holds_alternative<GainConfig::Soapy>(g);
        } else if constexpr (std::is_same_v<D, DeviceSelector::SpyServer>) {
          return std::holds_alternative<GainConfig::SpyServer>(g);
        } else {
          return true;  // a replay: its gain is never applied
        }
      },
      radio.device.value);
  // A mismatch is reported as InvalidInput with the shared mismatch text.
  if (!ok) return std::unexpected(mismatch());
  return {};
}

// The USB backend defaults to the system backend; passing another backend lets the same path run
// against a different USB layer.
OpenedSource open_rtl_sdr(const RadioConfig& radio, zyr::usb::Backend& backend) {
  auto params = sdr::RtlSdrParams::from_config(radio);
  // An empty result from the parameter builder is reported as the kind mismatch, not with an error
  // of its own.
  if (!params) return std::unexpected(mismatch());
  return boxed(sdr::RtlSdrSource::open(*params, backend));
}

OpenedSource open_hackrf(const RadioConfig& radio, sdr::HackRfDriver& driver) {
  auto params = sdr::HackRfParams::from_config(radio);
  if (!params) return std::unexpected(mismatch());
  return boxed(sdr::HackRfSource::open(*params, driver));
}

// No separate parameter step: the source receives the whole radio config and the timeouts, and any
// error it returns is forwarded unchanged.
OpenedSource open_rtl_tcp(const RadioConfig& radio, const sdr::NetTimeouts& timeouts) {
  return boxed(sdr::RtlTcpSource::open(radio, timeouts));
}

OpenedSource open_spy_server(const RadioConfig& radio, const sdr::NetTimeouts& timeouts) {
  auto settings = sdr::spyserver::OpenSettings::from_config(radio);
  if (!settings) return std::unexpected(mismatch());
  return boxed(sdr::spyserver::SpyServerSource::open(*settings, timeouts));
}

OpenedSource open_airspy(const RadioConfig& radio) { return boxed(sdr::airspy::AirspySource::open(radio)); }

// Unlike the other openings, a failed request keeps the builder's own error instead of being
// replaced by the mismatch error.
OpenedSource open_soapy(const RadioConfig& radio) {
  auto request = sdr::soapy::SoapyOpenRequest::from_config(radio);
  if (!request) return std::unexpected(std::move(request.error()));
  return boxed(sdr::soapy::SoapySource::open(*request));
}

// The pairing check runs first, so each per-kind opening below only sees a gain of its own kind;
// the openings are called with their default backend, driver and timeouts.
OpenedSource open_source(const RadioConfig& radio) {
  if (auto paired = check_kind_pairing(radio); !paired) return std::unexpected(std::move(paired.error()));
  return std::visit(
      [&](const auto& dev) -> OpenedSource {
        using D = std::decay_t<decltype(dev)>;
        if constexpr (std::is_same_v<D, DeviceSelector::RtlSdr>) {
          return open_rtl_sdr(radio);
        } else if constexpr (std::is_same_v<D, DeviceSelector::HackRf>) {
          return open_hackrf(radio);
        } else if constexpr (std::is_same_v<D, DeviceSelector::Airspy>) {
          return open_airspy(radio);
        } else if constexpr (std::is_same_v<D, DeviceSelector::Soapy>) {
          return open_soapy(radio);
        } else if constexpr (std::is_same_v<D, DeviceSelector::RtlTcp>) {
          return open_rtl_tcp(radio);
        } else if constexpr (std::is_same_v<D, DeviceSelector::SpyServer>) {
          return open_spy_server(radio);
        } else {
          // Any device alternative not matched above ends here as Unsupported rather than being
          // opened.
          return std::unexpected(SourceError(ErrorKind::Unsupported, ".cu8 の再生はここでは開かない"));
        }
      },
      radio.device.value);
}

// The returned hook drops the ErrorKind and passes on only the error's message text.
SourceOpener default_source_opener() {
  return [](const RadioConfig& radio) -> std::expected<std::unique_ptr<sdr::IqSource>, std::string> {
    auto r = open_source(radio);
    if (!r) return std::unexpected(std::move(r.error().message));
    return std::move(*r);
  };
}

}  // namespace zyr::engine
