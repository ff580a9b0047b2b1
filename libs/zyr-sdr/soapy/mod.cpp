/*
 * Answers "what does this device offer" and keeps the shared state that answer needs. A query
 * first requires a loaded library, then resolves the request to an enumeration entry through the
 * device cache, enumerating afresh on a miss. It then claims (driver, label) in the registry as a
 * query, briefly opens the device to read gains, gain mode and rate ranges, and stores the result
 * in the capabilities cache. Whenever a step fails, a previously cached result is returned instead
 * of the error. Every cache and registry key is built by soapy_device_label, so stores and lookups
 * with the same serial and arguments meet. The registry maps each held key to whether a query
 * holds it, and a condition variable wakes waiters when a claim is released.
 */
#include "zyr-sdr/soapy/mod.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/json/writer.hpp"

namespace zyr::sdr::soapy {
namespace {

using Clock = std::chrono::steady_clock;

// Only minimum and maximum of each range are compared; the four-iterator std::equal also returns
// false when the lengths differ.
bool same_ranges(const std::vector<RateRange>& a, const std::vector<RateRange>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const RateRange& x, const RateRange& y) {
    return x.minimum == y.minimum && x.maximum == y.maximum;
  });
}

// A missing key yields "", so entry_label then falls back to the uri or to the joined pairs.
std::string value_or_empty(const SoapyArgs& args, const std::string& key) {
  const auto it = args.find(key);
  return it == args.end() ? std::string() : it->second;
}

// The label an enumeration entry carries: its own serial and arguments.
std::string entry_label(const SoapyArgs& entry) { return soapy_device_label(value_or_empty(entry, "serial"), entry); }

// The label is rebuilt from the entry's own serial and arguments. An empty driver, or an entry
// with no "driver" key, never matches.
bool matches(const SoapyArgs& entry, std::string_view driver, std::string_view label) {
  if (driver.empty()) return false;
  const auto it = entry.find("driver");
  return it != entry.end() && it->second == driver && entry_label(entry) == label;
}

// The first match wins and is returned as a copy.
std::optional<SoapyArgs> find_in(const std::vector<SoapyArgs>& list, std::string_view driver, std::string_view label) {
  for (const SoapyArgs& e : list) {
    if (matches(e, driver, label)) return e;
  }
  return std::nullopt;
}

// Reads what the device offers; the device is closed before returning.
SourceResult<SoapyCapabilities> read_caps(std::shared_ptr<const SoapyLibrary> library, const std::string& driver,
                                          const std::string& serial, const SoapyArgs& entry) {
  // The device closes when `device` goes out of scope, including on the early error returns below.
  auto device = soapy_make_device(std::move(library), soapy_kwargs(driver, serial, entry));
  if (!device) return std::unexpected(std::move(device.error()));
  SoapyCapabilities caps;
  auto gains = (*device)->gain_elements();
  if (!gains) return std::unexpected(std::move(gains.error()));
  caps.gains = std::move(*gains);
  caps.has_agc = (*device)->has_gain_mode();
  auto ranges = (*device)->rate_ranges();
  if (!ranges) return std::unexpected(std::move(ranges.error()));
  caps.rate_ranges = std::move(*ranges);
  // Taken from the driver name alone; the device is not asked.
  caps.bias_t = soapy_bias_setting_key(driver).has_value();
  return caps;
}

}  // namespace

// Rate ranges go through same_ranges, so only their bounds count.
bool SoapyCapabilities::operator==(const SoapyCapabilities& o) const {
  return gains == o.gains && has_agc == o.has_agc && same_ranges(rate_ranges, o.rate_ranges) && bias_t == o.bias_t;
}

void write_json(json::Writer& w, const SoapyCapabilities& caps) {
  w.begin_object();
  w.key("gains");
  w.begin_array();
  for (const GainElement& g : caps.gains) {
    w.begin_object();
    w.key("name");
    w.string(g.name);
    w.key("min_db");
    w.f64(g.min_db);
    w.key("max_db");
    w.f64(g.max_db);
    w.key("step_db");
    w.f64(g.step_db);
    w.end_object();
  }
  w.end_array();
  w.key("has_agc");
  w.boolean(caps.has_agc);
  w.key("rate_ranges");
  w.begin_array();
  for (const RateRange& r : caps.rate_ranges) {
    w.begin_array();
    w.f64(r.minimum);
    w.f64(r.maximum);
    w.end_array();
  }
  w.end_array();
  w.key("bias_t");
  w.boolean(caps.bias_t);
  w.end_object();
}

// SoapyNotFound reaches the final return as NotFound; a load failure carries the library's
// message.
SourceResult<std::shared_ptr<const SoapyLibrary>> require_soapy_library(const SoapyLoad& load) {
  if (const auto* l = std::get_if<SoapyLoaded>(&load)) return l->library;
  if (const auto* f = std::get_if<SoapyLoadFailed>(&load)) {
    return std::unexpected(SourceError(ErrorKind::Other, fmt::format("SoapySDR を読み込めない: {}", f->message)));
  }
  return std::unexpected(SourceError(ErrorKind::NotFound, "SoapySDR が見つからない"));
}

SourceError soapy_busy_error(std::string_view text) { return SourceError(ErrorKind::ResourceBusy, std::string(text)); }

// ---- Enumeration cache -------------------------------------------------------------------

std::optional<SoapyArgs> SoapyDeviceCache::find(std::string_view driver, std::string_view label) const {
  std::lock_guard lock(mu_);
  return find_in(devices_, driver, label);
}

void SoapyDeviceCache::replace(std::vector<SoapyArgs> devices) {
  std::lock_guard lock(mu_);
  devices_ = std::move(devices);
}

std::vector<SoapyArgs> SoapyDeviceCache::devices() const {
  std::lock_guard lock(mu_);
  return devices_;
}

SourceResult<SoapyArgs> resolve_soapy_device(const SoapyLibrary& library, SoapyDeviceCache& cache,
                                             std::string_view driver, std::string_view serial, const SoapyArgs& args) {
  const std::string wanted = soapy_device_label(serial, args);
  // A cache hit skips enumeration entirely.
  if (auto hit = cache.find(driver, wanted)) return std::move(*hit);
  // The enumeration runs with no lock held: two misses may both enumerate, the last one stays.
  auto fresh = soapy_enumerate(library);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  // Filtering before the search keeps "null" and "audio" entries from ever resolving. The cache is
  // replaced even when nothing is found.
  std::vector<SoapyArgs> list = soapy_filter_devices(std::move(*fresh));
  std::optional<SoapyArgs> found = find_in(list, driver, wanted);
  cache.replace(std::move(list));
  if (found) return std::move(*found);
  return std::unexpected(
      SourceError(ErrorKind::NotFound, fmt::format("SoapySDR の列挙に無いデバイスは開けない（driver={}）", driver)));
}

// ---- In-use registry ---------------------------------------------------------------------

SoapyClaim::SoapyClaim(SoapyRegistry* registry, std::string driver, std::string label, bool waited)
    : registry_(registry), driver_(std::move(driver)), label_(std::move(label)), waited_(waited) {}

// The moved-from claim is left with a null registry, so its destructor releases nothing.
SoapyClaim::SoapyClaim(SoapyClaim&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)),
      driver_(std::move(other.driver_)),
      label_(std::move(other.label_)),
      waited_(other.waited_) {}

// Our own hold is released first; overwriting registry_ without it would leave that device held
// forever.
SoapyClaim& SoapyClaim::operator=(SoapyClaim&& other) noexcept {
  if (this != &other) {
    release();
    registry_ = std::exchange(other.registry_, nullptr);
    driver_ = std::move(other.driver_);
    label_ = std::move(other.label_);
    waited_ = other.waited_;
  }
  return *this;
}

SoapyClaim::~SoapyClaim() { release(); }

// exchange makes release idempotent, so a destructor after a move or a second call does nothing.
void SoapyClaim::release() {
  if (SoapyRegistry* r = std::exchange(registry_, nullptr)) r->release(driver_, label_);
}

std::expected<SoapyClaim, SoapyBusy> SoapyRegistry::claim(std::string driver, std::string label, bool as_query) {
  // The deadline counts from the call, so time spent waiting for mu_ is part of the wait.
  const auto deadline = Clock::now() + wait_;
  bool waited = false;
  std::unique_lock lock(mu_);
  auto key = std::make_pair(std::move(driver), std::move(label));
  while (true) {
    const auto it = held_.find(key);
    if (it == held_.end()) {
      // The key is copied into held_ and then moved into the claim; the mapped value records
      // whether a query holds it.
      held_.emplace(key, as_query);
      return SoapyClaim(this, std::move(key.first), std::move(key.second), waited);
    }
    // A source holder is never waited for.
    if (!it->second) return std::unexpected(SoapyBusy{false});
    const auto now = Clock::now();
    // Example: with the 5000 ms wait, a claim that wakes at 5000 ms finds no time left and is
    // refused with query_holds true.
    if (now >= deadline) return std::unexpected(SoapyBusy{true});
    // The rest of the wait in whole milliseconds, rounded up; a wake-up of any kind looks again.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    ++waiting_;
    // Spurious wake-ups, timeouts and notifications all loop back to re-check held_. waiting_
    // brackets the wait so waiting() sees it.
    cv_.wait_for(lock, left);
    --waiting_;
    // Set even after a timeout-only wake, so a claim that then finds the device free still reports
    // waited().
    waited = true;
  }
}

void SoapyRegistry::release(const std::string& driver, const std::string& label) {
  {
    std::lock_guard lock(mu_);
    // The key is erased under the lock, and waiters are notified after it is dropped so they can
    // take mu_ at once.
    held_.erase(std::make_pair(driver, label));
  }
  cv_.notify_all();
}

std::size_t SoapyRegistry::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

std::optional<bool> SoapyRegistry::holder(const std::string& driver, const std::string& label) const {
  std::lock_guard lock(mu_);
  const auto it = held_.find(std::make_pair(driver, label));
  if (it == held_.end()) return std::nullopt;
  return it->second;
}

std::expected<SoapyClaim, SoapyBusy> soapy_claim_device(SoapyRegistry& registry, std::string_view driver,
                                                        std::string_view serial, const SoapyArgs& args, bool as_query) {
  // The label must be built the same way as in store_soapy_caps and cached_soapy_caps, or claims
  // and cache entries would not meet.
  return registry.claim(std::string(driver), soapy_device_label(serial, args), as_query);
}

// ---- Capabilities cache ------------------------------------------------------------------

void SoapyCapsCache::store(std::string driver, std::string label, SoapyCapabilities caps) {
  std::lock_guard lock(mu_);
  // A later store for the same key overwrites the earlier one.
  entries_.insert_or_assign(std::make_pair(std::move(driver), std::move(label)), std::move(caps));
}

std::optional<SoapyCapabilities> SoapyCapsCache::find(const std::string& driver, const std::string& label) const {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(std::make_pair(driver, label));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void store_soapy_caps(SoapyCapsCache& cache, std::string_view driver, std::string_view serial, const SoapyArgs& args,
                      SoapyCapabilities caps) {
  cache.store(std::string(driver), soapy_device_label(serial, args), std::move(caps));
}

std::optional<SoapyCapabilities> cached_soapy_caps(const SoapyCapsCache& cache, std::string_view driver,
                                                   std::string_view serial, const SoapyArgs& args) {
  return cache.find(std::string(driver), soapy_device_label(serial, args));
}

// ---- Process-wide instances --------------------------------------------------------------

SoapyDeviceCache& soapy_device_cache() {
  // Function-local statics are initialised once, thread-safely, on first use.
  static SoapyDeviceCache cache;
  return cache;
}

SoapyRegistry& soapy_registry() {
  static SoapyRegistry registry;
  return registry;
}

SoapyCapsCache& soapy_caps_cache() {
  static SoapyCapsCache cache;
  return cache;
}

SoapyContext SoapyContext::process() {
  // The first call here also triggers the one-time library load.
  return SoapyContext{load_soapy_library(), soapy_device_cache(), soapy_registry(), soapy_caps_cache()};
}

// ---- Opening rules -----------------------------------------------------------------------

SoapyArgs soapy_kwargs(std::string_view driver, std::string_view serial, const SoapyArgs& args) {
  // Example: serial "" with args {uri=u} and driver "rtlsdr" gives {driver=rtlsdr, uri=u}. Serial
  // "S1" gives {driver=rtlsdr, serial=S1}, with every other argument dropped.
  SoapyArgs out;
  if (!serial.empty()) {
    out.emplace("serial", std::string(serial));
  } else {
    out = args;
  }
  // Any "driver" already in args is overwritten.
  out.insert_or_assign("driver", std::string(driver));
  return out;
}

std::optional<std::string_view> soapy_bias_setting_key(std::string_view driver) {
  // Exact comparison: "RTLSDR" gets no key.
  if (driver == "airspy" || driver == "rtlsdr") return "biastee";
  if (driver == "hackrf") return "bias_tx";
  return std::nullopt;
}

// ---- Capabilities query ------------------------------------------------------------------

SourceResult<SoapyCapabilities> query_soapy_caps(const SoapyContext& ctx, const std::string& driver,
                                                 const std::string& serial, const SoapyArgs& args) {
  auto library = require_soapy_library(ctx.load);
  if (!library) return std::unexpected(std::move(library.error()));

  // From here on, labels are built from the resolved entry's arguments, not the request's. With an
  // empty serial the two can differ.
  auto entry = resolve_soapy_device(**library, ctx.devices, driver, serial, args);
  if (!entry) {
    // A failed enumeration or an unknown device still answers from the cache when a label built
    // from the request matches.
    if (auto cached = cached_soapy_caps(ctx.caps, driver, serial, args)) return std::move(*cached);
    return std::unexpected(std::move(entry.error()));
  }

  // As a query, this may block up to the registry's wait behind another query; a source holder
  // refuses it at once.
  auto claim = soapy_claim_device(ctx.registry, driver, serial, *entry, true);
  if (!claim) {
    if (auto cached = cached_soapy_caps(ctx.caps, driver, serial, *entry)) return std::move(*cached);
    return std::unexpected(soapy_busy_error("このデバイスは使用中で、能力をまだ読めていない"));
  }
  // A query that had to wait for another one answers with what that one just read.
  if (claim->waited()) {
    // If the other query failed and cached nothing, the device is read again below.
    if (auto cached = cached_soapy_caps(ctx.caps, driver, serial, *entry)) return std::move(*cached);
  }

  // The claim is still held while the device is open, so no source can claim it meanwhile.
  auto caps = read_caps(std::move(*library), driver, serial, *entry);
  if (!caps) {
    if (auto cached = cached_soapy_caps(ctx.caps, driver, serial, *entry)) return std::move(*cached);
    return std::unexpected(std::move(caps.error()));
  }
  // Storing before the claim is released at return means a waiter woken by that release finds the
  // fresh entry.
  store_soapy_caps(ctx.caps, driver, serial, *entry, *caps);
  return caps;
}

SourceResult<SoapyCapabilities> query_soapy_caps(const std::string& driver, const std::string& serial,
                                                 const SoapyArgs& args) {
  // Same query against the process-wide library, caches and registry.
  return query_soapy_caps(SoapyContext::process(), driver, serial, args);
}

}  // namespace zyr::sdr::soapy
