#pragma once
// The process-wide bookkeeping shared by the SoapySDR source and the capabilities query: device
// identity and resolution, the enumeration cache, the in-use registry, the capabilities cache.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/fwd.hpp"
#include "zyr-sdr/soapy/ffi.hpp"
#include "zyr-sdr/source.hpp"
#include "zyr-sdr/tune.hpp"

namespace zyr::sdr::soapy {

// How long a claim waits for a capabilities query that holds the device.
inline constexpr std::chrono::milliseconds kClaimWait{5000};

// What a device offers, as last read by an open or a query.
struct SoapyCapabilities {
  std::vector<GainElement> gains;  // in the library's order
  bool has_agc = false;
  std::vector<RateRange> rate_ranges;
  bool bias_t = false;  // the driver has a bias-tee setting key
  bool operator==(const SoapyCapabilities&) const;
};

// {"gains": [{"name", "min_db", "max_db", "step_db"}...], "has_agc", "rate_ranges": [[min, max]...],
// "bias_t"}, members in this order.
void write_json(json::Writer& w, const SoapyCapabilities& caps);

// The loaded library, or the error an open or a query reports: "SoapySDR が見つからない"
// (NotFound) or "SoapySDR を読み込めない: {}".
SourceResult<std::shared_ptr<const SoapyLibrary>> require_soapy_library(const SoapyLoad& load);

// The argument maps of the last usable enumeration (filtered).
class SoapyDeviceCache {
 public:
  // A copy of the first entry whose "driver" is `driver` (never an empty one) and whose label
  // (from its own "serial" and arguments) is `label`.
  std::optional<SoapyArgs> find(std::string_view driver, std::string_view label) const;
  void replace(std::vector<SoapyArgs> devices);
  std::vector<SoapyArgs> devices() const;

 private:
  mutable std::mutex mu_;
  std::vector<SoapyArgs> devices_;
};

class SoapyRegistry;

// A holder's hold on one device; letting it go frees the device and wakes every waiter.
class SoapyClaim {
 public:
  SoapyClaim(SoapyClaim&& other) noexcept;
  SoapyClaim& operator=(SoapyClaim&& other) noexcept;
  SoapyClaim(const SoapyClaim&) = delete;
  SoapyClaim& operator=(const SoapyClaim&) = delete;
  ~SoapyClaim();

  const std::string& driver() const { return driver_; }
  const std::string& label() const { return label_; }
  // The claim had to wait for a capabilities query at least once.
  bool waited() const { return waited_; }

 private:
  friend class SoapyRegistry;
  SoapyClaim(SoapyRegistry* registry, std::string driver, std::string label, bool waited);
  void release();

  SoapyRegistry* registry_;
  std::string driver_;
  std::string label_;
  bool waited_;
};

// Why a claim was refused: who holds the device.
struct SoapyBusy {
  bool query_holds = false;  // a capabilities query (past the wait), else a source
  bool operator==(const SoapyBusy&) const = default;
};

// Which devices are held, by a source or by a capabilities query; at most one holder each.
class SoapyRegistry {
 public:
  explicit SoapyRegistry(std::chrono::milliseconds wait = kClaimWait) : wait_(wait) {}
  SoapyRegistry(const SoapyRegistry&) = delete;
  SoapyRegistry& operator=(const SoapyRegistry&) = delete;

  // A free device is claimed at once. One held by a source is refused at once; one held by a
  // query is waited for, at most `wait` from the call.
  std::expected<SoapyClaim, SoapyBusy> claim(std::string driver, std::string label, bool as_query);

  // Claims waiting right now, and who holds a device (true: a query); for tests and reports.
  std::size_t waiting() const;
  std::optional<bool> holder(const std::string& driver, const std::string& label) const;

 private:
  friend class SoapyClaim;
  void release(const std::string& driver, const std::string& label);

  std::chrono::milliseconds wait_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<std::string, std::string>, bool> held_;
  std::size_t waiting_ = 0;
};

// Capabilities by (driver, label); entries are inserted or replaced, never removed.
class SoapyCapsCache {
 public:
  void store(std::string driver, std::string label, SoapyCapabilities caps);
  std::optional<SoapyCapabilities> find(const std::string& driver, const std::string& label) const;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, SoapyCapabilities> entries_;
};

// The process-wide instances.
SoapyDeviceCache& soapy_device_cache();
SoapyRegistry& soapy_registry();
SoapyCapsCache& soapy_caps_cache();

// Everything an open or a query works with; `process()` is the process-wide set, tests build
// their own.
struct SoapyContext {
  const SoapyLoad& load;
  SoapyDeviceCache& devices;
  SoapyRegistry& registry;
  SoapyCapsCache& caps;
  static SoapyContext process();
};

// The enumeration entry a request names: from the cache, else from a fresh enumeration (which
// then replaces the cache, found or not). Not found: "SoapySDR の列挙に無いデバイスは開けない（driver={}）".
SourceResult<SoapyArgs> resolve_soapy_device(const SoapyLibrary& library, SoapyDeviceCache& cache,
                                             std::string_view driver, std::string_view serial, const SoapyArgs& args);

// The claim of (driver, label of serial and args).
std::expected<SoapyClaim, SoapyBusy> soapy_claim_device(SoapyRegistry& registry, std::string_view driver,
                                                        std::string_view serial, const SoapyArgs& args, bool as_query);
void store_soapy_caps(SoapyCapsCache& cache, std::string_view driver, std::string_view serial, const SoapyArgs& args,
                      SoapyCapabilities caps);
std::optional<SoapyCapabilities> cached_soapy_caps(const SoapyCapsCache& cache, std::string_view driver,
                                                   std::string_view serial, const SoapyArgs& args);

// The arguments a device is opened with: only the serial when there is one, else the map;
// "driver" set to `driver` either way.
SoapyArgs soapy_kwargs(std::string_view driver, std::string_view serial, const SoapyArgs& args);
// The bias-tee setting of a driver (exact): airspy and rtlsdr "biastee", hackrf "bias_tx".
std::optional<std::string_view> soapy_bias_setting_key(std::string_view driver);

// What a device offers: read from it when it is free (briefly opened, nothing changed), else
// the capabilities the last open or query recorded.
SourceResult<SoapyCapabilities> query_soapy_caps(const SoapyContext& ctx, const std::string& driver,
                                                 const std::string& serial, const SoapyArgs& args);
SourceResult<SoapyCapabilities> query_soapy_caps(const std::string& driver, const std::string& serial,
                                                 const SoapyArgs& args);

// The error of a device another holder has; the source kinds have no "busy" of their own.
SourceError soapy_busy_error(std::string_view text);

}  // namespace zyr::sdr::soapy
