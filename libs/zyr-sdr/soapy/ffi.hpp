#pragma once
// The only code that calls the SoapySDR library: loading it at run time (ABI 0.8), enumerating
// and opening devices, and the per-device receive operations behind the `SoapyDevice` interface.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zyr-sdr/source.hpp"
#include "zyr-sdr/tune.hpp"

namespace zyr::sdr::soapy {

inline constexpr std::string_view kFfiTarget = "zyr_sdr::soapy::ffi";
// The one ABI this binding speaks.
inline constexpr std::string_view kSoapyAbi = "0.8";
// What the system loader is asked for when no override is given.
inline constexpr std::string_view kDefaultSoapyLibrary = "libSoapySDR.so.0.8";
// Stream codes of readStream that callers tell apart.
inline constexpr int kSoapyTimeout = -1;
inline constexpr int kSoapyStreamError = -2;
inline constexpr int kSoapyCorruption = -3;
inline constexpr int kSoapyOverflow = -4;

// Device arguments, keys in ascending byte order.
using SoapyArgs = std::map<std::string, std::string>;

// One named gain element of a device, dB.
struct GainElement {
  std::string name;
  double min_db = 0.0;
  double max_db = 0.0;
  double step_db = 0.0;
  bool operator==(const GainElement&) const = default;
};

// The resolved entry points (defined with the binding).
struct SoapyApi;

// A loaded library: the module and its entry points. Shared by the load outcome and every open
// device; the module is released with the last reference.
class SoapyLibrary {
 public:
  SoapyLibrary(void* module, std::unique_ptr<const SoapyApi> api, std::string path, std::string lib_version);
  ~SoapyLibrary();
  SoapyLibrary(const SoapyLibrary&) = delete;
  SoapyLibrary& operator=(const SoapyLibrary&) = delete;

  const std::string& path() const { return path_; }
  const std::string& lib_version() const { return lib_version_; }
  std::string_view abi_version() const { return kSoapyAbi; }
  const SoapyApi& api() const { return *api_; }

 private:
  void* module_;
  std::unique_ptr<const SoapyApi> api_;
  std::string path_;
  std::string lib_version_;
};

struct SoapyLoaded {
  std::shared_ptr<const SoapyLibrary> library;
};
// No candidate could be loaded and nothing worth telling happened.
struct SoapyNotFound {};
struct SoapyLoadFailed {
  std::string message;
};
using SoapyLoad = std::variant<SoapyLoaded, SoapyNotFound, SoapyLoadFailed>;

// Where the loader looks: the override (an absolute path) first, then the system loader's own
// search for `default_name`. The working folder is never looked in by the binding itself.
struct SoapyLoaderSettings {
  std::optional<std::string> override_path;
  std::string default_name = std::string(kDefaultSoapyLibrary);

  // ZYR_SOAPY_LIB when it is set, valid UTF-8 and not empty.
  static SoapyLoaderSettings from_environment();
};

// One full run of the loading rules, uncached: every call loads afresh.
SoapyLoad load_soapy_library_from(const SoapyLoaderSettings& settings);
// The process-wide outcome, loaded on the first call from the environment and never again.
const SoapyLoad& load_soapy_library();

// The load outcome as the library status report shows it: "loaded", "not_found" or "error".
struct SoapyLoadStatus {
  std::string state;
  std::string path;         // loaded
  std::string lib_version;  // loaded
  std::string abi_version;  // loaded
  std::string message;      // error
};
SoapyLoadStatus soapy_load_status(const SoapyLoad& load);

// Every device the library reports, arguments as ordered maps.
SourceResult<std::vector<SoapyArgs>> soapy_enumerate(const SoapyLibrary& library);
// Drops the placeholder entries (driver "null" or "audio", exact); entries without a driver stay.
std::vector<SoapyArgs> soapy_filter_devices(std::vector<SoapyArgs> devices);
// The identity text of a device: "serial=" and the serial, else "uri=" and the uri, else every
// pair "k=v" joined by "," in key order.
std::string soapy_device_label(std::string_view serial, const SoapyArgs& args);

// One open device, receive direction, channel 0. Releasing it closes the device (stream
// deactivated when active and closed, device unmade). Used by one thread at a time.
class SoapyDevice {
 public:
  virtual ~SoapyDevice() = default;
  virtual SourceResult<std::vector<RateRange>> rate_ranges() = 0;
  virtual SourceResult<void> set_sample_rate(double rate_hz) = 0;
  virtual double sample_rate() = 0;
  virtual SourceResult<void> set_frequency(double hz) = 0;
  virtual SourceResult<bool> has_frequency_correction() = 0;
  virtual SourceResult<void> set_frequency_correction(double ppm) = 0;
  virtual SourceResult<std::vector<GainElement>> gain_elements() = 0;
  virtual bool has_gain_mode() = 0;
  virtual SourceResult<void> set_gain_mode(bool automatic) = 0;
  virtual SourceResult<void> set_gain_element(std::string_view name, double db) = 0;
  virtual SourceResult<void> write_setting(std::string_view key, std::string_view value) = 0;
  // Sets the CF32 stream up once and activates it once; later calls do nothing.
  virtual SourceResult<void> start_stream() = 0;
  // One readStream into `buffer`: samples read (> 0) or the library's code (≤ 0); -2 without
  // a stream.
  virtual int read_stream(std::span<Sample> buffer, std::uint32_t timeout_us) = 0;
  // The library's last-error text of this thread, empty when there is none.
  virtual std::string last_error_text() = 0;
};

// Opens the device these arguments name.
SourceResult<std::unique_ptr<SoapyDevice>> soapy_make_device(std::shared_ptr<const SoapyLibrary> library,
                                                             const SoapyArgs& args);

}  // namespace zyr::sdr::soapy
