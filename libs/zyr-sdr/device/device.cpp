/*
 * Builds the receiver list by querying four sources in a fixed order, appending entries and
 * per-kind error lines to one DeviceList. RTL-SDR and HackRF come from one USB backend, then the
 * Airspy and SoapySDR libraries. After all four, mark_unique flags entries that share an identity,
 * and the one-line description goes to a DeviceListLog that drops repeats. Each DeviceListServices
 * field left empty falls back to the process default.
 */
#include "zyr-sdr/device/device.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "dongleport/device.hpp"
#include "dongleport/device/device_handle.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"
#include "zyr-sdr/hackrf.hpp"
#include "zyr-sdr/hackrf_board.hpp"
#include "zyr-sdr/rtlsdr.hpp"

namespace zyr::sdr {
namespace {

constexpr std::string_view kTarget = "zyr_sdr::device";
constexpr std::string_view kAirspyModel = "Airspy R2 / Mini";

std::string native_label(std::string_view name, std::string_view serial) {
  return fmt::format("{} (serial={}) (native)", name, serial);
}

void list_rtlsdr(usb::Backend& backend, DeviceList& out) {
  auto devices = dongleport::list_usb_devices(backend);
  if (!devices) {
    out.errors.push_back(fmt::format("rtlsdr: {}", rtl_error_text(devices.error()).message));
    return;
  }
  for (const auto& d : *devices) {
    if (!dongleport::is_known_device(d.vid, d.pid)) continue;
    DeviceEntry e;
    e.driver = DeviceDriver::Rtlsdr;
    e.serial = d.serial.value_or("");
    // A missing or empty product string falls back to "RTL-SDR"; a missing serial becomes empty.
    const std::string product = d.product && !d.product->empty() ? *d.product : std::string("RTL-SDR");
    e.label = native_label(product, e.serial);
    out.devices.push_back(std::move(e));
  }
}

void list_hackrf(usb::Backend& backend, DeviceList& out) {
  auto devices = backend.list_devices();
  if (!devices) {
    out.errors.push_back(
        fmt::format("hackrf: {}", hackrf_error_text(HackRfError::usb(devices.error().text)).message));
    return;
  }
  for (const auto& d : *devices) {
    const auto& desc = d->descriptor();
    if (!is_supported_hackrf(desc.vendor_id, desc.product_id)) continue;
    DeviceEntry e;
    e.driver = DeviceDriver::Hackrf;
    // A serial that is absent or fails to parse leaves e.serial empty; a parsed one is stored in
    // its formatted form.
    if (const auto text = d->serial_number()) {
      if (const auto serial = parse_hackrf_serial(*text)) e.serial = format_hackrf_serial(*serial);
    }
    const auto product = d->product();
    const std::string name = product ? *product : std::string(hackrf_board_name(desc.product_id).value_or(""));
    // The label shows at most the last 8 characters of the serial, so a 32-character serial shows
    // only its tail.
    const std::string_view tail =
        e.serial.size() > 8 ? std::string_view(e.serial).substr(e.serial.size() - 8) : std::string_view(e.serial);
    e.label = native_label(name, tail);
    out.devices.push_back(std::move(e));
  }
}

void list_airspy(const DeviceListServices& services, DeviceList& out) {
  auto lib = services.airspy ? services.airspy() : airspy::load_airspy_library();
  if (!lib) {
    // Whether a library path was asked for: the injected check, otherwise whether ZYR_AIRSPY_LIB
    // is set at all.
    const bool asked = services.airspy_env_set ? services.airspy_env_set() : std::getenv("ZYR_AIRSPY_LIB") != nullptr;
    // Nobody installed or named the library: nothing to report.
    if (lib.error().kind == ErrorKind::NotFound && !asked) return;
    out.errors.push_back(fmt::format("airspy: {}", lib.error().message));
    return;
  }
  auto serials = airspy::list_airspy_serials(**lib);
  if (!serials) {
    out.errors.push_back(fmt::format("airspy: {}", serials.error().message));
    return;
  }
  // Sorting and then unique drops repeated serials, so serials 0x30, 0x10, 0x20, 0x10 give three
  // entries in ascending order.
  std::sort(serials->begin(), serials->end());
  serials->erase(std::unique(serials->begin(), serials->end()), serials->end());
  for (const auto s : *serials) {
    DeviceEntry e;
    e.driver = DeviceDriver::Airspy;
    e.serial = airspy::airspy_serial_text(s);
    e.label = native_label(kAirspyModel, e.serial);
    out.devices.push_back(std::move(e));
  }
}

void list_soapy(const DeviceListServices& services, DeviceList& out) {
  // A failed load adds an error, a loaded library is enumerated, and any other state returns with
  // nothing added.
  const soapy::SoapyLoad& load = services.soapy ? *services.soapy : soapy::load_soapy_library();
  if (const auto* failed = std::get_if<soapy::SoapyLoadFailed>(&load)) {
    out.errors.push_back(fmt::format("soapy: {}", failed->message));
    return;
  }
  const auto* loaded = std::get_if<soapy::SoapyLoaded>(&load);
  if (!loaded) return;  // not installed, and nobody asked for it
  auto found = soapy::soapy_enumerate(*loaded->library);
  if (!found) {
    out.errors.push_back(fmt::format("soapy: {}", found.error().message));
    return;
  }
  auto devices = soapy::soapy_filter_devices(std::move(*found));
  soapy::SoapyDeviceCache& cache = services.soapy_cache ? *services.soapy_cache : soapy::soapy_device_cache();
  // The cache gets the filtered list before the entries are built, because the args maps are moved
  // out of devices below.
  cache.replace(devices);
  for (auto& args : devices) {
    DeviceEntry e;
    e.driver = DeviceDriver::Soapy;
    const auto arg = [&](const char* key) -> std::string {
      const auto it = args.find(key);
      return it == args.end() ? std::string() : it->second;
    };
    e.serial = arg("serial");
    e.soapy_driver = arg("driver");
    const std::string label = arg("label");
    // An empty label falls back to the driver name. arg returns an empty string for a missing key,
    // so soapy_driver is always set here.
    e.label = fmt::format("{} (SoapySDR)", label.empty() ? *e.soapy_driver : label);
    e.args = std::move(args);
    out.devices.push_back(std::move(e));
  }
}

// Two entries that name the same receiver: same kind and serial, or for SoapySDR the same
// driver and device label.
bool same_identity(const DeviceEntry& a, const DeviceEntry& b) {
  if (a.driver != b.driver) return false;
  // Other kinds compare serials alone, so two entries of one kind that both have empty serials
  // also count as the same.
  if (a.driver != DeviceDriver::Soapy) return a.serial == b.serial;
  return a.soapy_driver == b.soapy_driver &&
         soapy::soapy_device_label(a.serial, a.args) == soapy::soapy_device_label(b.serial, b.args);
}

void mark_unique(std::vector<DeviceEntry>& devices) {
  // Compares every pair, O(n²). An entry is marked non-unique if any other entry matches it, so
  // both members of a matching pair are marked.
  for (std::size_t i = 0; i < devices.size(); ++i) {
    devices[i].unique = true;
    for (std::size_t j = 0; j < devices.size(); ++j) {
      if (i != j && same_identity(devices[i], devices[j])) {
        devices[i].unique = false;
        break;
      }
    }
  }
}

DeviceListLog& process_log() {
  // One log memory for the whole process, used when the caller supplies none.
  static DeviceListLog log;
  return log;
}

}  // namespace

std::string_view device_driver_name(DeviceDriver driver) {
  switch (driver) {
    case DeviceDriver::Rtlsdr:
      return "rtlsdr";
    case DeviceDriver::Hackrf:
      return "hackrf";
    case DeviceDriver::Airspy:
      return "airspy";
    case DeviceDriver::Soapy:
      return "soapy";
  }
  return "rtlsdr";
}

// Keys are written in a fixed order; args is always written, as an empty object for entries other
// than SoapySDR.
void write_json(json::Writer& w, const DeviceList& list) {
  w.begin_object();
  w.key("devices");
  w.begin_array();
  for (const auto& d : list.devices) {
    w.begin_object();
    w.key("driver");
    w.string(device_driver_name(d.driver));
    w.key("serial");
    w.string(d.serial);
    w.key("label");
    w.string(d.label);
    w.key("unique");
    w.boolean(d.unique);
    w.key("soapy_driver");
    if (d.soapy_driver) {
      w.string(*d.soapy_driver);
    } else {
      w.null();
    }
    w.key("args");
    w.begin_object();
    for (const auto& [k, v] : d.args) {
      w.key(k);
      w.string(v);
    }
    w.end_object();
    w.end_object();
  }
  w.end_array();
  w.key("errors");
  w.begin_array();
  for (const auto& e : list.errors) w.string(e);
  w.end_array();
  w.end_object();
}

std::string describe_device_list(const DeviceList& list) {
  std::vector<std::string_view> labels;
  labels.reserve(list.devices.size());
  for (const auto& d : list.devices) labels.push_back(d.label);
  // No devices gives "なし"; otherwise the labels are joined by ", ". The errors, joined by " / ",
  // follow only when some exist.
  const std::string devices = labels.empty() ? std::string("なし") : fmt::format("{}", fmt::join(labels, ", "));
  if (list.errors.empty()) return fmt::format("デバイス: {}", devices);
  return fmt::format("デバイス: {} / 列挙の失敗: {}", devices, fmt::join(list.errors, " / "));
}

void DeviceListLog::note(const std::string& text, bool warn) {
  // The lock makes the comparison and the update of last_ one step, so concurrent listings with
  // the same text log it once.
  std::lock_guard lock(mu_);
  if (last_ && *last_ == text) return;
  if (warn) {
    log::warn(kTarget, "{}", text);
  } else {
    log::info(kTarget, "{}", text);
  }
  last_ = text;
}

DeviceList enumerate_devices(const DeviceListServices& services) {
  // The backend is resolved once and shared by the RTL-SDR and HackRF listings, so a failing bus
  // gives an error line for both.
  usb::Backend& backend = services.usb ? *services.usb : usb::system_backend();
  DeviceList out;
  list_rtlsdr(backend, out);
  list_hackrf(backend, out);
  list_airspy(services, out);
  list_soapy(services, out);
  mark_unique(out.devices);
  DeviceListLog& log = services.log ? *services.log : process_log();
  log.note(describe_device_list(out), !out.errors.empty());
  return out;
}

}  // namespace zyr::sdr
