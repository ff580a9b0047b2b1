#pragma once
// The list of receivers this machine can open (RTL-SDR dongles, HackRF boards, Airspy and
// SoapySDR devices) with display labels and the enumeration failures, and its one-line text.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/fwd.hpp"
#include "platform/usb/usb.hpp"
#include "zyr-sdr/airspy/ffi.hpp"
#include "zyr-sdr/soapy/ffi.hpp"
#include "zyr-sdr/soapy/mod.hpp"

namespace zyr::sdr {

enum class DeviceDriver { Rtlsdr, Hackrf, Airspy, Soapy };
// "rtlsdr", "hackrf", "airspy", "soapy".
std::string_view device_driver_name(DeviceDriver driver);

struct DeviceEntry {
  DeviceDriver driver = DeviceDriver::Rtlsdr;
  std::string serial;  // what goes into the radio's device selector
  std::string label;
  bool unique = true;  // false when another entry has the same identity
  std::optional<std::string> soapy_driver;  // SoapySDR devices only
  std::map<std::string, std::string> args;  // SoapySDR device arguments; empty for the others
  bool operator==(const DeviceEntry&) const = default;
};

struct DeviceList {
  std::vector<DeviceEntry> devices;  // RTL-SDR, HackRF, Airspy, SoapySDR
  std::vector<std::string> errors;   // one per failed enumeration, same order of kinds
  bool operator==(const DeviceList&) const = default;
};

// {"devices": [{"driver", "serial", "label", "unique", "soapy_driver" (null when absent),
// "args"}...], "errors": [...]}, members in this order.
void write_json(json::Writer& w, const DeviceList& list);

// "デバイス: {labels or なし}", with " / 列挙の失敗: {errors}" when some enumeration failed.
std::string describe_device_list(const DeviceList& list);

// The last list text written to the log, so that an unchanged list is not logged again.
class DeviceListLog {
 public:
  // Logs `text` (Warn when `warn`, else Info) unless it equals the last one logged.
  void note(const std::string& text, bool warn);

 private:
  std::mutex mu_;
  std::optional<std::string> last_;
};

// What the listing asks; the defaults are the process's own.
struct DeviceListServices {
  usb::Backend* usb = nullptr;  // RTL-SDR and HackRF; null: the system backend
  std::function<SourceResult<airspy::AirspyLibraryPtr>()> airspy;  // empty: load_airspy_library
  std::function<bool()> airspy_env_set;                            // empty: ZYR_AIRSPY_LIB is set
  const soapy::SoapyLoad* soapy = nullptr;                         // null: load_soapy_library()
  soapy::SoapyDeviceCache* soapy_cache = nullptr;                  // null: the process-wide cache
  DeviceListLog* log = nullptr;                                    // null: the process-wide one
};

// Every local receiver, never failing as a whole: each failed kind becomes an entry of errors.
// Opens no device; loads the Airspy and SoapySDR libraries on first use and refreshes the
// SoapySDR device cache.
DeviceList enumerate_devices(const DeviceListServices& services = {});

}  // namespace zyr::sdr
