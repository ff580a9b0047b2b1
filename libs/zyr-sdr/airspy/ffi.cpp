#include "zyr-sdr/airspy/ffi.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/json/utf8.hpp"
#include "platform/log/log.hpp"
#include "platform/text/debug.hpp"

namespace zyr::sdr::airspy {
namespace {

constexpr std::string_view kFfiTarget = "zyr_sdr::airspy::ffi";

// The receivers this process holds open.
struct OpenSerials {
  std::mutex mu;
  std::set<std::uint64_t> serials;
};
OpenSerials& open_set() {
  static OpenSerials s;
  return s;
}

// The loader's own description of its last failure, without the file name it puts in front
// (the messages name the path themselves).
std::string loader_text(const std::string& path) {
  const char* e = dlerror();
  std::string text = e ? std::string(e) : std::string("unknown loader error");
  const std::string prefix = path + ": ";
  if (text.starts_with(prefix)) text.erase(0, prefix.size());
  return json::to_valid_utf8(text);
}

template <class F>
bool resolve(void* module, const char* name, F& slot) {
  void* p = dlsym(module, name);
  if (!p) return false;
  slot = reinterpret_cast<F>(p);
  return true;
}

}  // namespace

AirspySearch airspy_search_from_environment() {
  AirspySearch s;
  if (const char* v = std::getenv("ZYR_AIRSPY_LIB")) s.env_path = std::string(v);
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) s.exe_dir = exe.parent_path();
  return s;
}

SourceResult<AirspyLibraryPtr> resolve_airspy_symbols(const std::string& path) {
  dlerror();  // clear an older failure
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const std::string why = loader_text(path);
    // A bare name went through the loader's own search: not finding it means not installed.
    ErrorKind kind = ErrorKind::NotFound;
    if (path.find('/') != std::string::npos) {
      std::error_code ec;
      const auto st = std::filesystem::status(path, ec);
      if (!ec && std::filesystem::exists(st)) kind = ErrorKind::Other;
    }
    return std::unexpected(SourceError(kind, fmt::format("{}: {}", path, why)));
  }
  auto lib = std::make_shared<AirspyLibrary>();
  lib->module = module;
  const bool ok = resolve(module, "airspy_list_devices", lib->list_devices) &&
                  resolve(module, "airspy_open_sn", lib->open_sn) && resolve(module, "airspy_close", lib->close) &&
                  resolve(module, "airspy_get_samplerates", lib->get_samplerates) &&
                  resolve(module, "airspy_set_sample_type", lib->set_sample_type) &&
                  resolve(module, "airspy_set_samplerate", lib->set_samplerate) &&
                  resolve(module, "airspy_set_freq", lib->set_freq) &&
                  resolve(module, "airspy_set_lna_gain", lib->set_lna_gain) &&
                  resolve(module, "airspy_set_mixer_gain", lib->set_mixer_gain) &&
                  resolve(module, "airspy_set_vga_gain", lib->set_vga_gain) &&
                  resolve(module, "airspy_set_lna_agc", lib->set_lna_agc) &&
                  resolve(module, "airspy_set_mixer_agc", lib->set_mixer_agc) &&
                  resolve(module, "airspy_set_rf_bias", lib->set_rf_bias) &&
                  resolve(module, "airspy_start_rx", lib->start_rx) &&
                  resolve(module, "airspy_is_streaming", lib->is_streaming) &&
                  resolve(module, "airspy_error_name", lib->error_name);
  if (!ok) {
    const char* e = dlerror();
    std::string why = json::to_valid_utf8(e ? e : "entry point missing");
    dlclose(module);
    return std::unexpected(SourceError(ErrorKind::Other, std::move(why)));
  }
  // Never unloaded: the handle stays open for the life of the process.
  return AirspyLibraryPtr(std::move(lib));
}

SourceResult<AirspyLibraryPtr> search_airspy_library(const AirspySearch& search) {
  if (search.env_path) {
    const std::string& p = *search.env_path;
    if (p.empty() || !std::filesystem::path(p).is_absolute()) {
      return std::unexpected(SourceError(ErrorKind::InvalidInput, "ZYR_AIRSPY_LIB はライブラリのフルパスで指定する"));
    }
    auto r = resolve_airspy_symbols(p);
    if (!r) {
      return std::unexpected(
          SourceError(r.error().kind, fmt::format("ZYR_AIRSPY_LIB={}: {}", json::to_valid_utf8(p), r.error().message)));
    }
    return r;
  }
  std::vector<std::string> candidates;
  if (search.exe_dir && !search.exe_dir->empty()) {
    candidates.push_back((*search.exe_dir / std::string(kAirspyLibraryName)).string());
  }
  if (!search.system_name.empty()) candidates.push_back(search.system_name);

  std::vector<std::string> missing;
  for (const auto& c : candidates) {
    auto r = resolve_airspy_symbols(c);
    if (r) return r;
    if (r.error().kind != ErrorKind::NotFound) {
      return std::unexpected(SourceError(
          ErrorKind::Other, fmt::format("libairspy を読み込めない（{}）: {}", json::to_valid_utf8(c), r.error().message)));
    }
    missing.push_back(std::move(r.error().message));
  }
  return std::unexpected(SourceError(ErrorKind::NotFound, fmt::format("libairspy を導入するか ZYR_AIRSPY_LIB で指定する: {}",
                                                                      fmt::join(missing, " / "))));
}

SourceResult<AirspyLibraryPtr> AirspyLibraryCell::get(const std::function<SourceResult<AirspyLibraryPtr>()>& search) {
  std::call_once(once_, [&] { outcome_ = search(); });
  if (outcome_) return *outcome_;
  return std::unexpected(SourceError(outcome_.error().kind, outcome_.error().message));
}

SourceResult<AirspyLibraryPtr> load_airspy_library() {
  static AirspyLibraryCell cell;
  return cell.get([] { return search_airspy_library(airspy_search_from_environment()); });
}

SourceResult<void> airspy_error_text(const AirspyLibrary& lib, std::string_view op, int code) {
  if (code == 0) return {};
  const char* name = lib.error_name ? lib.error_name(code) : nullptr;
  const std::string name_text = name ? json::to_valid_utf8(name) : std::string("unknown");
  ErrorKind kind = ErrorKind::Other;
  switch (code) {
    case kAirspyInvalidParam:
      kind = ErrorKind::InvalidInput;
      break;
    case kAirspyNotFound:
      kind = ErrorKind::NotFound;
      break;
    case kAirspyBusy:
      kind = kBusyKind;
      break;
    default:
      break;
  }
  return std::unexpected(SourceError(kind, fmt::format("Airspy {}: {} ({})", op, name_text, code)));
}

std::vector<RateRange> airspy_sample_rates(std::span<const std::uint32_t> rates) {
  std::vector<RateRange> out;
  out.reserve(rates.size());
  for (const std::uint32_t r : rates) out.push_back(RateRange{double(r), double(r)});
  return out;
}

SourceResult<void> check_airspy_gain(const engine::AirspyGain& gain) {
  if (gain.lna > 14 || gain.mixer > 15 || gain.vga > 15) {
    return std::unexpected(
        SourceError(ErrorKind::InvalidInput, "Airspy のゲインは LNA 0〜14、MIX / VGA 0〜15 の段数で指定する"));
  }
  return {};
}

SourceResult<void> apply_airspy_gain(const AirspyLibrary& lib, AirspyHandle* device, const engine::AirspyGain& gain) {
  if (auto r = check_airspy_gain(gain); !r) return r;
  using Setter = int (*)(AirspyHandle*, std::uint8_t);
  struct Step {
    Setter call;
    std::uint8_t value;
    std::string_view op;
  };
  // The automatic controls go off before the manual stages are written, and on again last.
  const Step steps[] = {
      {lib.set_lna_agc, 0, "LNA AGC 停止"},
      {lib.set_mixer_agc, 0, "MIX AGC 停止"},
      {lib.set_lna_gain, gain.lna, "LNA ゲイン"},
      {lib.set_mixer_gain, gain.mixer, "MIX ゲイン"},
      {lib.set_vga_gain, gain.vga, "VGA ゲイン"},
      {lib.set_lna_agc, std::uint8_t(gain.lna_agc ? 1 : 0), "LNA AGC"},
      {lib.set_mixer_agc, std::uint8_t(gain.mixer_agc ? 1 : 0), "MIX AGC"},
  };
  for (const auto& s : steps) {
    if (auto r = airspy_error_text(lib, s.op, s.call(device, s.value)); !r) return r;
  }
  return {};
}

std::string airspy_gain_debug(const engine::AirspyGain& gain) {
  return text::DebugStruct("AirspyGain")
      .field("lna", text::debug(gain.lna))
      .field("mixer", text::debug(gain.mixer))
      .field("vga", text::debug(gain.vga))
      .field("lna_agc", text::debug(gain.lna_agc))
      .field("mixer_agc", text::debug(gain.mixer_agc))
      .finish();
}

std::string airspy_serial_text(std::uint64_t serial) { return fmt::format("{:016x}", serial); }

SourceResult<AirspyDevice> AirspyDevice::open(AirspyLibraryPtr lib, std::uint64_t serial) {
  auto& set = open_set();
  // Held across the library's open, so two radios asking for one serial cannot both get it.
  std::lock_guard lock(set.mu);
  if (set.serials.contains(serial)) {
    return std::unexpected(SourceError(kBusyKind, fmt::format("Airspy {} は使用中", airspy_serial_text(serial))));
  }
  AirspyHandle* handle = nullptr;
  if (auto r = airspy_error_text(*lib, "open", lib->open_sn(&handle, serial)); !r) return std::unexpected(r.error());
  if (!handle) return std::unexpected(SourceError(ErrorKind::Other, "Airspy open が NULL を返した"));
  set.serials.insert(serial);
  return AirspyDevice(std::move(lib), serial, handle);
}

AirspyDevice::AirspyDevice(AirspyDevice&& o) noexcept
    : lib_(std::move(o.lib_)), serial_(o.serial_), handle_(std::exchange(o.handle_, nullptr)) {}

AirspyDevice& AirspyDevice::operator=(AirspyDevice&& o) noexcept {
  if (this != &o) {
    close();
    lib_ = std::move(o.lib_);
    serial_ = o.serial_;
    handle_ = std::exchange(o.handle_, nullptr);
  }
  return *this;
}

void AirspyDevice::close() {
  if (!handle_) return;
  AirspyHandle* h = std::exchange(handle_, nullptr);
  if (auto r = airspy_error_text(*lib_, "close", lib_->close(h)); !r) log::warn(kFfiTarget, "{}", r.error().message);
  auto& set = open_set();
  std::lock_guard lock(set.mu);
  set.serials.erase(serial_);
}

std::vector<std::uint64_t> open_airspy_serials() {
  auto& set = open_set();
  std::lock_guard lock(set.mu);
  return {set.serials.begin(), set.serials.end()};
}

SourceResult<std::vector<std::uint64_t>> list_airspy_serials(const AirspyLibrary& lib) {
  std::vector<std::uint64_t> out;
  const int count = lib.list_devices(nullptr, 0);
  if (count < 0) return std::unexpected(airspy_error_text(lib, "列挙", count).error());
  if (count > 0) {
    out.assign(std::size_t(count), 0);
    const int got = lib.list_devices(out.data(), count);
    if (got < 0) return std::unexpected(airspy_error_text(lib, "列挙", got).error());
    out.resize(std::size_t(std::min(got, count)));
  }
  // Receivers open here are not reported by the library while they are open.
  const auto held = open_airspy_serials();
  out.insert(out.end(), held.begin(), held.end());
  return out;
}

}  // namespace zyr::sdr::airspy
