/*
 * Loads the Airspy vendor library at run time and wraps its calls. search_airspy_library tries an
 * absolute ZYR_AIRSPY_LIB first, otherwise the copy beside the executable and then the bare name
 * through the system loader, with resolve_airspy_symbols doing each dlopen and binding the entry
 * points. load_airspy_library runs that search once per process through a static
 * AirspyLibraryCell. When a bare name fails, find_on_loader_path and the ld.so.cache reader repeat
 * the loader's search, so a present but unusable file is told from an absent one. AirspyDevice,
 * open_airspy_serials and list_airspy_serials share one mutex-guarded set of serials held open
 * here.
 */
#include "zyr-sdr/airspy/ffi.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/fs/regular.hpp"
#include "platform/json/utf8.hpp"
#include "platform/log/log.hpp"
#include "platform/text/debug.hpp"

namespace zyr::sdr::airspy {
namespace {

// Log target for the warning written when closing a receiver fails.
constexpr std::string_view kFfiTarget = "zyr_sdr::airspy::ffi";

// The receivers this process holds open.
struct OpenSerials {
  // Guards `serials`; every read or write of the set takes it.
  std::mutex mu;
  std::set<std::uint64_t> serials;
};
// A function-local static, built on first use with thread-safe initialisation and shared by open,
// close and the listings.
OpenSerials& open_set() {
  static OpenSerials s;
  return s;
}

// The loader's own description of its last failure.
std::string loader_failure() {
  // dlerror also clears the stored failure, and it returns null when none was recorded since the
  // last call, hence the fallback text.
  const char* e = dlerror();
  return e ? std::string(e) : std::string("unknown loader error");
}

// That description without the file name it puts in front (the messages name the file
// themselves).
std::string loader_text(std::string text, std::initializer_list<std::string_view> names) {
  // Names are tried in the order given and only the first matching prefix is removed, e.g.
  // "libairspy.so.0: cannot open shared object file" with name "libairspy.so.0" becomes "cannot
  // open shared object file".
  for (const std::string_view name : names) {
    const std::string prefix = std::string(name) + ": ";
    if (text.starts_with(prefix)) {
      text.erase(0, prefix.size());
      break;
    }
  }
  return json::to_valid_utf8(text);
}

bool file_exists(const std::filesystem::path& p) {
  std::error_code ec;
  // An error while checking, such as a folder that cannot be read, counts as absent instead of
  // throwing.
  return std::filesystem::exists(p, ec) && !ec;
}

// The entries of the loader's cache that it takes for a 64-bit x86 program: libc6 libraries
// of the x86-64 kind, nothing else (32-bit copies are passed over by the loader too).
constexpr std::int32_t kCacheX8664Libc6 = 0x0303;
constexpr std::string_view kCacheMagic = "glibc-ld.so.cache1.1";
constexpr std::size_t kCacheHeaderSize = 48;  // magic and version, counts, flags, extension offset
constexpr std::size_t kCacheEntrySize = 24;   // flags, key, value, unused, hardware capabilities
// The cache file is read only up to 64 MiB.
constexpr std::uint64_t kCacheLimit = 64u << 20;

// The files the cache lists under `name`, in its order. The cache is the one format ldconfig
// has written since glibc 2.32; anything else reads as an empty cache. Offsets of the names
// count from the start of the file.
std::vector<std::filesystem::path> cached_files(std::string_view name, const std::filesystem::path& cache) {
  std::vector<std::filesystem::path> out;
  if (cache.empty()) return out;
  auto read = zyr::fs::read_regular_file(cache, kCacheLimit);
  if (!read) return out;
  const std::string_view d = *read;
  // A file that is too short or has another magic yields no entries.
  if (d.size() < kCacheHeaderSize || !d.starts_with(kCacheMagic)) return out;
  // memcpy reads an unaligned word in host byte order; each offset passed stays in bounds because
  // of the header check and the count check below.
  const auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, d.data() + at, sizeof v);
    return v;
  };
  // Names are NUL-terminated strings at file offsets; an offset past the end or a name with no
  // terminator yields nullopt and that entry is skipped.
  const auto text = [&](std::uint32_t at) -> std::optional<std::string_view> {
    if (at >= d.size()) return std::nullopt;
    const std::size_t end = d.find('\0', at);
    if (end == std::string_view::npos) return std::nullopt;
    return d.substr(at, end - at);
  };
  // The entry count is the word right after the 20-character magic.
  const std::uint64_t count = u32(20);
  // The count must fit in the bytes after the header, e.g. a 1000-byte file allows (1000 - 48) /
  // 24 = 39 entries; a larger count drops the whole cache instead of reading past its end.
  if (count > (d.size() - kCacheHeaderSize) / kCacheEntrySize) return out;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::size_t at = kCacheHeaderSize + std::size_t(i) * kCacheEntrySize;
    // The entry's flags word selects the kind of library it describes.
    if (std::int32_t(u32(at)) != kCacheX8664Libc6) continue;
    const auto key = text(u32(at + 4));
    if (!key || *key != name) continue;
    const auto value = text(u32(at + 8));
    // Matches keep the cache's order, duplicates included; an empty value is skipped.
    if (value && !value->empty()) out.emplace_back(std::string(*value));
  }
  return out;
}

// Binds one symbol into a function-pointer slot; the slot is left untouched when dlsym finds
// nothing, and the && chain in the caller stops at the first miss.
template <class F>
bool resolve(void* module, const char* name, F& slot) {
  void* p = dlsym(module, name);
  if (!p) return false;
  slot = reinterpret_cast<F>(p);
  return true;
}

}  // namespace

std::optional<std::filesystem::path> find_on_loader_path(std::string_view name, const LoaderPath& where) {
  // The loader searches only for bare names, so an empty name or one holding a slash has no search
  // path.
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  // The loader splits the variable at ':' and ';'; an empty entry is the working folder.
  if (!where.library_path.empty()) {
    std::string_view rest = where.library_path;
    for (;;) {
      // For "/opt/a::/opt/b" this yields "/opt/a", "" (looked up as ".") and "/opt/b"; a trailing
      // ':' gives a final empty entry.
      const std::size_t cut = rest.find_first_of(":;");
      const std::string_view dir = rest.substr(0, cut);
      const auto p = std::filesystem::path(dir.empty() ? std::string_view(".") : dir) / name;
      if (file_exists(p)) return p;
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
  }
  // Cache entries come after LD_LIBRARY_PATH and before the fixed system folders.
  for (const auto& p : cached_files(name, where.cache)) {
    if (file_exists(p)) return p;
  }
  for (const auto& dir : where.system_dirs) {
    const auto p = dir / name;
    if (file_exists(p)) return p;
  }
  return std::nullopt;
}

AirspySearch airspy_search_from_environment() {
  AirspySearch s;
  // A variable that is set but empty is still recorded, so the search rejects it instead of
  // falling back.
  if (const char* v = std::getenv("ZYR_AIRSPY_LIB")) s.env_path = std::string(v);
  if (const char* v = std::getenv("LD_LIBRARY_PATH")) s.loader.library_path = v;
  std::error_code ec;
  // If the link cannot be read, exe_dir stays unset and that candidate is skipped.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) s.exe_dir = exe.parent_path();
  return s;
}

SourceResult<AirspyLibraryPtr> resolve_airspy_symbols(const std::string& path, const LoaderPath& loader) {
  // Clearing first makes dlerror after a failed dlopen describe this call only.
  dlerror();  // clear an older failure
  // RTLD_NOW makes unresolved symbols of the library or its dependencies fail here, not at a later
  // call; RTLD_LOCAL keeps its symbols out of the global namespace.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const std::string failure = loader_failure();
    // A path with a slash is opened as given, so whether that path exists decides NotFound or
    // Other.
    if (path.find('/') != std::string::npos) {
      const ErrorKind kind = file_exists(path) ? ErrorKind::Other : ErrorKind::NotFound;
      return std::unexpected(SourceError(kind, fmt::format("{}: {}", path, loader_text(failure, {path}))));
    }
    // A bare name went through the loader's search. Its text does not say reliably (it is
    // translated, and a missing dependency reads like a missing file) whether the file itself
    // was there, so the same folders are looked at here: a file found there is one the loader
    // could not use, not a library that is absent.
    if (const auto found = find_on_loader_path(path, loader)) {
      const std::string why = loader_text(failure, {found->string(), path});
      return std::unexpected(
          SourceError(ErrorKind::Other, fmt::format("{}: {}", json::to_valid_utf8(found->string()), why)));
    }
    return std::unexpected(
        SourceError(ErrorKind::NotFound, fmt::format("{}: {}", path, loader_text(failure, {path}))));
  }
  // The module handle is stored in the library object and never closed on success.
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
  // dlerror now holds the failed lookup; the module is closed because nothing else refers to it.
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
    // An explicit variable must be an absolute path; it never falls through to the other
    // candidates, even when loading it fails.
    if (p.empty() || !std::filesystem::path(p).is_absolute()) {
      return std::unexpected(SourceError(ErrorKind::InvalidInput, "ZYR_AIRSPY_LIB はライブラリのフルパスで指定する"));
    }
    auto r = resolve_airspy_symbols(p);
    if (!r) {
      // The kind is kept so the caller still tells a missing file from an unusable one.
      return std::unexpected(
          SourceError(r.error().kind, fmt::format("ZYR_AIRSPY_LIB={}: {}", json::to_valid_utf8(p), r.error().message)));
    }
    return r;
  }
  std::vector<std::string> candidates;
  // The executable's folder is tried first as a full path, then the bare name through the loader.
  if (search.exe_dir && !search.exe_dir->empty()) {
    candidates.push_back((*search.exe_dir / std::string(kAirspyLibraryName)).string());
  }
  if (!search.system_name.empty()) candidates.push_back(search.system_name);

  std::vector<std::string> missing;
  for (const auto& c : candidates) {
    auto r = resolve_airspy_symbols(c, search.loader);
    if (r) return r;
    // Only NotFound moves on; any other failure stops the search and is reported as Other, naming
    // the candidate.
    if (r.error().kind != ErrorKind::NotFound) {
      return std::unexpected(SourceError(
          ErrorKind::Other, fmt::format("libairspy を読み込めない（{}）: {}", json::to_valid_utf8(c), r.error().message)));
    }
    missing.push_back(std::move(r.error().message));
  }
  // With every candidate missing, their messages are joined with " / "; with no candidates the
  // list is empty.
  return std::unexpected(SourceError(ErrorKind::NotFound, fmt::format("libairspy を導入するか ZYR_AIRSPY_LIB で指定する: {}",
                                                                      fmt::join(missing, " / "))));
}

SourceResult<AirspyLibraryPtr> AirspyLibraryCell::get(const std::function<SourceResult<AirspyLibraryPtr>()>& search) {
  // Concurrent first callers block until the one search finishes; if the search throws, the flag
  // stays unset and a later call searches again.
  std::call_once(once_, [&] { outcome_ = search(); });
  if (outcome_) return *outcome_;
  // The stored failure is rebuilt from its kind and message, leaving outcome_ unchanged for later
  // callers.
  return std::unexpected(SourceError(outcome_.error().kind, outcome_.error().message));
}

SourceResult<AirspyLibraryPtr> load_airspy_library() {
  // One cell per process: the environment is read on the first call only, so later changes to
  // ZYR_AIRSPY_LIB or LD_LIBRARY_PATH have no effect.
  static AirspyLibraryCell cell;
  return cell.get([] { return search_airspy_library(airspy_search_from_environment()); });
}

SourceResult<void> airspy_error_text(const AirspyLibrary& lib, std::string_view op, int code) {
  if (code == 0) return {};
  const char* name = lib.error_name ? lib.error_name(code) : nullptr;
  const std::string name_text = name ? json::to_valid_utf8(name) : std::string("unknown");
  ErrorKind kind = ErrorKind::Other;
  // E.g. code -6 gives kBusyKind and "Airspy open: <name> (-6)"; codes not listed here give Other.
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
  // Each rate becomes a range from itself to itself, e.g. rates {10000000, 2500000} give two
  // one-point ranges.
  for (const std::uint32_t r : rates) out.push_back(RateRange{double(r), double(r)});
  return out;
}

SourceResult<void> check_airspy_gain(const engine::AirspyGain& gain) {
  // Only upper bounds are checked: LNA up to 14, mixer and VGA up to 15.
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
  // Stops at the first nonzero code; steps already done stay applied, e.g. if the VGA call fails
  // both automatic controls are left off.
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

// Zero-padded, e.g. 0x1a2b becomes "0000000000001a2b".
std::string airspy_serial_text(std::uint64_t serial) { return fmt::format("{:016x}", serial); }

SourceResult<AirspyDevice> AirspyDevice::open(AirspyLibraryPtr lib, std::uint64_t serial) {
  auto& set = open_set();
  // Held across the library's open, so two radios asking for one serial cannot both get it.
  std::lock_guard lock(set.mu);
  // A serial held here is refused before the library is asked.
  if (set.serials.contains(serial)) {
    return std::unexpected(SourceError(kBusyKind, fmt::format("Airspy {} は使用中", airspy_serial_text(serial))));
  }
  AirspyHandle* handle = nullptr;
  // A library failure leaves the open set unchanged.
  if (auto r = airspy_error_text(*lib, "open", lib->open_sn(&handle, serial)); !r) return std::unexpected(r.error());
  if (!handle) return std::unexpected(SourceError(ErrorKind::Other, "Airspy open が NULL を返した"));
  // The serial is recorded only once a non-null handle exists; close removes it.
  set.serials.insert(serial);
  return AirspyDevice(std::move(lib), serial, handle);
}

AirspyDevice::AirspyDevice(AirspyDevice&& o) noexcept
    : lib_(std::move(o.lib_)), serial_(o.serial_), handle_(std::exchange(o.handle_, nullptr)) {}

AirspyDevice& AirspyDevice::operator=(AirspyDevice&& o) noexcept {
  if (this != &o) {
    // The receiver this object held is closed first, freeing its serial.
    close();
    lib_ = std::move(o.lib_);
    serial_ = o.serial_;
    handle_ = std::exchange(o.handle_, nullptr);
  }
  return *this;
}

void AirspyDevice::close() {
  if (!handle_) return;
  // The handle is cleared before the library call, so a second close returns at once.
  AirspyHandle* h = std::exchange(handle_, nullptr);
  // A failed close is only logged; the serial is freed regardless.
  if (auto r = airspy_error_text(*lib_, "close", lib_->close(h)); !r) log::warn(kFfiTarget, "{}", r.error().message);
  auto& set = open_set();
  std::lock_guard lock(set.mu);
  set.serials.erase(serial_);
}

std::vector<std::uint64_t> open_airspy_serials() {
  auto& set = open_set();
  std::lock_guard lock(set.mu);
  // std::set keeps its elements ordered, so the copy is ascending.
  return {set.serials.begin(), set.serials.end()};
}

SourceResult<std::vector<std::uint64_t>> list_airspy_serials(const AirspyLibrary& lib) {
  std::vector<std::uint64_t> out;
  // The first call, with a null buffer, only counts devices.
  const int count = lib.list_devices(nullptr, 0);
  if (count < 0) return std::unexpected(airspy_error_text(lib, "列挙", count).error());
  if (count > 0) {
    out.assign(std::size_t(count), 0);
    const int got = lib.list_devices(out.data(), count);
    if (got < 0) return std::unexpected(airspy_error_text(lib, "列挙", got).error());
    // Devices can change between the two calls; taking the smaller count stays within the buffer,
    // and any extra devices are not reported.
    out.resize(std::size_t(std::min(got, count)));
  }
  // Receivers open here are not reported by the library while they are open.
  const auto held = open_airspy_serials();
  // Held serials are appended after the library's list, not sorted in with it.
  out.insert(out.end(), held.begin(), held.end());
  return out;
}

}  // namespace zyr::sdr::airspy
