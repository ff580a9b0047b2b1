#pragma once
// Opening a radio's live input: checks that the device and gain kinds pair, then opens the
// kind's source (local dongle, HackRF, rtl_tcp, SpyServer, Airspy, SoapySDR), already streaming.

#include <memory>

#include "platform/usb/usb.hpp"
#include "zyr-engine/config/records.hpp"
#include "zyr-engine/engine.hpp"
#include "zyr-sdr/hackrf.hpp"
#include "zyr-sdr/net.hpp"
#include "zyr-sdr/source.hpp"

namespace zyr::engine {

using OpenedSource = sdr::SourceResult<std::unique_ptr<sdr::IqSource>>;

// "デバイス種別とゲイン設定の種別が一致しない" (invalid input) when the gain kind does not belong to
// the device kind; `.cu8` replays pair with any gain (the engine opens them itself).
sdr::SourceResult<void> check_kind_pairing(const RadioConfig& radio);

// The per-kind openings; each expects the pairing already checked and refuses other kinds.
OpenedSource open_rtl_sdr(const RadioConfig& radio, zyr::usb::Backend& backend = zyr::usb::system_backend());
OpenedSource open_hackrf(const RadioConfig& radio, sdr::HackRfDriver& driver = sdr::libhackrf_driver());
OpenedSource open_rtl_tcp(const RadioConfig& radio, const sdr::NetTimeouts& timeouts = {});
OpenedSource open_spy_server(const RadioConfig& radio, const sdr::NetTimeouts& timeouts = {});
OpenedSource open_airspy(const RadioConfig& radio);
OpenedSource open_soapy(const RadioConfig& radio);

// The pairing check, then the kind's opening. A `.cu8` device is refused: replays are not
// opened here.
OpenedSource open_source(const RadioConfig& radio);

// `open_source` as the engine's opener hook (the error's text alone).
SourceOpener default_source_opener();

}  // namespace zyr::engine
